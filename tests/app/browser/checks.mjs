// What the browser tests share: checks that are counted and reported, and Debian's chromium,
// headless, on a page that records every request beyond the server under test.
import puppeteer from 'puppeteer-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

let failures = 0;

export function check(condition, what) {
  if (condition) {
    console.log(`ok: ${what}`);
  } else {
    console.log(`FAILED: ${what}`);
    failures++;
  }
}

// Opens a page in a fresh profile and hands it to drive(page); afterwards checks that nothing
// but base was asked for, and closes the browser whatever happened.
export async function withPage(base, drive) {
  const profile = mkdtempSync(join(tmpdir(), 'lumbrio-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    userDataDir: profile,
    // A kiosk's browser is the one thing on its screen: none of its timers is put off as a
    // background page's would be, which a busy machine otherwise lets happen.
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
           '--disable-backgrounding-occluded-windows'],
  });
  try {
    const page = await browser.newPage();
    const foreign = [];
    page.on('request', (request) => {
      if (!request.url().startsWith(base)) foreign.push(request.url());
    });
    await drive(page);
    check(foreign.length === 0, `no request beyond the server (${foreign.join(', ')})`);
  } finally {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

// Ends the process with status 1 when a check failed.
export function finish() {
  if (failures > 0) {
    console.log(`${failures} checks failed`);
    process.exit(1);
  }
}
