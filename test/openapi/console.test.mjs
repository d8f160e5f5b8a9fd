// The browser console in headless Chromium (Debian's, driven by
// puppeteer-core) against a running dev stack: the tree is drawn with the
// nodes' online status, a connect contract is walked from creation to
// completion with the console's buttons, a step its state does not allow is
// refused with the localized text in English and in Chinese, a proxied call
// shows its raw answer; answers come compressed as the browser asks. Given an
// https:// service (a self-signed certificate) it also checks that the page
// and every API call went over HTTP/2. It reads the DOM, never pixels; the
// screenshots are for people.
//
// node console.test.mjs SERVICE_URL SCREENSHOT_DIR [REMOTE_PORT]
// REMOTE_PORT: the port of the service the proxied call reaches (the dev
// backend calls it over plain HTTP); the page's own port by default.
import { mkdirSync } from 'node:fs';
import puppeteer from 'puppeteer-core';

const [service, shots, remotePort] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const started = Date.now();
const results = [];

function check(name, ok, detail = '') {
  results.push({ name, ok });
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok ? '' : `: ${detail}`}`);
}

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  // Root in a container has no user namespace for Chromium's sandbox.
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--lang=en-US',
    ...(service.startsWith('https:') ? ['--ignore-certificate-errors'] : [])],
});
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1000 });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  const encoded = new Set();
  page.on('response', (r) => {
    const coding = r.headers()['content-encoding'];
    if (coding) encoded.add(`${new URL(r.url()).pathname} ${coding}`);
  });

  const message = () => page.$eval('#message', (m) => ({
    text: m.textContent, code: m.dataset.code, failed: m.classList.contains('failure'),
  }));
  const rowIds = () => page.$$eval('#contracts tr[data-id]', (rows) => rows.map((r) => r.dataset.id));
  const rowStatus = (id, table = '#contracts') => page.$eval(`${table} tr[data-id="${id}"] .status`,
    (e) => e.textContent).catch(() => null);
  const waitMessage = async (pred) => {
    await page.waitForFunction(pred, { timeout: 10000 }).catch(() => {});
    return message();
  };
  const click = async (id, action, table = '#contracts') => {
    await page.$eval('#message', (m) => { m.dataset.code = 'pending'; });
    await page.click(`${table} tr[data-id="${id}"] button[data-action="${action}"]`);
    return waitMessage(() => document.querySelector('#message').dataset.code !== 'pending');
  };

  await page.goto(`${service}/console/`, { waitUntil: 'networkidle0' });
  await page.waitForSelector('#tree g.node');
  const tree = await page.$$eval('#tree g.node', (gs) => gs.map((g) => ({
    id: g.dataset.id, cls: g.getAttribute('class'),
  })));
  check('the tree is drawn as SVG nodes', tree.length >= 5, JSON.stringify(tree));
  check('the current node is marked', tree.some((n) => n.id === 'east' && n.cls.includes('current')));
  check('online and offline nodes have their own colour',
    tree.some((n) => n.cls.includes(' online')) && tree.some((n) => n.cls.includes(' offline')));
  const children = await page.$$eval('#children tr[data-id]', (rows) => rows.map((r) => r.dataset.id));
  check('the current node\'s children are listed with contracts', children.includes('east-b'),
    JSON.stringify(children));
  check('its parent is listed', (await page.$$('#parent tr[data-id="root"]')).length === 1);
  await page.screenshot({ path: `${shots}/1-console.png`, fullPage: true });

  // Connect: apply, accept, a refused second accept, confirm.
  const before = new Set(await rowIds());
  await page.$eval('#create-connect [name=source_address]', (i) => { i.value = '10.70.0.9'; });
  await page.$eval('#create-connect [name=source_name]', (i) => { i.value = 'Quay'; });
  await page.click('#create-connect button[type=submit]');
  await page.waitForFunction((n) => document.querySelectorAll('#contracts tr[data-id]').length > n,
    { timeout: 10000 }, before.size).catch(() => {});
  const id = (await rowIds()).find((r) => !before.has(r));
  check('a new connect contract is listed', Boolean(id));
  check('it waits for the target', (await rowStatus(id)) === 'PENDING', await rowStatus(id));

  let m = await click(id, 'accept');
  check('accept succeeds', !m.failed && m.code === '0', JSON.stringify(m));
  await page.waitForFunction((cid) => document.querySelector(`#awaiting tr[data-id="${cid}"] .status`)
    ?.textContent === 'TO_BE_CONFIRMED', { timeout: 10000 }, id).catch(() => {});
  check('accepted, it waits for the applicant', (await rowStatus(id, '#awaiting')) === 'TO_BE_CONFIRMED',
    await rowStatus(id, '#awaiting'));

  m = await click(id, 'accept', '#awaiting');
  check('a second accept is refused with the English text',
    m.failed && m.code === '200020' && m.text.includes('contract state abnormal'), JSON.stringify(m));
  await page.screenshot({ path: `${shots}/2-refused-en.png`, fullPage: true });

  await page.select('#lang', 'zh-Hans');
  await page.waitForFunction(() => document.querySelector('[data-t=tree]').textContent === '节点树',
    { timeout: 10000 }).catch(() => {});
  check('the console speaks Simplified Chinese',
    (await page.$eval('[data-t=tree]', (e) => e.textContent)) === '节点树');
  m = await click(id, 'accept', '#awaiting');
  check('the refusal comes in Simplified Chinese',
    m.failed && m.code === '200020' && m.text.includes('合约状态异常'), JSON.stringify(m));
  await page.screenshot({ path: `${shots}/3-refused-zh-Hans.png`, fullPage: true });

  const nodesBefore = (await page.$$('#tree g.node')).length;
  m = await click(id, 'confirm', '#awaiting');
  check('confirm succeeds', !m.failed && m.code === '0', JSON.stringify(m));
  await page.waitForFunction((cid) => document.querySelector(`#awaiting tr[data-id="${cid}"] .status`)
    ?.textContent === 'COMPLETED', { timeout: 10000 }, id).catch(() => {});
  check('the console shows it completed', (await rowStatus(id, '#awaiting')) === 'COMPLETED');
  const contract = await page.evaluate(async (cid) => (await (await fetch(`/v1/contracts/${cid}`)).json())
    .data.contract.contract_status, id);
  check('the contract is completed', contract === 6, String(contract));
  await page.waitForFunction((n) => document.querySelectorAll('#tree g.node').length > n,
    { timeout: 10000 }, nodesBefore).catch(() => {});
  check('the applicant joins the tree', (await page.$$('#tree g.node')).length === nodesBefore + 1);

  await page.select('#lang', 'zh-Hant');
  await page.waitForFunction(() => document.querySelector('[data-t=tree]').textContent === '節點樹',
    { timeout: 10000 }).catch(() => {});
  check('the console speaks Traditional Chinese',
    (await page.$eval('[data-t=tree]', (e) => e.textContent)) === '節點樹');

  await page.select('#lang', 'en');
  // The language switch re-renders the tables above the form, so the form is
  // submitted through the DOM, not by a click at a position.
  if (remotePort) {
    await page.$eval('#proxy [name=servicePort]', (e, port) => { e.value = port; }, remotePort);
  }
  await page.$eval('#proxy', (f) => f.requestSubmit());
  await page.waitForFunction(() => document.querySelector('#proxy-answer').textContent.length > 0,
    { timeout: 20000 }).catch(() => {});
  const raw = await page.$eval('#proxy-answer', (e) => e.textContent);
  check('the proxied call shows its raw answer', raw.startsWith('200') && raw.includes('"code":0'), raw);
  await page.screenshot({ path: `${shots}/4-proxy.png`, fullPage: true });

  check('the console got compressed answers', encoded.size > 0, JSON.stringify([...encoded]));
  if (service.startsWith('https:')) {
    const protocols = await page.evaluate(() => [
      ...performance.getEntriesByType('navigation'),
      ...performance.getEntriesByType('resource'),
    ].map((e) => `${new URL(e.name).pathname} ${e.nextHopProtocol}`));
    check('the page and its API calls came over HTTP/2',
      protocols.length > 1 && protocols.every((p) => p.endsWith(' h2')), JSON.stringify(protocols));
  }
  check('the page raised no script error', pageErrors.length === 0, pageErrors.join('; '));
} finally {
  await browser.close();
}

const failed = results.filter((r) => !r.ok).length;
console.log(`console test: ${((Date.now() - started) / 1000).toFixed(1)} s, screenshots in ${shots}`);
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
