// The panel behind a password, as someone reaching it over the network
// meets it: without the user name and password nothing of it shows; with
// them every page opens as usual.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  clickAndLoad,
  openBrowser,
  openTab,
  pageText,
  passwordProtectedPanel,
  screenshot,
} from './support.mjs';

const { url: protectedPanelUrl, user: panelUser, password: panelPassword } = passwordProtectedPanel();

// The status code and visible text of each address, in one browser that
// answers a password prompt with `credentials` (null: with none). When the
// server turns the credentials down, Chromium gives up on the address with
// ERR_INVALID_AUTH_CREDENTIALS and shows nothing of it: status 401 too.
async function visit(credentials, urls) {
  const browser = await openBrowser(credentials ? { httpCredentials: credentials } : {});
  try {
    const { page } = await openTab(browser);
    const seen = [];
    for (const url of urls) {
      try {
        const response = await page.goto(url);
        seen.push({ url, status: response.status(), text: await pageText(page) });
      } catch (error) {
        if (!/ERR_INVALID_AUTH_CREDENTIALS/.test(String(error))) throw error;
        seen.push({ url, status: 401, text: await pageText(page) });
      }
    }
    return seen;
  } finally {
    await browser.close();
  }
}

test('without the password, or with a wrong one, the browser gets 401 and sees nothing of the panel', async () => {
  const cases = [
    ['no credentials', null],
    ['a wrong password', { username: panelUser, password: 'wrong' }],
    ['another user', { username: 'guest', password: panelPassword }],
  ];
  const urls = [protectedPanelUrl, `${protectedPanelUrl}fenlowdcgi?action=getopt`];
  for (const [what, credentials] of cases) {
    for (const { url, status, text } of await visit(credentials, urls)) {
      assert.equal(status, 401, `${what}: ${url}`);
      assert.doesNotMatch(text, /Torrents|Completed|Settings/, `${what}: nothing of the panel shows at ${url}`);
    }
  }
});

test('with the user name and password the status page opens, and so does every page it links to', async () => {
  const browser = await openBrowser({ httpCredentials: { username: panelUser, password: panelPassword } });
  try {
    const { page, seen } = await openTab(browser);
    const response = await page.goto(protectedPanelUrl);
    assert.equal(response.status(), 200);
    assert.match(await pageText(page), /debian-12\.5\.0-amd64-netinst\.iso/);
    await screenshot(page, 'login-status');

    await clickAndLoad(page, page.getByRole('link', { name: 'Settings' }).first());
    assert.match(page.url(), /action=getopt/);
    assert.equal(await page.locator('input[name="uploadlimit"]').count(), 1, 'the settings form is shown');
    await clickAndLoad(page, page.getByRole('link', { name: 'Upload' }).first());
    assert.equal(await page.locator('input[name="binary"]').count(), 1, 'the upload form is shown');
    await screenshot(page, 'login-upload');
    assert.deepEqual(seen.errors, []);
  } finally {
    await browser.close();
  }
});
