// A front end served from another origin calls the API from headless
// Chromium (Debian's, driven by puppeteer-core): a page of an allowed origin
// reads answers, their ETag and a 304 through preflighted requests, and gets
// them compressed; a page of a refused origin is stopped by the browser.
// The service must allow http://127.0.0.1:PAGE_PORT and not
// http://localhost:PAGE_PORT, the same page under another origin.
//
// node cors.test.mjs SERVICE_URL PAGE_PORT
import http from 'node:http';
import puppeteer from 'puppeteer-core';

const [service, pagePort] = process.argv.slice(2);
const results = [];
function check(name, ok, detail = '') {
  results.push({ name, ok });
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : `: ${detail}`}`);
}

// The front end's own server: an empty page.
const pages = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end('<!doctype html><title>front end</title>');
});
await new Promise((resolve) => pages.listen(Number(pagePort), resolve));

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});
try {
  const page = await browser.newPage();
  const encodings = new Map();
  page.on('response', (r) => {
    if (r.url().startsWith(service)) encodings.set(new URL(r.url()).pathname, r.headers()['content-encoding']);
  });
  const call = (path, init = {}) => page.evaluate(async (url, init) => {
    try {
      const r = await fetch(url, init);
      return { status: r.status, etag: r.headers.get('ETag'), text: await r.text() };
    } catch (e) {
      return { error: String(e) };
    }
  }, service + path, init);

  await page.goto(`http://127.0.0.1:${pagePort}/`);
  let r = await call('/v1/nodes/tree');
  check('an allowed origin reads an answer', r.status === 200 && r.text.includes('"code":0'),
    JSON.stringify(r));
  check('and its ETag, exposed to it', /^"[0-9a-f]{32}"$/.test(r.etag ?? ''), String(r.etag));
  check('the answer came compressed', ['gzip', 'br', 'zstd'].includes(encodings.get('/v1/nodes/tree')),
    String(encodings.get('/v1/nodes/tree')));
  // If-None-Match is no safelisted header: the browser asks first.
  const again = await call('/v1/nodes/tree', { headers: { 'If-None-Match': r.etag } });
  check('a preflighted conditional request gets 304', again.status === 304, JSON.stringify(again));
  const put = await call('/v1/nodes', {
    method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: '{}',
  });
  check('a preflighted PUT with a JSON body is answered to the page', put.status === 200,
    JSON.stringify(put));

  await page.goto(`http://localhost:${pagePort}/`);
  r = await call('/v1/nodes/tree');
  check('a refused origin is stopped by the browser', Boolean(r.error), JSON.stringify(r));
  r = await call('/v1/nodes', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: '{}' });
  check('its preflighted request too', Boolean(r.error), JSON.stringify(r));
} finally {
  await browser.close();
  pages.close();
}

const failed = results.filter((x) => !x.ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
