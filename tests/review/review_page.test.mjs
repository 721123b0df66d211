// The review page in a real browser, as a person uses it: a review of a small
// mixed batch opened from disk in headless Chromium. The batch: phantoms with
// their blades inside the image or at its edge, a file whose name holds markup
// and unusual characters, images made here whose right crop is known by
// construction and which the detector gets wrong (a strong edge inside an
// uncollimated field, as a diaphragm gives), a small image, a folder walked
// with files in it that are not images, a broken file, and one real
// radiograph where the shared data is present. Screenshots of the overview and
// the detail view are left in the output folder.
//
// Environment: QUORVEL_TOOL (the built tool), REVIEW_NODE_DIR (where npm ci put
// playwright-core and axe-core), REVIEW_OUT (a scratch folder),
// QUORVEL_RADIOGRAPHS_DIR, REVIEW_SCALE (the scale script) and CHROMIUM (the
// browser; exit 77, a skip, when none is found).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import vm from 'node:vm';
import zlib from 'node:zlib';

const tool = process.env.QUORVEL_TOOL;
const out = path.resolve(process.env.REVIEW_OUT || fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-review-')));
const radiographs = process.env.QUORVEL_RADIOGRAPHS_DIR || '';
const chromiumPath = [process.env.CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']
  .find((p) => p && fs.existsSync(p));
if (!chromiumPath) {
  console.log('SKIP: no Chromium found (set CHROMIUM)');
  process.exit(77);
}
const nodeDir = path.resolve(process.env.REVIEW_NODE_DIR || '.');
const require = createRequire(path.join(nodeDir, 'package.json'));
const { chromium } = require('playwright-core');
const axePath = require.resolve('axe-core/axe.min.js');

const SIDES = ['left', 'top', 'right', 'bottom'];
let passed = 0;
async function check(name, fn) {
  await fn();
  passed += 1;
  console.log('ok - ' + name);
}

function run(args, expectStatus) {
  const r = spawnSync(tool, args, { cwd: out, encoding: 'utf8' });
  if (expectStatus !== undefined && r.status !== expectStatus) {
    throw new Error(`quorvel ${args.join(' ')}: exit ${r.status}, expected ${expectStatus}\n${r.stdout}\n${r.stderr}`);
  }
  return r;
}
const jsonLines = (text) => text.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
// What the tool wrote for the page: the overview's columns (results.js) and
// every file's report (the scripts in details/), read as the page reads them.
function readResults(dir) {
  const window = {};
  vm.runInNewContext(fs.readFileSync(path.join(dir, 'results.js'), 'utf8'), { window, JSON });
  const chunks = [];
  window.QUORVEL_REVIEW_DETAILS = (number, rows) => { chunks[number] = rows; };
  for (const name of fs.readdirSync(path.join(dir, 'details'))) {
    vm.runInNewContext(fs.readFileSync(path.join(dir, 'details', name), 'utf8'), { window, JSON });
  }
  return { ...window.QUORVEL_REVIEW, files: chunks.flat() };
}

// A 16-bit PGM of exposure values (PGM holds the display rendition, so they
// are stored inverted), with a little noise from a fixed sequence.
function writePgm(file, width, height, exposure) {
  const body = Buffer.alloc(width * height * 2);
  let seed = 12345;
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const noise = ((seed >>> 16) % 81) - 40;
      const v = Math.max(0, Math.min(4095, Math.round(exposure(x, y) + noise)));
      body.writeUInt16BE(4095 - v, 2 * (y * width + x));
    }
  }
  fs.writeFileSync(path.join(out, file), Buffer.concat([Buffer.from(`P5\n${width} ${height}\n4095\n`), body]));
}

// The pixels of a PNG screenshot (8-bit RGB or RGBA, not interlaced).
function decodePng(buffer) {
  const width = buffer.readUInt32BE(16), height = buffer.readUInt32BE(20);
  const channels = { 2: 3, 6: 4 }[buffer[25]];
  assert.ok(buffer[24] === 8 && channels && buffer[28] === 0, 'an 8-bit RGB(A) PNG');
  const chunks = [];
  for (let at = 8; at < buffer.length;) {
    const length = buffer.readUInt32BE(at);
    if (buffer.toString('ascii', at + 4, at + 8) === 'IDAT') chunks.push(buffer.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(chunks));
  const stride = width * channels;
  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; ++y) {
    const type = raw[y * (stride + 1)];
    for (let i = 0; i < stride; ++i) {
      const x = raw[y * (stride + 1) + 1 + i];
      const a = i >= channels ? pixels[y * stride + i - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      const c = i >= channels && y > 0 ? pixels[(y - 1) * stride + i - channels] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const predictor = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][type];
      pixels[y * stride + i] = (x + predictor) & 255;
    }
  }
  return { width, height, grey: (x, y) => pixels[y * stride + x * channels] };
}

// ---- the batch ----
fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(path.join(out, 'in', 'folder'), { recursive: true });
// Phantoms: the blades all inside the image, some at its edge (no shadow
// there, so no line to find), a tight field, tilted blades; `truth` is the
// exposed field.
const phantoms = [
  { name: 'closed.png', field: [200, 1000, 150, 850], open: [] },
  { name: 'open-left-bottom.png', field: [0, 1000, 150, 1000], open: ['left', 'bottom'] },
  { name: 'open-all.png', field: [0, 1200, 0, 1000], open: SIDES },
  { name: 'tight.tif', field: [300, 900, 250, 750], open: [] },
  { name: 'tilted.dcm', field: [180, 1020, 140, 860], tilt: '1,-2,1.5,0', open: [] },
  // Markup, quotes, an ampersand, non-ASCII letters and U+2028 (a line end to
  // a script) in one name.
  { name: 'q"uote <img src=x onerror="window.__pwned=1"> & é ü \u2028 end.png', field: [200, 1000, 150, 850],
    open: [] },
];
const inputs = [];
const truth = new Map(); // file -> the exposed field: left, top, right, bottom
for (const p of phantoms) {
  const file = path.join('in', p.name);
  const [l, r, t, b] = p.field;
  run(['phantom', '--field', p.field.join(','), ...(p.tilt ? ['--tilt', p.tilt] : []), file], 0);
  inputs.push(file);
  truth.set(file, { left: l, top: t, right: r, bottom: b });
}
// No blades at all, the field the whole image, but a strong straight edge
// inside it where the exposure drops (a diaphragm, a cast): the detector takes
// the edge for a blade and cuts off what lies beyond it.
writePgm('in/step-bottom.pgm', 600, 500, (x, y) => (y < 300 ? 3000 : 1400));
writePgm('in/step-right.pgm', 600, 500, (x) => (x < 380 ? 3000 : 1400));
// A small uncollimated image: at the inset the default keeps a tenth of it.
writePgm('in/small.pgm', 200, 160, (x, y) => 2500 + 800 * ((Math.floor(x / 20) + Math.floor(y / 20)) % 2));
for (const [file, w, h] of [['in/step-bottom.pgm', 600, 500], ['in/step-right.pgm', 600, 500],
  ['in/small.pgm', 200, 160]]) {
  inputs.push(file);
  truth.set(file, { left: 0, top: 0, right: w, bottom: h });
}
// A folder: one image is taken, the others are not images and are listed.
run(['phantom', '--size', '600x500', path.join('in', 'folder', 'walked.png')], 0);
fs.writeFileSync(path.join(out, 'in', 'folder', 'notes.txt'), 'not an image\n');
fs.writeFileSync(path.join(out, 'in', 'folder', 'empty.dcm'), '');
const realPath = path.join(radiographs, 'wg04_rg3_cr_distal_tibia.orig.dcm');
const haveReal = radiographs !== '' && fs.existsSync(realPath);
if (haveReal) inputs.push(realPath);
else console.log('note: the shared radiographs are absent; the real radiograph is left out');
fs.writeFileSync(path.join(out, 'in', 'broken.png'), 'not an image at all\n');
inputs.push(path.join('in', 'broken.png'));
const args = [...inputs, path.join('in', 'folder')];

// What the reports say, to hold the page to.
const report = jsonLines(run(['crop', '--format', 'json', '--trace', ...args]).stdout);
const reportOf = (file) => report.find((r) => r.file === file);
const all = report.map((r) => r.file);

const site = path.join(out, 'site');
const reviewRun = run(['review', '-j', '2', '--preview-size', '640', '--out', site, ...args], 1);
const results = readResults(site);

const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [])],
});
const indexUrl = pathToFileURL(path.join(site, 'index.html')).href;
const problems = [];
async function open(context, url = indexUrl) {
  const page = await context.newPage();
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  await page.goto(url);
  await page.waitForSelector('.card');
  return page;
}
const cardOf = (page, file) => page.locator('.card').filter({ has: page.locator(`.name[title="${file.replace(/"/g, '\\"')}"]`) });
const shown = (page) => page.$$eval('.card', (cs) => cs.sort((a, b) => a.dataset.position - b.dataset.position)
  .map((c) => c.getAttribute('data-file')));
const openDetail = async (page, file) => {
  await cardOf(page, file).click();
  await page.waitForFunction((f) => !document.getElementById('detail').hidden &&
    document.getElementById('detailname').textContent === f, file);
};
const backToOverview = async (page) => {
  await page.keyboard.press('Escape');
  await page.waitForSelector('#overview:not([hidden])');
};

try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, acceptDownloads: true });
  const requests = [];
  context.on('request', (r) => requests.push(r.url()));
  const page = await open(context);

  await check('the review run fails for the broken file only and writes the site', () => {
    assert.match(reviewRun.stderr, /broken\.png: not a DICOM, PNG, TIFF or PGM file/);
    assert.match(reviewRun.stderr, new RegExp(`${all.length} files: ${all.length - 1} done, 1 failed`));
    for (const f of ['index.html', 'results.js', 'review.js', 'review.css', 'report.csv']) {
      assert.ok(fs.existsSync(path.join(site, f)), f);
    }
  });

  await check('one card per input, with the found/default marks the report gives', async () => {
    await page.selectOption('#sort', 'input');
    assert.deepEqual(await shown(page), all);
    for (const r of report) {
      const card = await page.evaluate((f) => {
        const c = [...document.querySelectorAll('.card')].find((n) => n.getAttribute('data-file') === f);
        return { status: c.getAttribute('data-status'), text: c.textContent,
          marks: Object.fromEntries([...c.querySelectorAll('.mark')].map((m) => [m.dataset.side, m.dataset.mark])) };
      }, r.file);
      assert.equal(card.status, r.status);
      if (r.status !== 'ok') {
        assert.ok(card.text.includes(r.error), 'the error is shown for ' + r.file);
        continue;
      }
      for (const side of SIDES) assert.equal(card.marks[side], r.found[side] ? 'found' : 'default', r.file + ' ' + side);
    }
    // A blade at the image edge leaves its border to the default, inset or
    // edge as --open-sides says, the others are found.
    for (const p of phantoms) {
      const r = reportOf(path.join('in', p.name));
      for (const side of SIDES) assert.equal(r.found[side], !p.open.includes(side), p.name + ' ' + side);
    }
  });

  await check('a file name with markup is shown as text and runs nothing', async () => {
    const weird = path.join('in', phantoms[5].name);
    assert.equal(await cardOf(page, weird).locator('.name').textContent(), phantoms[5].name);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('#grid img:not([src^="previews/"])').count(), 0);
    for (const file of ['results.js', ...fs.readdirSync(path.join(site, 'details')).map((n) => 'details/' + n)]) {
      const script = fs.readFileSync(path.join(site, file), 'utf8');
      assert.ok(!script.includes('<') && !script.includes('\u2028'), file + ' carries no raw < or U+2028');
    }
  });

  await check('most suspicious first: every crop that misses its field comes before every one that does not', async () => {
    // Wrong: the rectangle shares less than three quarters of itself and the
    // field together with either (their intersection over their union).
    const iou = (a, b) => {
      const w = Math.max(0, Math.min(a.right, b.right) - Math.max(a.left, b.left));
      const h = Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top));
      const area = (r) => (r.right - r.left) * (r.bottom - r.top);
      return (w * h) / (area(a) + area(b) - w * h);
    };
    const known = report.filter((r) => r.status === 'ok' && truth.has(r.file));
    const wrong = new Set(known.filter((r) => iou(r, truth.get(r.file)) < 0.75).map((r) => r.file));
    assert.ok(wrong.has('in/step-bottom.pgm') && wrong.has('in/step-right.pgm'), 'the edges inside a field fool it');
    assert.ok(known.length - wrong.size >= 5, 'right crops to rank them against');
    await page.selectOption('#sort', 'suspicion');
    const order = (await shown(page)).filter((f) => truth.has(f));
    const firstRight = order.findIndex((f) => !wrong.has(f));
    assert.deepEqual(new Set(order.slice(0, firstRight)), wrong, order.join(', '));
    // The reasons are on the card; failed files go last.
    assert.match(await cardOf(page, 'in/step-bottom.pgm').locator('.why').textContent(), /bottom line alone/);
    assert.equal((await shown(page)).at(-1), path.join('in', 'broken.png'));
  });

  await check('previews are never larger than their image', () => {
    const small = results.files.find((f) => f.file === 'in/small.pgm').review;
    assert.deepEqual([small.preview_width, small.preview_height], [200, 160]);
    const png = fs.readFileSync(path.join(site, small.preview));
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [200, 160]);
    const closed = results.files.find((f) => f.file === 'in/closed.png').review;
    assert.deepEqual([closed.preview_width, closed.preview_height], [640, 533]);
  });

  await check('files skipped in the folder: their count in the header, the list under a filter', async () => {
    assert.equal(await page.textContent('#skippedcount'), '2 skipped');
    await page.click('#skippedcount');
    const rows = await page.$$eval('#skippedtable tr', (trs) => trs.slice(1).map((tr) => tr.textContent));
    assert.deepEqual(rows, [path.join('in', 'folder', 'empty.dcm') + 'empty',
      path.join('in', 'folder', 'notes.txt') + 'not a DICOM, PNG, TIFF or PGM file']);
    assert.equal(await page.locator('#grid').isHidden(), true);
    await page.selectOption('#filter', 'all');
  });

  await check('the csv report downloads from the page as crop writes it', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv')]);
    const saved = path.join(out, 'report.csv');
    await download.saveAs(saved);
    assert.equal(fs.readFileSync(saved, 'utf8'), run(['crop', '--format', 'csv', ...args]).stdout);
  });

  await check('filters: any border default, all four default, errors', async () => {
    const expected = {
      'any-default': report.filter((r) => r.status === 'ok' && SIDES.some((s) => !r.found[s])).length,
      'all-default': report.filter((r) => r.status === 'ok' && SIDES.every((s) => !r.found[s])).length,
      'errors': 1,
      'all': report.length,
    };
    for (const [filter, count] of Object.entries(expected)) {
      await page.selectOption('#filter', filter);
      assert.equal(await page.locator('.card').count(), count, filter);
    }
  });

  await page.selectOption('#sort', 'suspicion');
  await check('every card of a readable file shows its preview where the card keeps room for it', async () => {
    // Drawn a few a frame into the canvas of the card's row; every image of
    // the batch has a bright part, which the black of an empty place has not.
    await page.waitForFunction(() => [...document.querySelectorAll('.card:not(.error)')]
      .every((c) => c.hasAttribute('data-drawn')));
    const places = page.locator('.card:not(.error) .layer');
    assert.equal(await places.count(), all.length - 1);
    for (let i = 0; i < all.length - 1; ++i) {
      const shot = decodePng(await page.screenshot({ clip: await places.nth(i).boundingBox() }));
      let brightest = 0;
      for (let y = 0; y < shot.height; y += 2) for (let x = 0; x < shot.width; x += 2) brightest = Math.max(brightest, shot.grey(x, y));
      assert.ok(brightest > 150, 'card ' + i + ': brightest grey ' + brightest);
    }
  });
  await page.screenshot({ path: path.join(out, 'review-overview.png') });
  await page.selectOption('#sort', 'input');

  await check('keyboard: arrows between cards, Enter opens, Esc comes back to the card left, a visible focus', async () => {
    await page.locator('.card').first().focus();
    const focused = () => page.evaluate(() => Number(document.activeElement.getAttribute('data-position')));
    const columns = await page.evaluate(() => {
      const cards = [...document.querySelectorAll('.card')];
      return cards.filter((c) => c.getBoundingClientRect().top === cards[0].getBoundingClientRect().top).length;
    });
    assert.ok(columns >= 2, columns + ' columns');
    await page.keyboard.press('ArrowRight');
    assert.equal(await focused(), 1);
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 1 + columns);
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focused(), columns);
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(), 0);
    await page.keyboard.press('End');
    assert.equal(await focused(), all.length - 1);
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    // The ring: a solid outline at least 3 pixels wide, in a colour the page
    // uses for nothing else around a card.
    const ring = await page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return { style: s.outlineStyle, width: parseFloat(s.outlineWidth), colour: s.outlineColor };
    });
    assert.equal(ring.style, 'solid');
    assert.ok(ring.width >= 3, 'outline ' + ring.width + ' px');
    await page.keyboard.press('Enter');
    await page.waitForFunction((f) => document.getElementById('detailname').textContent === f, all[2]);
    // The detail view's navigation is in view, below the sticky header.
    const bar = await page.locator('#bar').boundingBox();
    const back = await page.locator('#back').boundingBox();
    assert.ok(back.y >= bar.y + bar.height, 'the header does not cover the navigation');
    await page.keyboard.press('n');
    await page.waitForFunction((f) => document.getElementById('detailname').textContent === f, all[3]);
    await backToOverview(page);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-file')), all[3]);
  });

  await check('? lists every shortcut, and Esc closes the list', async () => {
    await page.keyboard.press('?');
    await page.waitForSelector('#keys[open]');
    const text = await page.textContent('#keys');
    for (const key of ['← → ↑ ↓', 'Enter', 'O, C, U', 'L T R B', 'Esc', 'Ctrl+Z', '+ − 0', '[ ]', ', .', 'I', 'V', '?']) {
      assert.ok(text.includes(key), key);
    }
    await page.keyboard.press('Escape');
    await page.waitForSelector('#keys:not([open])', { state: 'attached' });
  });

  await check('mark and count: OK and corrected by key and button, x of y reviewed, the filters', async () => {
    const reviewable = report.filter((r) => r.status === 'ok').length;
    assert.equal(await page.textContent('#reviewed'), `0 of ${reviewable} reviewed`);
    await cardOf(page, 'in/closed.png').focus();
    await page.keyboard.press('o');
    assert.equal(await page.textContent('#reviewed'), `1 of ${reviewable} reviewed`);
    await openDetail(page, 'in/tight.tif');
    await page.click('#markcorrected');
    assert.equal(await page.textContent('#state'), 'corrected');
    await page.click('#markok');
    assert.equal(await page.textContent('#state'), 'OK');
    await page.keyboard.press('u');
    assert.equal(await page.textContent('#state'), 'unreviewed');
    await page.keyboard.press('c');
    await backToOverview(page);
    assert.equal(await page.textContent('#reviewed'), `2 of ${reviewable} reviewed`);
    for (const [filter, files] of [['ok', ['in/closed.png']], ['corrected', ['in/tight.tif']]]) {
      await page.selectOption('#filter', filter);
      assert.deepEqual(await shown(page), files, filter);
    }
    await page.selectOption('#filter', 'unreviewed');
    assert.equal(await page.locator('.card').count(), reviewable - 2);
    await page.selectOption('#filter', 'all');
  });

  const target = path.join('in', 'open-left-bottom.png');
  const tr = reportOf(target);
  await check('the detail view shows the report, the candidate lines and the pass that chose each border', async () => {
    await openDetail(page, target);
    await page.waitForSelector('#stage svg');
    assert.equal(await page.locator('#stage line.candidate').count(), tr.trace.candidates.length);
    assert.equal(await page.locator('#panel .candidate-row').count(), tr.trace.candidates.length);
    for (const side of SIDES) assert.equal(Number(await page.textContent(`#panel [data-now="${side}"]`)), tr[side]);
    assert.match(await page.textContent('#panel tr[data-border="left"]'), /default/);
  });

  await check('the candidate table agrees with the drawing, and both with the trace', async () => {
    // The candidate that settled a border is the one in its band whose
    // position the border took in the last pass over it that changed it.
    let replaced = 0;
    for (const r of report.filter((x) => x.status === 'ok')) {
      const t = r.trace;
      const settled = new Set();
      for (const side of SIDES) {
        if (!r.found[side]) continue;
        const passes = t.passes.filter((p) => p.border === side && p.steps.some((s) => s.won));
        const last = passes[passes.length - 1];
        const position = last.after[side];
        settled.add(t.candidates.findIndex((c) => c.band === side && c.position === position) + 1);
        if (passes.some((p) => p.steps.filter((s) => s.won).length > 1) || passes.length > 1) ++replaced;
      }
      await page.evaluate((i) => { location.hash = '#file=' + i; }, all.indexOf(r.file));
      await page.waitForFunction((f) => document.getElementById('detailname').textContent === f, r.file);
      const seen = await page.evaluate(() => [...document.querySelectorAll('#panel .candidate-row')].map((row) => {
        const n = row.getAttribute('data-candidate');
        const line = document.querySelector(`#stage line[data-candidate="${n}"]`);
        const words = row.lastChild.textContent.split('; ').map((w) => w.replace(/^pass \d \(\w+\): /, ''));
        return { n: Number(n), listed: words.includes('chosen'), swatch: row.querySelector('.swatch.chosen') !== null,
          drawn: line ? line.classList.contains('chosen') : null };
      }));
      for (const c of seen) {
        const chosen = settled.has(c.n);
        assert.equal(c.listed, chosen, `${r.file} candidate ${c.n} listed`);
        assert.equal(c.swatch, chosen, `${r.file} candidate ${c.n} swatch`);
        if (c.drawn !== null) assert.equal(c.drawn, chosen, `${r.file} candidate ${c.n} drawn`);
      }
    }
    assert.ok(replaced > 0, 'some border is taken by one candidate and then by another');
    await backToOverview(page);
  });

  let dragged;
  await check('zoom about a border, then drag it to an exact pixel; pan keeps it exact', async () => {
    await openDetail(page, target);
    const svg = page.locator('#stage svg');
    const at = async (x, y) => {
      const box = await svg.boundingBox();
      return [box.x + (box.width * x) / tr.width, box.y + (box.height * y) / tr.height];
    };
    const stage = await page.locator('#stage').boundingBox();
    // Zoom in with the wheel on the top border's middle: the image point
    // under the pointer (at whole screen pixels, as a mouse is) stays put.
    const mouse = (await at(500, tr.top)).map(Math.round);
    const start = await svg.boundingBox();
    const under = [((mouse[0] - start.x) / start.width) * tr.width, ((mouse[1] - start.y) / start.height) * tr.height];
    await page.mouse.move(...mouse);
    for (let i = 0; i < 4; ++i) await page.mouse.wheel(0, -300);
    await page.waitForFunction(() => Number(document.getElementById('detailimage').dataset.zoom) >= 16);
    const stays = await at(...under);
    assert.ok(Math.abs(stays[0] - mouse[0]) < 1 && Math.abs(stays[1] - mouse[1]) < 1, `${mouse} ${stays}`);
    const after = await at(500, tr.top);
    const box = await svg.boundingBox();
    const perPixel = box.height / tr.height;
    assert.ok(perPixel >= 4, perPixel + ' screen pixels an image pixel');
    // Drag the top border 7 rows up, to the row's exact boundary.
    await page.mouse.move(...after);
    await page.mouse.down();
    const goal = tr.top - 7;
    await page.mouse.move(after[0], (await at(500, goal))[1], { steps: 5 });
    await page.mouse.up();
    dragged = Number(await page.textContent('#panel [data-now="top"]'));
    assert.equal(dragged, goal);
    // The drawn border lies where the handle was let go, to a screen pixel.
    const line = await page.locator('#stage line.border[data-side="top"]').boundingBox();
    assert.ok(Math.abs(line.y + line.height / 2 - (await at(500, goal))[1]) <= 1);
    // Panned by a drag on the image, the same pixel is still exact.
    await page.mouse.move(stage.x + 50, stage.y + stage.height - 40);
    await page.mouse.down();
    await page.mouse.move(stage.x + 150, stage.y + stage.height - 10, { steps: 4 });
    await page.mouse.up();
    const moved = await at(500, goal);
    await page.mouse.move(moved[0], moved[1]);
    await page.mouse.down();
    await page.mouse.move(moved[0], (await at(500, goal + 3))[1], { steps: 3 });
    await page.mouse.up();
    assert.equal(Number(await page.textContent('#panel [data-now="top"]')), goal + 3);
    await page.keyboard.press('0');
    assert.equal(await page.getAttribute('#detailimage', 'data-zoom'), '1');
  });

  await check('undo and redo of border moves, a drag as one step', async () => {
    await page.keyboard.press('b');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Shift+ArrowUp');
    const now = async (side) => Number(await page.textContent(`#panel [data-now="${side}"]`));
    assert.equal(await now('bottom'), tr.bottom - 11);
    await page.keyboard.press('Control+z');
    assert.equal(await now('bottom'), tr.bottom - 1);
    await page.keyboard.press('Control+y');
    assert.equal(await now('bottom'), tr.bottom - 11);
    for (let i = 0; i < 3; ++i) await page.keyboard.press('Control+z');
    assert.equal(await now('bottom'), tr.bottom);
    assert.equal(await now('top'), dragged, 'the second drag undone in one step');
    await page.click('#undo');
    assert.equal(await now('top'), tr.top, 'the first drag undone');
    await page.click('#redo');
    await page.keyboard.press('Control+Shift+z');
    assert.equal(await now('top'), dragged + 3);
    await page.keyboard.press('Escape');
    await page.screenshot({ path: path.join(out, 'review-detail.png') });
    await backToOverview(page);
    const marks = await page.evaluate((f) => {
      const c = [...document.querySelectorAll('.card')].find((n) => n.getAttribute('data-file') === f);
      return Object.fromEntries([...c.querySelectorAll('.mark')].map((m) => [m.dataset.side, m.dataset.mark]));
    }, target);
    assert.deepEqual(marks, { left: 'default', top: 'hand', right: 'found', bottom: 'default' });
  });

  await check('window/level and invert change the preview as a viewer does', async () => {
    await openDetail(page, 'in/closed.png');
    const svg = await page.locator('#stage svg').boundingBox();
    // Two patches inside the field (outside it the page shades the image),
    // read off screenshots.
    const grey = async () => {
      const shot = decodePng(await page.screenshot({ clip: svg }));
      const mean = (x0, y0) => {
        let sum = 0;
        for (let dy = 0; dy < 6; ++dy) for (let dx = 0; dx < 6; ++dx) sum += shot.grey(x0 + dx, y0 + dy);
        return sum / 36;
      };
      const s = shot.width / 1200;
      return [mean(Math.round(300 * s), Math.round(250 * s)), mean(Math.round(560 * s), Math.round(480 * s))];
    };
    const plain = await grey();
    await page.keyboard.press('i');
    const inverted = await grey();
    for (let k = 0; k < 2; ++k) assert.ok(Math.abs(inverted[k] - (255 - plain[k])) <= 3, `${plain} ${inverted}`);
    await page.keyboard.press('i');
    // Window 128 centred on 64: grey g shows as (g - 0) * 2, clipped.
    await page.evaluate(() => {
      for (const [id, v] of [['window', 128], ['level', 64]]) {
        const input = document.getElementById(id);
        input.value = String(v);
        input.dispatchEvent(new Event('input'));
      }
    });
    const windowed = await grey();
    for (let k = 0; k < 2; ++k) {
      assert.ok(Math.abs(windowed[k] - Math.min(255, plain[k] * (255 / 128))) <= 4, `${plain} ${windowed}`);
    }
    await page.keyboard.press('v');
    const reset = await grey();
    for (let k = 0; k < 2; ++k) assert.ok(Math.abs(reset[k] - plain[k]) <= 1);
    await backToOverview(page);
  });

  const exportedPath = path.join(out, 'exported.json');
  let exported;
  await check('the review is exported as one timestamped file of corrections and marks', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export')]);
    assert.match(download.suggestedFilename(), /^corrections-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ\.json$/);
    await download.saveAs(exportedPath);
    exported = JSON.parse(fs.readFileSync(exportedPath, 'utf8'));
    assert.equal(exported.schema, 'quorvel-corrections/1');
    assert.ok(Math.abs(Date.parse(exported.exported) - Date.now()) < 120000, exported.exported);
    assert.deepEqual(exported.corrections.map((c) => [c.file, c.width, c.height, c.left, c.top, c.right, c.bottom]),
      [[target, tr.width, tr.height, tr.left, dragged + 3, tr.right, tr.bottom]]);
    assert.equal(exported.corrections[0].canonical, fs.realpathSync(path.join(out, target)));
    assert.deepEqual(exported.reviewed.map((r) => [r.file, r.state]).sort(),
      [['in/closed.png', 'ok'], ['in/open-left-bottom.png', 'corrected'], ['in/tight.tif', 'corrected']]);
  });

  await check('leaving with changes not exported asks first; after the export it does not', async () => {
    // Exported just now: a reload goes through without a question.
    let asked = 0;
    const onDialog = (d) => { asked += 1; d.dismiss(); };
    page.on('dialog', onDialog);
    await page.reload();
    await page.waitForSelector('.card');
    assert.equal(asked, 0);
    assert.equal(await page.textContent('#reviewed'), exported.reviewed.length + ' of ' +
      report.filter((r) => r.status === 'ok').length + ' reviewed', 'kept in the browser');
    await cardOf(page, 'in/tilted.dcm').focus();
    await page.keyboard.press('o');
    await page.reload({ timeout: 3000 }).catch(() => {});
    assert.equal(asked, 1, 'a change not exported: the browser asks');
    page.off('dialog', onDialog);
    page.on('dialog', (d) => d.accept());
  });

  await check('an exported file imported in another browser (button or drop) brings the same review', async () => {
    const other = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const fresh = await open(other);
    assert.match(await fresh.textContent('#reviewed'), /^0 of/);
    await fresh.setInputFiles('#importfile', exportedPath);
    await fresh.waitForFunction(() => /^3 of/.test(document.getElementById('reviewed').textContent));
    assert.match(await fresh.textContent('#notice'), /1 corrections, 3 review marks/);
    await openDetail(fresh, target);
    assert.equal(Number(await fresh.textContent('#panel [data-now="top"]')), dragged + 3);
    await fresh.close();
    // Dropped on the page of a third browser.
    const third = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const dropped = await open(third);
    await dropped.evaluate((text) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([text], 'corrections.json', { type: 'application/json' }));
      document.body.dispatchEvent(new DragEvent('dragover', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, fs.readFileSync(exportedPath, 'utf8'));
    await dropped.waitForFunction(() => /^3 of/.test(document.getElementById('reviewed').textContent));
    await dropped.selectOption('#filter', 'corrected');
    assert.deepEqual((await shown(dropped)).sort(), ['in/open-left-bottom.png', 'in/tight.tif']);
    // Something else dropped is refused with a word, and changes nothing.
    await dropped.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(['{"schema": "other/2", "corrections": []}'], 'other.json'));
      document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    });
    await dropped.waitForFunction(() => /Not imported/.test(document.getElementById('notice').textContent));
    assert.match(await dropped.textContent('#reviewed'), /^3 of/);
    await third.close();
  });

  await check('crop --corrections reads the exported file and uses the rectangle set by hand', () => {
    const crops = path.join(out, 'crops');
    const result = run(['crop', '--format', 'json', '--corrections', exportedPath, '--crop-out', crops, '--force',
      ...args], 1);
    const rows = jsonLines(result.stdout);
    const row = rows.find((r) => r.file === target);
    assert.deepEqual([row.left, row.top, row.right, row.bottom], [tr.left, dragged + 3, tr.right, tr.bottom]);
    assert.deepEqual(row.rule, { left: 'hand', top: 'hand', right: 'hand', bottom: 'hand' });
    assert.deepEqual(row.found, tr.found, 'found stays what the detector found');
    for (const r of rows.filter((x) => x.file !== target && x.status === 'ok')) {
      assert.ok(SIDES.every((s) => r.rule[s] !== 'hand'), r.file);
    }
    const png = fs.readFileSync(path.join(crops, 'open-left-bottom.png'));
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [tr.right - tr.left, tr.bottom - dragged - 3]);
  });

  await check('no serious accessibility violation (axe-core), in the overview, the detail view and the key list', async () => {
    // axe runs as a script of its own, which the page's policy would refuse.
    const loose = await browser.newContext({ viewport: { width: 1400, height: 900 }, bypassCSP: true });
    const a11y = await open(loose);
    await a11y.addScriptTag({ path: axePath });
    const serious = async (where) => {
      const found = await a11y.evaluate(async () => (await window.axe.run(document, { preload: false })).violations
        .filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => v.id + ': ' + v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')));
      assert.deepEqual(found, [], where);
    };
    await serious('overview');
    await openDetail(a11y, target);
    await serious('detail');
    await a11y.keyboard.press('?');
    await serious('key list');
    await loose.close();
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

  await check('a report that cannot be read: its detail view says so, the rest of the page works', async () => {
    const copy = path.join(out, 'site-partial');
    fs.rmSync(copy, { recursive: true, force: true });
    fs.cpSync(site, copy, { recursive: true });
    fs.rmSync(path.join(copy, 'details', '000000.js'));
    const partial = await context.newPage();
    await partial.goto(pathToFileURL(path.join(copy, 'index.html')).href);
    await partial.waitForSelector('.card');
    await partial.evaluate(() => { location.hash = '#file=0'; });
    await partial.waitForFunction((f) => document.getElementById('detailname').textContent === f, all[0]);
    assert.match(await partial.textContent('#panel'), /not found: details\/000000\.js/);
    assert.equal(await partial.locator('#stage svg').count(), 1, 'the preview and its borders are shown');
    await partial.close();
  });
} finally {
  await browser.close();
}

await check('the scale script at a small size: the grid holds only the cards near the view', () => {
  const scale = process.env.REVIEW_SCALE;
  assert.ok(scale && fs.existsSync(scale), 'REVIEW_SCALE names the script');
  const r = spawnSync(process.execPath, [scale, '--tool', tool, '--node-dir', nodeDir, '--files', '1500',
    '--distinct', '6', '--frames', '60', '--pages', '8', '--out', path.join(out, 'scale'),
    ...(chromiumPath ? ['--chromium', chromiumPath] : [])], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const figures = JSON.parse(r.stdout);
  assert.equal(figures.shown, '1500 of 1500 shown');
  assert.equal(figures.page_errors, undefined);
  // 1,500 files at 5 a row are 300 rows; the page never holds more than
  // the rows of three screens.
  assert.ok(figures.most_cards > 0 && figures.most_cards <= 60, figures.most_cards + ' cards at most');
  for (const key of ['first_card_ms', 'longest_frame_ms', 'tab_private_mb']) assert.ok(figures[key] > 0, key);
});
console.log(`${passed} passed, 0 failed`);
