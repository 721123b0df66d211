// The review page's behaviour: a virtualised overview of cards that can be
// sorted most suspicious first, the detail view of one input (zoom, pan,
// window/level, its candidate lines), the corrections made by hand and the
// review marks (OK, corrected), kept in localStorage and exported together as
// the JSON that `quorvel crop --corrections` reads and this page imports.
// Every text from the data goes into the page as text (textContent,
// setAttribute), never as markup.
'use strict';

(function () {
  const SIDES = ['left', 'top', 'right', 'bottom'];
  const SIDE_LETTER = { left: 'L', top: 'T', right: 'R', bottom: 'B' };
  const VERTICAL = { left: true, right: true, top: false, bottom: false };
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const CORRECTIONS_SCHEMA = 'quorvel-corrections/1';
  const INSET = 60; // the detector's default border, input pixels inside the edge
  // The grid's geometry: every card has the same size, so that the rows in
  // view follow from the scroll position alone.
  const CARD_MIN_WIDTH = 230;
  const CARD_HEIGHT = 290;
  const THUMB_HEIGHT = 150;
  const GAP = 12;
  // What is done a frame beyond what the view needs at once: cards made
  // ahead of it, pictures drawn, previews read.
  const PER_FRAME = 4;
  const MAX_ZOOM = 64;

  const data = window.QUORVEL_REVIEW;
  const $ = (id) => document.getElementById(id);
  if (!data || !data.columns || !Array.isArray(data.columns.file)) {
    $('nodata').hidden = false;
    $('overview').hidden = true;
    return;
  }
  const pad6 = (n) => String(n).padStart(6, '0');
  const RULE_WORD = { l: 'line', e: 'edge', i: 'inset', h: 'hand' };
  // results.js holds what the overview needs of every file, one list per
  // field (a few dozen bytes a file, so that a batch of tens of thousands
  // reads at once); each file's whole report, with the trace, is in
  // details/, read when its detail view opens. The few kinds of `found` and
  // `rule` are one object each, shared (read only), so that the page holds
  // few objects for the garbage collector to walk at every pass.
  const FOUND = [];
  for (let bits = 0; bits < 16; ++bits) {
    FOUND.push(Object.freeze({ left: (bits & 1) !== 0, top: (bits & 2) !== 0, right: (bits & 4) !== 0,
      bottom: (bits & 8) !== 0 }));
  }
  const RULES = new Map();
  function rulesOf(letters) {
    if (typeof letters !== 'string' || letters.length !== 4) return null;
    if (!RULES.has(letters)) {
      RULES.set(letters, Object.freeze({ left: RULE_WORD[letters[0]], top: RULE_WORD[letters[1]],
        right: RULE_WORD[letters[2]], bottom: RULE_WORD[letters[3]] }));
    }
    return RULES.get(letters);
  }
  function filesOf(c) {
    const list = new Array(c.file.length);
    for (let i = 0; i < list.length; ++i) {
      const found = c.found[i];
      list[i] = {
        file: c.file[i], status: c.status[i], error: c.error[i], width: c.width[i], height: c.height[i],
        left: c.left[i], top: c.top[i], right: c.right[i], bottom: c.bottom[i],
        found: Number.isInteger(found) && found >= 0 && found < 16 ? FOUND[found] : null,
        rule: rulesOf(c.rule[i]),
        selection: typeof c.selection[i] === 'string' ? c.selection[i] : '',
        index: i,
        canonical: c.canonical[i],
      };
    }
    return list;
  }
  const files = filesOf(data.columns);
  data.columns = null; // read: the lists need not stay
  // A readable file's previews are named by its place in the batch.
  const previewOf = (index) => 'previews/' + pad6(index + 1) + '.png';
  const thumbOf = (index) => 'previews/' + pad6(index + 1) + '.small.png';
  const skipped = Array.isArray(data.skipped) ? data.skipped : [];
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
  function button(text, title, onClick) {
    const b = el('button', null, text);
    b.type = 'button';
    if (title) b.title = title;
    b.addEventListener('click', onClick);
    return b;
  }
  const percent = (x) => (100 * x).toFixed(0) + ' %';

  // ---- what the report says ----

  const ok = (f) => f.status === 'ok' && f.left !== undefined && f.left !== null;
  const detected = (f) => ({ left: f.left, top: f.top, right: f.right, bottom: f.bottom });
  const sameRect = (a, b) => SIDES.every((s) => a[s] === b[s]);
  const copyRect = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });

  // The report's word for a border: "line", "inset", "edge" (kept at the
  // image edge) or "hand"; older reports without `rule` say it by `found`.
  function reportRule(f, side) {
    if (f.rule && f.rule[side]) return f.rule[side];
    return f.found && f.found[side] ? 'line' : 'inset';
  }
  // A border that no line settled is the default wherever it was left: at
  // the inset or, with --open-sides keep, at the image edge.
  const lineless = (f, s) => !(f.found && f.found[s]);

  // Which candidates each selection pass tried and which led, from the
  // digest the tool wrote ("rtllb/r0+/t1/l2,3+/b4+/r0": the candidates'
  // bands, then per pass its border's letter and the candidates it tried,
  // '+' where one beat the best score so far).
  const BAND = { l: 'left', t: 'top', r: 'right', b: 'bottom', n: 'none' };
  function selectionOf(f) {
    if (!f.selection) return { bands: [], passes: [] };
    const parts = f.selection.split('/');
    return {
      bands: [...parts[0]].map((x) => BAND[x] || 'none'),
      passes: parts.slice(1).map((text, k) => ({
        pass: k + 1,
        border: BAND[text[0]] || 'none',
        steps: text.length > 1 ? text.slice(1).split(',').map((step) => ({
          at: step[0] === '?' ? -1 : parseInt(step, 10),
          won: step.endsWith('+'),
        })) : [],
      })),
    };
  }
  // The candidate that settled each border in the end, read straight off the
  // digest (it runs for every file before the first card shows). In a pass,
  // every candidate that beats the best score so far takes the border, so
  // several may lead in turn and only the pass's last leader settles it; the
  // last pass of a border (the right one is settled twice) has the final
  // word. Also, per pass, the step that settled it (-1: none) and whether a
  // later pass over its border took it again.
  function settledBy(digest) {
    const chosenBy = {}; // border -> index of the candidate that settled it
    const parts = digest ? digest.split('/') : [''];
    const count = parts.length - 1;
    const border = new Array(count), led = new Array(count), settled = new Array(count), at = new Array(count);
    for (let k = 0; k < count; ++k) {
      const text = parts[k + 1];
      border[k] = BAND[text[0]] || 'none';
      let step = 0, value = 0, digits = false, known = true;
      led[k] = false;
      settled[k] = -1;
      for (let x = 1; x < text.length; ++x) {
        const c = text.charCodeAt(x);
        if (c >= 48 && c <= 57) {
          value = value * 10 + c - 48;
          digits = true;
        } else if (c === 63) known = false; // '?': the step matched no candidate
        else if (c === 43) { // '+': it led
          led[k] = true;
          if (digits && known) {
            settled[k] = step;
            at[k] = value;
          }
        } else if (c === 44) { // ',': the next step
          ++step;
          value = 0;
          digits = false;
          known = true;
        }
      }
    }
    const replacedLater = new Array(count).fill(false);
    for (let k = 0; k < count; ++k) {
      for (let m = k + 1; m < count; ++m) if (border[m] === border[k] && led[m]) replacedLater[k] = true;
      if (settled[k] >= 0 && !replacedLater[k]) chosenBy[border[k]] = at[k];
    }
    return { bands: parts[0], chosenBy, settled, replacedLater };
  }
  // For each candidate of the trace, what each selection pass made of it.
  function candidateFates(f, trace) {
    const candidates = (trace && trace.candidates) || [];
    const fates = candidates.map(() => []);
    const selection = selectionOf(f);
    const { chosenBy, settled: settledAt, replacedLater: replaced } = settledBy(f.selection);
    selection.passes.forEach((pass, k) => {
      const settled = settledAt[k], replacedLater = replaced[k];
      const details = (trace && trace.passes && trace.passes[k] && trace.passes[k].steps) || [];
      pass.steps.forEach((p, j) => {
        const i = p.at;
        const s = details[j];
        if (i < 0 || i >= candidates.length || !s) return;
        let word;
        let chosen = false;
        if (!s.in_image) word = 'outside the image';
        else if (!s.outside_passed) {
          word = 'rejected: ' + (s.region_size > 0 ? (100 * s.exposed / s.region_size).toFixed(1) : '0') +
            ' % exposed beyond it';
        } else if (p.won && j === settled) {
          if (replacedLater) word = 'chosen, then replaced in a later pass';
          else {
            word = 'chosen';
            chosen = true;
          }
        } else if (p.won) {
          word = 'led, then beaten by candidate ' + (pass.steps[settled].at + 1);
        } else word = 'score lower';
        fates[i].push({ pass: pass.pass, border: pass.border, word, chosen });
      });
    });
    return { candidates, fates, chosenBy };
  }

  // ---- suspicion: plain measures of how likely the detector's rectangle is wrong ----

  // Each measure looks at the detector's own rectangle (not a correction).
  // See the README ("Most suspicious first") for why each one is there.
  function measure(f) {
    const w = f.width, h = f.height;
    const keep = ((f.right - f.left) * (f.bottom - f.top)) / (w * h);
    const aspect = (f.right - f.left) / (f.bottom - f.top) / (w / h);
    // Where the default would have left each border: the inset, or the edge
    // when the run kept open sides there.
    let defaults = 0, inset = false, edge = false;
    for (const s of SIDES) {
      if (lineless(f, s)) ++defaults;
      const rule = reportRule(f, s);
      if (rule === 'inset') inset = true;
      else if (rule === 'edge') edge = true;
    }
    const d = inset || !edge ? INSET : 0;
    const moved = {
      left: lineless(f, 'left') ? 0 : Math.abs(f.left - d) / w,
      top: lineless(f, 'top') ? 0 : Math.abs(f.top - d) / h,
      right: lineless(f, 'right') ? 0 : Math.abs(f.right - (w - d)) / w,
      bottom: lineless(f, 'bottom') ? 0 : Math.abs(f.bottom - (h - d)) / h,
    };
    // The band's strongest peak is searched first and so listed last of its
    // band: a chosen line listed before another of its band is the weaker one.
    const { bands, chosenBy } = settledBy(f.selection);
    const weaker = [];
    for (const s of SIDES) {
      const i = chosenBy[s];
      if (i !== undefined && bands.indexOf(bands[i], i + 1) > i) weaker.push(s);
    }
    return { keep, aspect, defaults, moved, weaker };
  }

  const OPPOSITE = { left: 'right', right: 'left', top: 'bottom', bottom: 'top' };
  // The score, and with `reasons` (a list) why, in words.
  function suspicionOf(f, reasons) {
    const m = measure(f);
    const why = reasons ? (text) => reasons.push(text()) : () => {};
    let score = 0;
    if (m.keep < 0.35) {
      score += (3 * (0.35 - m.keep)) / 0.35;
      why(() => 'keeps ' + percent(m.keep));
    }
    // Blades come in pairs: a line with no line opposite it is as likely an
    // edge in the anatomy (a diaphragm, a cast), the more so the more it cuts,
    // and most of all when it is the only line found (two such lines at a
    // corner are a blade pair's shadows as often as not).
    for (const s of SIDES) {
      if (lineless(f, s) || !lineless(f, OPPOSITE[s])) continue;
      score += (m.defaults === 3 ? 6 : 2) * m.moved[s];
      if (m.moved[s] >= 0.1) why(() => s + ' line alone, ' + percent(m.moved[s]) + ' in');
    }
    let far = null;
    for (const s of SIDES) if (!far || m.moved[s] > m.moved[far]) far = s;
    if (m.moved[far] > 0.35) {
      score += 4 * (m.moved[far] - 0.35);
      why(() => far + ' border ' + percent(m.moved[far]) + ' in');
    }
    const shape = Math.abs(Math.log(m.aspect));
    if (shape > Math.log(1.5)) {
      score += 2 * (shape - Math.log(1.5));
      why(() => 'shape ' + (m.aspect >= 1 ? m.aspect.toFixed(1) + '× wider' : (1 / m.aspect).toFixed(1) +
        '× taller') + ' than the image');
    }
    if (m.defaults === 4) {
      score += 0.5;
      why(() => 'no border found');
    }
    score += 0.5 * m.weaker.length;
    for (const s of m.weaker) why(() => s + ': the weaker line chosen');
    // The detector looks at half scale, 30 pixels in from every edge: a small
    // image leaves it little to look at.
    const least = Math.min(f.width, f.height);
    if (least < 400) {
      score += (1.5 * (400 - least)) / 400;
      why(() => 'small image');
    }
    return { score, measures: m };
  }

  // Every file's score and share kept, for the sorts and the filter, before
  // the first card shows (-1 for a failed file); the reasons and measures are
  // worked out again for the card or detail view that shows them.
  const scores = new Float64Array(files.length).fill(-1);
  const keeps = new Float64Array(files.length).fill(2);
  files.forEach((f, i) => {
    if (!ok(f)) return;
    const s = suspicionOf(f, null);
    scores[i] = s.score;
    keeps[i] = s.measures.keep;
  });
  function suspicionAt(index) {
    const reasons = [];
    return Object.assign(suspicionOf(files[index], reasons), { reasons });
  }

  // ---- corrections and review marks ----

  const corrections = new Map(); // file index -> rectangle set by hand
  const marks = new Map(); // file index -> 'ok' | 'corrected'
  const history = new Map(); // file index -> { undo: [], redo: [] }
  let unexported = false;

  function rectOf(f) {
    return corrections.get(f.index) || detected(f);
  }
  // A file with a rectangle set by hand counts as corrected whatever its mark.
  function stateOf(index) {
    if (corrections.has(index)) return 'corrected';
    return marks.get(index) || null;
  }
  // The mark shown for a border now: found, default or hand.
  function markOf(f, side) {
    const hand = corrections.get(f.index);
    if (hand && hand[side] !== f[side]) return 'hand';
    return reportRule(f, side) === 'line' ? 'found' : 'default';
  }
  function markTitle(f, side) {
    const mark = markOf(f, side);
    if (mark === 'hand') return side + ' border: set by hand';
    if (mark === 'found') return side + ' border: found (a detected line)';
    return side + ' border: default, no line won (' +
      (reportRule(f, side) === 'edge' ? 'left at the image edge' : 'at the inset') + ')';
  }

  // One change of a file: its rectangle and mark before and after, kept for
  // undo and redo.
  function change(index, rect, mark) {
    const f = files[index];
    const before = { rect: copyRect(rectOf(f)), mark: marks.get(index) || null };
    const after = { rect: copyRect(rect), mark };
    if (sameRect(before.rect, after.rect) && before.mark === after.mark) return false;
    const h = history.get(index) || { undo: [], redo: [] };
    h.undo.push({ before, after });
    h.redo = [];
    history.set(index, h);
    apply(index, after);
    return true;
  }
  function apply(index, s) {
    const f = files[index];
    if (sameRect(s.rect, detected(f))) corrections.delete(index);
    else corrections.set(index, copyRect(s.rect));
    if (s.mark) marks.set(index, s.mark);
    else marks.delete(index);
    unexported = true;
    save();
    refreshCard(index);
    updateHeader();
  }
  function undo(index, redo) {
    const h = history.get(index);
    if (!h) return false;
    const from = redo ? h.redo : h.undo;
    const to = redo ? h.undo : h.redo;
    const step = from.pop();
    if (!step) return false;
    to.push(step);
    apply(index, redo ? step.after : step.before);
    return true;
  }

  function markFile(index, mark) {
    const f = files[index];
    if (!ok(f)) return;
    // OK says the detector's rectangle is right, so it takes back what was
    // moved by hand (undo brings it back).
    const rect = mark === 'ok' ? detected(f) : rectOf(f);
    if (mark === null && corrections.has(index)) {
      notify('Reset the borders first: a file with a rectangle set by hand counts as corrected.');
      return;
    }
    change(index, rect, mark);
  }

  // The export: the corrections, as crop --corrections reads them, and every
  // review mark, named by the file as the page's data gives it.
  function exportDocument(when) {
    const named = (f) => {
      const entry = { file: f.file };
      if (f.canonical) entry.canonical = f.canonical;
      return entry;
    };
    const list = [];
    for (const index of [...corrections.keys()].sort((a, b) => a - b)) {
      const f = files[index];
      list.push(Object.assign(named(f), { width: f.width, height: f.height }, corrections.get(index)));
    }
    const reviewed = [];
    files.forEach((f, index) => {
      const state = stateOf(index);
      if (state) reviewed.push(Object.assign(named(f), { state }));
    });
    const doc = { schema: CORRECTIONS_SCHEMA, tool: data.tool, review: data.directory };
    if (when) doc.exported = when;
    doc.corrections = list;
    doc.reviewed = reviewed;
    return doc;
  }
  function save() {
    try {
      localStorage.setItem(storageKey, JSON.stringify({ doc: exportDocument(null), unexported }));
    } catch (e) {
      // Storage may be full or switched off; the work stays in the page.
    }
  }

  // Entries find their file by the name as given and the image's size, or by
  // the canonical path; what matches nothing is counted, not guessed.
  // (Made when first needed: an import, or the store of an earlier visit.)
  let byName = null;
  let byCanonical = null;
  function findFile(entry) {
    if (!byName) {
      byName = new Map();
      byCanonical = new Map();
      files.forEach((f, i) => {
        if (!byName.has(f.file)) byName.set(f.file, i);
        if (f.canonical && !byCanonical.has(f.canonical)) byCanonical.set(f.canonical, i);
      });
    }
    if (!entry || typeof entry.file !== 'string') return -1;
    let index = byName.get(entry.file);
    if (index === undefined && typeof entry.canonical === 'string') index = byCanonical.get(entry.canonical);
    return index === undefined ? -1 : index;
  }
  function validRect(f, r) {
    return SIDES.every((s) => Number.isInteger(r[s])) && r.left >= 0 && r.top >= 0 && r.right <= f.width &&
      r.bottom <= f.height && r.left < r.right && r.top < r.bottom;
  }
  // Reads an exported document into the page: each file it names takes the
  // document's rectangle and mark, the others keep theirs. Throws on a
  // document of another kind; returns what was taken and left.
  function readDocument(doc) {
    if (!doc || typeof doc !== 'object' || !Array.isArray(doc.corrections)) {
      throw new Error('not a corrections file: it has no "corrections" list');
    }
    if (doc.schema !== undefined && doc.schema !== CORRECTIONS_SCHEMA) {
      throw new Error('unknown schema ' + JSON.stringify(doc.schema) + ' (this page reads ' + CORRECTIONS_SCHEMA + ')');
    }
    const rects = new Map();
    const states = new Map();
    let unmatched = 0;
    for (const c of doc.corrections) {
      const index = findFile(c);
      const f = files[index];
      const rect = c ? { left: c.left, top: c.top, right: c.right, bottom: c.bottom } : null;
      if (index < 0 || !ok(f) || c.width !== f.width || c.height !== f.height || !validRect(f, rect)) {
        ++unmatched;
        continue;
      }
      rects.set(index, rect);
    }
    for (const r of Array.isArray(doc.reviewed) ? doc.reviewed : []) {
      const index = findFile(r);
      if (index < 0 || !ok(files[index]) || (r.state !== 'ok' && r.state !== 'corrected')) {
        ++unmatched;
        continue;
      }
      states.set(index, r.state);
    }
    const named = new Set([...rects.keys(), ...states.keys()]);
    for (const index of named) {
      const f = files[index];
      const rect = rects.get(index) || detected(f);
      if (sameRect(rect, detected(f))) corrections.delete(index);
      else corrections.set(index, rect);
      const state = states.get(index) || (rects.has(index) ? 'corrected' : null);
      if (state) marks.set(index, state);
      else marks.delete(index);
      history.delete(index);
    }
    return { corrections: rects.size, marks: states.size, unmatched };
  }
  function load() {
    let stored = null;
    try {
      stored = JSON.parse(localStorage.getItem(storageKey) || 'null');
    } catch (e) {
      stored = null;
    }
    if (!stored) return;
    try {
      // The store of an earlier page: a bare list of corrections.
      readDocument(Array.isArray(stored) ? { corrections: stored } : stored.doc);
      unexported = Boolean(stored.unexported);
    } catch (e) {
      // A store this page cannot read is left alone, not merged.
    }
  }

  function stamp(date) {
    // 2026-12-26T10-45-03Z: sorts in time order and is a valid file name everywhere.
    return date.toISOString().replace(/\.\d+Z$/, 'Z').replace(/:/g, '-');
  }
  function download(name, text, type) {
    const url = URL.createObjectURL(new Blob([text], { type }));
    const link = el('a');
    link.href = url;
    link.download = name;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }
  function exportReview() {
    const now = new Date();
    const text = JSON.stringify(exportDocument(now.toISOString()), null, 2) + '\n';
    download('corrections-' + stamp(now) + '.json', text, 'application/json');
    unexported = false;
    save();
    updateHeader();
    notify('Exported ' + corrections.size + ' corrections and ' + reviewedCount() + ' review marks.');
  }
  function importText(text, name) {
    let doc;
    try {
      doc = JSON.parse(text);
    } catch (e) {
      notify('Not imported: ' + name + ' is not JSON.');
      return;
    }
    try {
      const wasUnexported = unexported;
      const got = readDocument(doc);
      unexported = wasUnexported;
      save();
      for (const index of cards.keys()) refreshCard(index);
      updateHeader();
      renderOverview(true);
      if (current >= 0) renderDetail();
      notify('Imported ' + name + ': ' + got.corrections + ' corrections, ' + got.marks + ' review marks' +
        (got.unmatched ? ', ' + got.unmatched + ' entries that name no file of this review (left out)' : '') + '.');
    } catch (e) {
      notify('Not imported: ' + name + ': ' + e.message);
    }
  }
  function importFile(file) {
    if (!file) return;
    file.text().then((text) => importText(text, file.name), () => notify('Not imported: cannot read ' + file.name));
  }

  let noticeTimer = 0;
  function notify(text) {
    const n = $('notice');
    n.textContent = text;
    n.hidden = false;
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => { n.hidden = true; }, 8000);
  }

  // ---- the header ----

  const reviewedCount = () => files.reduce((n, f, i) => n + (stateOf(i) ? 1 : 0), 0);
  const reviewable = files.filter(ok).length;
  function updateHeader() {
    $('reviewed').textContent = reviewedCount() + ' of ' + reviewable + ' reviewed';
    const exp = $('export');
    exp.textContent = 'Export review' + (unexported ? ' (unsaved changes)' : '');
    exp.classList.toggle('pending', unexported);
  }

  // ---- the drawing shared by cards and the detail view ----

  // The rectangle's four borders over a preview, in the input's pixels.
  function drawBorders(svg, f, selectedSide) {
    const r = rectOf(f);
    for (const side of SIDES) {
      const v = r[side];
      const line = VERTICAL[side]
        ? svgEl('line', { x1: v, y1: 0, x2: v, y2: f.height })
        : svgEl('line', { x1: 0, y1: v, x2: f.width, y2: v });
      line.setAttribute('class', borderClass(f, side, selectedSide));
      line.setAttribute('data-side', side);
      svg.appendChild(line);
    }
  }
  function borderClass(f, side, selectedSide) {
    const edge = markOf(f, side) === 'default' && reportRule(f, side) === 'edge';
    return 'border ' + markOf(f, side) + (edge ? ' edge' : '') + (selectedSide === side ? ' selected' : '');
  }
  // The detail view's preview: an image under an svg of the input's pixels.
  function previewLayer(f, width, height) {
    const box = el('div', 'layer');
    box.style.width = width + 'px';
    box.style.height = height + 'px';
    const img = el('img');
    img.alt = '';
    img.decoding = 'async';
    img.draggable = false;
    img.src = previewOf(f.index);
    box.appendChild(img);
    const svg = svgEl('svg', { viewBox: '0 0 ' + f.width + ' ' + f.height, preserveAspectRatio: 'none' });
    svg.setAttribute('aria-hidden', 'true');
    box.appendChild(svg);
    return { box, svg, img };
  }

  // A card's picture: the small preview and the borders, drawn as the
  // detail view's svg draws them (the colours are the style sheet's) into a
  // canvas that the cards of one row share, over the cards, in the place the
  // card keeps for it. A canvas is a layer of its own to the browser, and a
  // canvas (or an image under an svg) per card would be fifty layers to
  // composite at every frame of a scroll, a dozen rows a dozen.
  let cardInk = null;
  function ink() {
    if (!cardInk) {
      const style = getComputedStyle(document.documentElement);
      cardInk = {};
      for (const mark of ['found', 'default', 'hand']) cardInk[mark] = style.getPropertyValue('--' + mark).trim();
    }
    return cardInk;
  }
  function cardPicture(f, width, height) {
    const box = el('div', 'layer');
    box.style.width = width + 'px';
    box.style.height = height + 'px';
    box.setAttribute('data-paint', '');
    return box;
  }
  // ---- the overview: a virtualised grid ----

  const grid = $('grid');
  grid.addEventListener('click', (e) => {
    const node = e.target.closest && e.target.closest('.card');
    if (!node) return;
    active = Number(node.getAttribute('data-position'));
    openDetail(Number(node.getAttribute('data-index')));
  });
  const cards = new Map(); // file index -> card element that exists now
  let order = []; // the indices of the shown files, filtered and sorted
  let columns = 1;
  let cardWidth = CARD_MIN_WIDTH;
  let active = 0; // the position in `order` of the card that takes the focus
  let listingSkipped = false;

  function card(index, position, later) {
    const f = files[index];
    const node = el('div', 'card' + (ok(f) ? '' : ' error'));
    node.tabIndex = position === active ? 0 : -1;
    node.setAttribute('role', 'listitem');
    node.setAttribute('aria-setsize', String(order.length));
    node.setAttribute('aria-posinset', String(position + 1));
    node.setAttribute('data-index', String(index));
    node.setAttribute('data-file', f.file);
    node.setAttribute('data-status', f.status);
    node.setAttribute('data-position', String(position));
    const state = stateOf(index);
    if (state) node.setAttribute('data-state', state);
    if (later) {
      // While the list flies past, a card is its name alone, made whole
      // once it slows (see settle): what cannot be read is not worth a
      // frame's time.
      node.setAttribute('data-skeleton', '');
      node.appendChild(el('div', 'thumb'));
      const name = el('div', 'name', baseName(f.file));
      node.appendChild(name);
      node.setAttribute('aria-label', baseName(f.file));
      return node;
    }
    const thumb = el('div', 'thumb');
    if (ok(f)) {
      // The preview as large as fits the card's picture area, never stretched.
      const scale = Math.min((cardWidth - 18) / f.width, THUMB_HEIGHT / f.height);
      thumb.appendChild(cardPicture(f, Math.max(1, f.width * scale), Math.max(1, f.height * scale)));
    } else {
      thumb.appendChild(el('div', 'nothumb', 'error'));
    }
    node.appendChild(thumb);
    const name = el('div', 'name', baseName(f.file));
    name.title = f.file;
    node.appendChild(name);
    let label = baseName(f.file);
    if (ok(f)) {
      const list = el('ul', 'marks');
      for (const side of SIDES) {
        const mark = markOf(f, side);
        const item = el('li', 'mark ' + mark, SIDE_LETTER[side] + ' ' + mark);
        item.setAttribute('data-side', side);
        item.setAttribute('data-mark', mark);
        item.title = markTitle(f, side);
        list.appendChild(item);
      }
      const chip = el('li', 'state ' + (state || 'unreviewed'), state === 'ok' ? 'OK' : state || 'unreviewed');
      list.appendChild(chip);
      node.appendChild(list);
      const r = rectOf(f);
      const keep = ((r.right - r.left) * (r.bottom - r.top)) / (f.width * f.height);
      node.appendChild(el('div', 'status', 'keeps ' + percent(keep) + ' · ' + (r.right - r.left) + ' × ' +
        (r.bottom - r.top) + ' of ' + f.width + ' × ' + f.height));
      const s = suspicionAt(index);
      const why = el('div', 'why', s.reasons.join(' · '));
      why.setAttribute('data-suspicion', s.score.toFixed(2));
      node.appendChild(why);
      label += ', ' + (state === 'ok' ? 'OK' : state || 'unreviewed') + ', keeps ' + percent(keep) +
        (s.reasons.length ? ', ' + s.reasons.join(', ') : '');
    } else {
      node.appendChild(el('div', 'status errortext', f.error || 'error'));
      label += ', error: ' + (f.error || 'error');
    }
    node.setAttribute('aria-label', label);
    return node;
  }
  function baseName(path) {
    const parts = String(path).split('/');
    return parts[parts.length - 1] || String(path);
  }

  const FILTERS = {
    'all': () => true,
    'unreviewed': (f, i) => ok(f) && !stateOf(i),
    'ok': (f, i) => stateOf(i) === 'ok',
    'corrected': (f, i) => stateOf(i) === 'corrected',
    'suspicious': (f, i) => ok(f) && scores[i] >= 1,
    'any-default': (f) => ok(f) && SIDES.some((s) => lineless(f, s)),
    'all-default': (f) => ok(f) && SIDES.every((s) => lineless(f, s)),
    'errors': (f) => !ok(f),
  };
  const nameOrder = (a, b) => (files[a].file < files[b].file ? -1 : files[a].file > files[b].file ? 1 : a - b);
  const foundCount = (i) => (ok(files[i]) ? SIDES.filter((s) => !lineless(files[i], s)).length : 5);
  // Failed files have no rectangle to doubt: they go last in the sorts by
  // the rectangle, and have their own filter.
  const SORTS = {
    'suspicion': (a, b) => scores[b] - scores[a] || a - b,
    'input': (a, b) => a - b,
    'name': nameOrder,
    'found': (a, b) => foundCount(a) - foundCount(b) || nameOrder(a, b),
    'keep': (a, b) => keeps[a] - keeps[b] || a - b,
  };

  function renderOverview(keepPlace) {
    const value = $('filter').value;
    listingSkipped = value === 'skipped';
    $('skippedlist').hidden = !listingSkipped;
    grid.hidden = listingSkipped;
    if (listingSkipped) {
      order = [];
      $('shown').textContent = skipped.length + ' skipped';
      return;
    }
    const filter = FILTERS[value] || FILTERS.all;
    const sort = SORTS[$('sort').value] || SORTS.input;
    const keepIndex = keepPlace ? order[active] : undefined;
    order = files.map((f, i) => i).filter((i) => filter(files[i], i)).sort(sort);
    const at = keepIndex === undefined ? -1 : order.indexOf(keepIndex);
    active = at >= 0 ? at : 0;
    for (const node of cards.values()) drop(node);
    cards.clear();
    $('shown').textContent = order.length + ' of ' + files.length + ' shown';
    $('empty').hidden = order.length > 0;
    layout();
  }
  function layout() {
    const width = grid.clientWidth || CARD_MIN_WIDTH;
    columns = Math.max(1, Math.floor((width + GAP) / (CARD_MIN_WIDTH + GAP)));
    cardWidth = (width - GAP * (columns - 1)) / columns;
    const rows = Math.ceil(order.length / columns);
    grid.style.height = Math.max(0, rows * (CARD_HEIGHT + GAP) - GAP) + 'px';
    for (const node of cards.values()) drop(node);
    cards.clear();
    update();
  }
  // Makes the cards of the rows in view and a screen above and below, and
  // removes the others, so that the page holds a few dozen cards whatever
  // the batch.
  let lastTop = null;
  let settleTimer = 0;
  function update() {
    if (current >= 0 || listingSkipped) return;
    const top = grid.getBoundingClientRect().top;
    // While the list flies past (more than a screen a frame, as when the
    // scroll bar is dragged) cards come as their names alone, made whole
    // once it slows: making dozens of cards and pictures a frame is what
    // would stall it.
    const fast = lastTop !== null && Math.abs(top - lastTop) > window.innerHeight;
    lastTop = top;
    clearTimeout(settleTimer);
    settleTimer = setTimeout(settle, 150);
    const view = window.innerHeight;
    const rowHeight = CARD_HEIGHT + GAP;
    // A screen above and below is made ahead, but not while flying past,
    // when only what is in view is worth a frame's time.
    const ahead = fast ? 0 : view;
    const first = Math.max(0, Math.floor((-top - ahead) / rowHeight));
    const last = Math.min(Math.ceil(order.length / columns) - 1, Math.floor((-top + view + ahead) / rowHeight));
    const from = first * columns;
    const to = Math.min(order.length, (last + 1) * columns);
    for (const [index, node] of cards) {
      const position = Number(node.getAttribute('data-position'));
      if (position < from || position >= to) {
        // The focused card stays while it holds the focus, so that the
        // keyboard does not lose its place.
        if (node === document.activeElement) continue;
        drop(node);
        cards.delete(index);
      }
    }
    // The cards in view are made at once; those of the screens ahead a few
    // a frame, nearest first, so that a step of a screen does not make
    // twenty cards in one frame.
    const inFrom = Math.max(from, Math.floor(-top / rowHeight) * columns);
    const inTo = Math.min(to, (Math.floor((-top + view) / rowHeight) + 1) * columns);
    const batch = document.createDocumentFragment();
    let made = false;
    const make = (position) => {
      const index = order[position];
      if (cards.has(index)) return false;
      const node = card(index, position, fast);
      place(node, position);
      cards.set(index, node);
      batch.appendChild(node);
      made = true;
      return true;
    };
    for (let position = inFrom; position < inTo; ++position) make(position);
    let budget = PER_FRAME;
    for (let k = 0; budget > 0 && (inTo + k < to || inFrom - 1 - k >= from); ++k) {
      if (inTo + k < to && make(inTo + k)) --budget;
      if (budget > 0 && inFrom - 1 - k >= from && make(inFrom - 1 - k)) --budget;
    }
    grid.appendChild(batch);
    if (made && !fast) paintLater();
    if (budget === 0) schedule();
  }
  // The cards made while the list flew past are made whole, a few a frame.
  function settle() {
    const waiting = grid.querySelectorAll('.card[data-skeleton]');
    for (let i = 0; i < Math.min(PER_FRAME, waiting.length); ++i) {
      refreshCard(Number(waiting[i].getAttribute('data-index')));
    }
    if (waiting.length) paintLater();
    if (waiting.length > PER_FRAME) requestAnimationFrame(settle);
  }

  // The rows' canvases: made with the first card of a row, given back to a
  // pool with its last, so that the page holds the pixels of the rows that
  // exist and leaves little to the garbage collector.
  const rowCanvases = new Map(); // row -> { canvas, cards: Set of file indices }
  const canvasPool = [];
  const BAND_HEIGHT = THUMB_HEIGHT + 20; // the part of a card its picture lies in
  function rowCanvas(row) {
    let entry = rowCanvases.get(row);
    if (!entry) {
      const canvas = canvasPool.pop() || el('canvas', 'row-pictures');
      canvas.setAttribute('aria-hidden', 'true');
      const scale = window.devicePixelRatio || 1;
      const width = Math.max(1, Math.round(grid.clientWidth * scale));
      const height = Math.round(BAND_HEIGHT * scale);
      if (canvas.width !== width || canvas.height !== height) {
        canvas.width = width;
        canvas.height = height;
      } else canvas.getContext('2d').clearRect(0, 0, width, height);
      canvas.style.width = grid.clientWidth + 'px';
      canvas.style.height = BAND_HEIGHT + 'px';
      canvas.style.transform = 'translateY(' + row * (CARD_HEIGHT + GAP) + 'px)';
      grid.appendChild(canvas);
      entry = { canvas, cards: new Set() };
      rowCanvases.set(row, entry);
    }
    return entry;
  }
  const regions = new Map(); // file index -> where its picture is: row, x, y, w, h (CSS pixels)
  const bitmaps = new Map(); // file index -> its small preview, read
  // Draws the picture of the card of file `index` where the card keeps its
  // place for it (its offsets are the page's layout, read once a frame for
  // all the cards that wait).
  function paintCard(index) {
    const node = cards.get(index);
    const box = node && node.querySelector('.layer');
    if (!box) return;
    const position = Number(node.getAttribute('data-position'));
    const row = Math.floor(position / columns);
    const old = regions.get(index);
    const entry = rowCanvas(row);
    entry.cards.add(index);
    const scale = window.devicePixelRatio || 1;
    const g = entry.canvas.getContext('2d');
    if (old) g.clearRect(old.x * scale - 1, old.y * scale - 1, old.w * scale + 2, old.h * scale + 2);
    const r0 = {
      row,
      x: (position % columns) * (cardWidth + GAP) + node.clientLeft + box.offsetLeft,
      y: node.clientTop + box.offsetTop,
      w: parseFloat(box.style.width),
      h: parseFloat(box.style.height),
    };
    regions.set(index, r0);
    const x = r0.x * scale, y = r0.y * scale, w = r0.w * scale, h = r0.h * scale;
    const f = files[index];
    g.save();
    g.beginPath();
    g.rect(x, y, w, h);
    g.clip();
    g.clearRect(x, y, w, h);
    const bitmap = bitmaps.get(index);
    if (bitmap) g.drawImage(bitmap, x, y, w, h);
    const r = rectOf(f);
    const colours = ink();
    for (const side of SIDES) {
      const mark = markOf(f, side);
      const edge = mark === 'default' && reportRule(f, side) === 'edge';
      g.strokeStyle = colours[mark];
      g.lineWidth = (edge ? 3 : 2) * scale;
      g.setLineDash(mark !== 'default' ? [] : (edge ? [2, 3] : [6, 4]).map((d) => d * scale));
      g.beginPath();
      if (VERTICAL[side]) {
        const vx = x + (r[side] / f.width) * w;
        g.moveTo(vx, y);
        g.lineTo(vx, y + h);
      } else {
        const vy = y + (r[side] / f.height) * h;
        g.moveTo(x, vy);
        g.lineTo(x + w, vy);
      }
      g.stroke();
    }
    g.restore();
    if (bitmap) node.setAttribute('data-drawn', '');
  }
  function clearPicture(index) {
    const old = regions.get(index);
    if (!old) return;
    regions.delete(index);
    const entry = rowCanvases.get(old.row);
    if (!entry) return;
    const scale = window.devicePixelRatio || 1;
    entry.canvas.getContext('2d').clearRect(old.x * scale - 1, old.y * scale - 1, old.w * scale + 2,
      old.h * scale + 2);
    entry.cards.delete(index);
    if (!entry.cards.size) {
      entry.canvas.remove();
      canvasPool.push(entry.canvas);
      rowCanvases.delete(old.row);
    }
  }

  // A card's small preview is read by one of a few images kept for that,
  // then kept decoded while the card exists. (Shown as image elements, the
  // browser would keep every preview decoded that the list has passed,
  // hundreds of megabytes in a long batch.)
  const readers = [];
  const queue = [];
  const wanted = new Set(); // file indices whose preview is to be read
  function readThumb(index) {
    if (wanted.has(index) || bitmaps.has(index)) return;
    wanted.add(index);
    queue.push(index);
    readNext();
  }
  function readNext() {
    while (queue.length && readers.length < PER_FRAME) {
      const index = queue.shift();
      if (!wanted.has(index)) continue;
      const img = new Image();
      readers.push(img);
      const done = () => {
        img.onload = img.onerror = null;
        readers.splice(readers.indexOf(img), 1);
        readNext();
      };
      img.onload = () => {
        if (!wanted.has(index)) return done();
        createImageBitmap(img).then((bitmap) => {
          done();
          if (!wanted.has(index)) return bitmap.close();
          wanted.delete(index);
          bitmaps.set(index, bitmap);
          const node = cards.get(index);
          const box = node && node.querySelector('.layer');
          if (box) box.setAttribute('data-paint', '');
          paintLater();
        }, done);
      };
      img.onerror = () => {
        wanted.delete(index);
        done();
      };
      img.src = thumbOf(index);
    }
  }
  // Pictures are drawn a few a frame, each card's picture once its place is
  // laid out: first its borders, then again with its preview once read.
  let painting = false;
  function paintLater() {
    if (painting) return;
    painting = true;
    requestAnimationFrame(function paintSome() {
      const waiting = grid.querySelectorAll('.layer[data-paint]');
      for (let n = 0; n < Math.min(PER_FRAME, waiting.length); ++n) {
        waiting[n].removeAttribute('data-paint');
        const index = Number(waiting[n].closest('.card').getAttribute('data-index'));
        paintCard(index);
        readThumb(index);
      }
      if (waiting.length > PER_FRAME) requestAnimationFrame(paintSome);
      else painting = false;
    });
  }
  function drop(node) {
    const index = Number(node.getAttribute('data-index'));
    clearPicture(index);
    wanted.delete(index);
    const bitmap = bitmaps.get(index);
    if (bitmap) bitmap.close();
    bitmaps.delete(index);
    node.remove();
  }
  function place(node, position) {
    const row = Math.floor(position / columns);
    const column = position % columns;
    node.style.width = cardWidth + 'px';
    node.style.height = CARD_HEIGHT + 'px';
    node.style.transform = 'translate(' + column * (cardWidth + GAP) + 'px, ' + row * (CARD_HEIGHT + GAP) + 'px)';
  }
  function refreshCard(index) {
    const old = cards.get(index);
    if (!old) return;
    const position = Number(old.getAttribute('data-position'));
    const fresh = card(index, position);
    place(fresh, position);
    const focused = old === document.activeElement;
    old.replaceWith(fresh);
    cards.set(index, fresh);
    // The preview read stays; the picture is drawn anew where the new card has
    // it (a review mark moves it).
    if (regions.has(index)) paintCard(index);
    if (focused) fresh.focus({ preventScroll: true });
  }

  let scheduled = false;
  function schedule() {
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(() => {
      scheduled = false;
      update();
    });
  }
  window.addEventListener('scroll', schedule, { passive: true });
  let width = 0;
  new ResizeObserver(() => {
    if (grid.clientWidth !== width && current < 0) {
      width = grid.clientWidth;
      layout();
    }
  }).observe(grid);

  // Moves the focus to the card at `position`, scrolling it into view (and
  // so into being) first.
  function focusCard(position) {
    if (!order.length) return;
    position = Math.max(0, Math.min(order.length - 1, position));
    const previous = cards.get(order[active]);
    if (previous) previous.tabIndex = -1;
    active = position;
    const row = Math.floor(position / columns);
    const top = grid.getBoundingClientRect().top + window.scrollY + row * (CARD_HEIGHT + GAP);
    const barHeight = $('bar').getBoundingClientRect().height;
    if (top < window.scrollY + barHeight) window.scrollTo(0, top - barHeight - GAP);
    else if (top + CARD_HEIGHT > window.scrollY + window.innerHeight) {
      window.scrollTo(0, top + CARD_HEIGHT - window.innerHeight + GAP);
    }
    update();
    const node = cards.get(order[position]);
    if (node) {
      node.tabIndex = 0;
      node.focus({ preventScroll: true });
    }
  }

  function renderSkipped() {
    const table = $('skippedtable');
    clear(table);
    const head = el('tr');
    head.appendChild(el('th', null, 'file'));
    head.appendChild(el('th', null, 'why it was left out'));
    table.appendChild(head);
    for (const s of skipped) {
      const tr = el('tr');
      tr.appendChild(el('td', null, s.file));
      tr.appendChild(el('td', null, s.reason));
      table.appendChild(tr);
    }
  }

  // ---- each file's report, read when its detail view opens ----

  // details/NNNNNN.js holds the reports of `chunk` files from chunk * NNNNNN
  // on; a few are kept, the least recently used let go, so that stepping
  // through a long batch does not keep every report.
  const chunk = Number(data.details_chunk) > 0 ? Number(data.details_chunk) : 256;
  const KEEP_CHUNKS = 8;
  const chunks = new Map(); // chunk number -> its reports, in order of use
  const missing = new Set(); // chunks whose script could not be read
  const waiting = new Map(); // chunk number -> what to call when it is read
  window.QUORVEL_REVIEW_DETAILS = (number, rows) => {
    if (!Number.isInteger(number) || !Array.isArray(rows)) return;
    chunks.delete(number);
    chunks.set(number, rows);
    while (chunks.size > KEEP_CHUNKS) chunks.delete(chunks.keys().next().value);
  };
  // The report of file `index`, or null while it is not read (or cannot be:
  // a details script missing or of another run).
  function detailsOf(index) {
    const rows = chunks.get(Math.floor(index / chunk));
    const row = rows && rows[index % chunk];
    return row && row.file === files[index].file ? row : null;
  }
  const detailsKnown = (index) => detailsOf(index) !== null || missing.has(Math.floor(index / chunk));
  function readDetails(index, done) {
    const number = Math.floor(index / chunk);
    if (chunks.has(number)) {
      const rows = chunks.get(number);
      chunks.delete(number);
      chunks.set(number, rows);
    }
    if (detailsKnown(index)) {
      done();
      return;
    }
    if (waiting.has(number)) {
      waiting.get(number).push(done);
      return;
    }
    waiting.set(number, [done]);
    const script = document.createElement('script');
    script.src = 'details/' + pad6(number) + '.js';
    const finish = () => {
      script.remove();
      if (!chunks.has(number)) missing.add(number);
      const calls = waiting.get(number) || [];
      waiting.delete(number);
      for (const call of calls) call();
    };
    script.addEventListener('load', finish);
    script.addEventListener('error', finish);
    document.head.appendChild(script);
  }

  // ---- the detail view ----

  let current = -1; // the file index shown in the detail view
  let selected = null; // the border being moved
  let overviewScroll = 0;
  let leftIndex = -1; // the file whose card the focus returns to
  // The view of the preview: zoom (1 fits the stage) and the pan, the
  // stage's point that the image's top-left corner is drawn at; and the
  // window and level (fractions of the preview's grey scale) and invert.
  const view = { zoom: 1, x: 0, y: 0, fit: 1 };
  const tone = { window: 1, level: 0.5, invert: false };

  function openDetail(index) {
    location.hash = '#file=' + index;
  }
  function route() {
    const match = /^#file=(\d+)$/.exec(location.hash);
    const index = match ? Number(match[1]) : -1;
    if (index >= 0 && index < files.length) {
      if (current < 0) overviewScroll = window.scrollY;
      if (current !== index) {
        selected = null;
        view.zoom = 1;
      }
      current = index;
      leftIndex = index;
      $('overview').hidden = true;
      $('detail').hidden = false;
      renderDetail();
      // The detail view starts at the top, its navigation below the header.
      window.scrollTo(0, 0);
      $('back').focus({ preventScroll: true });
      if (!detailsKnown(index)) readDetails(index, () => { if (current === index) renderDetail(); });
    } else {
      const wasDetail = current >= 0;
      current = -1;
      $('detail').hidden = true;
      $('overview').hidden = false;
      if (wasDetail) {
        window.scrollTo(0, overviewScroll);
        layout();
        const at = order.indexOf(leftIndex);
        if (at >= 0) focusCard(at);
      }
    }
  }
  function neighbours() {
    return order.indexOf(current) >= 0 ? order : files.map((f, i) => i);
  }
  // The neighbours follow the overview's filter and order; a file outside it
  // (opened from an address) steps through all files in input order.
  function step(delta) {
    const list = neighbours();
    const next = list.indexOf(current) + delta;
    if (next >= 0 && next < list.length) {
      const at = order.indexOf(list[next]);
      if (at >= 0) active = at;
      openDetail(list[next]);
    }
  }

  function renderDetail() {
    const f = files[current];
    const list = neighbours();
    const at = list.indexOf(current);
    $('position').textContent = (at + 1) + ' of ' + list.length;
    $('prev').disabled = at <= 0;
    $('next').disabled = at >= list.length - 1;
    if (!detailsKnown(current)) {
      // For the moment its report takes to read.
      $('detailname').textContent = '';
      $('state').textContent = 'reading…';
      $('state').className = 'state';
      clear($('stage'));
      clear($('panel'));
      stageParts = null;
      return;
    }
    $('detailname').textContent = f.file;
    const state = stateOf(current);
    $('state').textContent = ok(f) ? (state === 'ok' ? 'OK' : state || 'unreviewed') : 'error';
    $('state').className = 'state ' + (state || 'unreviewed');
    for (const id of ['markok', 'markcorrected', 'markclear']) $(id).disabled = !ok(f);
    $('markok').setAttribute('aria-pressed', String(state === 'ok'));
    $('markcorrected').setAttribute('aria-pressed', String(state === 'corrected'));
    const h = history.get(current);
    $('undo').disabled = !h || !h.undo.length;
    $('redo').disabled = !h || !h.redo.length;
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

  let stageParts = null; // the detail view's layer, its svg and its stage size
  function renderStage(f) {
    const stage = $('stage');
    clear(stage);
    stageParts = null;
    $('viewtools').hidden = !ok(f);
    if (!ok(f)) {
      stage.appendChild(el('div', 'nothumb', 'error'));
      return;
    }
    const rect = stage.getBoundingClientRect();
    view.fit = Math.min(rect.width / f.width, rect.height / f.height);
    const { box, svg, img } = previewLayer(f, f.width * view.fit, f.height * view.fit);
    img.id = 'detailimage';
    const report = detailsOf(current);
    const { candidates, chosenBy } = candidateFates(f, report && report.trace);
    const winners = new Set(Object.values(chosenBy));
    candidates.forEach((c, i) => {
      const ends = candidateEnds(c, f);
      if (!ends.every((p) => p.every(Number.isFinite))) return;
      const line = svgEl('line', { x1: ends[0][0], y1: ends[0][1], x2: ends[1][0], y2: ends[1][1] });
      line.setAttribute('class', 'candidate' + (winners.has(i) ? ' chosen' : ''));
      line.setAttribute('data-candidate', String(i + 1));
      svg.appendChild(line);
    });
    drawShade(svg, f, rectOf(f), null);
    drawBorders(svg, f, selected);
    for (const side of SIDES) {
      const v = rectOf(f)[side];
      const grip = VERTICAL[side]
        ? svgEl('line', { x1: v, y1: 0, x2: v, y2: f.height })
        : svgEl('line', { x1: 0, y1: v, x2: f.width, y2: v });
      grip.setAttribute('class', 'grip ' + (VERTICAL[side] ? 'vertical' : 'horizontal'));
      grip.setAttribute('data-grip', side);
      grip.addEventListener('pointerdown', (e) => startDrag(e, f, side, svg));
      svg.appendChild(grip);
    }
    stage.appendChild(box);
    stageParts = { box, svg, width: rect.width, height: rect.height };
    applyView();
    applyTone();
  }

  function drawShade(svg, f, r, before) {
    const shade = [
      [0, 0, f.width, r.top], [0, r.bottom, f.width, f.height - r.bottom],
      [0, r.top, r.left, r.bottom - r.top], [r.right, r.top, f.width - r.right, r.bottom - r.top],
    ];
    for (const [x, y, w, h] of shade) {
      if (w > 0 && h > 0) svg.insertBefore(svgEl('rect', { class: 'shade', x, y, width: w, height: h }), before);
    }
  }

  // Places the layer: its size is the image's at the view's scale, in whole
  // CSS pixels or not, and the borders are lines of its own svg, so a border
  // and its handle are where the pointer maps to at every zoom.
  function applyView() {
    if (!stageParts) return;
    const f = files[current];
    const s = view.fit * view.zoom;
    const w = f.width * s, h = f.height * s;
    // Never more empty stage than needed: centred when smaller, edges kept
    // inside when larger.
    const clampAxis = (offset, size, room) => (size <= room ? (room - size) / 2
      : Math.min(0, Math.max(room - size, offset)));
    view.x = clampAxis(view.x, w, stageParts.width);
    view.y = clampAxis(view.y, h, stageParts.height);
    const box = stageParts.box;
    box.style.width = w + 'px';
    box.style.height = h + 'px';
    box.style.left = view.x + 'px';
    box.style.top = view.y + 'px';
    // Past the preview's own pixels they are drawn as squares, so that an
    // edge is not blurred where a border is placed.
    const img = box.querySelector('img');
    const report = detailsOf(current);
    const previewWidth = (report && report.review && report.review.preview_width) || img.naturalWidth || f.width;
    img.classList.toggle('pixels', s * f.width > previewWidth * 1.5);
    $('zoomlevel').textContent = (view.zoom < 10 ? view.zoom.toFixed(1) : view.zoom.toFixed(0)) + '×';
    $('detailimage').setAttribute('data-zoom', String(view.zoom));
  }
  // Zooms by `factor` about the stage point (px, py), in CSS pixels from the
  // stage's top-left corner.
  function zoomAt(factor, px, py) {
    if (!stageParts) return;
    const before = view.fit * view.zoom;
    const zoom = Math.min(MAX_ZOOM, Math.max(1, view.zoom * factor));
    const after = view.fit * zoom;
    const u = (px - view.x) / before, v = (py - view.y) / before;
    view.zoom = zoom;
    view.x = px - u * after;
    view.y = py - v * after;
    applyView();
  }
  // The point that keyboard zoom keeps still: the middle of the selected
  // border as far as it is in view, or the stage's centre.
  function zoomByKey(factor) {
    if (!stageParts) return;
    let px = stageParts.width / 2, py = stageParts.height / 2;
    if (selected) {
      const f = files[current];
      const s = view.fit * view.zoom;
      const r = rectOf(f);
      const mid = VERTICAL[selected] ? [r[selected], (r.top + r.bottom) / 2] : [(r.left + r.right) / 2, r[selected]];
      px = Math.min(stageParts.width, Math.max(0, view.x + mid[0] * s));
      py = Math.min(stageParts.height, Math.max(0, view.y + mid[1] * s));
    }
    zoomAt(factor, px, py);
  }
  // After a key moves a border, the view follows it when zoomed in.
  function keepInView(f, side) {
    if (!stageParts || view.zoom === 1) return;
    const s = view.fit * view.zoom;
    const v = rectOf(f)[side] * s;
    const margin = 40;
    if (VERTICAL[side]) {
      if (view.x + v < margin) view.x = margin - v;
      else if (view.x + v > stageParts.width - margin) view.x = stageParts.width - margin - v;
    } else if (view.y + v < margin) view.y = margin - v;
    else if (view.y + v > stageParts.height - margin) view.y = stageParts.height - margin - v;
    applyView();
  }

  // Window and level over the preview's grey scale, as a viewer has them:
  // grey g shows as (g - (level - window / 2)) / window, clipped, inverted
  // when asked. An SVG filter does it exactly, in the preview's own grey.
  function applyTone() {
    const lo = tone.level - tone.window / 2;
    let slope = 1 / tone.window, intercept = -lo / tone.window;
    if (tone.invert) {
      slope = -slope;
      intercept = 1 - intercept;
    }
    for (const id of ['wlr', 'wlg', 'wlb']) {
      $(id).setAttribute('slope', String(slope));
      $(id).setAttribute('intercept', String(intercept));
    }
    const plain = tone.window === 1 && tone.level === 0.5 && !tone.invert;
    const img = $('detailimage');
    if (img) img.classList.toggle('toned', !plain);
    $('window').value = String(Math.round(tone.window * 255));
    $('level').value = String(Math.round(tone.level * 255));
    $('invert').checked = tone.invert;
    $('tonetext').textContent = 'W ' + Math.round(tone.window * 255) + ' L ' + Math.round(tone.level * 255);
  }
  function setTone(window_, level, invert) {
    tone.window = Math.min(1, Math.max(1 / 255, window_));
    tone.level = Math.min(1, Math.max(0, level));
    tone.invert = invert;
    applyTone();
  }
  function resetView() {
    view.zoom = 1;
    setTone(1, 0.5, false);
    applyView();
  }

  let panning = null;
  function startPan(event) {
    if (!stageParts || event.target.closest('[data-grip]')) return;
    if (event.button === 2) {
      // Right drag: across the window, up and down the level.
      event.preventDefault();
      const start = { x: event.clientX, y: event.clientY, window: tone.window, level: tone.level };
      trackPointer(event, (e) => setTone(start.window + (e.clientX - start.x) / 400,
        start.level - (e.clientY - start.y) / 400, tone.invert));
      return;
    }
    if (event.button !== 0) return;
    event.preventDefault();
    panning = { x: event.clientX - view.x, y: event.clientY - view.y };
    $('stage').classList.add('panning');
    trackPointer(event, (e) => {
      view.x = e.clientX - panning.x;
      view.y = e.clientY - panning.y;
      applyView();
    }, () => {
      panning = null;
      $('stage').classList.remove('panning');
    });
  }
  function trackPointer(event, onMove, onEnd) {
    const target = event.currentTarget;
    target.setPointerCapture(event.pointerId);
    const end = () => {
      target.removeEventListener('pointermove', onMove);
      target.removeEventListener('pointerup', end);
      target.removeEventListener('pointercancel', end);
      if (onEnd) onEnd();
    };
    target.addEventListener('pointermove', onMove);
    target.addEventListener('pointerup', end);
    target.addEventListener('pointercancel', end);
  }

  function startDrag(event, f, side, svg) {
    if (event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    selected = side;
    const target = event.target;
    target.setPointerCapture(event.pointerId);
    const index = f.index;
    const start = { rect: copyRect(rectOf(f)), mark: marks.get(index) || null };
    let rect = copyRect(start.rect);
    // The pointer's place in the input's pixels, from the layer's own box:
    // exact whatever the zoom and pan.
    const move = (e) => {
      const box = svg.getBoundingClientRect();
      const value = VERTICAL[side]
        ? Math.round(((e.clientX - box.left) / box.width) * f.width)
        : Math.round(((e.clientY - box.top) / box.height) * f.height);
      rect = limited(f, rect, side, value);
      drawLive(f, rect);
    };
    const end = () => {
      target.removeEventListener('pointermove', move);
      target.removeEventListener('pointerup', end);
      target.removeEventListener('pointercancel', end);
      // The whole drag is one step to undo.
      if (!sameRect(rect, start.rect)) change(index, rect, 'corrected');
      renderDetail();
    };
    target.addEventListener('pointermove', move);
    target.addEventListener('pointerup', end);
    target.addEventListener('pointercancel', end);
    updateBorderDrawing(f, rect);
  }
  function drawLive(f, rect) {
    updateBorderDrawing(f, rect);
    for (const side of SIDES) {
      const cell = $('panel').querySelector('[data-now="' + side + '"]');
      if (cell) cell.textContent = String(rect[side]);
    }
  }

  // Keeps the rectangle at least one pixel wide and high, inside the image.
  function limited(f, rect, side, value) {
    const r = copyRect(rect);
    const limits = {
      left: [0, r.right - 1], right: [r.left + 1, f.width],
      top: [0, r.bottom - 1], bottom: [r.top + 1, f.height],
    }[side];
    r[side] = Math.min(limits[1], Math.max(limits[0], value));
    return r;
  }
  function moveBorder(f, side, value) {
    const index = f.index;
    if (change(index, limited(f, rectOf(f), side, value), 'corrected')) renderDetail();
  }
  // During a drag only the borders, grips and shade move.
  function updateBorderDrawing(f, rect) {
    const svg = stageParts && stageParts.svg;
    if (!svg) return;
    for (const side of SIDES) {
      const v = rect[side];
      for (const node of svg.querySelectorAll('[data-side="' + side + '"], [data-grip="' + side + '"]')) {
        if (VERTICAL[side]) { node.setAttribute('x1', v); node.setAttribute('x2', v); }
        else { node.setAttribute('y1', v); node.setAttribute('y2', v); }
        if (node.hasAttribute('data-side')) {
          const hand = rect[side] !== f[side];
          node.setAttribute('class', hand ? 'border hand' + (selected === side ? ' selected' : '')
            : borderClass(f, side, selected));
        }
      }
    }
    svg.querySelectorAll('.shade').forEach((s) => s.remove());
    drawShade(svg, f, rect, svg.querySelector('.border'));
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
    const d = detailsOf(current);
    row(report, 'file', f.file);
    row(report, 'status', f.status, ok(f) ? '' : 'errortext');
    if (f.error) row(report, 'error', f.error, 'errortext');
    if (!d) row(report, 'details', 'not found: details/' + pad6(Math.floor(current / chunk)) + '.js', 'errortext');
    if (d && d.format) row(report, 'format', d.format);
    if (f.width) row(report, 'size', f.width + ' × ' + f.height, 'num');
    if (d && d.bit_depth) row(report, 'bit depth', d.bit_depth, 'num');
    if (d && d.polarity) row(report, 'polarity', d.polarity + ' (' + d.polarity_source + ')');
    for (const note of (d && d.notes) || []) row(report, 'note', note);
    const t = d && d.trace;
    if (t) {
      row(report, 'threshold', t.threshold, 'num');
      if (t.completed) row(report, 'half-scale image', t.cols + ' × ' + t.rows, 'num');
    }
    panel.appendChild(report);
    if (!ok(f)) return;

    const s = suspicionAt(current);
    panel.appendChild(el('h3', null, 'Suspicion'));
    const sus = el('table', 'suspicion');
    const m = s.measures;
    row(sus, 'score', s.score.toFixed(2), 'num');
    row(sus, 'keeps', percent(m.keep) + ' of the image', 'num');
    row(sus, 'shape', 'aspect ' + m.aspect.toFixed(2) + ' of the image\'s', 'num');
    row(sus, 'defaults', m.defaults + ' of 4 borders', 'num');
    row(sus, 'moved in', SIDES.map((side) => SIDE_LETTER[side] + ' ' + percent(m.moved[side])).join(' · '), 'num');
    row(sus, 'weaker line chosen', m.weaker.length ? m.weaker.join(', ') : 'none');
    panel.appendChild(sus);

    panel.appendChild(el('h3', null, 'Borders (input pixels)'));
    const borders = el('table', 'borders');
    const head = el('tr');
    for (const h of ['border', 'detector', 'rule', 'now', '']) head.appendChild(el('th', null, h));
    borders.appendChild(head);
    const r = rectOf(f);
    const { candidates, fates, chosenBy } = candidateFates(f, t);
    for (const side of SIDES) {
      const tr = el('tr', selected === side ? 'selected' : '');
      tr.setAttribute('data-border', side);
      tr.appendChild(el('td', null, side));
      tr.appendChild(el('td', 'num', f[side]));
      const rule = reportRule(f, side);
      const by = chosenBy[side] !== undefined ? ' (candidate ' + (chosenBy[side] + 1) + ')' : '';
      const word = rule === 'line' ? 'found' : rule === 'edge' ? 'default (image edge)' : rule === 'inset'
        ? 'default (inset)' : rule;
      tr.appendChild(el('td', 'mark-cell', word + by));
      const now = el('td', 'num ' + markOf(f, side), r[side]);
      now.setAttribute('data-now', side);
      tr.appendChild(now);
      const cell = el('td');
      const select = button('move', 'select the ' + side + ' border (' + SIDE_LETTER[side] + ')', () => {
        selected = side;
        renderDetail();
      });
      select.setAttribute('aria-label', 'move the ' + side + ' border');
      cell.appendChild(select);
      const reset = button('reset', 'put the ' + side + ' border back where the detector had it',
        () => moveBorder(f, side, f[side]));
      reset.setAttribute('aria-label', 'reset the ' + side + ' border');
      reset.disabled = r[side] === f[side];
      reset.setAttribute('data-reset', side);
      cell.appendChild(reset);
      tr.appendChild(cell);
      borders.appendChild(tr);
    }
    panel.appendChild(borders);
    const resetAll = button('Reset all to the detector', null, () => {
      if (change(current, detected(f), marks.get(current) || null)) renderDetail();
    });
    resetAll.id = 'resetall';
    resetAll.disabled = !corrections.has(f.index);
    panel.appendChild(resetAll);

    panel.appendChild(el('h3', null, 'Candidate lines (half-scale pixels)'));
    if (!candidates.length) {
      panel.appendChild(el('p', null, t && t.completed ? 'No candidate lines: every border stayed at the default.'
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
      tr.setAttribute('data-candidate', String(i + 1));
      tr.setAttribute('data-chosen', String(winners.has(i)));
      const first = el('td', 'num');
      const swatch = el('span', 'swatch ' + (winners.has(i) ? 'chosen' : 'other'));
      swatch.title = winners.has(i) ? 'chose a border (drawn yellow)' : 'chose no border (drawn dashed red)';
      first.appendChild(swatch);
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
    panel.appendChild(el('p', 'hint', 'Passes settle the right, top, left and bottom borders, then the right again.'));
  }
  function lightCandidate(number, on) {
    const line = $('stage').querySelector('line[data-candidate="' + number + '"]');
    if (line) line.classList.toggle('lit', on);
  }

  // ---- keys ----

  const typing = (t) => t && (t.tagName === 'SELECT' || t.tagName === 'INPUT' || t.tagName === 'TEXTAREA');
  document.addEventListener('keydown', (e) => {
    if ($('keys').open) return; // the dialog closes itself on Esc
    if (typing(e.target) && e.key !== 'Escape') return;
    const key = e.key;
    if (key === '?' && !e.ctrlKey && !e.metaKey && !e.altKey) {
      $('keys').showModal();
    } else if (current >= 0) {
      if (!detailKey(e)) return;
    } else if (!overviewKey(e)) {
      return;
    }
    e.preventDefault();
  });

  function overviewKey(e) {
    if (e.altKey || e.ctrlKey || e.metaKey || !order.length) return false;
    const onCard = e.target && e.target.classList && e.target.classList.contains('card');
    const key = e.key;
    const page = Math.max(1, Math.floor(window.innerHeight / (CARD_HEIGHT + GAP))) * columns;
    const moves = {
      ArrowLeft: -1, ArrowRight: 1, ArrowUp: -columns, ArrowDown: columns, PageUp: -page, PageDown: page,
    };
    if (key in moves && onCard) focusCard(active + moves[key]);
    else if (key === 'Home' && onCard) focusCard(0);
    else if (key === 'End' && onCard) focusCard(order.length - 1);
    else if (key === 'Enter' && onCard) {
      active = Number(e.target.getAttribute('data-position'));
      openDetail(order[active]);
    } else if (onCard && ['o', 'O', 'c', 'C', 'u', 'U'].includes(key)) {
      const index = order[Number(e.target.getAttribute('data-position'))];
      markFile(index, { o: 'ok', c: 'corrected', u: null }[key.toLowerCase()]);
    } else return false;
    return true;
  }

  function detailKey(e) {
    const f = files[current];
    const key = e.key;
    if ((e.ctrlKey || e.metaKey) && !e.altKey) {
      const k = key.toLowerCase();
      if (k === 'z' || k === 'y') {
        if (undo(current, k === 'y' || e.shiftKey)) renderDetail();
        return true;
      }
      return false;
    }
    if (e.altKey) return false;
    const pick = { l: 'left', t: 'top', r: 'right', b: 'bottom' }[key.toLowerCase()];
    if (pick && ok(f)) {
      selected = pick;
      renderDetail();
    } else if (selected && ok(f) && key.startsWith('Arrow')) {
      const amount = e.shiftKey ? 10 : 1;
      const delta = VERTICAL[selected]
        ? { ArrowLeft: -amount, ArrowRight: amount }[key]
        : { ArrowUp: -amount, ArrowDown: amount }[key];
      if (delta === undefined) return false;
      moveBorder(f, selected, rectOf(f)[selected] + delta);
      keepInView(f, selected);
    } else if (key === 'ArrowLeft' || key === 'p' || key === 'P' || key === 'PageUp') {
      step(-1);
    } else if (key === 'ArrowRight' || key === 'n' || key === 'N' || key === 'PageDown') {
      step(1);
    } else if ((key === 'o' || key === 'O') && ok(f)) {
      markFile(current, 'ok');
      if (key === 'O') step(1);
      else renderDetail();
    } else if ((key === 'c' || key === 'C') && ok(f)) {
      markFile(current, 'corrected');
      renderDetail();
    } else if (key === 'u' || key === 'U') {
      markFile(current, null);
      renderDetail();
    } else if (key === '+' || key === '=') zoomByKey(2);
    else if (key === '-' || key === '_') zoomByKey(0.5);
    else if (key === '0') {
      view.zoom = 1;
      applyView();
    } else if (key === 'i' || key === 'I') setTone(tone.window, tone.level, !tone.invert);
    else if (key === '[' || key === ']') setTone(tone.window * (key === '[' ? 0.8 : 1.25), tone.level, tone.invert);
    else if (key === ',' || key === '.') setTone(tone.window, tone.level + (key === ',' ? -0.05 : 0.05), tone.invert);
    else if (key === 'v' || key === 'V') resetView();
    else if (key === 'Escape') {
      if (selected) {
        selected = null;
        renderDetail();
      } else {
        location.hash = '';
      }
    } else {
      return false;
    }
    return true;
  }

  // ---- start ----

  const failed = files.filter((f) => !ok(f)).length;
  $('summary').textContent = files.length + ' files, ' + failed + ' failed · ' + (data.tool || '') +
    (data.created ? ' · ' + data.created : '');
  $('skippedcount').textContent = skipped.length + ' skipped';
  $('skippedcount').disabled = skipped.length === 0;
  $('skippedcount').addEventListener('click', () => {
    $('filter').value = 'skipped';
    renderOverview();
  });
  if (data.csv) $('csv').href = String(data.csv);
  else $('csv').hidden = true;
  renderSkipped();
  load();
  updateHeader();
  $('filter').addEventListener('change', () => renderOverview());
  $('sort').addEventListener('change', () => renderOverview());
  $('export').addEventListener('click', exportReview);
  $('import').addEventListener('click', () => $('importfile').click());
  $('importfile').addEventListener('change', (e) => {
    importFile(e.target.files[0]);
    e.target.value = '';
  });
  // A file dropped anywhere on the page is imported.
  document.addEventListener('dragover', (e) => {
    if (e.dataTransfer && [...e.dataTransfer.types].includes('Files')) {
      e.preventDefault();
      document.body.classList.add('dropping');
    }
  });
  document.addEventListener('dragleave', (e) => {
    if (!e.relatedTarget) document.body.classList.remove('dropping');
  });
  document.addEventListener('drop', (e) => {
    document.body.classList.remove('dropping');
    if (!e.dataTransfer || !e.dataTransfer.files.length) return;
    e.preventDefault();
    importFile(e.dataTransfer.files[0]);
  });
  // Leaving with changes not yet exported asks first (they are also kept in
  // this browser's storage, but that is not a file another person can take).
  window.addEventListener('beforeunload', (e) => {
    if (!unexported) return;
    e.preventDefault();
    e.returnValue = '';
  });
  $('help').addEventListener('click', () => $('keys').showModal());
  $('closekeys').addEventListener('click', () => $('keys').close());
  $('back').addEventListener('click', () => { location.hash = ''; });
  $('prev').addEventListener('click', () => step(-1));
  $('next').addEventListener('click', () => step(1));
  $('markok').addEventListener('click', () => { markFile(current, 'ok'); renderDetail(); });
  $('markcorrected').addEventListener('click', () => { markFile(current, 'corrected'); renderDetail(); });
  $('markclear').addEventListener('click', () => { markFile(current, null); renderDetail(); });
  $('undo').addEventListener('click', () => { if (undo(current, false)) renderDetail(); });
  $('redo').addEventListener('click', () => { if (undo(current, true)) renderDetail(); });
  $('zoomin').addEventListener('click', () => zoomByKey(2));
  $('zoomout').addEventListener('click', () => zoomByKey(0.5));
  $('zoomfit').addEventListener('click', () => { view.zoom = 1; applyView(); });
  $('window').addEventListener('input', (e) => setTone(Number(e.target.value) / 255, tone.level, tone.invert));
  $('level').addEventListener('input', (e) => setTone(tone.window, Number(e.target.value) / 255, tone.invert));
  $('invert').addEventListener('change', (e) => setTone(tone.window, tone.level, e.target.checked));
  $('resetview').addEventListener('click', resetView);
  const stage = $('stage');
  stage.addEventListener('wheel', (e) => {
    if (!stageParts) return;
    e.preventDefault();
    const box = stage.getBoundingClientRect();
    zoomAt(Math.pow(2, -e.deltaY / 300), e.clientX - box.left, e.clientY - box.top);
  }, { passive: false });
  stage.addEventListener('pointerdown', startPan);
  stage.addEventListener('contextmenu', (e) => e.preventDefault());
  const barHeight = () => document.documentElement.style.setProperty('--bar-height',
    $('bar').getBoundingClientRect().height + 'px');
  new ResizeObserver(barHeight).observe($('bar'));
  window.addEventListener('resize', () => { if (current >= 0) renderDetail(); });
  window.addEventListener('hashchange', route);
  renderOverview();
  route();
})();
