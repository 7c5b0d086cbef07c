// A real download in the browser: lighttpd runs fenlowdcgi, fenlowd (the
// libtorrent daemon) holds the torrent, a seeder on 127.0.0.1 sends it
// (scripts/demo-seeder.py, started by scripts/test-browser with the torrent
// it made in FENLOW_STORY_TORRENT). From the upload form to the list of
// finished downloads, with screenshots.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { clickAndLoad, completedDir, openBrowser, openTab, pageText, panelUrl, screenshot, uploadDir } from './support.mjs';

const torrentFile = process.env.FENLOW_STORY_TORRENT;
const contentFile = process.env.FENLOW_STORY_CONTENT;

let browser;

// Every file below `dir` (none when it does not exist).
function filesBelow(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true, withFileTypes: true }).filter((e) => e.isFile()).map((e) => e.name);
}

before(async () => {
  assert.ok(torrentFile && contentFile, 'run through scripts/test-browser');
  browser = await openBrowser();
});

after(async () => {
  if (browser) await browser.close();
});

test('a torrent uploaded and loaded downloads to the end and is listed among the finished downloads', async () => {
  const { page, seen } = await openTab(browser);
  const name = path.basename(contentFile);
  await page.goto(panelUrl);
  await clickAndLoad(page, page.getByRole('link', { name: 'Upload', exact: true }));
  await page.locator('input[type=file]').setInputFiles(torrentFile);
  // "Upload and load" with "Choose files first": checked, stored and handed
  // to the daemon stopped, then on to its details, where it waits for Start.
  await page.getByRole('checkbox', { name: 'Choose files first' }).first().check();
  await clickAndLoad(page, page.getByRole('button', { name: 'Upload and load' }));
  assert.match(page.url(), /action=details&id=\d+$/);
  assert.match(await pageText(page), /Load: ok added/);
  assert.match(await pageText(page), /State\s+stopped/i);
  await page.waitForTimeout(2000);
  assert.deepEqual(filesBelow(path.join(uploadDir, '_incomplete')), [], 'no byte written before Start');
  for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    await page.setViewportSize(size);
    await screenshot(page, `added-stopped-${size.width}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await clickAndLoad(page, page.getByRole('link', { name: 'Start', exact: true }));

  const row = page.getByRole('row').filter({ hasText: name });
  await row.waitFor();
  await screenshot(page, 'real-download-running');
  // Reloaded by the story rather than waiting for the page's own refresh.
  const deadline = Date.now() + 120_000;
  for (;;) {
    const text = await row.innerText();
    if (/Seeding/.test(text) && /100\.00\s%/.test(text) && fs.existsSync(path.join(completedDir, name))) break;
    assert.ok(Date.now() < deadline, `no seeding at 100.00 % in time; last row: ${text}`);
    await page.waitForTimeout(1000);
    await page.reload();
  }
  await screenshot(page, 'real-download-finished');
  assert.ok(fs.readFileSync(path.join(completedDir, name)).equals(fs.readFileSync(contentFile)),
    'the finished file is the seeder\'s, byte for byte');
  assert.deepEqual(seen.errors, []);
  await page.close();
});
