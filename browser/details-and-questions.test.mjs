// What a newcomer sees after each action, before each removal, and about a
// single torrent: the details page, the questions, the outcome shown once,
// the filters and the search, the settings' feedback, and the phone layout.
// Each story adds the torrents it changes and closes them again, so the
// other stories find the simulated daemon's torrents as they were.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  clickAndLoad,
  openBrowser,
  openTab,
  pageText,
  panelUrl,
  readmeDetailsScreenshots,
  scratchDir,
  screenshot,
  uploadDir,
  writeTorrent,
} from './support.mjs';

let browser;
let files;

before(async () => {
  files = scratchDir();
  browser = await openBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (files) fs.rmSync(files, { recursive: true, force: true });
});

const phone = { width: 390, height: 844 };
const desk = { width: 1280, height: 900 };

function torrentRow(page, name) {
  return page.getByRole('row').filter({ hasText: name });
}

// Uploads a new torrent with "Upload and load" and comes back to the status page.
async function loadTorrent(page, fileName, name, size) {
  const file = writeTorrent(files, fileName, name, size);
  await page.goto(new URL('fenlowdcgi?action=add', panelUrl).href);
  await page.locator('input[type=file]').setInputFiles(file);
  await clickAndLoad(page, page.getByRole('button', { name: 'Upload and load' }));
  assert.match(await pageText(page), /Load: ok/);
  await page.goto(panelUrl);
  await torrentRow(page, name).waitFor();
}

// Closes it through its question, keeping the data.
async function closeTorrent(page, name) {
  await page.goto(panelUrl);
  await clickAndLoad(page, page.getByRole('link', { name: `Close ${name}` }));
  await clickAndLoad(page, page.getByRole('button', { name: 'Close and keep the data' }));
  assert.equal(await torrentRow(page, name).count(), 0);
}

async function both(page, name) {
  const shots = [];
  for (const size of [desk, phone]) {
    await page.setViewportSize(size);
    shots.push(await screenshot(page, `${name}-${size.width}`));
  }
  await page.setViewportSize(desk);
  return shots;
}

test('a torrent\'s details: its record, files, trackers, peers and swarm; the tracker asked from there', async () => {
  const { page, seen } = await openTab(browser);
  await page.goto(panelUrl);
  const name = 'debian-12.5.0-amd64-netinst.iso';
  await clickAndLoad(page, torrentRow(page, name).getByRole('link', { name, exact: true }));
  assert.match(page.url(), /action=details&id=\d+/);
  const text = await pageText(page);
  for (const heading of ['Swarm', 'Files (1)', 'Trackers', 'Peers (']) assert.ok(text.includes(heading), heading);
  assert.match(text, /State\s+downloading/i);
  assert.match(text, /Present\s+[\d.]+\sMB\s\([\d.]+\s%\)/i);
  assert.match(text, /tracker\.sim\.invalid:6969\/announce: ok/);
  assert.match(text, /10\.0\.1\.10:51413\s+fenlowd-sim/);

  await clickAndLoad(page, page.getByRole('button', { name: 'Ask the tracker' }));
  assert.match(page.url(), /action=details&id=\d+$/, 'back at the details, at a clean address');
  assert.match(await pageText(page), /Ask the tracker: seeders \d+ leechers \d+/);
  // On a phone the peers' table scrolls inside its own box: its last
  // column is there to scroll to, and the page itself does not overflow.
  await page.setViewportSize(phone);
  const peers = page.getByRole('region', { name: /Peers/ });
  const fits = await peers.evaluate((box) => ({
    inside: box.getBoundingClientRect().right <= window.innerWidth,
    scrolls: box.scrollWidth >= box.clientWidth && getComputedStyle(box).overflowX === 'auto',
    page: document.documentElement.scrollWidth <= window.innerWidth,
  }));
  assert.deepEqual(fits, { inside: true, scrolls: true, page: true });
  await peers.getByRole('columnheader', { name: 'Has' }).scrollIntoViewIfNeeded();
  assert.ok(await peers.getByRole('columnheader', { name: 'Has' }).isVisible());
  await page.setViewportSize(desk);
  const shots = await both(page, 'details');
  if (readmeDetailsScreenshots) shots.forEach((file, i) => fs.copyFileSync(file, readmeDetailsScreenshots[i]));
  await page.reload();
  assert.doesNotMatch(await pageText(page), /Ask the tracker:/, 'the outcome is shown once');
  assert.deepEqual(seen.errors, []);
  await page.close();
});

test('closing asks, with the choice to keep or delete the data; the outcome is shown once', async () => {
  const { page } = await openTab(browser);
  const name = 'Question Time (2024).mkv';
  await loadTorrent(page, 'Question Time.torrent', name, 104857600);
  await clickAndLoad(page, page.getByRole('link', { name: `Close ${name}` }));
  const text = await pageText(page);
  assert.match(text, /Close a torrent\?/);
  assert.ok(text.includes(`The torrent ${name} leaves the daemon`));
  assert.ok(await page.getByRole('button', { name: 'Close and delete its partial data' }).isVisible());
  const shots = await both(page, 'close-question');
  if (readmeDetailsScreenshots) fs.copyFileSync(shots[1], readmeDetailsScreenshots[2]);

  await clickAndLoad(page, page.getByRole('link', { name: 'Cancel' }));
  assert.equal(await torrentRow(page, name).count(), 1, 'Cancel closes nothing');

  await clickAndLoad(page, page.getByRole('link', { name: `Close ${name}` }));
  await clickAndLoad(page, page.getByRole('button', { name: 'Close and delete its partial data' }));
  assert.equal(new URL(page.url()).search, '', 'a clean address: a reload repeats nothing');
  assert.equal(await torrentRow(page, name).count(), 0);
  assert.match(await pageText(page), /Close and delete: ok closed/);
  await page.reload();
  assert.doesNotMatch(await pageText(page), /Close and delete:/, 'shown once');
  await page.close();
});

test('closing a finished torrent offers no "partial data": its data stays among the finished downloads', async () => {
  const { page } = await openTab(browser);
  await page.goto(panelUrl);
  const name = 'Big Buck Bunny (1080p, 2008).mkv';
  await clickAndLoad(page, page.getByRole('link', { name: `Close ${name}` }));
  const text = await pageText(page);
  assert.match(text, /Its data is finished and stays among the finished downloads/);
  assert.ok(await page.getByRole('button', { name: 'Close the torrent' }).isVisible());
  assert.equal(await page.getByRole('button', { name: /partial data/ }).count(), 0);
  await both(page, 'close-question-finished');
  await clickAndLoad(page, page.getByRole('link', { name: 'Cancel' }));
  assert.equal(await torrentRow(page, name).count(), 1, 'Cancel closes nothing');
  await page.close();
});

test('a refused start is said, a stop is confirmed, and each row offers only the button that applies', async () => {
  const { page } = await openTab(browser);
  const name = 'Feedback Reel.mkv';
  await loadTorrent(page, 'Feedback Reel.torrent', name, 52428800);
  const row = torrentRow(page, name);
  assert.equal(await row.getByRole('link', { name: `Start ${name}` }).count(), 0);
  await clickAndLoad(page, row.getByRole('link', { name: `Stop ${name}` }));
  assert.match(await pageText(page), /Stop: ok/);
  assert.equal(await row.getByRole('link', { name: `Stop ${name}` }).count(), 0);
  assert.equal(await row.getByRole('link', { name: `Start ${name}` }).count(), 1);
  await screenshot(page, 'stop-confirmed');
  await closeTorrent(page, name);
  await page.close();
});

test('filters by state and a name search; searching pauses the refresh, which a link resumes', async () => {
  const { page } = await openTab(browser);
  await page.goto(panelUrl);
  assert.equal(await page.locator('meta[http-equiv="refresh"]').getAttribute('content'), '5',
    'the refresh reloads the same address: no jump to another one');
  await clickAndLoad(page, page.getByRole('link', { name: /^Seeding \(\d+\)$/ }));
  assert.equal(await torrentRow(page, 'Big Buck Bunny').count(), 1);
  assert.equal(await torrentRow(page, 'debian-12.5.0').count(), 0);

  await clickAndLoad(page, page.getByRole('link', { name: 'Find by name' }));
  assert.equal(await page.locator('meta[http-equiv="refresh"]').count(), 0, 'paused while searching');
  // The filter links keep the pause.
  await clickAndLoad(page, page.getByRole('link', { name: /^All \(\d+\)$/ }));
  assert.equal(await page.locator('meta[http-equiv="refresh"]').count(), 0);
  await page.getByLabel('Find by name').fill('ARCH');
  await clickAndLoad(page, page.getByRole('button', { name: 'Find' }));
  assert.equal(await torrentRow(page, 'archlinux').count(), 1);
  assert.equal(await torrentRow(page, 'Big Buck Bunny').count(), 0);
  await both(page, 'search');
  await clickAndLoad(page, page.getByRole('link', { name: 'Resume the automatic refresh' }));
  assert.equal(await page.locator('meta[http-equiv="refresh"]').count(), 1);
  assert.equal(await torrentRow(page, 'archlinux').count(), 1, 'the search stays');
  await page.close();
});

test('an upload that is no torrent file is refused and said so', async () => {
  const { page } = await openTab(browser);
  const fake = path.join(files, 'holiday photos.torrent');
  fs.writeFileSync(fake, 'These are not the bytes of a torrent file.\n');
  await page.goto(new URL('fenlowdcgi?action=add', panelUrl).href);
  await page.getByLabel('Torrent file').setInputFiles(fake);
  await clickAndLoad(page, page.getByRole('button', { name: 'Upload only' }));
  assert.match(await pageText(page), /Not stored: holiday photos\.torrent is not a torrent file/);
  assert.ok(!fs.existsSync(path.join(uploadDir, 'holiday photos.torrent')));
  await both(page, 'upload-refused');
  await page.close();
});

test('settings: saved said, a refused value named, the URL shown and cleared', async () => {
  const { page } = await openTab(browser);
  await page.goto(new URL('fenlowdcgi?action=getopt', panelUrl).href);
  const url = page.getByLabel('URL for new torrents', { exact: true });
  assert.equal(await url.inputValue(), 'http://127.0.0.1/feeds/new-torrents.rss', 'the current URL is shown');
  await page.getByLabel('Active torrents').fill('5000');
  await clickAndLoad(page, page.getByRole('button', { name: 'Save settings' }));
  assert.match(await pageText(page), /Settings: nothing changed\. Not taken, as the value is not valid: torrentactive\./);

  await page.getByLabel('Clear the URL for new torrents').check();
  await clickAndLoad(page, page.getByRole('button', { name: 'Save settings' }));
  assert.match(await pageText(page), /Settings: saved\./);
  assert.equal(await page.getByLabel('URL for new torrents', { exact: true }).inputValue(), '');
  assert.match(await pageText(page), /No URL set/);
  assert.equal(await page.locator('meta[http-equiv="refresh"]').count(), 0, 'no refresh on a page with a form');
  await both(page, 'settings-feedback');
  await page.close();
});

test('the status page on a phone: one column per torrent, buttons large enough to hit', async () => {
  const { page } = await openTab(browser);
  await page.setViewportSize(phone);
  await page.goto(panelUrl);
  const row = torrentRow(page, 'debian-12.5.0-amd64-netinst.iso');
  const close = await row.getByRole('link', { name: /^Close / }).boundingBox();
  const details = await row.getByRole('link', { name: /^Details of / }).boundingBox();
  assert.ok(close.height >= 44, `Close is ${close.height} px high`);
  // Close stands apart: at the row's far end, or on a line of its own.
  const apart = close.y > details.y + details.height || close.x - (details.x + details.width) >= 16;
  assert.ok(apart, `Close at ${close.x},${close.y}; Details ends at ${details.x + details.width},${details.y}`);
  await screenshot(page, 'status-390');
  await page.close();
});
