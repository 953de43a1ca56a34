(function () {
  'use strict';
  // The run's data (page_data in velto/page.py): columns of numbers, strings and bytes
  // once each, the PDU's header as velto.wire describes it, and the words of each mark.
  var D, S, H, R, P, T, W8, HEADER, nrows = 0, npdus = 0;
  var SIDE = ['client', 'server'], NS = 'http://www.w3.org/2000/svg';
  var ROW = 26, TOP = 56, TIMEW = 67, MAXH = 8000000; // the spacer stays far below any browser's limit
  var PX_MS = 5, FOLD_US = 40000, FOLD_H = 36, FOLD_PAD = 20; // the view to scale: px a ms (place), idle folded
  var box = document.getElementById('ladder'), detail = document.getElementById('detail');
  var ov = document.getElementById('overview'), statusLine = document.getElementById('status');
  var timeBox = document.getElementById('goto');
  var current = -1, landed = -1, fromView = false, follow = true, scaled = false, charW = 8.4;
  var CX = 100, SX = 460, WIDTH = 600;

  function secs(us) { return (us / 1e6).toFixed(3); }
  function say(text) { statusLine.textContent = text; }
  function bytesOf(i) { var h = H[P.h[i]], b = []; for (var j = 0; j < h.length; j += 2) b.push(parseInt(h.substr(j, 2), 16)); return b; }
  // The header's fields, from the table the page carries: [name, value, first byte, end].
  function fields(b) {
    var out = W8.fields.filter(function (f) { return f[1] + f[2] <= b.length; }).map(function (f) {
      var v = 0; for (var i = f[1] + f[2] - 1; i >= f[1]; i--) v = v * 256 + b[i]; return [f[0], v, f[1], f[1] + f[2]]; });
    if (b.length > HEADER) out.push(['payload', b.length - HEADER, HEADER, b.length]);
    return out;
  }
  function values(b) { var v = {}; fields(b).forEach(function (f) { v[f[0]] = f[1]; }); return v; }
  // The dissector's Info words, as velto.wire.info says them.
  function kind(b, whole) {
    if (b.length < HEADER) return 'Malformed: ' + b.length + ' bytes';
    var v = values(b);
    if (v.fin !== 0 || v.syn > 1 || v.ack > 1) return 'PDU';
    for (var k in W8.kinds) {
      var f = W8.kinds[k];
      if (f[0] === v.syn && f[1] === v.ack && f[2] === v.fin) {
        if (k === 'ACK') return 'ACK ' + v.ack_num;
        if (k === 'DATA') return 'DATA ' + v.seq_num + ' len=' + ((whole || b.length) - HEADER);
        return k;
      }
    }
    return 'PDU';
  }
  var decoder = new TextDecoder('utf-8');
  function payload(b) {
    var p = b.slice(HEADER); if (p[p.length - 1] === 0) p.pop(); if (p[p.length - 1] === 10) p.pop();
    return decoder.decode(new Uint8Array(p)).replace(/[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff\ufff9-\ufffb]/g, '\u00b7');
  }
  var labels = []; // each PDU's, once made: the view to scale measures every one
  function label(i) {
    if (labels[i] !== undefined) return labels[i];
    var b = bytesOf(i), w = kind(b, P.n[i]);
    if (b.length > HEADER) { var t = payload(b); w += ' "' + (t.length > 20 ? t.substr(0, 20) + '\u2026' : t + (P.n[i] > b.length ? '\u2026' : '')) + '"'; }
    return (labels[i] = w);
  }
  function marks(i) { return D.marks.filter(function (m) { return P.m[i] & m[0]; }).map(function (m) { return m[1]; }).join(', '); }
  function fit(text, px) { var n = Math.max(1, Math.floor(px / charW)); return text.length <= n ? text : text.substr(0, n - 1) + '\u2026'; }
  function el(tag, text, cls) { var e = document.createElement(tag); if (text !== undefined && text !== null) e.textContent = String(text); if (cls) e.className = cls; return e; }
  function sv(tag, attrs, text) { var e = document.createElementNS(NS, tag); for (var k in attrs) e.setAttribute(k, attrs[k]); if (text !== undefined) e.textContent = text; return e; }
  function table(head, rows) {
    var t = el('table'), tr = el('tr'); head.forEach(function (h) { tr.appendChild(el('th', h)); }); t.appendChild(tr);
    rows.forEach(function (r) { var row = el('tr'); r.forEach(function (c) { row.appendChild(el('td', c)); }); t.appendChild(row); });
    return t;
  }
  function lowerBound(a, v) { var lo = 0, hi = a.length; while (lo < hi) { var m = (lo + hi) >> 1; if (a[m] < v) lo = m + 1; else hi = m; } return lo; }

  // Where each row is. In rows: one row after the other. To scale: at its time, PX_MS px a
  // millisecond (chosen from the run), rows of one moment on one line, an idle stretch
  // longer than FOLD_US folded; words go where they fit (see fitWords).
  var Y = null, folds = [], placedAt = -1;
  function place() {
    Y = null; folds = []; fitted = null;
    geometry(); placedAt = WIDTH;
    if (!scaled) return;
    Y = new Float64Array(nrows + 1);
    // The scale: the largest of 1, 2, 5, 10, 20 ... px a ms up to one and a half times the
    // one that gives each row a row's height, on average over the run's busy time.
    var busy = 0;
    for (var i = 1; i < nrows; i++) { var dt = R.t[i] - R.t[i - 1]; if (dt > 0 && dt <= FOLD_US) busy += dt; }
    var raw = ROW * nrows / Math.max(busy / 1000, 0.001), nice = 1;
    [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000].forEach(function (n) { if (n <= raw * 1.5) nice = n; });
    PX_MS = nice;
    var y = 0;
    for (var i = 0; i < nrows; i++) {
      if (i > 0) {
        var dt = Math.max(0, R.t[i] - R.t[i - 1]);
        if (dt > FOLD_US) { folds.push([y + FOLD_PAD, dt]); y += FOLD_H + 2 * FOLD_PAD; }
        else y += dt / 1000 * PX_MS;
      }
      Y[i] = y;
    }
    Y[nrows] = y + ROW;
    fitWords();
  }
  function rowY(r) { // r may be a half row: a wait's end between two rows
    if (!Y) return TOP + r * ROW + 14;
    var i = Math.floor(r), f = r - i;
    if (i < 0) return TOP + 14 + r * ROW;
    if (i >= nrows) return TOP + 14 + Y[nrows];
    return TOP + 14 + Y[i] + f * (Y[i + 1] - Y[i]);
  }
  // To scale, where a time is: between two rows at the scale, inside a fold in proportion.
  function timeY(us) {
    var i = lowerBound(R.t, us + 1) - 1;
    if (i < 0) return TOP + 14 + Y[0] - (R.t[0] - us) / 1000 * PX_MS;
    if (i >= nrows - 1) return TOP + 14 + Math.min(Y[nrows - 1] + (us - R.t[nrows - 1]) / 1000 * PX_MS, Y[nrows]);
    var dt = R.t[i + 1] - R.t[i];
    return TOP + 14 + Y[i] + (dt > FOLD_US ? (us - R.t[i]) / dt * (Y[i + 1] - Y[i]) : (us - R.t[i]) / 1000 * PX_MS);
  }
  function height() { return (Y ? TOP + Y[nrows] : TOP + nrows * ROW) + 40; }
  function rowAt(y) { // the first row at or below y
    if (!Y) return Math.max(0, Math.floor((y - TOP) / ROW));
    return Math.max(0, lowerBound(Y, y - TOP - 14));
  }
  function geometry() {
    WIDTH = box.clientWidth; CX = TIMEW + 16;
    SX = Math.max(CX + 300, WIDTH - Math.max(130, Math.min(marksW + 24, WIDTH - CX - 330)));
  }

  // What each row writes and where: [x1, x2, top, bottom] about its line y, the same in rows
  // and to scale. A receipt's words keep clear of the arrowhead that ends beside them.
  var TAKE_GAP = 16, LINE = [-11, 9];
  function labelWords(p) { return fit(label(p) + (P.c[p] > 1 ? ' \u00d7' + P.c[p] : ''), SX - CX - 24); }
  function labelBox(p, y) { var w = labelWords(p).length * charW, mid = (CX + SX) / 2; return [mid - w / 2, mid + w / 2, y - 18, y - 1]; }
  function takeWords(i) {
    var p = R.x[i];
    return fit('took ' + (p >= 0 ? label(p).split(' "')[0] + ' sent at ' + secs(P.t[p]) : 'a PDU'), SX - CX - TAKE_GAP - 8);
  }
  function takeBox(i, y) {
    var w = takeWords(i).length * charW;
    return R.s[i] === 0 ? [CX + TAKE_GAP, CX + TAKE_GAP + w, y + LINE[0], y + LINE[1]] : [SX - TAKE_GAP - w, SX - TAKE_GAP, y + LINE[0], y + LINE[1]];
  }
  function noteBox(i, y) {
    var inner = SX - CX - 20, shown = fit(noteText(i), inner - 12), w = Math.min(charW * shown.length + 12, inner);
    var left = R.s[i] === 0 ? CX + 6 : SX - 6 - w;
    return [left, left + w, y - 11, y + 8, shown]; // clear of the words above the next row's arrow
  }
  // A PDU never taken: its arrow stops short of the receiver, its words in the room left.
  var NOT_TAKEN = 64;
  function notTaken(p) { return (P.m[p] & NOT_TAKEN) && !(P.m[p] & 8); }
  function shortEnd(p, from, to) {
    var words = markWords(NOT_TAKEN), w = words.length * charW + 20, dir = to > from ? 1 : -1;
    return to - dir * Math.min(w, Math.abs(to - from) * 0.45);
  }
  function notTakenBox(p, y, end, to) {
    var w = markWords(NOT_TAKEN).length * charW;
    return to > end ? [end + 10, end + 10 + w, y + LINE[0], y + LINE[1]] : [end - 10 - w, end - 10, y + LINE[0], y + LINE[1]];
  }
  function marksBox(p, y) { var w = marksShown(p).length * charW; return [SX + 12, SX + 12 + w, y + LINE[0], y + LINE[1]]; }
  function timeWordsBox(i, y) { return [4, 4 + 7 * charW, y + LINE[0], y + LINE[1]]; }

  // To scale, rows of one moment share a line: each row's words are drawn only where they
  // cover no words drawn before them and no arrowhead or cross; the others are in the
  // arrow's title and the details, and a note without room is a mark on its lifeline.
  // fitted[i]: 1 its words, 2 its time, 4 its marks, 8 its "not taken".
  var fitted = null, NB = 24;
  function fitWords() {
    fitted = new Uint8Array(nrows);
    var free = new Float64Array(NB), cell = WIDTH / NB, fixed = [];
    function cells(b) { return [Math.max(0, Math.floor(b[0] / cell)), Math.min(NB - 1, Math.floor(b[1] / cell))]; }
    // The arrowheads and crosses, which are always drawn: [top, bottom, x1, x2].
    for (var i = 0; i < nrows; i++) {
      var y = rowY(i);
      if (R.k[i] === 1) fixed.push(head(R.s[i] === 0 ? CX : SX, y));
      else if (R.k[i] === 0) {
        var p = R.x[i], from = P.f[p] === 0 ? CX : SX, to = P.f[p] === 0 ? SX : CX;
        if (P.m[p] & 16) from = (CX + SX) / 2;
        if (P.m[p] & 8) { var c = from + (to - from) * 3 / 4; fixed.push([y - 7, y + 7, c - 7, c + 7]); }
        else if (notTaken(p)) { var e = shortEnd(p, from, to); fixed.push([y - 6, y + 6, e - 6, e + 6]); }
        else if (P.r[p] === i) fixed.push(head(to, timeY(P.rt[p])));
      }
    }
    function head(x, y) { return x === CX ? [y - 13, y + 6, CX - 6, CX + 12] : [y - 13, y + 6, SX - 12, SX + 6]; } // however it slopes
    var tops = null, FOLD_AT = folds.map(function (f) { return TOP + 14 + f[0]; });
    function sorted() { fixed.sort(function (a, b) { return a[0] - b[0]; }); tops = fixed.map(function (m) { return m[0]; }); }
    function fits(b) {
      var c = cells(b);
      for (var k = c[0]; k <= c[1]; k++) if (free[k] > b[2]) return false;
      for (var j = lowerBound(tops, b[2] - 24); j < fixed.length && fixed[j][0] < b[3]; j++) {
        var m = fixed[j]; if (m[1] > b[2] && m[3] > b[0] && m[2] < b[1]) return false;
      }
      return true;
    }
    function tryBox(b, keep) {
      if (!fits(b)) return false;
      var c = cells(b); for (var k = c[0]; k <= c[1]; k++) free[k] = Math.max(free[k], b[3]);
      if (keep) placed.push([b[2], b[3], b[0], b[1]]);
      return true;
    }
    // Each pass in time order: the PDUs' words first, then the receipts' and the notes',
    // which give way to them; a fold clears the way.
    function pass(words) {
      free.fill(-Infinity);
      for (var i = 0, fi = 0; i < nrows; i++) {
        var y = rowY(i);
        while (fi < FOLD_AT.length && FOLD_AT[fi] < y) { free.fill(FOLD_AT[fi] + FOLD_H); fi++; }
        fitted[i] |= words(i, y);
      }
    }
    var placed = [];
    sorted();
    pass(function (i, y) {
      if (R.k[i] !== 0) return 0;
      var p = R.x[i], got = 0;
      if (tryBox(labelBox(p, y), true)) got |= 1;
      if (marksShown(p) && tryBox(marksBox(p, y), true)) got |= 4;
      if (notTaken(p)) {
        var from = P.f[p] === 0 ? CX : SX, to = P.f[p] === 0 ? SX : CX;
        if (tryBox(notTakenBox(p, y, shortEnd(p, from, to), to), true)) got |= 8;
      }
      return got;
    });
    fixed = fixed.concat(placed); placed = []; sorted();
    var lastTime = '';
    pass(function (i, y) {
      var k = R.k[i], got = 0;
      if (k === 1 ? tryBox(takeBox(i, y)) : k >= 2 && tryBox(noteBox(i, y))) got |= 1;
      if (secs(R.t[i]) !== lastTime && tryBox(timeWordsBox(i, y))) { got |= 2; lastTime = secs(R.t[i]); }
      return got;
    });
  }
  function has(i, bit) { return !fitted || (fitted[i] & bit); }

  // Virtual coordinates: the ladder may be taller than a browser lets an element be, so
  // the spacer is at most MAXH high and the drawing is placed where the view is. The
  // drawing's own coordinates start at the view's top: a browser lays out nothing beyond
  // some 33.5 million px, so a row's virtual place never goes into the SVG as such.
  var spacer = el('div'); spacer.style.position = 'relative'; spacer.style.overflow = 'hidden';
  var view = sv('svg', {}); view.style.position = 'absolute'; view.style.left = '0';
  spacer.appendChild(view);
  var vtop = 0, setTop = -1, inView = [0, 0]; // the part of the drawing in view: a long arrow or wait is cut to it
  function vy(r) { return rowY(r) - vtop; } // a row's place in the drawing
  function vt(us) { return timeY(us) - vtop; } // a time's, to scale
  function room() { return Math.max(0, height() - box.clientHeight); }
  function spacerRoom() { return Math.max(0, spacer.offsetHeight - box.clientHeight); }
  function fromScroll() {
    var r = spacerRoom();
    return r > 0 ? Math.min(box.scrollTop / r, 1) * room() : 0;
  }
  function scrollTo(top) {
    vtop = Math.max(0, Math.min(top, room()));
    var r = room();
    setTop = Math.round(r > 0 ? vtop / r * spacerRoom() : 0);
    box.scrollTop = setTop;
    setTop = box.scrollTop;
  }
  function firstShown() { return rowAt(vtop); }
  function lastShown() { return Math.min(nrows - 1, rowAt(vtop + box.clientHeight)); }

  var drawnAt = -1, hits = []; // the arrows in view, for a click: [pdu, x1, y1, x2, y2]
  function draw() {
    geometry();
    if (scaled && placedAt !== WIDTH) place();
    drawnAt = WIDTH + 'x' + box.clientHeight;
    spacer.style.height = Math.min(height(), MAXH) + 'px';
    var first = Math.max(0, rowAt(vtop) - 3), last = Math.min(nrows - 1, rowAt(vtop + box.clientHeight) + 3);
    var top = -4, h = box.clientHeight + 8;
    inView = [top, top + box.clientHeight];
    view.setAttribute('width', WIDTH); view.setAttribute('height', h);
    view.setAttribute('viewBox', '0 ' + top + ' ' + WIDTH + ' ' + h);
    view.style.top = box.scrollTop + 'px';
    while (view.firstChild) view.removeChild(view.firstChild);
    hits = [];
    var defs = sv('defs'), mk = sv('marker', {id: 'tip2', viewBox: '0 0 10 10', refX: 10, refY: 5, markerWidth: 11, markerHeight: 11, markerUnits: 'userSpaceOnUse', orient: 'auto-start-reverse'});
    mk.appendChild(sv('path', {d: 'M0 0L10 5L0 10z', fill: '#1f4e99'})); defs.appendChild(mk);
    var mk2 = mk.cloneNode(true); mk2.setAttribute('id', 'tip3'); mk2.firstChild.setAttribute('fill', '#9c4a00'); defs.appendChild(mk2);
    view.appendChild(defs);
    view.appendChild(sv('rect', {x: 0, y: top, width: WIDTH, height: h, fill: '#fff'}));
    [CX, SX].forEach(function (x) { view.appendChild(sv('line', {'class': 'lifeline', x1: x, y1: Math.max(top, 40 - vtop), x2: x, y2: top + h})); });
    if (vtop + top < TOP) [[CX, 'client'], [SX, 'server']].forEach(function (c) { view.appendChild(sv('text', {x: c[0], y: 20 - vtop, 'text-anchor': 'middle', 'font-weight': 'bold'}, c[1])); });
    folds.forEach(function (f) {
      var fy = TOP + 14 + f[0] - vtop;
      if (fy < top - FOLD_H || fy > top + h) return;
      var g = sv('g', {'class': 'fold'});
      g.appendChild(sv('line', {x1: 4, y1: fy + FOLD_H / 2, x2: WIDTH - 4, y2: fy + FOLD_H / 2}));
      g.appendChild(sv('rect', {x: CX + 30, y: fy + 6, width: SX - CX - 60, height: FOLD_H - 12, fill: '#fff'}));
      g.appendChild(sv('text', {x: (CX + SX) / 2, y: fy + FOLD_H / 2 + 5, 'text-anchor': 'middle'}, (f[1] / 1e6).toFixed(3) + ' s idle, folded'));
      view.appendChild(g);
    });
    drawSpans(first, last);
    var arrows = {};
    for (var i = first; i <= last; i++) { if (R.k[i] <= 1 && R.x[i] >= 0) arrows[R.x[i]] = 1; }
    longArrows.forEach(function (p) { if (P.row[p] < first && P.r[p] > last) arrows[p] = 1; });
    if (fitted) for (var i = first; i <= last; i++) if (R.k[i] >= 2 && !has(i, 1)) drawRow(i); // under the arrows
    Object.keys(arrows).forEach(function (key) { drawArrow(+key, first, last); });
    for (var i = first; i <= last; i++) if (!(fitted && R.k[i] >= 2 && !has(i, 1))) drawRow(i);
    drawOverview();
  }
  // A click on or near an arrow selects the nearest one, whatever lies on top of it there:
  // a note, another PDU's words.
  var HIT = 8;
  view.addEventListener('click', function (e) {
    var m = view.getScreenCTM(); if (!m) return;
    var pt = view.createSVGPoint(); pt.x = e.clientX; pt.y = e.clientY; pt = pt.matrixTransform(m.inverse());
    var best = -1, bestD = HIT;
    hits.forEach(function (a) {
      var dx = a[3] - a[1], dy = a[4] - a[2], l = dx * dx + dy * dy, f = l ? ((pt.x - a[1]) * dx + (pt.y - a[2]) * dy) / l : 0;
      f = Math.max(0, Math.min(1, f));
      var d = Math.hypot(pt.x - a[1] - f * dx, pt.y - a[2] - f * dy);
      if (d <= bestD) { bestD = d; best = a[0]; }
    });
    if (best >= 0) { e.stopPropagation(); select(best, false); }
  }, true);
  // Waits: long ones checked on every drawing, the others found near the rows shown.
  var longArrows = [], longSpans = [];
  function drawSpans(first, last) {
    var spans = {};
    for (var j = Math.max(0, lowerBound(T.ra, 2 * first - 240)); j < T.s.length && T.ra[j] <= 2 * last + 1; j++) spans[j] = 1;
    longSpans.forEach(function (j) { spans[j] = 1; });
    Object.keys(spans).forEach(function (j) {
      if (T.rb[j] < 2 * first - 1 || T.ra[j] > 2 * last + 1) return;
      // To scale, from its setting to its end; a long wait cut to the view, as a long arrow is.
      var a = Y ? vt(T.a[j]) : vy(T.ra[j] / 2), b = Y ? (T.b[j] >= 0 ? vt(T.b[j]) : vy(nrows)) : vy(T.rb[j] / 2);
      var x = T.s[j] === 0 ? CX - 10 : SX + 4, y1 = Math.max(a, inView[0]), y2 = Math.min(b, inView[1]);
      var r = sv('rect', {'class': 'wait', 'data-span': j, x: x, y: y1, width: 6, height: Math.max(Y ? 1.5 : 3, y2 - y1)});
      r.appendChild(sv('title', {}, timerWords(j)));
      view.appendChild(r);
    });
  }
  function timerWords(j) {
    return SIDE[T.s[j]] + ': ' + S[T.n[j]] + ' (' + T.d[j] + ' ms), set at ' + secs(T.a[j]) + ' s, ' + S[T.f[j]] + (T.b[j] >= 0 ? ' at ' + secs(T.b[j]) + ' s' : '');
  }
  var NOTE = ['', '', 'state', 'timer', 'delivered', 'rejected', 'other', 'gap', 'wrong'];
  function noteText(i) { return R.k[i] === 2 ? '[' + S[R.x[i]] + ']' : S[R.x[i]]; }
  function drawRow(i) {
    var k = R.k[i], yy = vy(i);
    if (has(i, 2)) view.appendChild(sv('text', {'class': 'time', x: 4, y: yy + 5}, secs(R.t[i])));
    if (k === 1) {
      if (!has(i, 1)) return;
      var b = takeBox(i, yy), g = sv('g', {'class': 'take'});
      g.appendChild(sv('text', {x: b[0], y: yy + 5}, takeWords(i)));
      view.appendChild(g);
    } else if (k >= 2) {
      var text = noteText(i), g = sv('g', {'class': 'note ' + NOTE[k], 'data-row': i});
      if (has(i, 1)) {
        var b = noteBox(i, yy);
        g.appendChild(sv('rect', {x: b[0], y: b[2], width: b[1] - b[0], height: b[3] - b[2], rx: 4}));
        g.appendChild(sv('text', {x: b[0] + 6, y: yy + 4}, b[4]));
        if (b[4] !== text) g.appendChild(sv('title', {}, text));
      } else { // to scale, no room for its words: a mark on its lifeline
        var x = R.s[i] === 0 ? CX : SX;
        g.appendChild(sv('rect', {'class': 'dot', x: x - 4, y: yy - 4, width: 8, height: 8, rx: 2}));
        g.appendChild(sv('title', {}, secs(R.t[i]) + ' s: ' + text));
      }
      g.addEventListener('click', function () { showNote(i); });
      view.appendChild(g);
    }
  }
  function drawArrow(p, first, last) {
    var sy = vy(P.row[p]), from = P.f[p] === 0 ? CX : SX, to = P.f[p] === 0 ? SX : CX;
    var lost = P.m[p] & 8, outside = P.m[p] & 16, never = notTaken(p), selected = p === current;
    if (outside) from = (CX + SX) / 2;
    var end = lost ? from + (to - from) * 3 / 4 : never ? shortEnd(p, from, to) : to;
    var g = sv('g', {'class': 'pdu' + (lost ? ' lost' : '') + (outside ? ' outside' : '') + (never ? ' never' : '') + (P.r[p] > P.row[p] ? ' late' : '') + (selected ? ' selected' : '')});
    g.setAttribute('data-index', p);
    // To scale, a receipt drawn on the arrow's own row is at its own time.
    var ends = [Y && P.r[p] === P.row[p] ? vt(P.rt[p]) : P.r[p] >= 0 ? vy(P.r[p]) : sy];
    for (var i = Math.max(first, P.row[p] + 1); i <= last; i++) if (R.k[i] === 1 && R.x[i] === p && i !== P.r[p]) ends.push(vy(i));
    var lo = inView[0], hi = inView[1], sent = sy >= lo - ROW && sy <= hi + ROW;
    ends.forEach(function (e) {
      // The part within the view: a long arrow's ends may lie millions of px away.
      var x1 = from, y1 = sy, x2 = end, y2 = e;
      if (y2 < lo || y1 > hi) return;
      if (y1 < lo && y2 > y1) { x1 += (x2 - x1) * (lo - y1) / (y2 - y1); y1 = lo; }
      if (y2 > hi && y2 > y1) { x2 = x1 + (x2 - x1) * (hi - y1) / (y2 - y1); y2 = hi; }
      var a = {'class': 'arrow', x1: x1, y1: y1, x2: x2, y2: y2};
      if (!lost && !never && y2 === e) a['marker-end'] = selected ? 'url(#tip3)' : 'url(#tip2)';
      g.appendChild(sv('line', a));
      g.appendChild(sv('line', {'class': 'hit', x1: x1, y1: y1, x2: x2, y2: y2}));
      hits.push([p, x1, y1, x2, y2]);
    });
    if (sent) drawLabel(g, p, sy, end, lost, never, to);
    g.addEventListener('click', function () { select(p, false); });
    view.appendChild(g);
  }
  function drawLabel(g, p, sy, end, lost, never, to) { // its words, cross and marks, at its send row
    var row = P.row[p];
    if (has(row, 1)) {
      var b = labelBox(p, sy);
      g.appendChild(sv('rect', {'class': 'hit', x: b[0], y: b[2], width: b[1] - b[0], height: b[3] - b[2]}));
      g.appendChild(sv('text', {'class': 'label', x: (CX + SX) / 2, y: sy - 5, 'text-anchor': 'middle'}, labelWords(p)));
    } else g.appendChild(sv('title', {}, secs(P.t[p]) + ' s ' + SIDE[P.f[p]] + ': ' + label(p) + (marks(p) ? ' (' + marks(p) + ')' : '')));
    if (lost) g.appendChild(sv('path', {'class': 'cross', d: 'M' + (end - 6) + ' ' + (sy - 6) + 'L' + (end + 6) + ' ' + (sy + 6) + 'M' + (end - 6) + ' ' + (sy + 6) + 'L' + (end + 6) + ' ' + (sy - 6)}));
    if (never) { // stopped short: an open end, and the words in the room before the lifeline
      g.appendChild(sv('circle', {'class': 'end', cx: end, cy: sy, r: 4}));
      if (has(row, 8)) { var nb = notTakenBox(p, sy, end, to); g.appendChild(sv('text', {'class': 'mark', x: nb[0], y: sy + 5}, markWords(NOT_TAKEN))); }
    }
    var m = marksShown(p);
    if (m && has(row, 4)) {
      var mt = sv('text', {'class': 'mark', x: SX + 12, y: sy + 5}, m);
      mt.appendChild(sv('title', {}, marks(p)));
      g.appendChild(mt);
    }
  }
  // Beside the server's lifeline, the marks (but "not taken", said at the arrow's end), as
  // many as fit; the details say them whole. The room is made for the widest of the run.
  var marksW = 0;
  function sideMarks(p) { return D.marks.filter(function (m) { return (P.m[p] & m[0]) && !(m[0] === NOT_TAKEN && notTaken(p)); }).map(function (m) { return m[2]; }); }
  function markWords(bit) { for (var j = 0; j < D.marks.length; j++) if (D.marks[j][0] === bit) return D.marks[j][2]; return ''; }
  function marksShown(p) {
    var m = sideMarks(p); if (!m.length) return '';
    var roomPx = WIDTH - SX - 16, shown = [];
    for (var j = 0; j < m.length; j++) {
      var next = shown.concat([m[j]]).join(', ') + (j < m.length - 1 ? ', \u2026' : '');
      if (next.length * charW > roomPx && shown.length) { shown.push('\u2026'); break; }
      shown.push(m[j]);
    }
    return fit(shown.join(', ').replace(', \u2026', ' \u2026'), roomPx);
  }
  function widestMarks() {
    var seen = {}, w = 0;
    for (var p = 0; p < npdus; p++) {
      var m = P.m[p]; if (!m || seen[m]) continue;
      seen[m] = 1; w = Math.max(w, sideMarks(p).join(', ').length * charW);
    }
    return w;
  }
  function timersAt(us) {
    var out = [], j = lowerBound(T.a, us + 1) - 1;
    for (var n = 0; j >= 0 && n < 400; j--, n++) if (T.a[j] <= us && (T.b[j] < 0 || T.b[j] >= us)) out.push(j);
    return out.reverse();
  }
  // Why a copy was sent again: the sender's wait that expired last before it, and when the
  // first copy of the same bytes went.
  function story(p) {
    if (!(P.m[p] & 3)) return null;
    var side = P.f[p], wait = -1, ws = P.we ? P.we[p] : P.w ? P.w[p] : [];
    if (!P.w) { // older data: the sender's waits that ended before it
      for (var j = lowerBound(T.a, P.t[p] + 1) - 1, n = 0; j >= 0 && n < 400; j--, n++) ws.push(j);
    }
    ws.forEach(function (j) {
      if (T.s[j] === side && S[T.f[j]] === 'expired' && T.b[j] >= 0 && T.b[j] <= P.t[p] && (wait < 0 || T.b[j] > T.b[wait])) wait = j;
    });
    // The first copy of a DATA: the first one of the message its log numbers, not a guess by bytes.
    var firstCopy = -1;
    for (var q = p - 1, n2 = 0; P.ms[p] > 0 && q >= 0 && n2 < 5000; q--, n2++) {
      if (P.f[q] === side && P.ms[q] === P.ms[p]) firstCopy = q;
      else if (P.f[q] === side && P.ms[q] > 0 && P.ms[q] < P.ms[p]) break;
    }
    var words = [];
    words.push('this copy went at ' + secs(P.t[p]) + ' s' + (wait >= 0 ? ', sent because the ' + T.d[wait] + ' ms ' + S[T.n[wait]] + ' set at ' + secs(T.a[wait]) + ' s expired at ' + secs(T.b[wait]) + ' s' : ''));
    if (firstCopy >= 0) words.push('the first copy went at ' + secs(P.t[firstCopy]) + ' s' + (P.rt[firstCopy] >= 0 ? ' and was taken at ' + secs(P.rt[firstCopy]) + ' s' : (P.m[firstCopy] & 8 ? ' and was lost' : '')));
    if (wait < 0) words.push('no wait of the ' + SIDE[side] + ' expired before it in the log');
    var s = words.join('; ');
    return s.charAt(0).toUpperCase() + s.substr(1) + '.';
  }
  function render(p) {
    detail.textContent = '';
    var b = bytesOf(p), to = SIDE[1 - P.f[p]], from = P.m[p] & 16 ? 'outside' : SIDE[P.f[p]];
    detail.appendChild(el('h2', 'PDU ' + (p + 1) + ': ' + label(p) + ' \u2014 ' + from + ' \u2192 ' + to));
    var when = (P.m[p] & 32 ? 'sent at a time not known' : 'sent at ' + secs(P.t[p]) + ' s') +
      (P.rt[p] >= 0 ? ', taken at ' + secs(P.rt[p]) + ' s' + (P.m[p] & 32 ? '' : ' (' + ((P.rt[p] - P.t[p]) / 1000).toFixed(3) + ' ms later)') : '');
    detail.appendChild(el('p', when + (marks(p) ? ' (' + marks(p) + ')' : '')));
    var why = story(p);
    if (why) detail.appendChild(el('p', why, 'story'));
    detail.appendChild(el('h3', 'Fields'));
    // Two fields a row, the one-byte flags in one, each name in the colour of its bytes
    // below; the payload a row of its own.
    var pay = b.length > HEADER ? payload(b) : null, ft = el('table'), tr = null, inRow = 0, flags = false;
    ft.id = 'fields';
    fields(b).forEach(function (f, n) {
      if (f[0] === 'payload') {
        tr = el('tr'); var name = el('td', 'payload', 'f-payload'), v = el('td', ((P.n[p] || b.length) - HEADER) + ' bytes' + (pay !== null ? ': \u201c' + pay + '\u201d' : ''));
        v.colSpan = 5; tr.appendChild(name); tr.appendChild(v); ft.appendChild(tr); return;
      }
      var flag = f[3] - f[2] === 1;
      if (!tr || (flag ? !flags : inRow === 2)) { tr = el('tr'); ft.appendChild(tr); inRow = 0; flags = flag; }
      inRow++;
      var name = el('td', f[0], 'f-' + f[0]); name.title = 'byte' + (f[3] - f[2] > 1 ? 's ' + f[2] + '\u2013' + (f[3] - 1) : ' ' + f[2]);
      tr.appendChild(name); tr.appendChild(el('td', f[1]));
    });
    detail.appendChild(ft);
    detail.appendChild(el('h3', 'Bytes', 'lead'));
    var hex = el('div', null, 'hex'); hex.id = 'bytes';
    var owner = []; fields(b).forEach(function (f) { for (var i = f[2]; i < f[3]; i++) owner[i] = f[0]; });
    b.forEach(function (v, i) { var s = el('span', (v < 16 ? '0' : '') + v.toString(16), owner[i] ? 'f-' + owner[i] : null); s.title = (owner[i] || '') + ' (byte ' + i + ')'; hex.appendChild(s); });
    detail.appendChild(hex);
    if (P.fb[p] >= 0 && hex.childNodes[P.fb[p] >> 3]) {
      var fb = P.fb[p] >> 3, fbit = P.fb[p] & 7, was = b[fb], now = was ^ (1 << fbit);
      var hit = hex.childNodes[fb]; hit.classList.add('flipped'); hit.title += ': bit ' + fbit + ' flipped';
      detail.appendChild(el('p', 'The network flipped bit ' + fbit + ' of byte ' + fb + ' (0 the least significant): 0x' +
        (was < 16 ? '0' : '') + was.toString(16) + ' went out as 0x' + (now < 16 ? '0' : '') + now.toString(16) + '.', 'flip'));
    }
    if (P.nw[p] >= 0) detail.appendChild(el('p', 'The network: ' + S[P.nw[p]] + '.'));
    if (P.n[p] > b.length) detail.appendChild(el('p', 'The log keeps the first ' + b.length + ' of its ' + P.n[p] + ' bytes (--events-bytes): bytes ' + b.length + '\u2013' + (P.n[p] - 1) + ' were left out.', 'left-out'));
    detail.appendChild(el('h3', 'What the receiver did', 'lead'));
    detail.appendChild(el('p', P.m[p] & 8 ? 'Nothing: the sender\u2019s loss simulation dropped it.' :
      P.k[p] ? to + ' (' + S[P.tk[p]] + '): ' + S[P.ac[p]] + (P.k[p] > 1 ? ' (taken ' + P.k[p] + ' times; the first shown)' : '') :
      !D.logs ? 'Not known from a capture: run both programs with --events.' :
      !D.both ? 'Not known: the ' + to + '\u2019s log was not given.' :
      P.m[p] & 2048 ? 'Not known: the ' + to + '\u2019s log ends before it.' :
      P.m[p] & 4096 ? 'Not known: it was on its way as the ' + to + '\u2019s log ends.' :
      P.m[p] & 8192 ? 'Not known: the ' + from + '\u2019s network still held it as its log ends.' :
      D.words.length && P.m[p] & 32 ? '' : 'The ' + to + '\u2019s log has no record of it.'));
    if (P.wd[p] >= 0) detail.appendChild(el('p', S[P.wd[p]], 'flip'));
    if (D.logs) {
      detail.appendChild(el('h3', 'States'));
      var rows = [];
      if (!(P.m[p] & 32)) rows.push([from === 'outside' ? SIDE[P.f[p]] : from, 'sending it', S[P.st[p]]]);
      else rows.push([SIDE[P.f[p]], 'sender', 'its log was not given']);
      if (P.k[p]) { rows.push([to, 'taking it', S[P.tk[p]]]); rows.push([to, 'right after', S[P.af[p]] !== undefined ? S[P.af[p]] : '']); }
      detail.appendChild(table(['side', 'when', 'state'], rows));
      // The sender's log lists the waits running as it sent it (its order decides at equal
      // times), and apart those that ran out since its previous send: a repetition's story
      // tells the latter.
      var all = P.w ? P.w[p] : timersAt(P.t[p]), running = function (j) { return P.we || T.b[j] < 0 || T.b[j] >= P.t[p]; };
      var ts = all.filter(running).map(function (j) { return [SIDE[T.s[j]], S[T.n[j]], T.d[j] + ' ms', 'set at ' + secs(T.a[j]) + ' s, ' + S[T.f[j]] + (T.b[j] >= 0 ? ' at ' + secs(T.b[j]) + ' s' : '')]; });
      detail.appendChild(el('h3', 'Waits running when it was sent' + (ts.length ? '' : ': none')));
      if (ts.length) detail.appendChild(table(['side', 'wait', 'length', ''], ts));
      var out = P.we ? P.we[p] : all.filter(function (j) { return !running(j); });
      if (out.length && !why) detail.appendChild(el('p', 'Ran out since its previous send: ' + out.map(function (j) {
        return 'the ' + T.d[j] + ' ms ' + S[T.n[j]] + ' at ' + secs(T.b[j]) + ' s'; }).join(', ') + '.'));
    }
  }
  function showNote(i) {
    detail.textContent = '';
    detail.appendChild(el('h2', 'At ' + secs(R.t[i]) + ' s, on the ' + SIDE[R.s[i]] + '\u2019s lifeline'));
    detail.appendChild(el('p', noteText(i), R.k[i] === 8 ? 'flip' : null));
  }
  function legend() {
    detail.textContent = '';
    detail.appendChild(el('h2', 'What the ladder shows'));
    var t = el('table'); t.id = 'legend';
    function item(draw, words) {
      var tr = el('tr'), a = el('td'), s = sv('svg', {width: 64, height: 18}); draw(s); a.appendChild(s);
      tr.appendChild(a); tr.appendChild(el('td', words)); t.appendChild(tr);
    }
    function arrow(cls, end) {
      return function (s) {
        var g = sv('g', {'class': 'pdu ' + cls}), a = {'class': 'arrow', x1: 4, y1: 9, x2: end === 'open' ? 44 : 58, y2: 9};
        if (!end) a['marker-end'] = 'url(#tip2)';
        g.appendChild(sv('line', a));
        if (end === 'cross') g.appendChild(sv('path', {'class': 'cross', d: 'M52 3L64 15M52 15L64 3'}));
        if (end === 'open') g.appendChild(sv('circle', {'class': 'end', cx: 44, cy: 9, r: 4}));
        s.appendChild(g);
      };
    }
    function note(cls) { return function (s) { var g = sv('g', {'class': 'note ' + cls}); g.appendChild(sv('rect', {x: 2, y: 1, width: 60, height: 16, rx: 4})); s.appendChild(g); }; }
    item(arrow(''), 'a PDU, taken at once');
    item(arrow('late'), 'dotted: taken later, where it ends');
    item(arrow('lost', 'cross'), 'red, crossed: lost');
    item(arrow('never', 'open'), 'stopped short: never taken');
    item(arrow('outside'), 'dashed, from the middle: from outside');
    item(function (s) { s.appendChild(sv('rect', {'class': 'wait', x: 29, y: 0, width: 6, height: 18})); }, 'a bar by a lifeline: a wait running');
    item(note('state'), 'green: a state entered, [IN BRACKETS]');
    item(note('timer'), 'orange: a wait that ran out');
    item(note('delivered'), 'blue: delivered to the application');
    item(note('rejected'), 'red: turned away, or another record');
    item(note('wrong'), 'red, heavy: a wrong delivery');
    item(function (s) { s.appendChild(sv('g', {'class': 'note state'})).appendChild(sv('rect', {'class': 'dot', x: 28, y: 5, width: 8, height: 8, rx: 2})); },
         'to scale: a note without room');
    detail.appendChild(t);
    detail.appendChild(el('h3', 'Marks beside an arrow'));
    var marksLine = el('p', null, 'marks');
    D.marks.forEach(function (m, j) {
      if (j) marksLine.appendChild(document.createTextNode(' \u00b7 '));
      marksLine.appendChild(el('b', m[2])); marksLine.appendChild(document.createTextNode(' ' + m[1]));
    });
    detail.appendChild(marksLine);
    detail.appendChild(el('p', 'Click an arrow or a note. Keys: \u2193 \u2191 step, r/R repetition, l/L loss, s/S state change, t time, v view to scale, ? this legend.', 'hint keys'));
  }

  function show(row) {
    var top = rowY(row) - 14, h = box.clientHeight;
    if (top < vtop + 24 || top > vtop + h - 60) scrollTo(top - h / 3);
  }
  function address(p) {
    var hash = p >= 0 ? '#pdu=' + (p + 1) : '#t=' + secs(R.t[firstShown()] || 0);
    if (location.hash !== hash) { try { history.replaceState(null, '', hash); } catch (e) { /* a file: page may refuse */ } }
  }
  function select(p, scroll) {
    if (p < 0 || p >= npdus) return false;
    current = p; fromView = false; landed = -1;
    if (scroll) show(P.row[p]);
    draw(); render(p); address(p);
    return true;
  }
  // The row where a step starts: the selected PDU's, or the view's top after a jump.
  function startRow(dir) {
    if (landed >= 0) return landed; // the state change a jump went to, not the PDU selected there
    if (current >= 0 && !fromView) return P.row[current];
    var f = firstShown();
    return dir > 0 ? f - 1 : f + 1;
  }
  function pduNear(i) {
    for (var j = i; j < nrows; j++) if (R.k[j] === 0) return R.x[j];
    for (var j = i; j >= 0; j--) if (R.k[j] === 0) return R.x[j];
    return -1;
  }
  function next(test, dir, words) {
    var from = startRow(dir);
    for (var i = from + dir; i >= 0 && i < nrows; i += dir) {
      if (!test(i)) continue;
      if (R.k[i] === 0) select(R.x[i], true);
      else { select(pduNear(i), false); landed = i; show(i); draw(); }
      say('');
      return;
    }
    say('No ' + words + (dir > 0 ? ' after' : ' before') + ' this row.');
  }
  function step(dir) {
    if (current < 0 || fromView) {
      var f = firstShown(), i = dir > 0 ? f : Math.min(lastShown(), nrows - 1);
      for (; i >= 0 && i < nrows; i += dir) if (R.k[i] === 0) { select(R.x[i], true); say(''); return; }
    } else if (select(current + dir, true)) { say(''); return; }
    say(dir > 0 ? 'This is the last PDU of the run.' : 'This is the first PDU of the run.');
  }
  var isRep = function (i) { return R.k[i] === 0 && (P.m[R.x[i]] & 7); };
  var isLoss = function (i) { return R.k[i] === 0 && (P.m[R.x[i]] & 8); };
  var isState = function (i) { return R.k[i] === 2; };

  var OV_W = 24, OV_COLOURS = {state: '#3f6b22', repetition: '#6c2bd9', loss: '#b3261e'};
  var ovCanvas = document.createElement('canvas'); ovCanvas.width = OV_W; ov.appendChild(ovCanvas); // its width, not a canvas's 300 px, at the first layout
  var ovRows = null;
  // The strip: state changes a green tick on the left, repetitions a purple triangle in
  // the middle, losses a red cross on the right; each column tells its kind without colour.
  function drawOverview() {
    var h = ov.clientHeight || 600; if (ovCanvas.height !== h) { ovCanvas.height = h; ovCanvas.width = OV_W; ovRows = null; }
    var c = ovCanvas.getContext('2d');
    if (!ovRows) {
      ovRows = document.createElement('canvas'); ovRows.width = OV_W; ovRows.height = h;
      var k = ovRows.getContext('2d'), level = new Uint8Array(h);
      for (var i = 0; i < nrows; i++) {
        var at = Math.floor(i * h / nrows);
        level[at] |= (isLoss(i) ? 4 : 0) | (isRep(i) ? 2 : 0) | (isState(i) ? 1 : 0);
      }
      k.fillStyle = OV_COLOURS.state;
      for (var j = 0; j < h; j++) if (level[j] & 1) k.fillRect(1, j, 4, 1);
      k.fillStyle = OV_COLOURS.repetition;
      for (var j = 0; j < h; j++) if (level[j] & 2) { k.beginPath(); k.moveTo(7, j - 3); k.lineTo(13, j + 0.5); k.lineTo(7, j + 4); k.closePath(); k.fill(); }
      k.strokeStyle = OV_COLOURS.loss; k.lineWidth = 2;
      for (var j = 0; j < h; j++) if (level[j] & 4) { k.beginPath(); k.moveTo(16, j - 2.5); k.lineTo(22, j + 3.5); k.moveTo(16, j + 3.5); k.lineTo(22, j - 2.5); k.stroke(); }
    }
    c.clearRect(0, 0, OV_W, h); c.drawImage(ovRows, 0, 0);
    var a = firstShown() / Math.max(1, nrows) * h, bb = (lastShown() + 1) / Math.max(1, nrows) * h;
    c.strokeStyle = '#1f4e99'; c.lineWidth = 2; c.strokeRect(1, Math.max(0, a) + 1, OV_W - 2, Math.max(3, bb - a));
  }
  ov.addEventListener('click', function (e) {
    // From the first pixel, the first row, to the last, the last row, however many rows a pixel holds.
    var r = ovCanvas.getBoundingClientRect(), h = ovCanvas.height;
    var at = Math.max(0, Math.min(h - 1, Math.floor(e.clientY - r.top))), row = Math.round(at / Math.max(1, h - 1) * (nrows - 1));
    scrollTo(rowY(row) - box.clientHeight / 2);
    fromView = true; follow = false; draw(); address(-1);
  });
  var pending = false;
  function drawSoon() { if (!pending) { pending = true; requestAnimationFrame(function () { pending = false; draw(); }); } }
  function readerMoved() {
    follow = vtop >= room() - 2;
    // The selected PDU out of view: the keys step from the view.
    if (current >= 0 && (P.row[current] < firstShown() || P.row[current] > lastShown())) { fromView = true; landed = -1; }
  }
  box.addEventListener('scroll', function () {
    if (Math.abs(box.scrollTop - setTop) > 1) { // the reader dragged the scroll bar, or Home, End
      vtop = fromScroll(); setTop = box.scrollTop; readerMoved();
    }
    drawSoon();
  });
  // The wheel and the page keys move the rows by as much as they say, however many
  // virtual px a px of the scroll bar stands for.
  function scrollBy(dy) { scrollTo(vtop + dy); readerMoved(); drawSoon(); }
  box.addEventListener('wheel', function (e) {
    if (e.ctrlKey || !e.deltaY) return; // a zoom, or sideways
    e.preventDefault();
    scrollBy(e.deltaY * (e.deltaMode === 1 ? ROW : e.deltaMode === 2 ? box.clientHeight : 1));
  }, {passive: false});
  window.addEventListener('resize', function () { ovRows = null; draw(); });
  // The panes settle after the first drawing (the details, the strip): drawn again at their width.
  if (window.ResizeObserver) new ResizeObserver(function () { if (box.clientWidth + 'x' + box.clientHeight !== drawnAt) drawSoon(); }).observe(box);
  // The summary (two lines of it) and each warning (one) whole when clicked: room for the panes.
  document.querySelector('header').addEventListener('click', function (e) {
    var p = e.target.closest('#about, p.warning'); if (p) p.classList.toggle('whole');
  });
  function gotoTime(text) {
    var us = parseFloat(text) * 1e6; if (isNaN(us)) { say('Not a time in seconds: ' + text); return false; }
    var i = lowerBound(R.t, us); if (i >= nrows) i = nrows - 1;
    for (var j = i; j < nrows; j++) if (R.k[j] === 0) { select(R.x[j], true); return true; }
    show(i); draw(); return true;
  }
  timeBox.addEventListener('keydown', function (e) {
    e.stopPropagation();
    if (e.key === 'Escape') { box.focus(); return; }
    if (e.key !== 'Enter') return;
    e.preventDefault();
    if (gotoTime(timeBox.value)) { say(''); box.focus(); } // the keys are the ladder's again
  });
  function setScaled(on) {
    var keep = current >= 0 ? P.row[current] : firstShown();
    scaled = on; place(); show(keep); scrollTo(rowY(keep) - box.clientHeight / 3); draw();
    document.getElementById('scale').textContent = scaled ? 'in rows' : 'to scale';
    say(scaled ? 'To scale: ' + PX_MS + ' px a millisecond; idle stretches over ' + FOLD_US / 1e6 + ' s folded.' : 'One row after another.');
  }
  document.addEventListener('keydown', function (e) {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.key === 'ArrowDown' || e.key === 'ArrowRight') step(1);
    else if (e.key === 'ArrowUp' || e.key === 'ArrowLeft') step(-1);
    else if (e.key === 'r' || e.key === 'R') next(isRep, e.key === 'r' ? 1 : -1, 'repetition');
    else if (e.key === 'l' || e.key === 'L') next(isLoss, e.key === 'l' ? 1 : -1, 'loss');
    else if (e.key === 's' || e.key === 'S') next(isState, e.key === 's' ? 1 : -1, 'state change');
    else if (e.key === 't') { timeBox.focus(); timeBox.select(); }
    else if (e.key === 'v') setScaled(!scaled);
    else if (e.key === '?') legend();
    else if (detail.contains(e.target)) return; // the details' own scrolling
    else if (e.key === 'PageDown' || e.key === 'PageUp') scrollBy((e.key === 'PageUp' ? -1 : 1) * (box.clientHeight - 2 * ROW));
    else if (e.key === 'Home' || e.key === 'End') scrollBy(e.key === 'Home' ? -vtop : room() - vtop);
    else return;
    e.preventDefault();
  });

  // Export: the rows in view as one SVG file with its style, and the place as a link.
  function exportSvg() {
    var copy = view.cloneNode(true), css = '';
    copy.setAttribute('xmlns', NS);
    copy.removeAttribute('style');
    for (var i = 0; i < document.styleSheets.length; i++) {
      var rules = document.styleSheets[i].cssRules;
      for (var j = 0; j < rules.length; j++) if (/svg|\.arrow|\.lifeline|\.wait|\.note|\.cross|\.mark|\.time|\.take|\.fold|\.pdu|\.hit|\.end|\.dot/.test(rules[j].selectorText || '')) css += rules[j].cssText + '\n';
    }
    var st = document.createElementNS(NS, 'style'); st.textContent = css; copy.insertBefore(st, copy.firstChild);
    var text = '<?xml version="1.0" encoding="UTF-8"?>\n' + new XMLSerializer().serializeToString(copy) + '\n';
    var a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([text], {type: 'image/svg+xml'}));
    a.download = (D.files.join('+') || 'velto') + '-' + secs(R.t[firstShown()] || 0) + 's.svg';
    document.body.appendChild(a); a.click(); a.remove();
    say('Saved the rows in view as ' + a.download + '.');
    return text;
  }
  function link() {
    address(current >= 0 && !fromView ? current : -1);
    var url = location.href;
    if (navigator.clipboard && window.isSecureContext) navigator.clipboard.writeText(url).catch(function () {});
    say('The link to this place: ' + url);
    return url;
  }
  document.getElementById('export').addEventListener('click', exportSvg);
  document.getElementById('link').addEventListener('click', link);
  document.getElementById('scale').addEventListener('click', function () { setScaled(!scaled); });
  document.getElementById('legend-button').addEventListener('click', legend);

  // The data, at the start and again each time a live page receives more.
  function load(data) {
    D = data; S = D.strings; H = D.hex; R = D.rows; P = D.pdus; T = D.spans; W8 = D.wire; HEADER = W8.header;
    nrows = R.k.length; npdus = P.h.length; labels = [];
    longArrows = []; longSpans = [];
    for (var i = 0; i < npdus; i++) if (P.r[i] - P.row[i] > 60) longArrows.push(i);
    for (var j = 0; j < T.s.length; j++) if (T.rb[j] - T.ra[j] > 120) longSpans.push(j);
    ovRows = null; marksW = widestMarks(); place();
    if (D.summary) document.getElementById('summary').textContent = D.summary;
    if (D.live) { // the warnings above the ladder, as the run now says them
      var head = document.querySelector('header'), keys = document.getElementById('keys');
      head.querySelectorAll('p.warning').forEach(function (w) { w.remove(); });
      D.words.forEach(function (w) { var p = el('p', w, 'warning'); p.title = w; head.insertBefore(p, keys); });
    }
  }
  function opening() { // the place the address names
    var m = /^#(?:pdu=)?(\d+)$/.exec(location.hash), t = /^#t=([\d.]+)$/.exec(location.hash);
    if (m && select(+m[1] - 1, true)) { follow = false; return; }
    if (m) say('The run has no PDU ' + m[1] + ': it has ' + npdus + '.');
    if (t) { gotoTime(t[1]); follow = false; }
  }
  function more(data) {
    var atEnd = follow;
    load(data);
    if (atEnd) { scrollTo(room()); fromView = true; }
    draw();
    if (current >= 0 && current < npdus) render(current);
  }
  load(JSON.parse(document.getElementById('pdus').textContent));
  var probe = sv('text', {}, '0000000000'); view.appendChild(probe);
  var stat = document.getElementById('static'); stat.parentNode.removeChild(stat);
  box.appendChild(spacer);
  charW = probe.getComputedTextLength() / 10 || charW;
  marksW = widestMarks();
  document.getElementById('keys').hidden = false;
  legend();
  draw();
  opening();
  window.addEventListener('hashchange', opening);
  if (D.live) {
    var source = new EventSource(D.live);
    source.addEventListener('run', function (e) { more(JSON.parse(e.data)); });
    source.onerror = function () { say('The live run is not reachable; the page keeps what it has.'); };
  }
  window.veltoPage = {select: select, rows: nrows, pdus: npdus, draw: draw, exportSvg: exportSvg, link: link,
    scale: setScaled, pxPerMs: function () { return Y ? PX_MS : 0; }, top: function () { return vtop; }, first: firstShown, current: function () { return current; },
    landed: function () { return landed; },
    rowY: rowY, timeY: function (us) { return Y ? timeY(us) : NaN; }, more: more, count: function () { return [nrows, npdus]; }};
})();
