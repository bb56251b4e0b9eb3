// The status page in a real browser: Debian's chromium, headless, driven by puppeteer-core.
// A short load over the terminals' port (items found, codes the store lacks, and requests that
// get no reply while the store file is away), then the page: its three charts drawn with data
// and the outage shaded, nothing fetched beyond the server, no error in the console,
// historial.csv agreeing with the metrics, and a screenshot of the whole page.
//
//   node status.mjs STATUS_URL TERMINAL_PORT STORE_FILE SCREENSHOT_DIR
import { mkdirSync, renameSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { check, finish, withPage } from './checks.mjs';

const [base, terminalPort, store, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One terminal connection: ask() waits for the reply (which ends in EOT), or, for a request
// that should get none, a moment.
async function terminal() {
  const socket = connect(Number(terminalPort), '127.0.0.1');
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  let replies = 0;
  socket.on('data', (data) => {
    replies += data.filter((b) => b === 0x04).length;
  });
  return {
    async ask(code, answered) {
      const before = replies;
      socket.write(Buffer.from(`\x02T01|${code}`, 'latin1'));
      for (let waited = 0; replies === before && waited < (answered ? 5000 : 300); waited += 10) {
        await sleep(10);
      }
      check((replies > before) === answered,
            `terminal: ${code} ${answered ? 'answered' : 'gets no reply'}`);
    },
    close() {
      socket.end();
    },
  };
}

function metric(text, series) {
  const line = text.split('\n').find((l) => l.startsWith(`${series} `));
  return line === undefined ? NaN : Number(line.slice(series.length + 1));
}

const kiosk = await terminal();
for (let i = 0; i < 40; i++) await kiosk.ask('7501020526066', true);
for (let i = 0; i < 6; i++) await kiosk.ask(`750999999999${i}`, true); // not in the store
// The store file goes away for a moment: requests get no reply, then it is opened again
// (tried at most once a second).
renameSync(store, `${store}.away`);
for (let i = 0; i < 3; i++) await kiosk.ask('7501020526066', false);
renameSync(`${store}.away`, store);
await sleep(1200);
await kiosk.ask('7501020526066', true);
kiosk.close();

// The samples hold what the metrics count.
const metrics = await (await fetch(`${base}/metrics`)).text();
const csv = await (await fetch(`${base}/historial.csv`)).text();
const rows = csv.trim().split('\r\n');
check(rows[0] === 'minuto;encontradas;no_encontradas;descartadas;p50_ms;p99_ms;terminales;almacen',
      'historial.csv: header');
const totals = [0, 0, 0];
for (const row of rows.slice(1)) {
  const fields = row.split(';');
  for (let i = 0; i < 3; i++) totals[i] += Number(fields[i + 1]);
}
for (const [i, result] of ['found', 'not_found', 'dropped'].entries()) {
  const counted = metric(metrics, `lumbrio_requests_total{result="${result}"}`);
  check(totals[i] === counted && counted > 0,
        `historial.csv: ${totals[i]} ${result}, as the metrics (${counted})`);
}

await withPage(base, async (page) => {
  const consoleErrors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  page.on('pageerror', (error) => consoleErrors.push(String(error)));

  await page.setViewport({ width: 1280, height: 900 });
  const response = await page.goto(`${base}/`, { waitUntil: 'load' });
  check(response.status() === 200, 'the page answers 200');
  check(await page.evaluate(() =>
          document.querySelector('meta[http-equiv="refresh"]')?.content === '60'),
        'the page reloads every 60 s');

  // Each chart is drawn at a useful size, and its lines hold points above the zero line.
  const charts = await page.evaluate(() => [...document.querySelectorAll('svg.chart')].map((svg) => {
    const box = svg.getBoundingClientRect();
    const gridY = [...svg.querySelectorAll('line')]
      .filter((l) => l.getAttribute('y1') === l.getAttribute('y2'))
      .map((l) => Number(l.getAttribute('y1')));
    const zeroY = Math.max(...gridY);
    const topY = Math.min(...gridY);
    const lines = {};
    for (const line of svg.querySelectorAll('polyline')) {
      const ys = [...line.points].map((p) => p.y);
      const name = line.getAttribute('class');
      lines[name] = (lines[name] ?? []).concat(ys);
    }
    // Drawn: points, all inside the chart. Above: some point clear of the zero line (a median
    // far below the p99 may sit on it).
    const drawn = Object.fromEntries(Object.entries(lines).map(
      ([name, ys]) => [name, ys.length > 0 && ys.every((y) => y >= topY - 0.5 && y <= zeroY + 0.5)]));
    const above = Object.fromEntries(Object.entries(lines).map(
      ([name, ys]) => [name, ys.some((y) => y < zeroY - 0.5)]));
    return { title: svg.querySelector('title')?.textContent, width: box.width,
             height: box.height, drawn, above };
  }));
  check(charts.length === 3, `three charts (${charts.map((c) => c.title).join(', ')})`);
  for (const chart of charts) {
    check(chart.width >= 600 && chart.height >= 100,
          `${chart.title}: drawn ${Math.round(chart.width)}x${Math.round(chart.height)}`);
  }
  const [requests, durations, terminals] = charts;
  for (const [chart, names] of [[requests, ['found', 'not_found', 'dropped']],
                                 [durations, ['p99', 'p50']], [terminals, ['terminals']]]) {
    for (const name of names) {
      check(chart?.drawn[name], `${chart?.title}: ${name} drawn inside the chart`);
    }
  }
  check(requests?.above.found && requests?.above.not_found && requests?.above.dropped,
        'requests: found, not found and dropped above zero');
  check(durations?.above.p99, 'durations: p99 above zero');
  check(terminals?.above.terminals, 'terminals: the connected terminal above zero');
  check(await page.evaluate(() => [...document.querySelectorAll('svg.chart')].every(
          (svg) => svg.querySelector('rect.outage')?.getBoundingClientRect().width > 0)),
        'the store outage shaded on every chart');

  await page.screenshot({ path: join(shots, 'estado.png'), fullPage: true });
  check(consoleErrors.length === 0, `no error in the console (${consoleErrors.join('; ')})`);
});

finish();
