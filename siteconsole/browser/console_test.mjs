// The site console as a person sees it in a browser: headless Chromium loads every page of
// siteconsole over a small site made here, with readerwatch --store feeding the live page from
// the reader simulator and sitefeed delivering the records to two destinations, and checks what
// shows on the screen. A second console, with users and --allow-changes, is where an operator
// adds a card to two readers, sees them pending, uploads one (CardLoader into the simulator)
// and imports a CSV file, and where a viewer sees no button.
//
//   node console_test.mjs BUILD_DIR [SCREENSHOT_DIR]
//
// Prints "FAIL: ..." and exits 1 at the first thing that is wrong, exits 0 when all is well.
// With SCREENSHOT_DIR it leaves console-readers.png, console-reader.png, console-records.png,
// console-refused.png, console-runs.png, console-live.png and console-cards.png there.

import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const WAIT_MS = 10000;       // the longest wait for anything a page or a program should do
const DEADLINE_MS = 120000;  // the whole run, well inside the ctest timeout

class Failure extends Error {}

function fail(text) {
  throw new Failure(text);
}

function check(condition, text) {
  if (!condition) fail(text);
}

if (process.argv.length < 3 || process.argv.length > 4) {
  console.error('usage: node console_test.mjs BUILD_DIR [SCREENSHOT_DIR]');
  process.exit(2);
}
const bin = path.join(path.resolve(process.argv[2]), 'bin');
const shots = process.argv[3] ? path.resolve(process.argv[3]) : null;
const work = mkdtempSync(path.join(tmpdir(), 'console-browser-'));
const db = path.join(work, 'logs.mdb');
const children = [];
let browser = null;

// ---- The site ---------------------------------------------------------------------------

const pad = (n) => String(n).padStart(2, '0');
const localDay = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const localTime = (d) =>
  `${localDay(d)} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
const now = new Date();
const daysAgo = (n) => {
  const d = new Date(now);
  d.setDate(d.getDate() - n);
  return d;
};
const hoursAgo = (h) => new Date(now.getTime() - h * 3600 * 1000);
const quote = (text) => `'${String(text).replaceAll("'", "''")}'`;

// Five readers, each on a loopback address of its own, since records name a reader by host.
const HOSTS = ['127.0.0.1', '127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5'];
const LIVE_HOST = '127.0.0.1';     // the simulator sends its card from here on SIGUSR2
const ODD_HOST = '127.0.0.2';      // holds the card whose name is markup
const FAILING_HOST = '127.0.0.4';  // its last harvest failed; listed fourth, shown first
const ODD_NAME = '<img src=x onerror=alert(1)>';
const LIVE_CARD = 1001;
const LIVE_NAME = 'Dana Whitfield';
const QUIET_DAYS_AGO = 3;          // no reader has a record that day
const CARDS = {
  '127.0.0.1': [[LIVE_CARD, LIVE_NAME], [1002, 'Omar Lindqvist']],
  '127.0.0.2': [[2001, 'Ines Morales'], [2002, ODD_NAME]],
  '127.0.0.3': [[3001, 'Kofi Mensah']],
  '127.0.0.4': [[4001, 'Yuki Tanabe'], [4002, 'Lena Fischer']],
  '127.0.0.5': [[5001, 'Rafael Duarte']],
};

// Records over the last week: a few a day per reader, none on the quiet day, and none on the
// failing reader since its harvest stopped working.
const records = [];
HOSTS.forEach((host, k) => {
  for (let ago = 0; ago <= 6; ago++) {
    if (ago === QUIET_DAYS_AGO) continue;
    if (host === FAILING_HOST && ago <= 1) continue;
    const count = ((k + ago) % 4) + 1;
    for (let i = 0; i < count; i++) {
      const d = daysAgo(ago);
      d.setHours(7 + 2 * i, (11 * k + 7 * i) % 60, (13 * ago + i) % 60);
      const cards = CARDS[host];
      records.push({ time: localTime(d), card: cards[i % cards.length][0], host, mode: 1 + (i % 2) });
    }
  }
});
const recordsOf = (host, fromDay = '') =>
  records
    .filter((r) => r.host === host && r.time >= fromDay)
    .sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : a.card - b.card));
const countOn = (host, day) => records.filter((r) => r.host === host && r.time.startsWith(day)).length;

// Three harvests: two that went well, then one where the failing reader did not answer.
const RUNS = [
  { id: 1, started: hoursAgo(51), status: 0 },
  { id: 2, started: hoursAgo(27), status: 0 },
  { id: 3, started: hoursAgo(3), status: 1, stoppedHost: FAILING_HOST },
];
const FAILED_RUN = 3;

function siteSql(ports) {
  const sql = ['BEGIN;'];
  for (const [host, cards] of Object.entries(CARDS)) {
    for (const [card, name] of cards) {
      sql.push(`INSERT INTO access VALUES (${quote(host)}, ${card}, ${quote(name)});`);
    }
  }
  for (const r of records) {
    sql.push(`INSERT INTO records VALUES (${quote(r.time)}, ${r.card}, ${quote(r.host)}, ${r.mode});`);
  }
  for (const run of RUNS) {
    const stopped = run.stoppedHost ? 1 : 0;
    const ended = new Date(run.started.getTime() + 190 * 1000);
    sql.push(
      `INSERT INTO runs (run_id, program, host, pid, started, ended, status, readers, done, ` +
        `stopped, skipped) VALUES (${run.id}, 'LogHarvest', 'office-pc', ${4100 + run.id}, ` +
        `${quote(localTime(run.started))}, ${quote(localTime(ended))}, ${run.status}, ` +
        `${HOSTS.length}, ${HOSTS.length - stopped}, ${stopped}, 0);`,
    );
    HOSTS.forEach((host, k) => {
      const start = new Date(run.started.getTime() + k * 30 * 1000);
      const end = new Date(start.getTime() + 25 * 1000);
      const failed = host === run.stoppedHost;
      sql.push(
        `INSERT INTO reader_visits (run_id, ipaddr, ipport, started, ended, outcome, message, ` +
          `reported, read, stored, duplicates, invalid, cleared, cards, blocks) VALUES (${run.id}, ${quote(host)}, ${quote(ports[host])}, ` +
          `${quote(localTime(start))}, ${quote(localTime(end))}, ` +
          `${quote(failed ? 'stopped' : 'done')}, ` +
          `${quote(failed ? 'no answer in 20 s' : '')}, ${failed ? 0 : 12}, ${failed ? 0 : 12}, ` +
          `${failed ? 0 : 9}, ${failed ? 0 : 3}, 0, ${failed ? 0 : 12}, 0, 0);`,
      );
    });
  }
  sql.push('COMMIT;');
  return sql.join('\n');
}

// ---- Child processes --------------------------------------------------------------------

function start(name, args) {
  const child = spawn(path.join(bin, name), args, {
    cwd: work,
    env: { ...process.env, QT_QPA_PLATFORM: 'offscreen' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const proc = { name, child, lines: [], stderr: '', exited: null, waiters: [] };
  let partial = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    partial += chunk;
    const parts = partial.split('\n');
    partial = parts.pop();
    proc.lines.push(...parts);
    proc.waiters.forEach((w) => w());
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    proc.stderr += chunk;
  });
  child.on('error', (error) => {
    proc.exited = `could not start: ${error.message}`;
    proc.waiters.forEach((w) => w());
  });
  child.on('exit', (code, signal) => {
    proc.exited = `exited with ${signal ?? code}`;
    proc.waiters.forEach((w) => w());
  });
  children.push(proc);
  return proc;
}

// The first stdout line of `proc`, from line `from` on, that matches `pattern`.
function waitForLine(proc, pattern, what, from = 0) {
  return new Promise((resolve, reject) => {
    let timer;
    const look = () => {
      const line = proc.lines.slice(from).find((l) => pattern.test(l));
      if (line !== undefined || proc.exited) {
        clearTimeout(timer);
        proc.waiters = proc.waiters.filter((w) => w !== look);
        if (line !== undefined) resolve(line);
        else reject(new Failure(`${proc.name} ${proc.exited} before ${what}: ${proc.stderr.trim()}`));
      }
    };
    timer = setTimeout(() => {
      proc.waiters = proc.waiters.filter((w) => w !== look);
      reject(new Failure(`${proc.name}: no ${what} in ${WAIT_MS / 1000} s`));
    }, WAIT_MS);
    proc.waiters.push(look);
    look();
  });
}

async function stopAll() {
  if (browser) {
    const b = browser;
    browser = null;
    await b.close().catch(() => b.process()?.kill('SIGKILL'));
  }
  await Promise.all(
    children.map(
      (proc) =>
        new Promise((resolve) => {
          if (proc.exited) return resolve();
          const hard = setTimeout(() => proc.child.kill('SIGKILL'), 3000);
          proc.child.once('exit', () => {
            clearTimeout(hard);
            resolve();
          });
          proc.child.kill('SIGTERM');
        }),
    ),
  );
  rmSync(work, { recursive: true, force: true });
}

// Whatever ends this process, no program it started outlives it.
process.on('exit', () => {
  for (const proc of children) if (!proc.exited) proc.child.kill('SIGKILL');
  browser?.process()?.kill('SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    console.log(`FAIL: stopped by ${signal}`);
    stopAll().finally(() => process.exit(1));
  });
}
const deadline = setTimeout(() => {
  console.log(`FAIL: not done in ${DEADLINE_MS / 1000} s`);
  stopAll().finally(() => process.exit(1));
}, DEADLINE_MS);

// ---- The browser ------------------------------------------------------------------------

let base = '';
let changesBase = '';          // the console with users and --allow-changes
let shown = '';                // the page now on the screen, for the failure lines
let refusing = false;          // while true, the page itself may be answered with 400
const consoleErrors = [];
const dialogs = [];

// `at` the console asked (the one with users and --allow-changes is changesBase), `status`
// what the page must answer.
async function open(page, where, { at = base, status = 200 } = {}) {
  shown = where;
  const answer = await page.goto(at + where, { waitUntil: 'load' });
  check(answer && answer.status() === status, `${where} answered ${answer?.status()}, not ${status}`);
}

// Tells the checks of every page what its browser's console and dialogs said.
function watchPage(page) {
  page.setDefaultTimeout(WAIT_MS);
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    // Chromium tells of a page answered 400 as of any resource.
    const refusal = refusing && /status of 400/.test(message.text()) &&
      new URL(message.location()?.url ?? base).pathname === '/records';
    if (!refusal) consoleErrors.push(`${shown}: ${message.text()}`);
  });
  page.on('pageerror', (error) => consoleErrors.push(`${shown}: ${error.message}`));
  page.on('dialog', (dialog) => {
    dialogs.push(`${shown}: ${dialog.type()} "${dialog.message()}"`);
    dialog.dismiss().catch(() => {});
  });
}

// The whole page, or the top `height` pixels of the window.
async function picture(page, file, height = null) {
  if (!shots) return;
  const where = path.join(shots, file);
  if (height) await page.screenshot({ path: where, clip: { x: 0, y: 0, width: 1280, height } });
  else await page.screenshot({ path: where, fullPage: true });
}

function checkNoErrors() {
  check(consoleErrors.length === 0, `the browser's console says: ${consoleErrors.join(' | ')}`);
  check(dialogs.length === 0, `a JavaScript dialog opened: ${dialogs.join(' | ')}`);
}

const isRed = ([r, g, b]) => r >= 150 && g <= 100 && b <= 100;
const rgb = (color) => (color.match(/\d+(\.\d+)?/g) || []).slice(0, 3).map(Number);

async function readersPage(page) {
  await open(page, '/');
  const rows = await page.$$eval('table#readers tbody tr.reader', (trs) =>
    trs.map((tr) => {
      const link = tr.querySelector('td:first-child a');
      return {
        reader: link.textContent,
        failing: tr.classList.contains('failing'),
        color: getComputedStyle(link).color,
        bars: [...tr.querySelectorAll('svg.chart rect.bar')].map((bar) => ({
          day: bar.dataset.day,
          empty: bar.classList.contains('empty'),
          title: bar.querySelector('title')?.textContent ?? null,
        })),
        charts: tr.querySelectorAll('svg.chart').length,
      };
    }),
  );
  check(rows.length === HOSTS.length, `/ lists ${rows.length} readers, not ${HOSTS.length}`);
  const first = rows[0];
  check(first.reader.startsWith(FAILING_HOST + ':'),
    `/ lists ${first.reader} first, not the failing reader ${FAILING_HOST}`);
  check(first.failing, `the failing reader's row lacks the class failing`);
  check(isRed(rgb(first.color)), `the failing reader is shown in ${first.color}, not red`);
  for (const row of rows.slice(1)) {
    check(!row.failing, `${row.reader} is marked failing`);
    check(!isRed(rgb(row.color)), `${row.reader}, which is not failing, is shown in red`);
  }
  const quietDay = localDay(daysAgo(QUIET_DAYS_AGO));
  for (const row of rows) {
    const host = row.reader.split(':')[0];
    check(row.charts === 1 && row.bars.length === 14,
      `${row.reader}: ${row.charts} chart(s) with ${row.bars.length} bars, not one of 14`);
    const quiet = row.bars.find((bar) => bar.day === quietDay);
    check(quiet && quiet.empty, `${row.reader}: the bar of the quiet day ${quietDay} is not empty`);
    for (const bar of row.bars) {
      const count = countOn(host, bar.day);
      check(bar.title === `${bar.day}: ${count} records`,
        `${row.reader}: the bar of ${bar.day} says "${bar.title}", not ${count} records`);
      check(bar.empty === (count === 0),
        `${row.reader}: the bar of ${bar.day} (${count} records) is ${bar.empty ? '' : 'not '}empty`);
    }
  }
  checkNoErrors();
  await picture(page, 'console-readers.png');
}

async function readerPage(page) {
  await open(page, `/reader/${ODD_HOST}`);
  const seen = await page.evaluate(() => ({
    names: [...document.querySelectorAll('table#cards tbody tr td:nth-child(2)')].map((td) => td.textContent),
    images: document.querySelectorAll('img').length,
    bars: document.querySelectorAll('svg.chart rect.bar').length,
    visits: document.querySelectorAll('table.visits tbody tr').length,
  }));
  const expected = CARDS[ODD_HOST].map(([, name]) => name);
  check(JSON.stringify(seen.names) === JSON.stringify(expected),
    `table#cards of ${ODD_HOST} shows the names ${JSON.stringify(seen.names)}, not ${JSON.stringify(expected)}`);
  check(seen.images === 0, `the card name ${ODD_NAME} became ${seen.images} img element(s)`);
  check(seen.bars === 90, `/reader/${ODD_HOST} has ${seen.bars} bars, not 90`);
  check(seen.visits === RUNS.length, `/reader/${ODD_HOST} lists ${seen.visits} visits, not ${RUNS.length}`);
  checkNoErrors();
  await picture(page, 'console-reader.png');
}

const recordRows = (page) =>
  page.$$eval('table#records tbody tr', (trs) =>
    trs.map((tr) => [...tr.cells].map((td) => td.textContent)));

const rowsText = (rows) => rows.map((r) => r.slice(0, 3).join(' ')).join('\n');
const expectedText = (list) => list.map((r) => `${r.time} ${r.card} ${r.host}`).join('\n');

async function recordsPage(page) {
  // A search typed into the form, first by reader alone, then from a day on.
  const fromDay = localDay(daysAgo(2));
  for (const search of [{ reader: ODD_HOST }, { reader: ODD_HOST, from: fromDay }]) {
    await open(page, '/records');
    await page.type('form#search input[name=reader]', search.reader);
    if (search.from) {
      await page.$eval('form#search input[name=from]', (input, day) => { input.value = day; }, search.from);
    }
    await Promise.all([page.waitForNavigation(), page.click('form#search button[type=submit]')]);
    shown = new URL(page.url()).pathname + new URL(page.url()).search;
    const rows = await recordRows(page);
    const want = recordsOf(search.reader, search.from);
    check(rowsText(rows) === expectedText(want),
      `searching ${JSON.stringify(search)} lists\n${rowsText(rows)}\nnot\n${expectedText(want)}`);

    const csv = new URL(await page.$eval('a#csv', (a) => a.href));
    check(csv.pathname === '/records.csv', `a#csv leads to ${csv.pathname}`);
    for (const [name, value] of Object.entries(search)) {
      check(csv.searchParams.get(name)?.startsWith(value),
        `a#csv (${csv.search}) does not carry ${name}=${value}`);
    }
    const lines = (await page.evaluate((href) => fetch(href).then((a) => a.text()), csv.href))
      .trim().split('\n');
    check(lines.length === want.length + 1 && lines.slice(1).every((l) => l.includes(`,${search.reader},`)),
      `the CSV of ${JSON.stringify(search)} has ${lines.length - 1} lines, not ${want.length} of ${search.reader}`);
    if (!search.from) await picture(page, 'console-records.png');
  }

  // Page after page by a#next, four records at a time: all of them, each once, in order.
  const want = recordsOf(ODD_HOST);
  await open(page, `/records?reader=${ODD_HOST}&limit=4`);
  const seen = [];
  for (let pages = 1; ; pages++) {
    const rows = await recordRows(page);
    check(rows.length === Math.min(4, want.length - seen.length),
      `page ${pages} of ${ODD_HOST}'s records has ${rows.length} rows`);
    seen.push(...rows);
    const next = await page.$('a#next');
    if (!next) break;
    check(pages * 4 < want.length, `page ${pages} offers a#next with no records left`);
    await Promise.all([page.waitForNavigation(), next.click()]);
  }
  check(rowsText(seen) === expectedText(want),
    `paging by a#next lists\n${rowsText(seen)}\nnot\n${expectedText(want)}`);
  const matching = await page.$eval('#matching', (p) => p.textContent);
  check(matching === `${want.length} records match.`, `#matching says "${matching}" of ${want.length} records`);
  checkNoErrors();
}

// The form's fields refuse what HTML can tell is wrong; what they let through and the console
// refuses comes back as the records page, with the search as typed and why.
async function refusedSearch(page) {
  refusing = true;
  await open(page, '/records');
  await page.type('form#search input[name=mode]', '300');
  check(!(await page.$eval('form#search', (form) => form.checkValidity())),
    'the form lets mode 300 through');

  const later = localDay(daysAgo(1));
  const earlier = localDay(daysAgo(4));
  await open(page, '/records');
  await page.type('form#search input[name=reader]', ODD_HOST);
  await page.$eval('form#search', (form, from, to) => {
    form.elements.from.value = from;
    form.elements.to.value = to;
  }, later, earlier);
  const [answer] = await Promise.all([page.waitForNavigation(), page.click('form#search button[type=submit]')]);
  shown = new URL(page.url()).pathname + new URL(page.url()).search;
  check(answer.status() === 400, `a search from ${later} to ${earlier} answered ${answer.status()}, not 400`);
  const seen = await page.evaluate(() => ({
    title: document.querySelector('h1')?.textContent,
    refused: document.querySelector('#refused')?.textContent ?? null,
    visible: !!document.querySelector('#refused')?.offsetParent,
    reader: document.querySelector('form#search input[name=reader]')?.value,
    from: document.querySelector('form#search input[name=from]')?.value,
    to: document.querySelector('form#search input[name=to]')?.value,
    listing: document.querySelectorAll('table#records').length,
  }));
  check(seen.title === 'Records', `a refused search shows the page "${seen.title}", not Records`);
  check(seen.visible && seen.refused ===
      `The console cannot run this search: from ${later} is after to ${earlier}: no record can be in that range.`,
    `a refused search says "${seen.refused}"`);
  check(seen.reader === ODD_HOST && seen.from === later && seen.to === earlier,
    `the refused search's form holds ${JSON.stringify(seen)}, not what was typed`);
  check(seen.listing === 0, 'a refused search lists records');

  // A bookmark past what the field takes: the field shows it, marked as wrong.
  await open(page, `/records?reader=${ODD_HOST}&mode=300`, { status: 400 });
  const mode = await page.$eval('form#search input[name=mode]', (input) => ({
    value: input.value,
    invalid: input.matches(':invalid'),
    border: getComputedStyle(input).borderTopColor,
  }));
  check(mode.value === '300' && mode.invalid && isRed(rgb(mode.border)),
    `mode 300 from the address shows as ${JSON.stringify(mode)}, not as a red field holding 300`);
  await picture(page, 'console-refused.png', 200);
  refusing = false;
  checkNoErrors();
}

async function runsPage(page) {
  await open(page, '/runs');
  const sections = await page.$$eval('section.run', (all) =>
    all.map((s) => ({ id: s.id, failed: s.classList.contains('failed'), visits: s.querySelectorAll('table.visits tbody tr').length })));
  check(sections.length === RUNS.length, `/runs shows ${sections.length} runs, not ${RUNS.length}`);
  for (const run of RUNS) {
    const section = sections.find((s) => s.id === `run-${run.id}`);
    check(section, `/runs has no section run-${run.id}`);
    check(section.failed === (run.id === FAILED_RUN),
      `run ${run.id} is ${section.failed ? '' : 'not '}marked failed`);
    check(section.visits === HOSTS.length, `run ${run.id} lists ${section.visits} visits, not ${HOSTS.length}`);
  }
  // The visit that went wrong has its outcome in red, and only that column.
  const colors = await page.$eval(`#run-${FAILED_RUN} table.visits`, (table) => {
    const heads = [...table.tHead.rows[0].cells].map((th) => th.textContent);
    const outcome = heads.indexOf('outcome');
    const row = [...table.tBodies[0].rows].find((tr) => tr.cells[outcome]?.textContent === 'stopped');
    return row ? heads.map((head, i) => [head, getComputedStyle(row.cells[i]).color]) : null;
  });
  check(colors, `run ${FAILED_RUN} shows no visit with the outcome stopped`);
  for (const [head, color] of colors) {
    check(isRed(rgb(color)) === (head === 'outcome'),
      `run ${FAILED_RUN}'s stopped visit shows its ${head} in ${color}` +
        (head === 'outcome' ? ', not red' : ': only the outcome should be red'));
  }
  checkNoErrors();
  await picture(page, 'console-runs.png');
}

// What a person sees of a table#events: which times and names take two lines, how wide the
// name column is and how wide its widest text (the heading's included).
function eventsLayout(table) {
  const heads = [...table.tHead.rows[0].cells];
  const rows = [...table.tBodies[0].rows];
  const column = (name) => heads.findIndex((th) => th.textContent === name);
  const text = (cell) => {
    const range = document.createRange();
    range.selectNodeContents(cell);
    return {
      lines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size,
      width: range.getBoundingClientRect().width,
    };
  };
  const time = column('received');
  const name = column('name');
  const head = heads[name];
  const style = getComputedStyle(head);
  return {
    wrappedTimes: rows.filter((tr) => text(tr.cells[time]).lines > 1).map((tr) => tr.cells[time].textContent),
    wrappedNames: rows.filter((tr) => text(tr.cells[name]).lines > 1).map((tr) => tr.cells[name].textContent),
    column: head.getBoundingClientRect().width,
    widest: Math.max(text(head).width, ...rows.map((tr) => text(tr.cells[name]).width)),
    room: parseFloat(style.paddingLeft) + parseFloat(style.paddingRight) +
      parseFloat(style.borderLeftWidth) + parseFloat(style.borderRightWidth),
  };
}

async function livePage(page, sim) {
  await open(page, '/live');
  await page.waitForSelector('#live-status.live', { timeout: WAIT_MS }).catch(() =>
    fail('#live-status never got the class live: the WebSocket did not open'));
  const before = await page.$eval('table#events tbody', (tbody) => Number(tbody.rows[0]?.dataset.id ?? 0));
  const from = sim.lines.length;
  sim.child.kill('SIGUSR2');
  const sent = await waitForLine(sim, /^signal messages sent by \d+ readers?$/, 'answer to SIGUSR2',
                                 from);
  check(sent.startsWith('signal messages sent by 1 '), `readersim: ${sent}`);
  await page
    .waitForFunction(
      (after, card, name) => {
        const row = document.querySelector('table#events tbody tr');
        if (!row || Number(row.dataset.id) <= after) return false;
        const cells = [...row.cells].map((td) => td.textContent);
        return row.classList.contains('card') && cells.includes(String(card)) && cells.includes(name);
      },
      { timeout: WAIT_MS },
      before, LIVE_CARD, LIVE_NAME,
    )
    .catch(async () => {
      const first = await page.$eval('table#events tbody tr', (tr) => tr.textContent).catch(() => 'none');
      fail(`no new first row with card ${LIVE_CARD} and ${LIVE_NAME} in ${WAIT_MS / 1000} s (first row: ${first})`);
    });
  // The times on one line, and the name column as wide as its widest name (or its heading),
  // in a wide window and in a narrow one.
  for (const width of [1280, 760]) {
    await page.setViewport({ width, height: 800 });
    const layout = await page.$eval('table#events', eventsLayout);
    const where = `/live at ${width} px`;
    check(layout.wrappedTimes.length === 0, `${where} shows these times on two lines: ${layout.wrappedTimes.join(', ')}`);
    check(layout.wrappedNames.length === 0, `${where} shows these names on two lines: ${layout.wrappedNames.join(', ')}`);
    check(layout.column <= layout.widest + layout.room + 2,
      `${where}: the name column is ${layout.column.toFixed(0)} px wide, its widest name ${layout.widest.toFixed(0)} px`);
  }
  await page.setViewport({ width: 1280, height: 800 });
  checkNoErrors();
  await picture(page, 'console-live.png');

  // The reader's page lists the same events in the same order, newest first.
  await open(page, `/reader/${LIVE_HOST}`);
  const ids = await page.$$eval('table#events tbody tr', (trs) => trs.map((tr) => Number(tr.dataset.id)));
  check(ids.length >= 2 && ids.every((id, i) => i === 0 || ids[i - 1] > id),
    `/reader/${LIVE_HOST} lists its events in the order ${ids.join(', ')}, not newest first`);
  checkNoErrors();
}

// ---- The feed's destinations --------------------------------------------------------------

// sitefeed delivers the site's records to a file, and to a webhook where nobody answers: the
// feed page lists both, the one that delivers nothing in red with why.
async function feedPage(page) {
  const secret = path.join(work, 'hr.secret');
  writeFileSync(secret, 'a key for this test only\n', { mode: 0o600 });
  const config = path.join(work, 'sitefeed.conf');
  writeFileSync(config, [
    '[site]', `db = ${db}`, 'poll = 0.2', '',
    '[destination journal]', 'type = file', `path = ${path.join(work, 'feed.ndjson')}`,
    'items = record', 'from = all', '',
    '[destination hr]', 'type = webhook', 'url = http://127.0.0.1:1/in', `secret-file = ${secret}`,
    'items = record', 'from = all', '',
  ].join('\n'));
  const records = Number(execFileSync('sqlite3', [db, 'SELECT count(*) FROM records'], { encoding: 'utf8' }));
  const feed = start('sitefeed', ['--config', config]);
  const until = Date.now() + WAIT_MS;
  let destinations = [];
  for (;;) {
    destinations = await (await fetch(`${base}/api/feed`)).json();
    const journal = destinations.find((d) => d.destination === 'journal');
    const hr = destinations.find((d) => d.destination === 'hr');
    if (journal?.cursor && journal.lag_items === 0 && hr?.last_error) break;
    check(!feed.exited, `sitefeed ${feed.exited}: ${feed.stderr.trim()}`);
    check(Date.now() < until, `/api/feed says ${JSON.stringify(destinations)} after ${WAIT_MS / 1000} s`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }

  await open(page, '/feed');
  const seen = await page.evaluate(() => ({
    nav: [...document.querySelectorAll('header nav a')].map((a) => [a.textContent, a.getAttribute('aria-current')]),
    rows: [...document.querySelectorAll('table.feed tbody tr')].map((tr) => ({
      cells: [...tr.cells].map((td) => td.textContent),
      failing: tr.classList.contains('failing'),
      errorColor: getComputedStyle(tr.cells[tr.cells.length - 1]).color,
    })),
  }));
  const names = seen.nav.map(([name]) => name);
  check(JSON.stringify(names) === JSON.stringify(['Readers', 'Cards', 'Records', 'Runs', 'Live', 'Feed']),
    `the navigation shows ${names.join(', ')}`);
  check(seen.nav.find(([name]) => name === 'Feed')[1] === 'page', 'the navigation does not mark Feed as the page shown');
  const row = (name) => seen.rows.find((r) => r.cells[0] === name);
  check(seen.rows.length === 2 && row('journal') && row('hr'),
    `/feed lists ${seen.rows.map((r) => r.cells[0]).join(', ')}, not journal and hr`);
  const delivered = readFileSync(path.join(work, 'feed.ndjson'), 'utf8').trim().split('\n').length;
  check(delivered === records, `journal holds ${delivered} of the site's ${records} records`);
  // Columns: destination, type, items, last delivered, waiting, oldest waited, dead letters,
  // served by, last error.
  check(!row('journal').failing && row('journal').cells[4] === '0' && row('journal').cells[8] === '',
    `journal shows ${row('journal').cells.join(' | ')}`);
  check(row('hr').failing && isRed(rgb(row('hr').errorColor)),
    `hr, which delivers nothing, is not shown in red: ${row('hr').cells.join(' | ')}`);
  check(row('hr').cells[4] === String(records) && row('hr').cells[8].includes('127.0.0.1:1'),
    `hr shows ${row('hr').cells.join(' | ')}`);
  checkNoErrors();
}

// ---- Cards changed from the browser ---------------------------------------------------------

const USERS = { otto: 'operator', vera: 'viewer' };
const NEW_CARD = 6006;
const NEW_NAME = 'Noor Haddad';
const ADD_HOSTS = ['127.0.0.3', '127.0.0.5'];
const UPLOAD_HOST = '127.0.0.3';
const IMPORTED = [['127.0.0.2', 777001, 'Imre Toth'], ['127.0.0.4', 777002, 'Ama Owusu']];

async function signIn(context, name) {
  const page = await context.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  watchPage(page);
  await open(page, '/login', { at: changesBase });
  await page.type('form#login input[name=name]', name);
  await page.type('form#login input[name=password]', `pw-${name}`);
  await Promise.all([page.waitForNavigation(), page.click('form#login button[type=submit]')]);
  check(new URL(page.url()).pathname === '/', `${name} is not signed in: ${page.url()}`);
  return page;
}

// Each reader's cards pending, as the readers page shows them: "HOST:PORT" -> text.
const pendingOf = (page) =>
  page.$$eval('table#readers tbody tr.reader', (trs) =>
    Object.fromEntries(trs.map((tr) => [tr.cells[0].textContent, tr.cells[tr.cells.length - 1].textContent])));

// The seconds of the run history and the audit trail: what a person does a moment later
// happens in a later second.
const nextSecond = () => new Promise((resolve) => setTimeout(resolve, 1050 - (Date.now() % 1000)));

function cardMemory(sim) {
  const from = sim.lines.length;
  sim.child.kill('SIGUSR1');
  return waitForLine(sim, /^state saved$/, 'state saved', from).then(() => {
    const state = JSON.parse(readFileSync(sim.stateFile, 'utf8'));
    return state.readers[0].cardMemory.flatMap((block) => block.entries).filter((e) => !e.empty);
  });
}

async function operatorChangesCards(page, ports, sims) {
  const reader = (host) => `${host}:${ports[host]}`;
  await open(page, '/', { at: changesBase });
  const before = await pendingOf(page);
  for (const host of ADD_HOSTS) {
    check(before[reader(host)] === String(CARDS[host].length),
      `${reader(host)}, never served by CardLoader, has ${before[reader(host)]} cards pending, not all ${CARDS[host].length}`);
  }

  await open(page, '/cards', { at: changesBase });
  for (const host of ADD_HOSTS) await page.click(`form.add input[name=readers][value="${host}"]`);
  await page.type('form.add input[name=card]', String(NEW_CARD));
  await page.type('form.add input[name=name]', NEW_NAME);
  await Promise.all([page.waitForNavigation(), page.click('form.add button[type=submit]')]);
  const said = await page.$eval('#change-status', (p) => p.textContent);
  check(said.includes(`added card ${NEW_CARD} to ${ADD_HOSTS.join(', ')}`), `/cards says "${said}" after the add`);
  const listed = await page.$$eval('table#cards tbody tr', (trs) =>
    trs.map((tr) => [...tr.cells].slice(0, 3).map((td) => td.textContent).join(' ')));
  for (const host of ADD_HOSTS) {
    check(listed.includes(`${host} ${NEW_CARD} ${NEW_NAME}`), `table#cards lacks ${host}'s new card: ${listed.join(' | ')}`);
  }
  checkNoErrors();
  await picture(page, 'console-cards.png');

  await open(page, '/', { at: changesBase });
  const added = await pendingOf(page);
  for (const host of ADD_HOSTS) {
    check(added[reader(host)] === String(CARDS[host].length + 1),
      `${reader(host)} has ${added[reader(host)]} cards pending after the add, not ${CARDS[host].length + 1}`);
  }

  await nextSecond();
  await open(page, `/reader/${UPLOAD_HOST}`, { at: changesBase });
  await Promise.all([page.waitForNavigation(), page.click('tr.port form.upload button[type=submit]')]);
  const row = await page.$eval('tr.port', (tr) => ({
    state: tr.querySelector('.upload-state').textContent,
    pending: tr.cells[1].textContent,
  }));
  check(row.state.startsWith('done: '), `the upload of ${reader(UPLOAD_HOST)} shows "${row.state}", not done`);
  check(row.pending === '0', `${reader(UPLOAD_HOST)} has ${row.pending} cards pending after its upload`);
  await open(page, '/', { at: changesBase });
  const uploaded = await pendingOf(page);
  for (const host of ADD_HOSTS) {
    const want = host === UPLOAD_HOST ? '0' : String(CARDS[host].length + 1);
    check(uploaded[reader(host)] === want, `${reader(host)} has ${uploaded[reader(host)]} cards pending after one upload, not ${want}`);
  }
  for (const host of ADD_HOSTS) {
    const memory = await cardMemory(sims[HOSTS.indexOf(host)]);
    const held = memory.some((e) => e.card === NEW_CARD && e.name.trimEnd() === NEW_NAME);
    check(held === (host === UPLOAD_HOST),
      `the reader at ${host} ${held ? 'holds' : 'lacks'} card ${NEW_CARD}: ${JSON.stringify(memory.map((e) => e.card))}`);
  }
  checkNoErrors();
}

async function operatorImports(page) {
  await open(page, '/cards/import', { at: changesBase });
  await page.select('#import-form select[name=mode]', 'add');
  const csv = 'ipaddr,CARDNO,NAME\n' + IMPORTED.map((line) => line.join(',')).join('\n') + '\n';
  await page.$eval('#import-form textarea[name=csv]', (area, text) => {
    area.value = text;
    area.dispatchEvent(new Event('input'));
  }, csv);
  await page.click('#import-form button[name=preview]');
  await page.waitForSelector('#preview-add tbody tr');
  const previewed = await page.$$eval('#preview-add tbody tr', (trs) =>
    trs.map((tr) => [...tr.cells].map((td) => td.textContent).join(',')));
  const want = IMPORTED.map((line) => line.join(','));
  check(JSON.stringify(previewed) === JSON.stringify(want), `the preview adds ${previewed.join(' | ')}, not ${want.join(' | ')}`);
  await open(page, `/cards?card=${IMPORTED[0][1]}`, { at: changesBase });
  check((await page.$$('table#cards tbody tr')).length === 0, 'the preview changed the cards');

  await open(page, '/cards/import', { at: changesBase });
  await page.$eval('#import-form textarea[name=csv]', (area, text) => {
    area.value = text;
    area.dispatchEvent(new Event('input'));
  }, csv);
  await page.click('#import-form button[name=preview]');
  await page.waitForFunction(() => !document.querySelector('#import-form button[name=apply]').disabled);
  await page.click('#import-form button[name=apply]');
  await page.waitForFunction(() => document.getElementById('change-status').textContent.startsWith('applied: 2 added'))
    .catch(async () => fail(`the import says "${await page.$eval('#change-status', (p) => p.textContent)}"`));
  for (const [host, card, name] of IMPORTED) {
    await open(page, `/cards?card=${card}`, { at: changesBase });
    const rows = await page.$$eval('table#cards tbody tr', (trs) =>
      trs.map((tr) => [...tr.cells].slice(0, 3).map((td) => td.textContent).join(',')));
    check(rows.length === 1 && rows[0] === `${host},${card},${name}`, `card ${card} after the import: ${rows.join(' | ')}`);
  }
  checkNoErrors();
}

async function viewerSeesNoButton(page) {
  for (const where of ['/', '/cards', `/reader/${UPLOAD_HOST}`]) {
    await open(page, where, { at: changesBase });
    const seen = await page.evaluate(() => ({
      buttons: [...document.querySelectorAll('button')].map((b) => b.textContent),
      changes: document.querySelectorAll('form.change').length,
      nav: [...document.querySelectorAll('header nav a')].map((a) => a.textContent),
    }));
    const extra = seen.buttons.filter((b) => b !== 'Sign out' && b !== 'Search');
    check(extra.length === 0 && seen.changes === 0, `${where} shows a viewer the buttons ${extra.join(', ')}`);
    check(!seen.nav.includes('Audit'), `${where} offers a viewer the audit trail`);
  }
  shown = '/cards/import';
  const said = consoleErrors.length;
  const answer = await page.goto(changesBase + '/cards/import');
  check(answer.status() === 403, `/cards/import answered a viewer ${answer.status()}`);
  // The browser tells of the refusal asked for here, and of nothing else.
  consoleErrors.splice(said).forEach((error) => {
    if (!error.includes('status of 403')) consoleErrors.push(error);
  });
}

// ---- The run ----------------------------------------------------------------------------

async function main() {
  const t0 = Date.now();
  if (shots) mkdirSync(shots, { recursive: true });

  // One simulator per reader address; the one at LIVE_HOST reads a card on SIGUSR2.
  const sims = HOSTS.map((host) => {
    const stateFile = path.join(work, `state-${host}.json`);
    const sim = start('readersim', ['--bind', host, '--message', `card11:${LIVE_CARD}@usr2`, '--state-out', stateFile]);
    sim.stateFile = stateFile;
    return sim;
  });
  const ports = {};
  for (const [k, sim] of sims.entries()) {
    const line = await waitForLine(sim, /^listening /, 'listening line');
    ports[HOSTS[k]] = line.slice(line.lastIndexOf(':') + 1);
  }

  const sqlite = (input) => execFileSync('sqlite3', [db], { input, stdio: ['pipe', 'ignore', 'pipe'] });
  execFileSync(path.join(bin, 'sitedb'), ['--db', db, 'init'], { stdio: 'ignore' });
  for (const host of HOSTS) {
    execFileSync(path.join(bin, 'sitedb'), ['--db', db, 'add-reader', host, ports[host]], { stdio: 'ignore' });
  }
  sqlite(siteSql(ports));

  const watch = start('readerwatch', ['--db', db, '--store']);
  for (const host of HOSTS) {
    const reader = `${host}:${ports[host]}`;
    await waitForLine(watch, new RegExp(`"event":"connected".*"reader":"${reader.replaceAll('.', '\\.')}"`),
      `connected event for ${reader}`);
  }
  const consoleProc = start('siteconsole', ['--db', db, '--listen', '127.0.0.1:0']);
  const serving = await waitForLine(consoleProc, /^siteconsole: serving .* on http:\/\//, 'serving line');
  base = serving.slice(serving.indexOf('http://')).replace(/\/$/, '');
  // Beside it, the console where changes are allowed, on the same site.
  const users = path.join(work, 'users');
  for (const [name, role] of Object.entries(USERS)) {
    execFileSync(path.join(bin, 'siteconsole'), ['--users', users, '--add-user', name, '--role', role],
      { input: `pw-${name}\n`, stdio: ['pipe', 'ignore', 'pipe'] });
  }
  const changesProc = start('siteconsole', ['--db', db, '--listen', '127.0.0.1:0', '--users', users, '--allow-changes']);
  const changesServing = await waitForLine(changesProc, /^siteconsole: serving .* on http:\/\//, 'serving line');
  changesBase = changesServing.slice(changesServing.indexOf('http://')).replace(/\/$/, '');

  const profile = path.join(work, 'chromium-profile');
  browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${profile}`,
    ],
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  watchPage(page);

  await readersPage(page);
  await readerPage(page);
  await recordsPage(page);
  await refusedSearch(page);
  await runsPage(page);
  await livePage(page, sims[HOSTS.indexOf(LIVE_HOST)]);
  await feedPage(page);
  checkNoErrors();
  const operator = await signIn(await browser.createBrowserContext(), 'otto');
  await operatorChangesCards(operator, ports, sims);
  await operatorImports(operator);
  await viewerSeesNoButton(await signIn(await browser.createBrowserContext(), 'vera'));
  checkNoErrors();
  for (const proc of children) check(!proc.exited, `${proc.name} ${proc.exited}: ${proc.stderr.trim()}`);
  console.log(`console pages in Chromium: all checks passed in ${((Date.now() - t0) / 1000).toFixed(1)} s` +
    (shots ? `, screenshots in ${shots}` : ''));
}

let status = 0;
try {
  await main();
} catch (error) {
  const where = shown ? ` (on ${shown})` : '';
  console.log(error instanceof Failure ? `FAIL: ${error.message}` : `FAIL: ${error.stack || error}${where}`);
  status = 1;
} finally {
  clearTimeout(deadline);
  await stopAll();
}
process.exit(status);
