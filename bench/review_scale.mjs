// How the review page holds up on a large batch, measured in headless Chromium:
// a review of a few dozen phantoms made by the tool, its rows repeated under
// other names up to --files (each with a preview file of its own, a hard link,
// so that the browser decodes and keeps them as it would distinct images), then
// opened from disk and scrolled from top to bottom.
//
//   node bench/review_scale.mjs --tool build/release/tools/quorvel \
//        --node-dir build/release/tests/review/node --files 20000 --out /tmp/scale
//
// Prints one JSON object: the first card's time (from the start of navigation
// until its preview is drawn), the tab's memory (the renderer's private
// memory, as the browser's task manager counts it: at the start, the highest
// read every --sample-ms while it scrolls, after the scroll and after the
// browser is told that memory is short; its resident and proportional set and
// the JavaScript heap too), the scroll's frames (the longest, the 95th
// percentile, how many took over 50 ms) and the most cards and elements the
// page held at once. --site reuses a site made before. It measures; it
// asserts nothing but that the page ran.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import vm from 'node:vm';

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, a, i, all) => {
  if (a.startsWith('--')) pairs.push([a.slice(2), all[i + 1]]);
  return pairs;
}, []));
const tool = path.resolve(args.tool || 'build/release/tools/quorvel');
const nodeDir = path.resolve(args['node-dir'] || 'build/release/tests/review/node');
const total = Number(args.files || 20000);
const distinct = Number(args.distinct || 40);
const frames = Number(args.frames || 400);
const pages = Number(args.pages || 150);
const sampleMs = Number(args['sample-ms'] ?? 200);
const out = path.resolve(args.out || fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-scale-')));
const chromiumPath = [args.chromium, process.env.CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']
  .find((p) => p && fs.existsSync(p));
if (!chromiumPath) {
  console.error('review_scale: no Chromium found (give --chromium)');
  process.exit(77);
}
const require = createRequire(path.join(nodeDir, 'package.json'));
const { chromium } = require('playwright-core');

function run(argv) {
  const r = spawnSync(tool, argv, { cwd: out, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`quorvel ${argv.join(' ')}: exit ${r.status}\n${r.stderr}`);
}

// ---- the batch (or, with --site, a site made before) ----
const site = args.site ? path.resolve(args.site) : path.join(out, 'site');
if (!args.site) makeSite();
function makeSite() {
fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(path.join(out, 'in'), { recursive: true });
const inputs = [];
for (let i = 0; i < distinct; ++i) {
  // Fields and sizes that vary, some sides open, as a sweep would have them.
  const w = 800 + 100 * (i % 9), h = 700 + 90 * (i % 7);
  const field = [i % 5 === 0 ? 0 : 60 + 7 * i, w - (i % 7 === 0 ? 0 : 50 + 5 * i),
    i % 6 === 0 ? 0 : 40 + 6 * i, h - (i % 4 === 0 ? 0 : 45 + 4 * i)];
  const file = path.join('in', `p${String(i).padStart(3, '0')}.png`);
  run(['phantom', '--size', `${w}x${h}`, '--field', field.join(','), '--seed', String(i + 1), file]);
  inputs.push(file);
}
const source = path.join(out, 'source');
run(['review', '-j', '2', '--out', source, ...inputs]);
fs.mkdirSync(path.join(site, 'previews'), { recursive: true });
for (const f of ['index.html', 'review.js', 'review.css', 'report.csv']) {
  fs.copyFileSync(path.join(source, f), path.join(site, f));
}
// The tool's data, read as the page reads it: the overview's columns and
// every file's report from details/.
const window = {};
vm.runInNewContext(fs.readFileSync(path.join(source, 'results.js'), 'utf8'), { window, JSON });
const data = window.QUORVEL_REVIEW;
const reports = [];
window.QUORVEL_REVIEW_DETAILS = (number, rows) => { reports[number] = rows; };
for (const name of fs.readdirSync(path.join(source, 'details')).sort()) {
  vm.runInNewContext(fs.readFileSync(path.join(source, 'details', name), 'utf8'), { window, JSON });
}
const sourceRows = reports.flat();
const chunk = data.details_chunk;
const columns = Object.fromEntries(Object.keys(data.columns).map((key) => [key, []]));
fs.mkdirSync(path.join(site, 'details'));
// As the tool writes them: JSON text in a string literal for JSON.parse.
const literal = (value) => "JSON.parse('" + JSON.stringify(value).replace(/[\\']/g, (c) => '\\' + c) + "')";
let rows = [];
for (let i = 0; i < total; ++i) {
  const from = i % data.count;
  const row = structuredClone(sourceRows[from]);
  row.file = `batch/${String(i).padStart(6, '0')}.png`;
  row.review.index = i;
  row.review.canonical = path.join(out, row.file);
  for (const [key, suffix] of [['preview', '.png'], ['thumb', '.small.png']]) {
    const name = `previews/${String(i + 1).padStart(6, '0')}${suffix}`;
    fs.linkSync(path.join(source, row.review[key]), path.join(site, name));
    row.review[key] = name;
  }
  for (const key of Object.keys(columns)) columns[key].push(data.columns[key][from]);
  columns.file[i] = row.file;
  columns.canonical[i] = row.review.canonical;
  rows.push(row);
  if (rows.length === chunk || i === total - 1) {
    const number = Math.floor(i / chunk);
    fs.writeFileSync(path.join(site, 'details', `${String(number).padStart(6, '0')}.js`),
      `if (window.QUORVEL_REVIEW_DETAILS) window.QUORVEL_REVIEW_DETAILS(${number}, ${literal(rows)});\n`);
    rows = [];
  }
}
data.count = total;
data.columns = columns;
fs.writeFileSync(path.join(site, 'results.js'), 'window.QUORVEL_REVIEW = ' + literal(data) + ';\n');
}

// ---- the page ----
const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [])],
});
// The renderer processes' memory (the largest: the page's), from the
// browser's own list of its processes (asked once: a tab keeps its process),
// in MB.
let renderers = null;
async function tabMemory() {
  if (!renderers) {
    const info = await (await browser.newBrowserCDPSession()).send('SystemInfo.getProcessInfo');
    renderers = info.processInfo.filter((q) => q.type === 'renderer').map((q) => q.id);
  }
  let rss = 0, pss = 0, own = 0;
  for (const id of renderers) {
    try {
      const status = fs.readFileSync(`/proc/${id}/status`, 'utf8');
      const rollup = fs.readFileSync(`/proc/${id}/smaps_rollup`, 'utf8');
      const kb = (name, text) => Number(new RegExp(name + ':\\s+(\\d+)').exec(text)[1]);
      rss = Math.max(rss, kb('VmRSS', status) / 1024);
      pss = Math.max(pss, kb('Pss', rollup) / 1024);
      own = Math.max(own, (kb('Private_Clean', rollup) + kb('Private_Dirty', rollup)) / 1024);
    } catch (e) { /* a process that has gone, or another system's /proc */ }
  }
  return { rss, pss, own };
}
const figures = { files: total, results_js_mb: +(fs.statSync(path.join(site, 'results.js')).size / 1e6).toFixed(1) };
try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(pathToFileURL(path.join(site, 'index.html')).href, { waitUntil: 'commit' });
  // A card's preview is drawn into its canvas once read and decoded.
  await page.waitForFunction(() => document.querySelector('.card[data-drawn]') !== null,
    null, { timeout: 60000, polling: 'raf' });
  figures.first_card_ms = Math.round(await page.evaluate(() => performance.now()));
  const start = await tabMemory();
  figures.tab_rss_at_start_mb = Math.round(start.rss);
  figures.tab_private_at_start_mb = Math.round(start.own);

  // Two ways through the list, timing every frame: flung from top to bottom
  // in `frames` steps, one per frame, as when the scroll bar is dragged (the
  // cards in view made and removed at every frame), then read a screen at a
  // time, `pages` screens with a quarter of a second on each (where every
  // card's preview loads).
  // The tab's memory is read every 200 ms while it scrolls: the figure that
  // must stay low is the highest, not the last.
  let peak = start.own;
  let sampling = sampleMs > 0;
  const sampler = (async () => {
    while (sampling) {
      const now = (await tabMemory()).own;
      if (process.env.REVIEW_SCALE_SERIES) console.error(Math.round(performance.now()), Math.round(now));
      peak = Math.max(peak, now);
      await new Promise((r) => setTimeout(r, sampleMs));
    }
  })();
  const scroll = await page.evaluate(([count, screens]) => new Promise((resolve) => {
    const long = [];
    try {
      new PerformanceObserver((list) => { for (const e of list.getEntries()) long.push(e.duration); })
        .observe({ type: 'long-animation-frame', buffered: false });
    } catch (e) { /* older browsers: frame gaps only */ }
    const end = document.documentElement.scrollHeight - innerHeight;
    const gaps = [];
    let most = 0, mostElements = 0, last = performance.now(), i = 0, flung = 0;
    const frame = (now) => {
      gaps.push(now - last);
      last = now;
      most = Math.max(most, document.querySelectorAll('.card').length);
      if (i % 20 === 0) mostElements = Math.max(mostElements, document.getElementsByTagName('*').length);
      if (++i > count) {
        flung = gaps.length - 1;
        scrollTo(0, 0);
        read(0);
        return;
      }
      scrollTo(0, (end * i) / count);
      requestAnimationFrame(frame);
    };
    const read = (k) => {
      if (k >= screens) {
        resolve({ gaps: gaps.slice(1), long, most, mostElements, flung });
        return;
      }
      scrollBy(0, innerHeight * 0.8);
      const until = performance.now() + 250;
      const wait = (now) => {
        gaps.push(now - last);
        last = now;
        most = Math.max(most, document.querySelectorAll('.card').length);
        if (now < until) requestAnimationFrame(wait);
        else read(k + 1);
      };
      requestAnimationFrame(wait);
    };
    requestAnimationFrame(frame);
  }), [frames, pages]);
  sampling = false;
  await sampler;
  figures.tab_private_peak_mb = Math.round(peak);
  const sorted = [...scroll.gaps].sort((a, b) => a - b);
  figures.scroll_frames = scroll.gaps.length;
  figures.longest_frame_ms = +sorted[sorted.length - 1].toFixed(1);
  figures.p95_frame_ms = +sorted[Math.floor(sorted.length * 0.95)].toFixed(1);
  figures.frames_over_50ms = scroll.gaps.filter((g) => g > 50).length;
  figures.fling_frames_over_50ms = scroll.gaps.slice(0, scroll.flung).filter((g) => g > 50).length;
  figures.longest_fling_frame_ms = +Math.max(...scroll.gaps.slice(0, scroll.flung)).toFixed(1);
  figures.longest_animation_frame_ms = scroll.long.length ? +Math.max(...scroll.long).toFixed(1) : 0;
  figures.most_cards = scroll.most;
  figures.most_elements = scroll.mostElements;

  await page.waitForTimeout(1000);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('Performance.enable');
  const heap = (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'JSHeapUsedSize');
  figures.js_heap_mb = heap ? +(heap.value / 1048576).toFixed(0) : null;
  const { rss, pss, own } = await tabMemory();
  figures.tab_rss_mb = Math.round(rss);
  figures.tab_pss_mb = Math.round(pss);
  figures.tab_private_mb = Math.round(own);
  // What of it is caches the browser gives back when memory runs short (as
  // it does when the system asks): decoded images above all.
  await cdp.send('Memory.simulatePressureNotification', { level: 'critical' });
  await page.waitForTimeout(1500);
  const pressed = await tabMemory();
  figures.tab_private_after_pressure_mb = Math.round(pressed.own);
  figures.tab_rss_after_pressure_mb = Math.round(pressed.rss);
  figures.shown = await page.textContent('#shown');
  if (problems.length) figures.page_errors = problems;
} finally {
  await browser.close();
}
console.log(JSON.stringify(figures));
