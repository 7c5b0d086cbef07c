// Single files of a finished folder: the finished page's Files button lists
// the folder's files by their path inside it, and each downloads on its own,
// byte for byte, under its own name.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { clickAndLoad, completedDir, openBrowser, openTab, pageText, panelUrl, readmeDocsDir, screenshot } from './support.mjs';

const folder = 'Field Recordings (2025)';
const nested = 'Day 2/Rain on a tin roof & wind.flac';
const desk = { width: 1280, height: 800 };
const phone = { width: 390, height: 844 };
let nestedBytes;
let browser;

before(async () => {
  nestedBytes = crypto.randomBytes(200_000);
  const files = [['Notes.txt', Buffer.from('Recorded with two microphones.\n')], ['Day 1/Forest at dawn.flac',
    crypto.randomBytes(120_000)], [nested, nestedBytes]];
  for (const [name, bytes] of files) {
    const file = path.join(completedDir, folder, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, bytes);
  }
  // Older than the other finished downloads: it is listed last.
  const when = new Date('2023-01-10T12:00:00Z');
  fs.utimesSync(path.join(completedDir, folder), when, when);
  browser = await openBrowser();
});

after(async () => {
  if (browser) await browser.close();
  fs.rmSync(path.join(completedDir, folder), { recursive: true, force: true });
});

test('a finished folder\'s files, each downloaded on its own', async () => {
  const { page, seen } = await openTab(browser);
  await page.goto(new URL('fenlowdcgi?action=finished', panelUrl).href);
  const row = page.locator('table.finished tbody tr').filter({ hasText: folder });
  await clickAndLoad(page, row.getByRole('link', { name: `Files of ${folder}` }));
  assert.match(page.url(), /action=folder&filename=/);
  const text = await pageText(page);
  for (const name of ['Notes.txt', 'Day 1/Forest at dawn.flac', nested]) assert.ok(text.includes(name), name);

  const shots = [];
  for (const size of [desk, phone]) {
    await page.setViewportSize(size);
    shots.push(await screenshot(page, `folder-files-${size.width}`));
    const fits = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
    assert.ok(fits, `no sideways scrolling at ${size.width} px`);
  }
  await page.setViewportSize(desk);
  if (readmeDocsDir) {
    fs.copyFileSync(shots[0], path.join(readmeDocsDir, 'folder-files.png'));
    fs.copyFileSync(shots[1], path.join(readmeDocsDir, 'folder-files-phone.png'));
  }

  const downloading = page.waitForEvent('download');
  await page.getByRole('link', { name: `Download ${nested}` }).click();
  const download = await downloading;
  assert.equal(download.suggestedFilename(), path.basename(nested));
  assert.ok(fs.readFileSync(await download.path()).equals(nestedBytes), 'the file\'s own bytes');
  assert.deepEqual(seen.errors, []);
  await page.close();
});
