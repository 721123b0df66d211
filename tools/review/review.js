// The review page's behaviour: the overview of cards, the detail view of one
// input with its candidate lines, and the corrections made by hand (kept in
// localStorage and exported as the JSON that `quorvel crop --corrections`
// reads). Every text from the data goes into the page as text (textContent,
// setAttribute), never as markup.
'use strict';

(function () {
  const SIDES = ['left', 'top', 'right', 'bottom'];
  const SIDE_LETTER = { left: 'L', top: 'T', right: 'R', bottom: 'B' };
  const VERTICAL = { left: true, right: true, top: false, bottom: false };
  const CHUNK = 120; // cards added at a time as the overview is scrolled
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const CORRECTIONS_SCHEMA = 'quorvel-corrections/1';

  const data = window.QUORVEL_REVIEW;
  const $ = (id) => document.getElementById(id);
  if (!data || !Array.isArray(data.files)) {
    $('nodata').hidden = false;
    $('overview').hidden = true;
    return;
  }
  const files = data.files;
  const storageKey = 'quorvel-review:' + String(data.directory || '');

  // ---- building the page from data, as text only ----

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }
  function svgEl(tag, attrs) {
    const node = document.createElementNS(SVG_NS, tag);
    for (const [name, value] of Object.entries(attrs || {})) node.setAttribute(name, String(value));
    return node;
  }
  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // ---- what the report says, and the corrections ----

  const ok = (f) => f.status === 'ok' && f.left !== undefined && f.left !== null;
  const detected = (f) => ({ left: f.left, top: f.top, right: f.right, bottom: f.bottom });
  const sameRect = (a, b) => SIDES.every((s) => a[s] === b[s]);

  const corrections = new Map(); // file index -> rectangle set by hand

  function rectOf(f) {
    return corrections.get(f.review.index) || detected(f);
  }
  // The report's word for a border: "line", "inset", "edge" (kept at the
  // image edge) or "hand"; older reports without `rule` say it by `found`.
  function reportRule(f, side) {
    if (f.rule && f.rule[side]) return f.rule[side];
    return f.found && f.found[side] ? 'line' : 'inset';
  }
  // The mark shown for a border now: found, default, edge or hand.
  function markOf(f, side) {
    const hand = corrections.get(f.review.index);
    if (hand && hand[side] !== f[side]) return 'hand';
    const rule = reportRule(f, side);
    return rule === 'line' ? 'found' : rule === 'inset' ? 'default' : rule;
  }
  function foundCount(f) {
    return ok(f) ? SIDES.filter((s) => f.found && f.found[s]).length : -1;
  }

  function saveCorrections() {
    const list = [];
    for (const [index, rect] of corrections) {
      const f = files[index];
      list.push(Object.assign({ file: f.file, width: f.width, height: f.height }, rect));
    }
    try {
      localStorage.setItem(storageKey, JSON.stringify(list));
    } catch (e) {
      // Storage may be full or switched off; the corrections stay in the page.
    }
    updateExport();
  }
  function loadCorrections() {
    let list = [];
    try {
      list = JSON.parse(localStorage.getItem(storageKey) || '[]');
    } catch (e) {
      list = [];
    }
    if (!Array.isArray(list)) return;
    const byName = new Map();
    files.forEach((f, i) => { if (ok(f)) byName.set(f.file + '\u0000' + f.width + 'x' + f.height, i); });
    for (const c of list) {
      if (!c || typeof c.file !== 'string') continue;
      const index = byName.get(c.file + '\u0000' + c.width + 'x' + c.height);
      if (index === undefined) continue;
      const rect = {};
      for (const s of SIDES) rect[s] = Number(c[s]);
      if (SIDES.every((s) => Number.isInteger(rect[s])) && validRect(files[index], rect)) corrections.set(index, rect);
    }
  }
  function validRect(f, r) {
    return r.left >= 0 && r.top >= 0 && r.right <= f.width && r.bottom <= f.height && r.left < r.right &&
      r.top < r.bottom;
  }
  function setCorrection(f, rect) {
    if (sameRect(rect, detected(f))) corrections.delete(f.review.index);
    else corrections.set(f.review.index, rect);
    saveCorrections();
    dirtyCards.add(f.review.index);
  }

  function updateExport() {
    const button = $('export');
    button.textContent = 'Export corrections (' + corrections.size + ')';
    button.disabled = corrections.size === 0;
  }
  function exportCorrections() {
    const list = [];
    for (const index of [...corrections.keys()].sort((a, b) => a - b)) {
      const f = files[index];
      const entry = { file: f.file };
      if (f.review.canonical) entry.canonical = f.review.canonical;
      Object.assign(entry, { width: f.width, height: f.height }, corrections.get(index));
      list.push(entry);
    }
    const text = JSON.stringify({ schema: CORRECTIONS_SCHEMA, tool: data.tool, review: data.directory,
      corrections: list }, null, 2) + '\n';
    const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
    const link = el('a');
    link.href = url;
    link.download = 'corrections.json';
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  // ---- the drawing shared by cards and the detail view ----

  // The rectangle's four borders over a preview, in the input's pixels.
  function drawBorders(svg, f, selected) {
    const r = rectOf(f);
    for (const side of SIDES) {
      const v = r[side];
      const line = VERTICAL[side]
        ? svgEl('line', { x1: v, y1: 0, x2: v, y2: f.height })
        : svgEl('line', { x1: 0, y1: v, x2: f.width, y2: v });
      line.setAttribute('class', 'border ' + markOf(f, side) + (selected === side ? ' selected' : ''));
      line.setAttribute('data-side', side);
      svg.appendChild(line);
    }
  }
  function previewBox(f, className) {
    const box = el('div', className);
    box.style.aspectRatio = f.width + ' / ' + f.height;
    const img = el('img');
    img.alt = '';
    img.loading = 'lazy';
    img.decoding = 'async';
    img.src = f.review.preview;
    box.appendChild(img);
    const svg = svgEl('svg', { viewBox: '0 0 ' + f.width + ' ' + f.height, preserveAspectRatio: 'none' });
    box.appendChild(svg);
    return { box, svg };
  }

  // ---- the overview ----

  const grid = $('grid');
  const cardOf = new Map(); // file index -> card element in the grid
  const dirtyCards = new Set();
  let order = []; // the indices of the shown files, filtered and sorted
  let rendered = 0;

  function card(f) {
    const index = f.review.index;
    const node = el('article', 'card' + (ok(f) ? '' : ' error'));
    node.tabIndex = 0;
    node.setAttribute('data-index', String(index));
    node.setAttribute('data-file', f.file);
    node.setAttribute('data-status', f.status);
    if (ok(f)) {
      const { box, svg } = previewBox(f, 'thumb');
      drawBorders(svg, f, null);
      node.appendChild(box);
    } else {
      node.appendChild(el('div', 'nothumb', 'error'));
    }
    const name = el('div', 'name', baseName(f.file));
    name.title = f.file;
    node.appendChild(name);
    if (ok(f)) {
      const marks = el('ul', 'marks');
      for (const side of SIDES) {
        const mark = markOf(f, side);
        const item = el('li', 'mark ' + mark, SIDE_LETTER[side] + ' ' + mark);
        item.setAttribute('data-side', side);
        item.setAttribute('data-mark', mark);
        item.title = side + ' border: ' + mark;
        marks.appendChild(item);
      }
      node.appendChild(marks);
      const r = rectOf(f);
      node.appendChild(el('div', 'status', 'ok · ' + (r.right - r.left) + ' × ' + (r.bottom - r.top) + ' of ' +
        f.width + ' × ' + f.height + (corrections.has(index) ? ' · corrected by hand' : '')));
    } else {
      node.appendChild(el('div', 'status errortext', f.error || 'error'));
    }
    node.addEventListener('click', () => openDetail(index));
    node.addEventListener('keydown', (e) => { if (e.key === 'Enter') openDetail(index); });
    return node;
  }
  function baseName(path) {
    const parts = String(path).split('/');
    return parts[parts.length - 1] || String(path);
  }

  // "Default" is what the detector left without a line, at the inset or (with
  // --open-sides keep) at the edge, whatever a correction made of it since.
  const lineless = (f, s) => !(f.found && f.found[s]);
  const FILTERS = {
    'all': () => true,
    'any-default': (f) => ok(f) && SIDES.some((s) => lineless(f, s)),
    'all-default': (f) => ok(f) && SIDES.every((s) => lineless(f, s)),
    'errors': (f) => !ok(f),
    'corrected': (f) => corrections.has(f.review.index),
  };
  const byName = (a, b) => (a.file < b.file ? -1 : a.file > b.file ? 1 : a.review.index - b.review.index);
  const SORTS = {
    'input': (a, b) => a.review.index - b.review.index,
    'name': byName,
    'found': (a, b) => foundCount(a) - foundCount(b) || byName(a, b),
  };

  function renderOverview() {
    const filter = FILTERS[$('filter').value] || FILTERS.all;
    const sort = SORTS[$('sort').value] || SORTS.input;
    order = files.filter(filter).sort(sort).map((f) => f.review.index);
    clear(grid);
    cardOf.clear();
    dirtyCards.clear();
    rendered = 0;
    renderMore();
    $('shown').textContent = order.length + ' of ' + files.length + ' shown';
  }
  function renderMore() {
    const end = Math.min(order.length, rendered + CHUNK);
    const batch = document.createDocumentFragment();
    for (; rendered < end; ++rendered) {
      const index = order[rendered];
      const node = card(files[index]);
      cardOf.set(index, node);
      batch.appendChild(node);
    }
    grid.appendChild(batch);
  }
  // Cards are added as the end of the grid comes near, so that a batch of
  // thousands opens at once.
  new IntersectionObserver((entries) => {
    if (entries.some((e) => e.isIntersecting) && rendered < order.length) renderMore();
  }, { rootMargin: '1500px' }).observe($('more'));

  function refreshDirtyCards() {
    for (const index of dirtyCards) {
      const old = cardOf.get(index);
      if (!old) continue;
      const fresh = card(files[index]);
      old.replaceWith(fresh);
      cardOf.set(index, fresh);
    }
    dirtyCards.clear();
  }

  // ---- the detail view ----

  let current = -1; // the file index shown in the detail view
  let selected = null; // the border being moved
  let overviewScroll = 0;

  function openDetail(index) {
    location.hash = '#file=' + index;
  }
  function route() {
    const match = /^#file=(\d+)$/.exec(location.hash);
    const index = match ? Number(match[1]) : -1;
    if (index >= 0 && index < files.length) {
      if (current < 0) overviewScroll = window.scrollY;
      current = index;
      selected = null;
      $('overview').hidden = true;
      $('detail').hidden = false;
      renderDetail();
      window.scrollTo(0, 0);
    } else {
      const wasDetail = current >= 0;
      current = -1;
      $('detail').hidden = true;
      $('overview').hidden = false;
      refreshDirtyCards();
      if (wasDetail) window.scrollTo(0, overviewScroll);
    }
  }
  // The neighbours follow the overview's filter and order; a file outside it
  // (opened from an address) steps through all files in input order.
  function step(delta) {
    const list = order.indexOf(current) >= 0 ? order : files.map((f) => f.review.index);
    const at = list.indexOf(current);
    const next = at + delta;
    if (next >= 0 && next < list.length) openDetail(list[next]);
  }

  function renderDetail() {
    const f = files[current];
    const list = order.indexOf(current) >= 0 ? order : files.map((g) => g.review.index);
    const at = list.indexOf(current);
    $('position').textContent = (at + 1) + ' of ' + list.length;
    $('prev').disabled = at <= 0;
    $('next').disabled = at >= list.length - 1;
    $('detailname').textContent = f.file;
    renderStage(f);
    renderPanel(f);
  }

  // A candidate x cos a - y sin a = s * distance in half-scale pixels (s = +1
  // in the right and bottom bands, -1 in the top and left ones), where the
  // half-scale pixel k covers the input's pixels 2k and 2k + 1: its end points
  // at the image's edges, in the input's pixels.
  function candidateEnds(c, f) {
    const sign = c.band === 'right' || c.band === 'bottom' ? 1 : -1;
    const a = (c.angle * Math.PI) / 180;
    const cos = Math.cos(a), sin = Math.sin(a), d = sign * c.distance;
    const toWork = (u) => (u - 1) / 2;
    const toInput = (w) => 2 * w + 1;
    if (c.band === 'left' || c.band === 'right') {
      return [0, f.height].map((u) => [toInput((d + toWork(u) * sin) / cos), u]);
    }
    return [0, f.width].map((u) => [u, toInput((toWork(u) * cos - d) / sin)]);
  }

  // For each candidate, what each selection pass made of it.
  function candidateFates(f) {
    const t = f.trace || {};
    const candidates = t.candidates || [];
    const fates = candidates.map(() => []);
    const chosenBy = {}; // border -> candidate number that settled it last
    for (const pass of t.passes || []) {
      for (const s of pass.steps || []) {
        const i = candidates.findIndex((c) => c.angle === s.angle && c.distance === s.distance &&
          c.position === s.position);
        if (i < 0) continue;
        let word;
        if (!s.in_image) word = 'outside the image';
        else if (!s.outside_passed) {
          word = 'rejected: ' + (s.region_size > 0 ? (100 * s.exposed / s.region_size).toFixed(1) : '0') +
            ' % exposed beyond it';
        } else word = s.won ? 'chosen' : 'score lower';
        fates[i].push({ pass: pass.pass, border: pass.border, word, won: s.won });
        if (s.won) chosenBy[pass.border] = i;
      }
    }
    return { candidates, fates, chosenBy };
  }

  function renderStage(f) {
    const stage = $('stage');
    clear(stage);
    if (!ok(f)) {
      stage.appendChild(el('div', 'nothumb', 'error'));
      return;
    }
    const { box, svg } = previewBox(f, 'view');
    box.querySelector('img').loading = 'eager';
    // The preview fits the window whatever its shape.
    box.style.maxWidth = 'calc((100vh - 130px) * ' + f.width / f.height + ')';
    const { candidates, chosenBy } = candidateFates(f);
    const winners = new Set(Object.values(chosenBy));
    candidates.forEach((c, i) => {
      const ends = candidateEnds(c, f);
      if (!ends.every((p) => p.every(Number.isFinite))) return;
      const line = svgEl('line', { x1: ends[0][0], y1: ends[0][1], x2: ends[1][0], y2: ends[1][1] });
      line.setAttribute('class', 'candidate' + (winners.has(i) ? ' chosen' : ''));
      line.setAttribute('data-candidate', String(i + 1));
      svg.appendChild(line);
    });
    const r = rectOf(f);
    const shade = [
      [0, 0, f.width, r.top], [0, r.bottom, f.width, f.height - r.bottom],
      [0, r.top, r.left, r.bottom - r.top], [r.right, r.top, f.width - r.right, r.bottom - r.top],
    ];
    for (const [x, y, w, h] of shade) {
      if (w > 0 && h > 0) svg.appendChild(svgEl('rect', { class: 'shade', x, y, width: w, height: h }));
    }
    drawBorders(svg, f, selected);
    for (const side of SIDES) {
      const v = r[side];
      const grip = VERTICAL[side]
        ? svgEl('line', { x1: v, y1: 0, x2: v, y2: f.height })
        : svgEl('line', { x1: 0, y1: v, x2: f.width, y2: v });
      grip.setAttribute('class', 'grip ' + (VERTICAL[side] ? 'vertical' : 'horizontal'));
      grip.setAttribute('data-grip', side);
      grip.addEventListener('pointerdown', (e) => startDrag(e, f, side, svg));
      svg.appendChild(grip);
    }
    stage.appendChild(box);
  }

  function startDrag(event, f, side, svg) {
    event.preventDefault();
    selected = side;
    const target = event.target;
    target.setPointerCapture(event.pointerId);
    const move = (e) => {
      const box = svg.getBoundingClientRect();
      const value = VERTICAL[side]
        ? Math.round(((e.clientX - box.left) / box.width) * f.width)
        : Math.round(((e.clientY - box.top) / box.height) * f.height);
      moveBorder(f, side, value, false);
    };
    const end = () => {
      target.removeEventListener('pointermove', move);
      target.removeEventListener('pointerup', end);
      target.removeEventListener('pointercancel', end);
      renderDetail();
    };
    target.addEventListener('pointermove', move);
    target.addEventListener('pointerup', end);
    target.addEventListener('pointercancel', end);
    renderPanel(f);
    updateBorderDrawing(f);
  }

  // Keeps the rectangle at least one pixel wide and high, inside the image.
  function moveBorder(f, side, value, redraw) {
    const r = Object.assign({}, rectOf(f));
    const limits = {
      left: [0, r.right - 1], right: [r.left + 1, f.width],
      top: [0, r.bottom - 1], bottom: [r.top + 1, f.height],
    }[side];
    r[side] = Math.min(limits[1], Math.max(limits[0], value));
    setCorrection(f, r);
    if (redraw) renderDetail();
    else {
      updateBorderDrawing(f);
      renderPanel(f);
    }
  }
  // During a drag only the borders, grips and shade move.
  function updateBorderDrawing(f) {
    const svg = $('stage').querySelector('svg');
    if (!svg) return;
    const r = rectOf(f);
    for (const side of SIDES) {
      const v = r[side];
      for (const node of svg.querySelectorAll('[data-side="' + side + '"], [data-grip="' + side + '"]')) {
        if (VERTICAL[side]) { node.setAttribute('x1', v); node.setAttribute('x2', v); }
        else { node.setAttribute('y1', v); node.setAttribute('y2', v); }
        if (node.hasAttribute('data-side')) {
          node.setAttribute('class', 'border ' + markOf(f, side) + (selected === side ? ' selected' : ''));
        }
      }
    }
    const shades = svg.querySelectorAll('.shade');
    shades.forEach((s) => s.remove());
    const first = svg.querySelector('.border');
    const shade = [
      [0, 0, f.width, r.top], [0, r.bottom, f.width, f.height - r.bottom],
      [0, r.top, r.left, r.bottom - r.top], [r.right, r.top, f.width - r.right, r.bottom - r.top],
    ];
    for (const [x, y, w, h] of shade) {
      if (w > 0 && h > 0) svg.insertBefore(svgEl('rect', { class: 'shade', x, y, width: w, height: h }), first);
    }
  }

  function row(table, label, value, className) {
    const tr = el('tr');
    tr.appendChild(el('th', null, label));
    const td = el('td', className, value);
    tr.appendChild(td);
    table.appendChild(tr);
    return tr;
  }

  function renderPanel(f) {
    const panel = $('panel');
    clear(panel);
    panel.appendChild(el('h3', null, 'Report'));
    const report = el('table', 'report');
    row(report, 'file', f.file);
    row(report, 'status', f.status, ok(f) ? '' : 'errortext');
    if (f.error) row(report, 'error', f.error, 'errortext');
    if (f.format) row(report, 'format', f.format);
    if (f.width) row(report, 'size', f.width + ' × ' + f.height, 'num');
    if (f.bit_depth) row(report, 'bit depth', f.bit_depth, 'num');
    if (f.polarity) row(report, 'polarity', f.polarity + ' (' + f.polarity_source + ')');
    for (const note of f.notes || []) row(report, 'note', note);
    const t = f.trace;
    if (t) {
      row(report, 'threshold', t.threshold, 'num');
      if (t.completed) row(report, 'half-scale image', t.cols + ' × ' + t.rows, 'num');
    }
    panel.appendChild(report);
    if (!ok(f)) return;

    panel.appendChild(el('h3', null, 'Borders (input pixels)'));
    const borders = el('table', 'borders');
    const head = el('tr');
    for (const h of ['border', 'detector', 'rule', 'now', '']) head.appendChild(el('th', null, h));
    borders.appendChild(head);
    const r = rectOf(f);
    const { candidates, fates, chosenBy } = candidateFates(f);
    for (const side of SIDES) {
      const tr = el('tr', selected === side ? 'selected' : '');
      tr.setAttribute('data-border', side);
      tr.appendChild(el('td', null, side));
      tr.appendChild(el('td', 'num', f[side]));
      const rule = reportRule(f, side);
      const by = chosenBy[side] !== undefined ? ' (candidate ' + (chosenBy[side] + 1) + ')' : '';
      tr.appendChild(el('td', 'mark-cell', (rule === 'line' ? 'found' : rule === 'inset' ? 'default' : rule) + by));
      const now = el('td', 'num ' + markOf(f, side), r[side]);
      now.setAttribute('data-now', side);
      tr.appendChild(now);
      const cell = el('td');
      const select = el('button', null, 'move');
      select.type = 'button';
      select.addEventListener('click', () => { selected = side; renderDetail(); });
      cell.appendChild(select);
      const reset = el('button', null, 'reset');
      reset.type = 'button';
      reset.disabled = r[side] === f[side];
      reset.setAttribute('data-reset', side);
      reset.addEventListener('click', () => moveBorder(f, side, f[side], true));
      cell.appendChild(reset);
      tr.appendChild(cell);
      borders.appendChild(tr);
    }
    panel.appendChild(borders);
    const resetAll = el('button', null, 'Reset all to the detector');
    resetAll.type = 'button';
    resetAll.id = 'resetall';
    resetAll.disabled = !corrections.has(f.review.index);
    resetAll.addEventListener('click', () => { setCorrection(f, detected(f)); renderDetail(); });
    panel.appendChild(resetAll);

    panel.appendChild(el('h3', null, 'Candidate lines (half-scale pixels)'));
    if (!candidates.length) {
      panel.appendChild(el('p', null, t && t.completed ? 'No candidate lines: every border stayed at the inset.'
        : 'No trace.'));
      return;
    }
    const table = el('table', 'candidates');
    const ch = el('tr');
    for (const h of ['#', 'band', 'angle', 'distance', 'position', 'selection']) ch.appendChild(el('th', null, h));
    table.appendChild(ch);
    const winners = new Set(Object.values(chosenBy));
    candidates.forEach((c, i) => {
      const tr = el('tr', 'candidate-row');
      const first = el('td', 'num');
      first.appendChild(el('span', 'swatch ' + (winners.has(i) ? 'chosen' : 'other')));
      first.appendChild(document.createTextNode(String(i + 1)));
      tr.appendChild(first);
      tr.appendChild(el('td', null, c.band));
      tr.appendChild(el('td', 'num', c.angle));
      tr.appendChild(el('td', 'num', c.distance));
      tr.appendChild(el('td', 'num', c.position));
      const words = fates[i].map((x) => 'pass ' + x.pass + ' (' + x.border + '): ' + x.word);
      tr.appendChild(el('td', null, words.length ? words.join('; ') : 'not tried'));
      tr.addEventListener('mouseenter', () => lightCandidate(i + 1, true));
      tr.addEventListener('mouseleave', () => lightCandidate(i + 1, false));
      table.appendChild(tr);
    });
    panel.appendChild(table);
    panel.appendChild(el('p', 'keys', 'Passes settle the right, top, left and bottom borders, then the right again.'));
  }
  function lightCandidate(number, on) {
    const line = $('stage').querySelector('[data-candidate="' + number + '"]');
    if (line) line.classList.toggle('lit', on);
  }

  // ---- keys ----

  document.addEventListener('keydown', (e) => {
    if (current < 0 || e.altKey || e.ctrlKey || e.metaKey) return;
    if (e.target && (e.target.tagName === 'SELECT' || e.target.tagName === 'INPUT')) return;
    const f = files[current];
    const key = e.key;
    const pick = { l: 'left', t: 'top', r: 'right', b: 'bottom' }[key.toLowerCase()];
    if (pick && ok(f)) {
      selected = pick;
      renderDetail();
    } else if (selected && ok(f) && key.startsWith('Arrow')) {
      const amount = e.shiftKey ? 10 : 1;
      const delta = VERTICAL[selected]
        ? { ArrowLeft: -amount, ArrowRight: amount }[key]
        : { ArrowUp: -amount, ArrowDown: amount }[key];
      if (delta === undefined) return;
      moveBorder(f, selected, rectOf(f)[selected] + delta, true);
    } else if (key === 'ArrowLeft' || key === 'p' || key === 'P' || key === 'PageUp') {
      step(-1);
    } else if (key === 'ArrowRight' || key === 'n' || key === 'N' || key === 'PageDown') {
      step(1);
    } else if (key === 'Escape') {
      if (selected) {
        selected = null;
        renderDetail();
      } else {
        location.hash = '';
      }
    } else {
      return;
    }
    e.preventDefault();
  });

  // ---- start ----

  const failed = files.filter((f) => !ok(f)).length;
  $('summary').textContent = files.length + ' files, ' + failed + ' failed · ' + (data.tool || '') +
    (data.created ? ' · ' + data.created : '');
  loadCorrections();
  updateExport();
  $('filter').addEventListener('change', renderOverview);
  $('sort').addEventListener('change', renderOverview);
  $('export').addEventListener('click', exportCorrections);
  $('back').addEventListener('click', () => { location.hash = ''; });
  $('prev').addEventListener('click', () => step(-1));
  $('next').addEventListener('click', () => step(1));
  window.addEventListener('hashchange', route);
  renderOverview();
  route();
})();
