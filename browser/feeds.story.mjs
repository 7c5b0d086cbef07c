// A feed with an include and an exclude pattern, set in the browser: fenlowd
// (the libtorrent daemon, started by scripts/test-browser) fetches an RSS
// feed this story serves on 127.0.0.1 and takes only the items whose titles
// the patterns let through; the Feeds page then lists what it took.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { clickAndLoad, openBrowser, openTab, pageText, panelUrl, readmeDocsDir, screenshot } from './support.mjs';

function bstr(text) {
  return `${Buffer.byteLength(text)}:${text}`;
}

// A torrent of one file that names no tracker: nothing leaves the machine.
function torrent(name) {
  return `d10:created by${bstr('browser story')}4:infod6:lengthi524288e4:name${bstr(name)}` +
    `12:piece lengthi262144e6:pieces40:${name.padEnd(40, '#').slice(0, 40)}ee`;
}

const items = [
  ['Ubuntu 24.04 Desktop', 'ubuntu-24.04-desktop.iso'],
  ['Ubuntu 24.10 Beta', 'ubuntu-24.10-beta.iso'],
  ['Fedora 40 Workstation', 'fedora-40.iso'],
];

let browser;
let server;
let base;

function serve(request, response) {
  if (request.url === '/releases.xml') {
    const entries = items.map(([title, file]) =>
      `<item><title>${title}</title><enclosure url="${base}/t/${file}.torrent" type="application/x-bittorrent"/></item>`);
    response.writeHead(200, { 'Content-Type': 'application/rss+xml' });
    response.end(`<?xml version="1.0"?><rss version="2.0"><channel><title>Releases</title>${entries.join('')}</channel></rss>`);
    return;
  }
  const found = items.find(([, file]) => request.url === `/t/${file}.torrent`);
  if (!found) {
    response.writeHead(404);
    response.end();
    return;
  }
  response.writeHead(200, { 'Content-Type': 'application/x-bittorrent' });
  response.end(torrent(found[1]));
}

async function docsShot(page, name, docName) {
  const file = await screenshot(page, name);
  if (readmeDocsDir) fs.copyFileSync(file, path.join(readmeDocsDir, docName));
}

before(async () => {
  server = http.createServer(serve);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await openBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

test('a feed with an include and an exclude pattern takes only the matching items', async () => {
  const { page, seen } = await openTab(browser);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(panelUrl);
  await clickAndLoad(page, page.getByRole('navigation', { name: 'Pages' }).getByRole('link', { name: 'Feeds' }));
  assert.match(await page.title(), /Feeds/);

  const first = page.locator('#feed1');
  await first.getByLabel('Address').fill(`${base}/releases.xml`);
  await first.getByLabel('Include').fill('ubuntu');
  await first.getByLabel('Exclude').fill('beta');
  await clickAndLoad(page, first.getByRole('button', { name: 'Save feed' }));
  assert.match(await pageText(page), /Feed saved\./);

  // The first fetch follows the change at once; the page is reloaded by the
  // story until the item is listed.
  const taken = page.locator('table.taken');
  const deadline = Date.now() + 60_000;
  for (;;) {
    if (await taken.count() && /Ubuntu 24\.04 Desktop/.test(await taken.innerText())) break;
    assert.ok(Date.now() < deadline, `nothing taken in time:\n${await pageText(page)}`);
    await page.waitForTimeout(500);
    await page.reload();
  }
  const text = await taken.innerText();
  assert.match(text, /ubuntu-24\.04-desktop\.iso/, 'the torrent it became');
  assert.doesNotMatch(text, /Beta|Fedora/);
  await docsShot(page, 'feeds-taken', 'feeds-page.png');
  await page.setViewportSize({ width: 390, height: 800 });
  await docsShot(page, 'feeds-taken-phone', 'feeds-page-phone.png');
  await page.setViewportSize({ width: 1280, height: 800 });

  // The status list holds the one torrent the feed brought.
  await clickAndLoad(page, page.getByRole('navigation', { name: 'Pages' }).getByRole('link', { name: 'Status' }));
  const status = await pageText(page);
  assert.match(status, /ubuntu-24\.04-desktop\.iso/);
  assert.doesNotMatch(status, /ubuntu-24\.10-beta|fedora-40/);

  // Forgetting everything asks first.
  await page.goto(`${panelUrl}?action=feeds`);
  await clickAndLoad(page, page.getByRole('link', { name: /Forget all/ }));
  assert.match(await pageText(page), /Forget every taken item\?/);
  await screenshot(page, 'feeds-forget-all-question');
  assert.deepEqual(seen.errors, []);
  await page.close();
});
