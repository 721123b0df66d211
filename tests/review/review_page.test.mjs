// The review page in a real browser, as a person uses it: a review of a small
// mixed batch (phantoms with open sides, one real radiograph where the shared
// data is present, a broken file, a file whose name holds markup and unusual
// characters) opened from disk in headless Chromium; the cards and their
// found/default marks, a filter, the detail view, a border dragged and one
// moved with the keys, the exported corrections, and crop --corrections
// applying them. Screenshots of the overview and the detail view are left in
// the output folder.
//
// Environment: QUORVEL_TOOL (the built tool), REVIEW_NODE_DIR (where npm ci put
// playwright-core), REVIEW_OUT (a scratch folder), QUORVEL_RADIOGRAPHS_DIR,
// and CHROMIUM (the browser; exit 77, a skip, when none is found).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const tool = process.env.QUORVEL_TOOL;
const out = path.resolve(process.env.REVIEW_OUT || fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-review-')));
const radiographs = process.env.QUORVEL_RADIOGRAPHS_DIR || '';
const chromiumPath = [process.env.CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']
  .find((p) => p && fs.existsSync(p));
if (!chromiumPath) {
  console.log('SKIP: no Chromium found (set CHROMIUM)');
  process.exit(77);
}
const require = createRequire(path.join(path.resolve(process.env.REVIEW_NODE_DIR || '.'), 'package.json'));
const { chromium } = require('playwright-core');

const SIDES = ['left', 'top', 'right', 'bottom'];
let passed = 0;
function check(name, fn) {
  return Promise.resolve(fn()).then(() => {
    passed += 1;
    console.log('ok - ' + name);
  });
}

function run(args, expectStatus) {
  const r = spawnSync(tool, args, { cwd: out, encoding: 'utf8' });
  if (expectStatus !== undefined && r.status !== expectStatus) {
    throw new Error(`quorvel ${args.join(' ')}: exit ${r.status}, expected ${expectStatus}\n${r.stdout}\n${r.stderr}`);
  }
  return r;
}
const jsonLines = (text) => text.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));

// ---- the batch ----
fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(path.join(out, 'in'), { recursive: true });
// The phantom's blades: all four inside the image, or some at its edge, where
// there is no shadow and so no line to find.
const phantoms = [
  { name: 'closed.png', field: '200,1000,150,850', open: [] },
  { name: 'open-left-bottom.png', field: '0,1000,150,1000', open: ['left', 'bottom'] },
  { name: 'open-all.png', field: '0,1200,0,1000', open: SIDES },
  // Markup, quotes, an ampersand, non-ASCII letters and U+2028 (a line end to
  // a script) in one name.
  { name: 'q"uote <img src=x onerror="window.__pwned=1"> & é ü \u2028 end.png', field: '200,1000,150,850', open: [] },
];
const inputs = [];
for (const p of phantoms) {
  const file = path.join('in', p.name);
  run(['phantom', '--field', p.field, file], 0);
  inputs.push(file);
}
const realPath = path.join(radiographs, 'wg04_rg3_cr_distal_tibia.orig.dcm');
const haveReal = radiographs !== '' && fs.existsSync(realPath);
if (haveReal) inputs.push(realPath);
else console.log('note: the shared radiographs are absent; the real radiograph is left out');
fs.writeFileSync(path.join(out, 'in', 'broken.png'), 'not an image at all\n');
inputs.push(path.join('in', 'broken.png'));

// What the reports say, to hold the page to. The page is checked on the
// library's own rectangle (--open-sides inset), where a border no line settled
// lies 60 pixels in and can be dragged both ways; the default (keep) puts such
// a border on the image edge and marks it "edge".
const report = jsonLines(run(['crop', '--format', 'json', '--trace', '--open-sides', 'inset', ...inputs]).stdout);
assert.equal(report.length, inputs.length);
const reportOf = (file) => report.find((r) => r.file === file);

const site = path.join(out, 'site');
const reviewRun = run(['review', '-j', '2', '--preview-size', '640', '--open-sides', 'inset', '--out', site, ...inputs],
  1);

const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [])],
});
try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, acceptDownloads: true });
  const requests = [];
  context.on('request', (r) => requests.push(r.url()));
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  const indexUrl = pathToFileURL(path.join(site, 'index.html')).href;
  await page.goto(indexUrl);
  await page.waitForSelector('.card');

  await check('the review run fails for the broken file only and writes the site', () => {
    assert.match(reviewRun.stderr, /broken\.png: not a DICOM, PNG, TIFF or PGM file/);
    assert.match(reviewRun.stderr, new RegExp(`${inputs.length} files: ${inputs.length - 1} done, 1 failed`));
    for (const f of ['index.html', 'results.js', 'review.js', 'review.css']) assert.ok(fs.existsSync(path.join(site, f)));
  });

  await check('one card per input, with the found/default marks the report gives', async () => {
    assert.equal(await page.locator('.card').count(), inputs.length);
    for (const file of inputs) {
      const r = reportOf(file);
      const marks = await page.evaluate((f) => {
        const c = [...document.querySelectorAll('.card')].find((n) => n.getAttribute('data-file') === f);
        if (!c) return null;
        return { status: c.getAttribute('data-status'), text: c.textContent,
          marks: Object.fromEntries([...c.querySelectorAll('.mark')].map((m) => [m.dataset.side, m.dataset.mark])) };
      }, file);
      assert.ok(marks, 'a card for ' + file);
      assert.equal(marks.status, r.status);
      if (r.status !== 'ok') {
        assert.ok(marks.text.includes(r.error), 'the error is shown for ' + file);
        continue;
      }
      for (const side of SIDES) assert.equal(marks.marks[side], r.found[side] ? 'found' : 'default', file + ' ' + side);
    }
  });

  await check('a blade at the image edge leaves its border at the default, the others are found', async () => {
    for (const p of phantoms) {
      const r = reportOf(path.join('in', p.name));
      for (const side of SIDES) assert.equal(r.found[side], !p.open.includes(side), p.name + ' ' + side);
    }
  });

  await check('a file name with markup is shown as text and runs nothing', async () => {
    const weird = phantoms[3].name;
    const names = await page.$$eval('.card .name', (ns) => ns.map((n) => n.textContent));
    assert.ok(names.includes(weird), 'the name appears verbatim');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('#grid img:not([src^="previews/"])').count(), 0);
    const script = fs.readFileSync(path.join(site, 'results.js'), 'utf8');
    assert.ok(!script.includes('<') && !script.includes('\u2028'), 'results.js carries no raw < or U+2028');
  });

  await check('filters: any border default, all four default, errors', async () => {
    const expected = {
      'any-default': report.filter((r) => r.status === 'ok' && SIDES.some((s) => !r.found[s])).length,
      'all-default': report.filter((r) => r.status === 'ok' && SIDES.every((s) => !r.found[s])).length,
      'errors': report.filter((r) => r.status !== 'ok').length,
      'all': report.length,
    };
    for (const [filter, count] of Object.entries(expected)) {
      await page.selectOption('#filter', filter);
      assert.equal(await page.locator('.card').count(), count, filter);
    }
    await page.selectOption('#filter', 'errors');
    assert.equal(await page.locator('.card').first().getAttribute('data-file'), path.join('in', 'broken.png'));
    await page.selectOption('#filter', 'all');
  });

  await check('sorting by borders found puts the fewest first', async () => {
    await page.selectOption('#sort', 'found');
    const order = await page.$$eval('.card', (cs) => cs.map((c) => c.getAttribute('data-file')));
    const count = (f) => { const r = reportOf(f); return r.status === 'ok' ? SIDES.filter((s) => r.found[s]).length : -1; };
    for (let i = 1; i < order.length; ++i) assert.ok(count(order[i - 1]) <= count(order[i]), order.join(', '));
    await page.selectOption('#sort', 'input');
  });

  await page.screenshot({ path: path.join(out, 'review-overview.png') });

  const target = path.join('in', 'open-left-bottom.png');
  const tr = reportOf(target);
  await check('the detail view shows the report, the candidate lines and the pass that chose each border', async () => {
    await page.locator('.card', { hasText: 'open-left-bottom.png' }).click();
    await page.waitForSelector('#detail:not([hidden]) .view svg');
    assert.equal(await page.textContent('#detailname'), target);
    assert.equal(await page.locator('#stage .candidate').count(), tr.trace.candidates.length);
    assert.equal(await page.locator('#panel .candidate-row').count(), tr.trace.candidates.length);
    for (const side of SIDES) {
      assert.equal(Number(await page.textContent(`#panel [data-now="${side}"]`)), tr[side]);
    }
    // Each found border names the candidate that the last pass for it chose.
    for (const pass of tr.trace.passes) {
      const won = pass.steps.find((s) => s.won);
      if (!won) continue;
      const number = tr.trace.candidates.findIndex((c) => c.angle === won.angle && c.distance === won.distance) + 1;
      const text = await page.textContent(`#panel tr[data-border="${pass.border}"]`);
      assert.match(text, new RegExp(`found \\(candidate ${number}\\)`), pass.border);
    }
    const rule = await page.textContent('#panel tr[data-border="left"]');
    assert.match(rule, /default/);
  });

  await check('keyboard navigation goes to the next and back to the previous input', async () => {
    // The view follows the address, which changes after the key is handled.
    const shows = (file) => page.waitForFunction((f) => document.getElementById('detailname').textContent === f,
      file, { timeout: 5000 });
    await page.keyboard.press('n');
    await shows(inputs[2]);
    await page.keyboard.press('ArrowLeft');
    await shows(target);
  });

  let dragged;
  await check('dragging the left border and moving the bottom one with the keys', async () => {
    const box = await page.locator('#stage svg').boundingBox();
    const at = (x, y) => [box.x + (box.width * x) / tr.width, box.y + (box.height * y) / tr.height];
    await page.mouse.move(...at(tr.left, 500));
    await page.mouse.down();
    await page.mouse.move(...at(tr.left / 2, 500), { steps: 4 });
    await page.mouse.move(...at(6, 500), { steps: 4 });
    await page.mouse.up();
    dragged = Number(await page.textContent('#panel [data-now="left"]'));
    // One screen pixel is about two input pixels at this size.
    assert.ok(Math.abs(dragged - 6) <= 3, 'left is now ' + dragged);
    await page.keyboard.press('b');
    for (let i = 0; i < 5; ++i) await page.keyboard.press('Shift+ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(Number(await page.textContent('#panel [data-now="bottom"]')), tr.bottom + 52);
    await page.keyboard.press('Escape');
    await page.screenshot({ path: path.join(out, 'review-detail.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('#overview:not([hidden])');
    const marks = await page.evaluate((f) => {
      const c = [...document.querySelectorAll('.card')].find((n) => n.getAttribute('data-file') === f);
      return Object.fromEntries([...c.querySelectorAll('.mark')].map((m) => [m.dataset.side, m.dataset.mark]));
    }, target);
    assert.deepEqual(marks, { left: 'hand', top: 'found', right: 'found', bottom: 'hand' });
  });

  const correctionsPath = path.join(out, 'corrections.json');
  await check('the corrections are exported as a download naming the file, its size and rectangle', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export')]);
    await download.saveAs(correctionsPath);
    const exported = JSON.parse(fs.readFileSync(correctionsPath, 'utf8'));
    assert.equal(exported.schema, 'quorvel-corrections/1');
    assert.equal(exported.corrections.length, 1);
    const c = exported.corrections[0];
    assert.equal(c.file, target);
    assert.equal(c.canonical, fs.realpathSync(path.join(out, target)));
    assert.deepEqual([c.width, c.height], [tr.width, tr.height]);
    assert.deepEqual([c.left, c.top, c.right, c.bottom], [dragged, tr.top, tr.right, tr.bottom + 52]);
  });

  await check('the corrections survive reloading the page', async () => {
    await page.reload();
    await page.waitForSelector('.card');
    assert.equal(await page.textContent('#export'), 'Export corrections (1)');
    await page.selectOption('#filter', 'corrected');
    assert.equal(await page.locator('.card').count(), 1);
  });

  await check('the page loaded nothing from outside its folder and raised no error', () => {
    const base = pathToFileURL(site).href + '/';
    const outside = requests.filter((u) => !u.startsWith(base) && !u.startsWith('blob:'));
    assert.deepEqual(outside, []);
    assert.deepEqual(problems, []);
  });

  await check('the page itself forbids loading anything from elsewhere', async () => {
    const probe = await context.newPage();
    await probe.goto(indexUrl);
    const blocked = await probe.evaluate(() => new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective));
      const img = document.createElement('img');
      img.src = 'http://127.0.0.1:9/probe.png';
      document.body.appendChild(img);
      setTimeout(() => resolve('loaded'), 3000);
    }));
    assert.equal(blocked, 'img-src');
    await probe.close();
  });

  await check('5,000 files: cards are made as the list is scrolled, filters count them all', async () => {
    // The same site with its rows repeated under other names.
    const bulk = path.join(out, 'bulk');
    fs.rmSync(bulk, { recursive: true, force: true });
    fs.mkdirSync(bulk);
    for (const f of ['index.html', 'review.js', 'review.css']) fs.copyFileSync(path.join(site, f), path.join(bulk, f));
    fs.symlinkSync(path.join(site, 'previews'), path.join(bulk, 'previews'));
    const source = fs.readFileSync(path.join(site, 'results.js'), 'utf8');
    const data = JSON.parse(source.slice(source.indexOf('{'), source.lastIndexOf(';')));
    const rows = [];
    for (let i = 0; i < 5000; ++i) {
      const row = structuredClone(data.files[i % data.files.length]);
      row.file = `bulk/${String(i).padStart(5, '0')}.png`;
      row.review.index = i;
      rows.push(row);
    }
    data.files = rows;
    fs.writeFileSync(path.join(bulk, 'results.js'), 'window.QUORVEL_REVIEW = ' + JSON.stringify(data) + ';\n');
    const defaults = rows.filter((r) => r.status === 'ok' && SIDES.some((s) => !r.found[s])).length;

    const bulkPage = await context.newPage();
    await bulkPage.goto(pathToFileURL(path.join(bulk, 'index.html')).href);
    await bulkPage.waitForSelector('.card');
    assert.equal(await bulkPage.textContent('#shown'), '5000 of 5000 shown');
    const first = await bulkPage.locator('.card').count();
    assert.ok(first > 0 && first <= 500, first + ' cards made at first');
    await bulkPage.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await bulkPage.waitForFunction((n) => document.querySelectorAll('.card').length > n, first);
    await bulkPage.selectOption('#filter', 'any-default');
    assert.equal(await bulkPage.textContent('#shown'), `${defaults} of 5000 shown`);
    await bulkPage.close();
  });

  await check('crop --corrections uses the rectangle for every output and says it was set by hand', () => {
    const crops = path.join(out, 'crops');
    const result = run(['crop', '--format', 'json', '--corrections', correctionsPath, '--crop-out', crops, '--force',
      ...inputs], 1);
    const rows = jsonLines(result.stdout);
    const row = rows.find((r) => r.file === target);
    assert.deepEqual([row.left, row.top, row.right, row.bottom], [dragged, tr.top, tr.right, tr.bottom + 52]);
    assert.deepEqual(row.rule, { left: 'hand', top: 'hand', right: 'hand', bottom: 'hand' });
    assert.deepEqual(row.found, tr.found, 'found stays what the detector found');
    for (const r of rows.filter((x) => x.file !== target && x.status === 'ok')) {
      assert.ok(SIDES.every((s) => r.rule[s] !== 'hand'), r.file);
    }
    // The crop is the corrected rectangle: a PNG's size is in its header.
    const png = fs.readFileSync(path.join(crops, 'open-left-bottom.png'));
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)],
      [tr.right - dragged, tr.bottom + 52 - tr.top]);
  });
} finally {
  await browser.close();
}
console.log(`${passed} passed, 0 failed`);
