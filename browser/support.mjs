// What the browser stories share: the panel's address and folders (from
// scripts/test-browser), Debian's Chromium started through playwright-core,
// screenshots, and the small files a person would have at hand.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through scripts/test-browser`);
  return value;
}

export const panelUrl = required('FENLOW_PANEL_URL');
export const uploadDir = required('FENLOW_UPLOAD_DIR');
export const completedDir = required('FENLOW_COMPLETED_DIR');
export const deletionLog = required('FENLOW_DELETION_LOG');
// The same panel behind a password (lighttpd with mod_auth) and its user;
// only the login stories need them (passwordProtectedPanel()).
export function passwordProtectedPanel() {
  return {
    url: required('FENLOW_PROTECTED_PANEL_URL'),
    user: required('FENLOW_PANEL_USER'),
    password: required('FENLOW_PANEL_PASSWORD'),
  };
}
// Where the status page's picture for the README goes; empty: nowhere.
export const readmeScreenshot = process.env.FENLOW_README_SCREENSHOT || '';
// And the finished downloads page's picture.
export const readmeFinishedScreenshot = process.env.FENLOW_README_FINISHED_SCREENSHOT || '';
// The folder of the pictures that docs/ pages show; empty: none are written.
export const readmeDocsDir = process.env.FENLOW_README_DOCS || '';
// The details page at 1280 and 390 px and a question on a phone, for
// docs/panel.md; null: nowhere.
export const readmeDetailsScreenshots = process.env.FENLOW_README_DETAILS_SCREENSHOTS
  ? process.env.FENLOW_README_DETAILS_SCREENSHOTS.split(',')
  : null;

export const screenshotDir = path.join(here, 'screenshots');

// Chromium from the distribution, headless. The network switches keep it from
// calling out on its own, which a machine without internet answers slowly.
const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A browser with a fresh profile and a desktop-sized window; `options` adds
// Playwright context options (e.g. httpCredentials).
export async function openBrowser(options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'fenlow-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: chromiumArgs,
    viewport: { width: 1200, height: 800 },
    deviceScaleFactor: 1,
    colorScheme: 'light',
    locale: 'en-GB',
    ...options,
  });
  context.setDefaultTimeout(10_000);
  context.setDefaultNavigationTimeout(15_000);
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A new tab that records what a person would notice going wrong: dialogs
// (dismissed) and script errors.
export async function openTab(browser) {
  const page = await browser.context.newPage();
  const seen = { dialogs: [], errors: [], requests: [] };
  page.on('dialog', (dialog) => {
    seen.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  page.on('pageerror', (error) => seen.errors.push(String(error)));
  page.on('request', (request) => seen.requests.push(request.url()));
  return { page, seen };
}

let shotNumber = 0;
export async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  shotNumber += 1;
  const file = path.join(screenshotDir, `${String(shotNumber).padStart(2, '0')}-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Clicks something that leads to a new page and waits until that page (after
// any redirect) has loaded.
export async function clickAndLoad(page, target) {
  const loaded = page.waitForEvent('load');
  await target.click();
  await loaded;
}

// The visible text of the whole page, as a person reads it.
export async function pageText(page) {
  return page.locator('body').innerText();
}

export function readDeletionLog() {
  return fs.existsSync(deletionLog) ? fs.readFileSync(deletionLog, 'utf8') : '';
}

// A bencoded string (length in bytes).
function bstr(text) {
  return `${Buffer.byteLength(text)}:${text}`;
}

// A small, well-formed single-file torrent, written into `dir` as `fileName`.
export function writeTorrent(dir, fileName, name, size) {
  const body =
    `d8:announce${bstr('http://tracker.example.org/announce')}` +
    `10:created by${bstr('browser test')}` +
    `4:infod6:lengthi${size}e4:name${bstr(name)}12:piece lengthi262144e6:pieces20:${'p'.repeat(20)}ee`;
  const file = path.join(dir, fileName);
  fs.writeFileSync(file, body);
  return file;
}

export function scratchDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'fenlow-files-'));
}
