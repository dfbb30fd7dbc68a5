// SPDX-License-Identifier: MIT
// Signs in to the protected service with headless Chromium (the Debian
// chromium on PATH), driven by playwright-core, and reports what the browser
// got as one JSON line on standard output.
//
//   node chromium_login.js '{"baseUrl": ..., "username": ..., "password": ...,
//                            "paths": ["/", ...], "fetches": ["/status", ...]}'
//
// Each path is opened as a page (a navigation); each fetch is a fetch() from
// the last page, so it rides on the browser's cached credentials.
'use strict';

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const OVERALL_TIMEOUT_MS = 90000;
const STEP_TIMEOUT_MS = 20000;

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch (e) {
      // not here
    }
  }
  throw new Error(`${name} is not on PATH`);
}

async function openPages(page, visit) {
  const pages = [];
  for (const p of visit.paths) {
    const response = await page.goto(visit.baseUrl + p, { timeout: STEP_TIMEOUT_MS });
    const headers = await response.allHeaders();
    pages.push({
      path: p,
      status: response.status(),
      text: await page.innerText('body'),
      authenticationInfo: headers['authentication-info'] || null,
      wwwAuthenticate: headers['www-authenticate'] || null,
    });
  }
  return pages;
}

async function fetchFromPage(page, visit) {
  return page.evaluate(async (paths) => {
    const results = [];
    for (const p of paths) {
      const r = await fetch(p, { cache: 'no-store' });
      results.push({ path: p, status: r.status, text: await r.text() });
    }
    return results;
  }, visit.fetches || []);
}

async function main() {
  const visit = JSON.parse(process.argv[2]);
  const browser = await chromium.launch({
    executablePath: findOnPath('chromium'),
    headless: true,
    timeout: STEP_TIMEOUT_MS,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const context = await browser.newContext({
      httpCredentials: { username: visit.username, password: visit.password },
    });
    const page = await context.newPage();
    const pages = await openPages(page, visit);
    const fetches = await fetchFromPage(page, visit);
    process.stdout.write(JSON.stringify({ pages, fetches }) + '\n');
  } finally {
    await browser.close();
  }
}

setTimeout(() => {
  process.stderr.write('chromium_login.js: timed out\n');
  process.exit(3);
}, OVERALL_TIMEOUT_MS).unref();

main().catch((err) => {
  process.stderr.write(`chromium_login.js: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
