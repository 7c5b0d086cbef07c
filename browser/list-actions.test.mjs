// The status list sorted by its column headings, several torrents stopped
// with one click, and slow mode switched on and off from the page headers,
// against the simulated daemon (frozen figures).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { clickAndLoad, openBrowser, openTab, pageText, panelUrl, readmeDocsDir, screenshot } from './support.mjs';

let browser;

before(async () => {
  browser = await openBrowser();
});

after(async () => {
  if (browser) await browser.close();
});

// Screenshots at the width of a desktop and of a phone; the first pair also
// goes to docs/ when the pictures are updated.
async function shots(page, name, docName) {
  for (const [width, suffix] of [[1280, ''], [390, '-phone']]) {
    await page.setViewportSize({ width, height: 800 });
    const file = await screenshot(page, `${name}-${width}`);
    if (readmeDocsDir && docName) fs.copyFileSync(file, path.join(readmeDocsDir, `${docName}${suffix}.png`));
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

// The torrents' names in the order the list shows them.
async function listedNames(page) {
  return page.locator('table.torrents tbody a.title').allInnerTexts();
}

function row(page, name) {
  return page.locator('table.torrents tbody tr').filter({ hasText: name });
}

const sizes = {
  'debian-12.5.0-amd64-netinst.iso': 658505728,
  'Big Buck Bunny (1080p, 2008).mkv': 725106140,
  'archlinux-2024.03.01-x86_64.iso': 1019215872,
  'Sintel.2010.1080p.mkv': 1223055360,
  'ubuntu-22.04.4-live-server-amd64.iso': 2104408064,
  'Tears of Steel (4K).mov': 6736199680,
};

test('a column heading sorts the list, largest first, and a second click turns it round', async () => {
  const { page, seen } = await openTab(browser);
  await page.goto(panelUrl);
  const before = await listedNames(page);
  // Other stories may have added torrents: the simulated daemon's own six
  // keep their order among them.
  const bySize = Object.keys(sizes).sort((a, b) => sizes[a] - sizes[b]);
  const known = async () => (await listedNames(page)).filter((name) => name in sizes);
  assert.equal((await known()).length, 6);

  const heading = page.locator('table.torrents thead');
  await clickAndLoad(page, heading.getByRole('link', { name: 'Size', exact: true }));
  assert.match(page.url(), /\?sort=size&dir=desc$/);
  assert.deepEqual(await known(), [...bySize].reverse());
  assert.equal(await heading.locator('th[aria-sort="descending"]').textContent(), 'Size\u00a0▼');
  await shots(page, 'list-sorted-by-size', 'sorted-list');

  await clickAndLoad(page, heading.getByRole('link', { name: /^Size/ }));
  assert.match(page.url(), /\?sort=size$/);
  assert.deepEqual(await known(), bySize);
  assert.equal(await heading.locator('th[aria-sort="ascending"]').count(), 1);

  // The filters keep the order; the plain address is the daemon's own.
  await clickAndLoad(page, page.getByRole('navigation', { name: 'Show torrents' }).getByRole('link', { name: /^Downloading/ }));
  assert.match(page.url(), /\?state=downloading&sort=size$/);
  const shown = await known();
  assert.ok(shown.length >= 2);
  assert.deepEqual(shown, bySize.filter((name) => shown.includes(name)));
  await page.goto(panelUrl);
  assert.deepEqual(await listedNames(page), before);
  assert.deepEqual(seen.errors, []);
  await page.close();
});

test('two ticked torrents stop with one click, and start again the same way', async () => {
  const { page, seen } = await openTab(browser);
  await page.goto(panelUrl);
  const picked = ['debian-12.5.0-amd64-netinst.iso', 'Sintel.2010.1080p.mkv'];
  for (const name of picked) await page.getByRole('checkbox', { name }).check();
  await shots(page, 'list-two-ticked');
  await clickAndLoad(page, page.getByRole('button', { name: 'Stop', exact: true }));
  assert.match(await page.title(), /^Stopped 2 of 2 torrents/);
  assert.match(await pageText(page), /All of them\./);
  await shots(page, 'list-stopped-two', 'stopped-several');

  await clickAndLoad(page, page.getByRole('link', { name: 'Back to the list' }));
  for (const name of picked) assert.match(await row(page, name).innerText(), /Stopped/);
  // The others were left as they were.
  assert.match(await row(page, 'Big Buck Bunny').innerText(), /Seeding/);

  for (const name of picked) await page.getByRole('checkbox', { name }).check();
  await clickAndLoad(page, page.getByRole('button', { name: 'Start', exact: true }));
  assert.match(await page.title(), /^Started 2 of 2 torrents/);
  await page.goto(panelUrl);
  for (const name of picked) assert.doesNotMatch(await row(page, name).innerText(), /Stopped/);
  assert.deepEqual(seen.errors, []);
  await page.close();
});

test('slow mode switched on from the status bar shows in every header, and off from another page', async () => {
  const { page, seen } = await openTab(browser);
  await page.goto(panelUrl);
  const limits = page.locator('.bar .limits');
  assert.doesNotMatch(await limits.innerText(), /slow mode/);
  await clickAndLoad(page, page.getByRole('button', { name: 'Slow mode: off' }));
  assert.equal(new URL(page.url()).search, '', 'back on the status page');
  assert.match(await limits.innerText(), /\(slow mode\)$/);
  assert.equal(await page.getByRole('button', { name: 'Slow mode: on' }).getAttribute('aria-pressed'), 'true');
  await shots(page, 'slow-mode-on-status', 'slow-mode');

  // Another page's header says the same, and switches it off again.
  await page.goto(`${panelUrl}?action=limits`);
  const header = page.locator('header.top .inforce');
  assert.match(await header.innerText(), /\(slow mode\)/);
  await shots(page, 'slow-mode-on-limits');
  await clickAndLoad(page, header.getByRole('button', { name: 'Slow mode: on' }));
  assert.match(page.url(), /\?action=limits$/, 'back on the page it was switched from');
  assert.doesNotMatch(await header.innerText(), /slow mode/);
  await page.goto(panelUrl);
  assert.doesNotMatch(await limits.innerText(), /slow mode/);
  assert.deepEqual(seen.errors, []);
  await page.close();
});
