// Which kiosk is down, in a real browser: Debian's chromium, headless, driven by puppeteer-core,
// against a server whose kiosk minute lasts MINUTE_MS (AUSENCIA 3 of them). A browser kiosk
// (Entrada, 127.0.0.1) is kept seen by its idle page alone over several absences, without the
// page itself loading again; once the page is closed it goes down, with one line in the log,
// and comes back with the page. A terminal kiosk (127.0.0.2) and an unnamed one (127.0.0.3)
// stay connected. Then the status page with Entrada down: first in its table, in red, and a
// screenshot.
//
//   node kiosks.mjs WEB_URL STATUS_URL TERMINAL_PORT SERVER_LOG MINUTE_MS SCREENSHOT_DIR
import { mkdirSync, readFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { check, finish, withPage } from './checks.mjs';

const [web, status, terminalPort, serverLog, minuteText, shots] = process.argv.slice(2);
const minute = Number(minuteText);
const ausencia = 3 * minute;
mkdirSync(shots, { recursive: true });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function metrics() {
  return (await fetch(`${status}/metrics`)).text();
}
function metric(text, series) {
  const line = text.split('\n').find((l) => l.startsWith(`${series} `));
  return line === undefined ? NaN : Number(line.slice(series.length + 1));
}
const up = (text) => metric(text, 'lumbrio_kiosk_up{kiosco="Entrada"}');
function logLines(pattern) {
  return readFileSync(serverLog, 'utf8').split('\n').filter((l) => l.includes(pattern));
}

// A terminal kiosk from a loopback address of its own that asks for a price and stays.
async function terminal(from) {
  const socket = connect({ port: Number(terminalPort), host: '127.0.0.1', localAddress: from });
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  const reply = new Promise((resolve) => socket.once('data', resolve));
  socket.write(Buffer.from('\x02T01|7501020526066', 'latin1'));
  await reply;
  return socket;
}
const caja = await terminal('127.0.0.2');
const otra = await terminal('127.0.0.3');

const heartbeats = [];
await withPage(web, async (page) => {
  let navigations = 0;
  page.on('request', (request) => {
    if (request.url() === `${web}/kiosco/latido`) heartbeats.push(Date.now());
  });
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) navigations++;
  });
  await page.goto(`${web}/kiosco`, { waitUntil: 'load' });

  // Four absences with nobody scanning: the kiosk stays up all along.
  const until = Date.now() + 4 * ausencia;
  let samples = 0;
  let alwaysUp = true;
  while (Date.now() < until) {
    const value = up(await metrics());
    alwaysUp &&= value === 1;
    samples++;
    await sleep(minute / 4);
  }
  check(alwaysUp, `Entrada up in each of ${samples} looks over four absences`);
  check(heartbeats.length >= 4 * 3 - 2,
        `the idle page asked for its heartbeat ${heartbeats.length} times, once a kiosk minute`);
  check(navigations === 1, `the idle page itself was loaded once (${navigations})`);
  check(page.url() === `${web}/kiosco`, 'still on the idle screen');
  check(await page.evaluate(() => document.activeElement?.name === 'codigo'),
        'the code field still has the focus');
  check(logLines('kiosk Entrada').length === 0, 'nothing in the log about Entrada');
  await page.close();
});

// The page is closed: down once the absence has passed since its last heartbeat, and checked
// four times a kiosk minute meanwhile with a single line in the log.
const lastHeartbeat = heartbeats[heartbeats.length - 1];
let downAfter = null;
while (Date.now() < lastHeartbeat + 3 * ausencia) {
  if (up(await metrics()) === 0) {
    downAfter ??= Date.now() - lastHeartbeat;
  }
  await sleep(minute / 8);
}
check(downAfter !== null && downAfter >= ausencia - minute / 8 && downAfter <= ausencia + minute,
      `Entrada down ${downAfter} ms after its last heartbeat (absence ${ausencia} ms)`);
check(up(await metrics()) === 0, 'Entrada still down');
const down = logLines('kiosk Entrada');
check(down.length === 1 && down[0].endsWith('kiosk Entrada (127.0.0.1) unseen for 3 min'),
      `one line in the log: ${JSON.stringify(down)}`);
const text = await metrics();
check(metric(text, 'lumbrio_kiosk_up{kiosco="Caja 2 <sur>"}') === 1,
      'the terminal kiosk is up while it stays connected');
check(metric(text, 'lumbrio_kiosk_requests_total{kiosco="",result="found"}') >= 1,
      'the unnamed terminal counts under kiosco=""');

// The status page: Entrada first, down and red, escaped names, and a screenshot.
await withPage(status, async (page) => {
  await page.setViewport({ width: 1280, height: 900 });
  await page.goto(`${status}/`, { waitUntil: 'load' });
  const rows = await page.evaluate(() =>
    Array.from(document.querySelectorAll('table.kioscos tr')).slice(1).map((tr) => ({
      cells: Array.from(tr.cells).map((td) => td.textContent),
      color: getComputedStyle(tr).color,
    })));
  check(rows.length === 3, `three kiosks listed (${rows.length})`);
  check(rows[0]?.cells[0] === 'Entrada' && rows[0].cells[3].startsWith('caído desde'),
        `the kiosk down comes first: ${JSON.stringify(rows[0])}`);
  check(rows[0]?.color === 'rgb(187, 0, 0)', `and in red (${rows[0]?.color})`);
  check(rows[1]?.cells[0] === 'Caja 2 <sur>' && rows[1].cells[2] === 'terminal',
        `the terminal kiosk, its name as written: ${JSON.stringify(rows[1])}`);
  check(rows[2]?.cells[0] === 'sin nombre' && rows[2].cells[1] === '127.0.0.3',
        `the unnamed one: ${JSON.stringify(rows[2])}`);
  const order = await page.evaluate(() => {
    const table = document.querySelector('table.kioscos');
    const chart = document.querySelector('svg, .chart');
    return table && chart &&
      (table.compareDocumentPosition(chart) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
  });
  check(order, 'the kiosks come before the charts');
  await page.screenshot({ path: join(shots, 'kioscos.png') });
});

// Back with its page.
await withPage(web, async (page) => {
  await page.goto(`${web}/kiosco`, { waitUntil: 'load' });
  await sleep(minute);
  check(up(await metrics()) === 1, 'Entrada up again with its page');
});
const back = logLines('kiosk Entrada').slice(1);
check(back.length === 1 && /kiosk Entrada \(127\.0\.0\.1\) back after \d+ min$/.test(back[0]),
      `one line when it is back: ${JSON.stringify(back)}`);

caja.end();
otra.end();
finish();
