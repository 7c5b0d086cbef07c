// Seeding limits, the speed schedule and the choice of files, as a person
// uses them in a browser against the simulated daemon (frozen figures).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  clickAndLoad, openBrowser, openTab, pageText, panelUrl, readmeDocsDir, screenshot, uploadDir,
} from './support.mjs';

// A screenshot that docs/daemon.md also shows, when the pictures are updated.
async function readmeShot(page, name, docName) {
  const file = await screenshot(page, name);
  if (readmeDocsDir) fs.copyFileSync(file, path.join(readmeDocsDir, docName));
}

let browser;

function bstr(text) {
  return `${Buffer.byteLength(text)}:${text}`;
}

// A well-formed torrent of several files, written into the upload folder.
function writeFolderTorrent(fileName, name, files) {
  const list = files.map(([file, size]) => `d6:lengthi${size}e4:pathl${bstr(file)}ee`).join('');
  const body =
    `d8:announce${bstr('http://tracker.example.org/announce')}` +
    `4:infod5:filesl${list}e4:name${bstr(name)}12:piece lengthi262144e6:pieces20:${'q'.repeat(20)}ee`;
  fs.writeFileSync(path.join(uploadDir, fileName), body);
}

before(async () => {
  browser = await openBrowser();
});

after(async () => {
  if (browser) await browser.close();
});

function torrentRow(page, name) {
  return page.getByRole('row').filter({ hasText: name });
}

// From the main menu of the status page.
async function openLimits(page) {
  await page.goto(panelUrl);
  const menu = page.getByRole('navigation', { name: 'Pages' });
  await clickAndLoad(page, menu.getByRole('link', { name: 'Limits and schedule' }));
  assert.match(await page.title(), /Limits and schedule/);
}

test('the limits page names a bad value and changes nothing, then saves and shows which speed limits hold', async () => {
  const { page, seen } = await openTab(browser);
  await openLimits(page);
  assert.match(await pageText(page), /The normal limits hold now \(upload 200\sKiB\/s, download no limit\)/);

  await page.getByLabel('Share ratio').fill('1,5');
  await page.getByLabel('Seeding time (hours)').fill('12');
  await clickAndLoad(page, page.getByRole('button', { name: 'Save limits and schedule' }));
  assert.match(page.url(), /action=limits&outcome=refused&refused=ratio$/, 'after saving, a page of its own');
  assert.match(await pageText(page), /Nothing changed: not a valid value for ratio\./);
  assert.equal(await page.getByLabel('Seeding time (hours)').inputValue(), '0', 'nothing else was taken either');
  await screenshot(page, 'limits-refused');

  // A window over the whole week: the scheduled pair holds now.
  await page.getByLabel('Share ratio').fill('3');
  await page.getByLabel('Use the scheduled limits').check();
  await page.getByLabel('Scheduled upload limit (KiB/s)').fill('50');
  await page.getByLabel('Scheduled download limit (KiB/s)').fill('300');
  for (const day of ['Sat', 'Sun']) await page.getByLabel(day, { exact: true }).check();
  await page.getByLabel('From').fill('00:00');
  await page.getByLabel('To').fill('00:00');
  await clickAndLoad(page, page.getByRole('button', { name: 'Save limits and schedule' }));
  const text = await pageText(page);
  assert.match(text, /Saved\./);
  assert.match(text, /The scheduled limits hold now \(upload 50\sKiB\/s, download 300\sKiB\/s\)\./);
  assert.equal(await page.getByLabel('Share ratio').inputValue(), '3.00');
  await readmeShot(page, 'limits-saved', 'limits-page.png');
  await page.setViewportSize({ width: 390, height: 800 });
  await readmeShot(page, 'limits-phone', 'limits-page-phone.png');
  await page.setViewportSize({ width: 1280, height: 800 });

  // Where the limits are shown, the pair in force is the schedule's, and
  // the settings page says so beside its own pair.
  const limitsPage = page.url();
  await page.goto(panelUrl);
  const bar = await page.locator('.limits').innerText();
  assert.match(bar, /Download limit: 300\sKiB\/s · Upload limit: 50\sKiB\/s \(the schedule’s pair\)/);
  assert.doesNotMatch(bar, /none/);
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: 800 });
    if (width === 1280) await readmeShot(page, `limits-in-force-status-${width}`, 'limits-in-force.png');
    else await screenshot(page, `limits-in-force-status-${width}`);
  }
  await page.goto(`${panelUrl}?action=getopt`);
  assert.match(await pageText(page),
    /In force now: download limit 300\sKiB\/s, upload limit 50\sKiB\/s, the speed schedule’s pair\./);
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: 800 });
    await screenshot(page, `limits-in-force-settings-${width}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(limitsPage);

  // Back to the normal pair for the other stories.
  await page.getByLabel('Use the scheduled limits').uncheck();
  await page.getByLabel('Share ratio').fill('0');
  await clickAndLoad(page, page.getByRole('button', { name: 'Save limits and schedule' }));
  assert.match(await pageText(page), /The normal limits hold now/);
  assert.deepEqual(seen.errors, []);
  await page.close();
});

test('a ratio limit stops a seeding torrent with its own state in words, and Start lifts it', async () => {
  const { page } = await openTab(browser);
  await openLimits(page);
  await page.getByLabel('Share ratio').fill('2');
  await clickAndLoad(page, page.getByRole('button', { name: 'Save limits and schedule' }));
  await page.goto(panelUrl);
  const row = torrentRow(page, 'Big Buck Bunny');
  const text = await row.innerText();
  assert.match(text, /Seeding done/);
  assert.match(text, /Ratio limit 2\.00 reached/);
  assert.doesNotMatch(text, /error/i, 'a limit is not an error');
  await readmeShot(page, 'seeding-done', 'seeding-done.png');

  await clickAndLoad(page, row.getByRole('link', { name: 'Start' }));
  assert.match(await torrentRow(page, 'Big Buck Bunny').innerText(), /Seeding/);
  assert.doesNotMatch(await torrentRow(page, 'Big Buck Bunny').innerText(), /Seeding done/);

  await openLimits(page);
  await page.getByLabel('Share ratio').fill('0');
  await clickAndLoad(page, page.getByRole('button', { name: 'Save limits and schedule' }));
  await page.close();
});

test('choosing files on the details page: a skipped file is left out of the row\'s size', async () => {
  const { page, seen } = await openTab(browser);
  writeFolderTorrent('Open Movies.torrent', 'Open Movies', [
    ['Sintel.mkv', 300 * 1048576],
    ['Making of.mkv', 200 * 1048576],
    ['Poster.png', 100 * 1048576],
  ]);
  await page.goto(`${panelUrl}?action=add`);
  await clickAndLoad(page, page.getByRole('link', { name: 'Open Movies.torrent' }).first());
  const row = torrentRow(page, 'Open Movies');
  await row.waitFor();
  assert.match(await row.innerText(), /600\.00 MB/);

  await clickAndLoad(page, row.getByRole('link', { name: 'Details' }));
  await page.getByLabel('Choice for file 2').selectOption('skip');
  await page.getByLabel('Choice for file 1').selectOption('high');
  await screenshot(page, 'files-choosing');
  await clickAndLoad(page, page.getByRole('button', { name: 'Save the choice of files' }));
  const details = await pageText(page);
  assert.match(details, /Files chosen\s+2 of 3/i);
  assert.equal(await page.getByLabel('Choice for file 2').inputValue(), 'skip');
  assert.equal(await page.getByLabel('Choice for file 1').inputValue(), 'high');
  await readmeShot(page, 'files-chosen', 'file-choice.png');

  // The details count the chosen files, as the row does.
  assert.match(details, /Size\s+400\.00 MB chosen, of 600\.00 MB/i);
  assert.match(details, /Ratio\s+–/i);
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: 900 });
    await screenshot(page, `files-chosen-details-${width}`);
  }
  // On a phone: each file's name has the card's width (one line, not a
  // narrow column), its choice is big enough for a finger, nothing sticks
  // out sideways.
  for (const file of [1, 2, 3]) {
    const box = await page.getByLabel(`Choice for file ${file}`).boundingBox();
    assert.ok(box.height >= 44, `the choice of file ${file} is ${box.height} px high`);
  }
  for (const cell of await page.locator('td.path').all()) {
    const box = await cell.boundingBox();
    assert.ok(box.width > 280 && box.height < 50, `a file name's cell is ${box.width}x${box.height} px`);
  }
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390), 'no sideways overflow');
  await page.setViewportSize({ width: 1280, height: 900 });

  await page.goto(panelUrl);
  const chosen = await torrentRow(page, 'Open Movies').innerText();
  assert.match(chosen, /400\.00 MB/);
  assert.match(chosen, /2 of 3 files chosen/);
  assert.match(chosen, /–/, 'no "nan" ratio before any data');
  assert.doesNotMatch(chosen, /nan/);
  await readmeShot(page, 'files-chosen-row', 'file-choice-row.png');
  assert.deepEqual(seen.errors, []);
  await page.close();
});
