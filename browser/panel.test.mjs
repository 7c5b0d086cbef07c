// The panel as a person uses it in a browser: lighttpd runs fenlowdcgi, the
// simulated daemon (frozen figures) holds the torrents. Each story checks
// what is shown on the screen and leaves screenshots behind.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  clickAndLoad,
  completedDir,
  openBrowser,
  openTab,
  pageText,
  panelUrl,
  readDeletionLog,
  readmeFinishedScreenshot,
  readmeScreenshot,
  scratchDir,
  screenshot,
  uploadDir,
  writeTorrent,
} from './support.mjs';

// Finished downloads with fixed dates, as the status page lists them. The
// times are around noon, so the day shown is the same in any time zone the
// web server may hand the program.
const finished = [
  ['Elephants Dream (2006).avi', '2024-03-05T12:07:00Z'],
  ['Cosmos Laundromat (2015).mkv', '2024-04-18T11:42:00Z'],
  ['debian-12.4.0-amd64-netinst.iso', '2024-02-11T12:15:00Z'],
  ['Spring & Autumn - Open Movie Soundtrack.flac', '2024-05-01T13:30:00Z'],
];

// A finished multi-file torrent: a folder, shown on the finished page only.
const finishedFolder = 'Open Movie Project (2024)';
const finishedFolderFiles = [
  ['Trailer.mkv', 180_000],
  ['Extras/Making of.mkv', 96_000],
  ['Extras/Poster.png', 24_000],
];
// A finished file whose bytes a download must bring back unchanged.
// (Chromium itself turns a " in a saved name into _, so the name has none.)
const downloadName = "Sintel – Soundtrack; 'FLAC' & more (2010).bin";
let downloadBytes;

let browser;
let files;

before(async () => {
  for (const [name, stamp] of finished) {
    const file = path.join(completedDir, name);
    fs.writeFileSync(file, 'A finished download.\n');
    const when = new Date(stamp);
    fs.utimesSync(file, when, when);
  }
  for (const [name, size] of finishedFolderFiles) {
    const file = path.join(completedDir, finishedFolder, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, Buffer.alloc(size, name.length));
  }
  const folderDate = new Date('2024-05-20T12:00:00Z');
  fs.utimesSync(path.join(completedDir, finishedFolder), folderDate, folderDate);
  downloadBytes = crypto.randomBytes(300_000);
  fs.writeFileSync(path.join(completedDir, downloadName), downloadBytes);
  const downloadDate = new Date('2024-05-25T12:30:00Z');
  fs.utimesSync(path.join(completedDir, downloadName), downloadDate, downloadDate);
  files = scratchDir();
  writeTorrent(uploadDir, 'Old Season.torrent', 'Old Season S01', 734003200);
  browser = await openBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (files) fs.rmSync(files, { recursive: true, force: true });
});

// The table row of the torrent with that name.
function torrentRow(page, name) {
  return page.getByRole('row').filter({ hasText: name });
}

// The percentage a row shows as text, e.g. 42.17 for "42.17 %".
async function shownPercent(row) {
  const match = (await row.innerText()).match(/(\d+(?:\.\d+)?)\s%/);
  assert.ok(match, 'the row shows a percentage');
  return Number(match[1]);
}

function noActionIn(url) {
  return !new URL(url).search.includes('action=');
}

test('the status page shows every torrent with its progress bar and the finished downloads', async () => {
  const { page, seen } = await openTab(browser);
  await page.goto(panelUrl);

  const expected = [
    ['debian-12.5.0-amd64-netinst.iso', 'Downloading'],
    ['Big Buck Bunny (1080p, 2008).mkv', 'Seeding'],
    ['Sintel.2010.1080p.mkv', 'Downloading'],
    ['archlinux-2024.03.01-x86_64.iso', 'Stopped'],
    ['Tears of Steel (4K).mov', 'Queued'],
    ['ubuntu-22.04.4-live-server-amd64.iso', 'Tracker error'],
  ];
  for (const [name, state] of expected) {
    const row = torrentRow(page, name);
    await row.waitFor();
    const text = await row.innerText();
    assert.match(text, new RegExp(state), `${name} is shown as ${state}`);
    assert.match(text, /\d+\.\d\d [KMG]?B/, `${name} shows its size`);

    // The bar is drawn, and its filled part is as long as the percentage says.
    const percent = await shownPercent(row);
    const bar = row.locator('.meter');
    assert.ok(await bar.isVisible(), `${name} has a progress bar`);
    const outer = await bar.boundingBox();
    const filled = await bar.locator('span').boundingBox();
    assert.ok(outer.width > 50, `${name}'s bar is wide enough to read`);
    const drawn = filled ? (100 * filled.width) / outer.width : 0;
    assert.ok(Math.abs(drawn - percent) < 2, `${name}: bar filled ${drawn.toFixed(1)} %, text says ${percent} %`);
  }
  assert.match(await torrentRow(page, 'ubuntu-22.04.4').innerText(), /Tracker gave HTTP response code 404/);
  assert.equal(await torrentRow(page, 'Big Buck Bunny').getByText('100.00').count(), 1, 'a seeding torrent is complete');

  // The finished downloads are on their own page (removals there ask first);
  // the totals, the limits and the storage stand above the list.
  const text = await pageText(page);
  assert.doesNotMatch(text, /Completed Torrents:/);
  assert.doesNotMatch(text, /Elephants Dream/);
  assert.match(text, /\d+ torrents · ↓\s[\d.]+\sKiB\/s · ↑\s[\d.]+\sKiB\/s/);
  assert.match(text, /Upload limit: 200\sKiB\/s/);
  assert.match(text, /Storage: [\d.]+ [KMG]?B free of [\d.]+ [KMG]?B/);
  assert.doesNotMatch(text, /The daemon holds no torrents/);

  const file = await screenshot(page, 'status');
  if (readmeScreenshot) fs.copyFileSync(file, readmeScreenshot);
  assert.deepEqual(seen.errors, []);
  await page.close();
});

test('stopping a torrent: after the redirect it is shown stopped, and it can be started again', async () => {
  const { page, seen } = await openTab(browser);
  await page.goto(panelUrl);
  const name = 'debian-12.5.0-amd64-netinst.iso';
  const row = torrentRow(page, name);
  assert.match(await row.innerText(), /Downloading/);
  assert.ok(!(await row.getByRole('link', { name: 'Start' }).isVisible()), 'a running torrent offers no Start');

  await clickAndLoad(page, row.getByRole('link', { name: 'Stop' }));
  const command = seen.requests.find((url) => url.includes('action=stop'));
  assert.ok(command, 'the Stop button asked for the stop command');
  assert.ok(noActionIn(page.url()), `the browser was sent back to the panel (${page.url()})`);
  assert.match(await row.innerText(), /Stopped/);
  assert.ok(!(await row.getByRole('link', { name: 'Stop' }).isVisible()), 'a stopped torrent offers no Stop');
  assert.ok(await row.getByRole('link', { name: 'Start' }).isVisible());
  await screenshot(page, 'stopped');

  await clickAndLoad(page, row.getByRole('link', { name: 'Start' }));
  assert.ok(noActionIn(page.url()));
  assert.doesNotMatch(await row.innerText(), /Stopped/);
  await page.close();
});

test('a torrent file uploaded through the form arrives and its link loads it into the daemon', async (t) => {
  const { page } = await openTab(browser);
  const file = writeTorrent(files, 'Story Time.torrent', 'Story Time (2024).mkv', 1610612736);
  const size = fs.statSync(file).size;

  await t.test('the upload form shows the arrival line', async () => {
    await page.goto(panelUrl);
    await clickAndLoad(page, page.getByRole('link', { name: 'Upload', exact: true }));
    assert.match(await pageText(page), /Upload a torrent file/);
    await page.locator('input[type=file]').setInputFiles(file);
    await screenshot(page, 'upload-chosen');
    await clickAndLoad(page, page.getByRole('button', { name: 'Upload only' }));

    const text = await pageText(page);
    assert.match(text, new RegExp(`Story Time\\.torrent \\(${size} bytes, [^)]*\\) angekommen`));
    assert.ok(fs.readFileSync(path.join(uploadDir, 'Story Time.torrent')).equals(fs.readFileSync(file)),
      'the upload folder holds the file as sent');
    await screenshot(page, 'upload-arrived');
  });

  await t.test('its link loads it, and the status page shows the new torrent', async () => {
    await clickAndLoad(page, page.getByRole('link', { name: 'Story Time.torrent' }).first());
    assert.ok(noActionIn(page.url()), 'the browser was sent back to the panel');
    const row = torrentRow(page, 'Story Time (2024).mkv');
    await row.waitFor();
    assert.match(await row.innerText(), /1\.50 GB/);
    await screenshot(page, 'loaded');
  });
  await page.close();
});

test('the upload limit changed on the settings page is shown there again', async () => {
  const { page } = await openTab(browser);
  await page.goto(panelUrl);
  await clickAndLoad(page, page.getByRole('link', { name: 'Settings' }).first());
  const limit = page.getByLabel('Upload limit (KiB/s)');
  assert.equal(await limit.inputValue(), '200');
  const port = await page.getByLabel('Listening port').inputValue();

  await limit.fill('321');
  await screenshot(page, 'settings-edited');
  await clickAndLoad(page, page.getByRole('button', { name: 'Save settings' }));
  assert.match(page.url(), /action=getopt$/, 'saving comes back to the settings, at a clean address');
  assert.match(await pageText(page), /Settings: saved\./);
  assert.equal(await page.getByLabel('Upload limit (KiB/s)').inputValue(), '321');
  assert.equal(await page.getByLabel('Listening port').inputValue(), port, 'the other settings stay');
  await screenshot(page, 'settings-saved');
  await page.close();
});

test('removing a finished download asks first; a reload afterwards removes nothing more', async () => {
  const { page } = await openTab(browser);
  await page.goto(new URL('fenlowdcgi?action=finished', panelUrl).href);
  const name = 'Cosmos Laundromat (2015).mkv';
  const row = page.locator('table.finished tbody tr').filter({ hasText: name });
  await clickAndLoad(page, row.getByRole('link', { name: `Remove ${name}` }));

  // The question names what goes; Cancel leaves it.
  assert.match(await pageText(page), /Remove a finished download\?/);
  assert.match(await pageText(page), /Cosmos Laundromat \(2015\)\.mkv is deleted from the storage for good/);
  await screenshot(page, 'remove-question');
  await clickAndLoad(page, page.getByRole('link', { name: 'Cancel' }));
  assert.ok(fs.existsSync(path.join(completedDir, name)), 'Cancel removes nothing');

  await clickAndLoad(page, row.getByRole('link', { name: `Remove ${name}` }));
  await clickAndLoad(page, page.getByRole('button', { name: 'Remove for good' }));
  assert.match(page.url(), /action=finished&notice=removed$/, 'a clean address with a code, never a text');
  const text = await pageText(page);
  assert.match(text, /Removed: the finished download is gone\./);
  assert.match(text, /Elephants Dream \(2006\)\.avi/, 'the other downloads stay');
  assert.ok(!fs.existsSync(path.join(completedDir, name)), 'the file is removed');
  const logged = () => readDeletionLog().split('\n').filter((line) => line === `DEL ${completedDir}${name}`).length;
  assert.equal(logged(), 1, 'the deletion log has its line');
  await page.reload();
  assert.equal(logged(), 1, 'a reload repeats nothing');
  await screenshot(page, 'download-removed');
  await page.close();
});

test('the finished downloads page: a file downloaded whole, a folder removed', async (t) => {
  const { page, seen } = await openTab(browser);
  await page.goto(panelUrl);
  await clickAndLoad(page, page.getByRole('navigation').getByRole('link', { name: 'Finished' }));

  await t.test('files and folders are listed newest first with their sizes', async () => {
    const rows = page.locator('table.finished tbody tr');
    const names = await rows.locator('td.name').allInnerTexts();
    assert.equal(names[0], downloadName, 'the newest first');
    assert.equal(names[1], finishedFolder);
    assert.ok(names.includes('Elephants Dream (2006).avi'));
    const folderRow = rows.filter({ hasText: finishedFolder });
    assert.match(await folderRow.innerText(), /292\.00 kB/, "the folder's total size");
    assert.match(await folderRow.innerText(), /20\.5\.2024/);
    const file = await screenshot(page, 'finished');
    if (readmeFinishedScreenshot) fs.copyFileSync(file, readmeFinishedScreenshot);
  });

  await t.test('a download brings back the same bytes under the same name', async () => {
    const row = page.locator('table.finished tbody tr').filter({ hasText: downloadName });
    const downloading = page.waitForEvent('download');
    await row.getByRole('link', { name: 'Download' }).click();
    const download = await downloading;
    assert.equal(download.suggestedFilename(), downloadName);
    const saved = fs.readFileSync(await download.path());
    assert.ok(saved.equals(downloadBytes), 'the downloaded bytes are the file\'s');
  });

  await t.test('removing the folder removes all of it and logs it once', async () => {
    const row = page.locator('table.finished tbody tr').filter({ hasText: finishedFolder });
    await clickAndLoad(page, row.getByRole('link', { name: 'Remove' }));
    assert.match(await pageText(page), /Open Movie Project \(2024\) \(a folder, with everything in it\)/);
    await clickAndLoad(page, page.getByRole('button', { name: 'Remove for good' }));
    assert.doesNotMatch(await pageText(page), /Open Movie Project \(2024\)[^\n]*\d/);
    assert.match(await pageText(page), /Elephants Dream/, 'the others stay');
    assert.ok(!fs.existsSync(path.join(completedDir, finishedFolder)), 'the folder is removed');
    const lines = readDeletionLog().split('\n').filter((line) => line.includes(finishedFolder));
    assert.deepEqual(lines, [`DEL ${completedDir}${finishedFolder}`]);
    await screenshot(page, 'finished-folder-removed');
  });
  assert.deepEqual(seen.errors, []);
  await page.close();
});

test('removing an uploaded file from the upload page asks first', async () => {
  const { page } = await openTab(browser);
  await page.goto(panelUrl);
  await clickAndLoad(page, page.getByRole('link', { name: 'Upload', exact: true }));
  const name = 'Old Season.torrent';
  await clickAndLoad(page, page.getByRole('link', { name: `Remove ${name}` }));
  assert.match(await pageText(page), /The torrent file Old Season\.torrent is deleted from the upload folder/);
  await clickAndLoad(page, page.getByRole('button', { name: 'Remove the file' }));

  assert.match(await pageText(page), /Removed: the torrent file is gone\./);
  assert.equal(await page.getByRole('link', { name: `Load ${name}` }).count(), 0);
  assert.match(await pageText(page), /Upload a torrent file/, 'the upload page is shown again');
  assert.ok(!fs.existsSync(path.join(uploadDir, name)), 'the file is removed');
  assert.ok(readDeletionLog().split('\n').includes(`CGI ${uploadDir}${name}`), 'the deletion log has its line');
  await screenshot(page, 'upload-removed');
  await page.close();
});

test('a torrent whose name holds HTML shows that text and runs none of it', async () => {
  const { page, seen } = await openTab(browser);
  const fileName = '<img src=x onerror=alert(1)>.torrent';
  const name = '<script>alert("name")</script><img src=x onerror="window.fenlowInjected=1"><b>Bold</b> Release';
  const file = writeTorrent(files, fileName, name, 52428800);

  await page.goto(panelUrl);
  await clickAndLoad(page, page.getByRole('link', { name: 'Upload', exact: true }));
  await page.locator('input[type=file]').setInputFiles(file);
  await clickAndLoad(page, page.getByRole('button', { name: 'Upload only' }));
  assert.match(await pageText(page), /<img src=x onerror=alert\(1\)>\.torrent \(\d+ bytes, [^)]*\) angekommen/);
  await screenshot(page, 'html-name-uploaded');

  await clickAndLoad(page, page.getByRole('link', { name: fileName }).first());
  const row = torrentRow(page, 'Release');
  await row.waitFor();
  assert.ok((await row.innerText()).includes(name), 'the name is shown as written, tags and all');
  await screenshot(page, 'html-name-status');

  assert.deepEqual(seen.dialogs, [], 'no script opened a dialog');
  assert.deepEqual(seen.errors, []);
  assert.equal(await page.evaluate(() => window.fenlowInjected), undefined, 'no event handler ran');
  assert.deepEqual(seen.requests.filter((url) => new URL(url).pathname.endsWith('/x')), [], 'no image was loaded');

  // Closing it (the question names it, as text) takes it off the list.
  await clickAndLoad(page, row.getByRole('link', { name: 'Close' }));
  assert.ok((await pageText(page)).includes(`The torrent ${name} leaves the daemon`));
  await clickAndLoad(page, page.getByRole('button', { name: 'Close and keep the data' }));
  assert.equal(await torrentRow(page, 'Release').count(), 0);
  assert.deepEqual(seen.dialogs, []);
  await page.close();
});

// Another site on this machine (127.0.0.1, another port: another origin)
// whose page makes the browser ask the panel for a removal (an image) and a
// settings change (a form a visitor clicks).
async function serveOtherSite(html) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  // The browser keeps its connections to the site open: they are cut, or
  // close() would wait for them.
  const close = () => new Promise((r) => { server.close(r); server.closeAllConnections(); });
  return { url: `http://127.0.0.1:${server.address().port}/`, close };
}

test("another site's page cannot remove a download, change a setting or frame the panel; the panel's own link and form can", async () => {
  const name = 'Elephants Dream (2006).avi';
  const file = path.join(completedDir, name);
  const cgi = new URL('fenlowdcgi', panelUrl).href;
  const removal = `${cgi}?action=statusdel&filename=${encodeURIComponent(file)}`;
  const { page } = await openTab(browser);

  await page.goto(panelUrl);
  await clickAndLoad(page, page.getByRole('link', { name: 'Settings' }).first());
  const limitBefore = await page.getByLabel('Upload limit (KiB/s)').inputValue();
  const logBefore = readDeletionLog();

  const other = await serveOtherSite(`<!DOCTYPE html><html><head><title>Free prizes</title></head><body>
<h1>Free prizes</h1>
<img id="bait" src="${removal}" alt="">
<form method="post" action="${cgi}">
<input type="hidden" name="action" value="setopt"><input type="hidden" name="uploadlimit" value="1">
<input type="hidden" name="downloadlimit" value="1"><input type="hidden" name="port" value="1">
<input type="hidden" name="torrentactive" value="1"><input type="hidden" name="newtorrenturl" value="">
<button>Claim your prize</button></form></body></html>`);
  try {
    // The image request is sent (the browser keeps the answer from the
    // foreign page, so only its arrival and its effect can be seen).
    const imageRequest = page.waitForRequest((request) => request.url().includes('action=statusdel'));
    await page.goto(other.url);
    await imageRequest;
    await page.waitForFunction(() => document.getElementById('bait').complete);
    assert.ok(fs.existsSync(file), 'the download is still there');
    assert.equal(readDeletionLog(), logBefore, 'nothing was logged');

    const formAnswer = page.waitForResponse((response) => response.request().method() === 'POST');
    await clickAndLoad(page, page.getByRole('button', { name: 'Claim your prize' }));
    assert.equal((await formAnswer).status(), 403);
    assert.match(await pageText(page), /came from another site/);
    await screenshot(page, 'cross-site-refused');

    // The refusal page's link opens the panel; the settings are as they were.
    await clickAndLoad(page, page.getByRole('link', { name: 'Open the panel' }));
    await clickAndLoad(page, page.getByRole('link', { name: 'Settings' }).first());
    assert.equal(await page.getByLabel('Upload limit (KiB/s)').inputValue(), limitBefore);
  } finally {
    await other.close();
  }

  // Another site's page that shows the panel's question in a frame, to
  // trick a click on "Remove for good": the browser shows nothing of it.
  const question = `${cgi}?action=confirm&what=finished&filename=${encodeURIComponent(file)}`;
  const framing = await serveOtherSite(`<!DOCTYPE html><html><head><title>Play a game</title></head><body>
<iframe id="bait" src="${question}" width="600" height="400"></iframe></body></html>`);
  try {
    const framed = page.waitForResponse((response) => response.url().includes('action=confirm'));
    await page.goto(framing.url);
    assert.equal((await framed).headers()['x-frame-options'], 'DENY');
    const frame = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(frame, 'the frame element is there');
    assert.equal(await frame.getByRole('button', { name: 'Remove for good' }).count(), 0, 'nothing of the panel in it');
    assert.ok(fs.existsSync(file), 'the download is still there');
  } finally {
    await framing.close();
  }
  await page.goto(new URL('fenlowdcgi?action=getopt', panelUrl).href);

  // The panel's own form and link do what they did before.
  const newLimit = String(Number(limitBefore) + 11);
  await page.getByLabel('Upload limit (KiB/s)').fill(newLimit);
  await clickAndLoad(page, page.getByRole('button', { name: 'Save settings' }));
  await clickAndLoad(page, page.getByRole('link', { name: 'Settings' }).first());
  assert.equal(await page.getByLabel('Upload limit (KiB/s)').inputValue(), newLimit);

  await page.goto(new URL('fenlowdcgi?action=finished', panelUrl).href);
  await clickAndLoad(page, page.getByRole('link', { name: `Remove ${name}` }));
  await clickAndLoad(page, page.getByRole('button', { name: 'Remove for good' }));
  assert.ok(!fs.existsSync(file), 'the panel\'s own link and form removed the download');
  assert.ok(readDeletionLog().split('\n').includes(`DEL ${completedDir}${name}`));
  await page.close();
});
