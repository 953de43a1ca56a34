(function () {
  var D = JSON.parse(document.getElementById('pdus').textContent);
  var S = D.strings, H = D.hex, R = D.rows, P = D.pdus, T = D.spans;
  var SIDE = ['client', 'server'], ROW = 24, TOP = 56, CX = 90, SX = 470, W = 560;
  var NS = 'http://www.w3.org/2000/svg';
  var nrows = R.k.length, npdus = P.h.length, current = -1;
  var box = document.getElementById('ladder'), detail = document.getElementById('detail');
  var ov = document.getElementById('overview');
  var MARKS = [[1, 'retransmission'], [2, 'repeated SYN-ACK'], [4, 'duplicate ACK'], [8, 'lost'],
               [16, 'from outside'], [64, 'no record of its receipt'], [128, 'taken more than once'],
               [256, 'duplicated by the network'], [512, 'corrupted by the network'], [1024, 'reordered by the network'], [2048, 'sent after the receiver\u2019s log ends']];
  // Beside the arrow, where there is room for a word or two; the details say it whole.
  var SHORT = [[1, 'again'], [2, 'again'], [4, 'dup ACK'], [8, 'lost'], [16, 'outside'], [64, 'not taken'], [128, 'taken twice'], [256, 'duplicated'], [512, 'bit flipped'], [1024, 'reordered'], [2048, 'after its log']];
  function secs(us) { return (us / 1e6).toFixed(3); }
  function bytesOf(i) { var h = H[P.h[i]], b = []; for (var j = 0; j < h.length; j += 2) b.push(parseInt(h.substr(j, 2), 16)); return b; }
  function u32(b, at) { return (b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24) >>> 0; }
  function kind(b, whole) {
    if (b.length < 15) return 'Malformed: ' + b.length + ' bytes';
    var syn = b[12], ack = b[13], fin = b[14];
    if (fin !== 0 || syn > 1 || ack > 1) return 'PDU';
    if (syn && ack) return 'SYN-ACK'; if (syn) return 'SYN'; if (ack) return 'ACK ' + u32(b, 8);
    return 'DATA ' + u32(b, 4) + ' len=' + ((whole || b.length) - 15);
  }
  var decoder = new TextDecoder('utf-8');
  function payload(b) {
    var p = b.slice(15); if (p[p.length - 1] === 0) p.pop(); if (p[p.length - 1] === 10) p.pop();
    return decoder.decode(new Uint8Array(p)).replace(/[\u0000-\u001f\u007f]/g, '\u00b7');
  }
  function label(i) {
    var b = bytesOf(i), w = kind(b, P.n[i]);
    if (b.length > 15) { var t = payload(b); w += ' "' + (t.length > 20 ? t.substr(0, 20) + '\u2026' : t + (P.n[i] > b.length ? '\u2026' : '')) + '"'; }
    return w;
  }
  function marks(i) { return MARKS.filter(function (m) { return P.m[i] & m[0]; }).map(function (m) { return m[1]; }).join(', '); }
  function el(tag, text, cls) { var e = document.createElement(tag); if (text !== undefined && text !== null) e.textContent = String(text); if (cls) e.className = cls; return e; }
  function sv(tag, attrs, text) { var e = document.createElementNS(NS, tag); for (var k in attrs) e.setAttribute(k, attrs[k]); if (text !== undefined) e.textContent = text; return e; }
  function table(head, rows) {
    var t = el('table'), tr = el('tr'); head.forEach(function (h) { tr.appendChild(el('th', h)); }); t.appendChild(tr);
    rows.forEach(function (r) { var row = el('tr'); r.forEach(function (c) { row.appendChild(el('td', c)); }); t.appendChild(row); });
    return t;
  }
  // Long arrows and waits, checked on every drawing; the others are found near the rows shown.
  var longArrows = [], longSpans = [];
  for (var i = 0; i < npdus; i++) if (P.r[i] - P.row[i] > 60) longArrows.push(i);
  for (var i = 0; i < T.s.length; i++) if (T.rb[i] - T.ra[i] > 120) longSpans.push(i);
  var spanStart = T.ra; // sorted
  function lowerBound(a, v) { var lo = 0, hi = a.length; while (lo < hi) { var m = (lo + hi) >> 1; if (a[m] < v) lo = m + 1; else hi = m; } return lo; }
  var spacer = el('div'); spacer.style.height = (TOP + nrows * ROW + 40) + 'px'; spacer.style.position = 'relative';
  var view = sv('svg', {width: W}); view.style.position = 'absolute'; view.style.left = '0';
  spacer.appendChild(view);
  function y(row) { return TOP + row * ROW + 14; }
  function draw() {
    var first = Math.max(0, Math.floor((box.scrollTop - TOP) / ROW) - 4);
    var last = Math.min(nrows - 1, first + Math.ceil(box.clientHeight / ROW) + 8);
    var top = y(first) - 20, height = y(last) - top + 30;
    view.setAttribute('height', height); view.setAttribute('viewBox', '0 ' + top + ' ' + W + ' ' + height);
    view.style.top = top + 'px';
    while (view.firstChild) view.removeChild(view.firstChild);
    var defs = sv('defs'), mk = sv('marker', {id: 'tip2', viewBox: '0 0 10 10', refX: 10, refY: 5, markerWidth: 10, markerHeight: 10, markerUnits: 'userSpaceOnUse', orient: 'auto-start-reverse'});
    mk.appendChild(sv('path', {d: 'M0 0L10 5L0 10z', fill: '#1f4e99'})); defs.appendChild(mk); view.appendChild(defs);
    [CX, SX].forEach(function (x) { view.appendChild(sv('line', {'class': 'lifeline', x1: x, y1: Math.max(top, 40), x2: x, y2: top + height})); });
    if (first === 0) [[CX, 'client'], [SX, 'server']].forEach(function (h) { view.appendChild(sv('text', {x: h[0], y: 20, 'text-anchor': 'middle', 'font-weight': 'bold'}, h[1])); });
    var spans = {};
    for (var j = Math.max(0, lowerBound(spanStart, 2 * first - 240)); j < T.s.length && T.ra[j] <= 2 * last + 1; j++) spans[j] = 1;
    longSpans.forEach(function (j) { spans[j] = 1; });
    Object.keys(spans).forEach(function (j) {
      if (T.rb[j] < 2 * first - 1 || T.ra[j] > 2 * last + 1) return;
      var x = T.s[j] === 0 ? CX - 8 : SX + 4, y1 = y(T.ra[j] / 2), y2 = y(T.rb[j] / 2);
      var r = sv('rect', {'class': 'wait', x: x, y: y1, width: 4, height: Math.max(2, y2 - y1)});
      r.appendChild(sv('title', {}, SIDE[T.s[j]] + ': ' + S[T.n[j]] + ' (' + T.d[j] + ' ms), set at ' + secs(T.a[j]) + ' s, ' + S[T.f[j]] + (T.b[j] >= 0 ? ' at ' + secs(T.b[j]) + ' s' : '')));
      view.appendChild(r);
    });
    var arrows = {};
    for (var i = first; i <= last; i++) { if (R.k[i] <= 1 && R.x[i] >= 0) arrows[R.x[i]] = 1; }
    longArrows.forEach(function (p) { if (P.row[p] < first && P.r[p] > last) arrows[p] = 1; });
    for (var i = first; i <= last; i++) {
      var k = R.k[i], yy = y(i);
      view.appendChild(sv('text', {'class': 'time', x: 4, y: yy + 4}, secs(R.t[i])));
      if (k === 1) {
        var p = R.x[i], x = R.s[i] === 0 ? CX + 8 : SX - 8;
        var g = sv('g', {'class': 'take'}); g.appendChild(sv('text', {x: x, y: yy + 4, 'text-anchor': R.s[i] === 0 ? 'start' : 'end'}, 'took ' + (p >= 0 ? label(p).split(' "')[0] + ' sent at ' + secs(P.t[p]) : 'a PDU')));
        view.appendChild(g);
      } else if (k >= 2) {
        var text = k === 2 ? '[' + S[R.x[i]] + ']' : S[R.x[i]], cls = ['', '', 'state', 'timer', 'delivered', 'rejected', 'other', 'gap', 'wrong'][k];
        var x0 = R.s[i] === 0 ? CX + 6 : SX - 6, w = Math.min(7.3 * text.length + 12, SX - CX - 20), left = R.s[i] === 0 ? x0 : x0 - w;
        var g = sv('g', {'class': 'note ' + cls}); g.appendChild(sv('rect', {x: left, y: yy - 10, width: w, height: 18, rx: 4}));
        var tx = sv('text', {x: left + 6, y: yy + 3}, text); if (7.3 * text.length + 12 > w) { tx.setAttribute('textLength', w - 12); tx.setAttribute('lengthAdjust', 'spacingAndGlyphs'); }
        g.appendChild(tx); view.appendChild(g);
      }
    }
    Object.keys(arrows).forEach(function (key) {
      var p = +key, sy = y(P.row[p]), from = P.f[p] === 0 ? CX : SX, to = P.f[p] === 0 ? SX : CX;
      var lost = P.m[p] & 8, outside = P.m[p] & 16;
      if (outside) from = (CX + SX) / 2;
      if (lost) to = from + (to - from) * 3 / 4;
      var g = sv('g', {'class': 'pdu' + (lost ? ' lost' : '') + (outside ? ' outside' : '') + (p === current ? ' selected' : '')});
      g.setAttribute('data-index', p);
      var ends = [];
      if (P.r[p] >= 0) ends.push(y(P.r[p])); else ends.push(sy);
      for (var i = Math.max(first, P.row[p] + 1); i <= last; i++) if (R.k[i] === 1 && R.x[i] === p && i !== P.r[p]) ends.push(y(i));
      ends.forEach(function (e) { g.appendChild(sv('line', lost ? {'class': 'arrow', x1: from, y1: sy, x2: to, y2: e} : {'class': 'arrow', x1: from, y1: sy, x2: to, y2: e, 'marker-end': 'url(#tip2)'})); });
      g.appendChild(sv('line', {x1: CX, y1: sy, x2: SX, y2: sy, stroke: 'transparent', 'stroke-width': 16}));
      g.appendChild(sv('text', {'class': 'label', x: (CX + SX) / 2, y: sy - 4, 'text-anchor': 'middle'}, label(p) + (P.c[p] > 1 ? ' \u00d7' + P.c[p] : '')));
      if (lost) g.appendChild(sv('path', {'class': 'cross', d: 'M' + (to - 6) + ' ' + (sy - 6) + 'L' + (to + 6) + ' ' + (sy + 6) + 'M' + (to - 6) + ' ' + (sy + 6) + 'L' + (to + 6) + ' ' + (sy - 6)}));
      var m = SHORT.filter(function (k) { return P.m[p] & k[0]; }).map(function (k) { return k[1]; }).join(', ');
      if (m) { var mt = sv('text', {'class': 'mark', x: SX + 8, y: sy + 4}, m); mt.appendChild(sv('title', {}, marks(p))); g.appendChild(mt); }
      g.addEventListener('click', function () { select(p, false); });
      view.appendChild(g);
    });
    drawOverview();
  }
  function fields(b) {
    var F = [['source_port', 0, 2], ['dest_port', 2, 4], ['seq_num', 4, 8], ['ack_num', 8, 12], ['syn', 12, 13], ['ack', 13, 14], ['fin', 14, 15]];
    var out = F.filter(function (f) { return f[2] <= b.length; }).map(function (f) {
      var v = 0; for (var i = f[2] - 1; i >= f[1]; i--) v = v * 256 + b[i]; return [f[0], v, f[1], f[2]]; });
    if (b.length > 15) out.push(['payload', b.length - 15, 15, b.length]);
    return out;
  }
  function timersAt(us) {
    var out = [], j = lowerBound(T.a, us + 1) - 1;
    for (var n = 0; j >= 0 && n < 400; j--, n++) if (T.a[j] <= us && (T.b[j] < 0 || T.b[j] >= us)) out.push(j);
    return out.reverse();
  }
  function render(p) {
    detail.textContent = '';
    var b = bytesOf(p), to = SIDE[1 - P.f[p]], from = P.m[p] & 16 ? 'outside' : SIDE[P.f[p]];
    detail.appendChild(el('h2', label(p) + ' \u2014 ' + from + ' \u2192 ' + to));
    var when = (P.m[p] & 32 ? 'sent at a time not known' : 'sent at ' + secs(P.t[p]) + ' s') +
      (P.rt[p] >= 0 ? ', taken at ' + secs(P.rt[p]) + ' s' + (P.m[p] & 32 ? '' : ' (' + ((P.rt[p] - P.t[p]) / 1000).toFixed(3) + ' ms later)') : '');
    detail.appendChild(el('p', when + (marks(p) ? ' (' + marks(p) + ')' : '')));
    detail.appendChild(el('h3', 'Fields'));
    var pay = b.length > 15 ? payload(b) : null;
    detail.appendChild(table(['field', 'value', 'bytes'], fields(b).map(function (f) {
      return [f[0], f[0] === 'payload' ? ((P.n[p] || b.length) - 15) + ' bytes' + (pay !== null ? ': \u201c' + pay + '\u201d' : '') : f[1], f[2] + (f[3] - f[2] > 1 ? '\u2013' + (f[3] - 1) : '')];
    })));
    detail.appendChild(el('h3', 'Bytes'));
    var hex = el('div', null, 'hex'); hex.id = 'bytes';
    var owner = []; fields(b).forEach(function (f) { for (var i = f[2]; i < f[3]; i++) owner[i] = f[0]; });
    b.forEach(function (v, i) { var s = el('span', (v < 16 ? '0' : '') + v.toString(16), owner[i] ? 'f-' + owner[i] : null); s.title = (owner[i] || '') + ' (byte ' + i + ')'; hex.appendChild(s); });
    if (P.fb[p] >= 0 && hex.childNodes[P.fb[p] >> 3]) {
      var fb = P.fb[p] >> 3, fbit = P.fb[p] & 7, was = b[fb], now = was ^ (1 << fbit);
      var hit = hex.childNodes[fb]; hit.classList.add('flipped'); hit.title += ': bit ' + fbit + ' flipped';
      detail.appendChild(hex);
      detail.appendChild(el('p', 'The network flipped bit ' + fbit + ' of byte ' + fb + ' (0 the least significant): 0x' +
        (was < 16 ? '0' : '') + was.toString(16) + ' went out as 0x' + (now < 16 ? '0' : '') + now.toString(16) + '.', 'flip'));
    } else detail.appendChild(hex);
    if (P.nw[p] >= 0) detail.appendChild(el('p', 'The network: ' + S[P.nw[p]] + '.'));
    if (P.n[p] > b.length) detail.appendChild(el('p', 'The log keeps the first ' + b.length + ' of its ' + P.n[p] + ' bytes (--events-bytes): bytes ' + b.length + '\u2013' + (P.n[p] - 1) + ' were left out.', 'left-out'));
    detail.appendChild(el('h3', 'What the receiver did'));
    detail.appendChild(el('p', P.m[p] & 8 ? 'Nothing: the sender\u2019s loss simulation dropped it.' :
      P.k[p] ? to + ' (' + S[P.tk[p]] + '): ' + S[P.ac[p]] + (P.k[p] > 1 ? ' (taken ' + P.k[p] + ' times; the first shown)' : '') :
      !D.logs ? 'Not known from a capture: run both programs with --events.' :
      !D.both ? 'Not known: the ' + to + '\u2019s log was not given.' :
      P.m[p] & 2048 ? 'Not known: the ' + to + '\u2019s log ends before it.' :
      D.words.length && P.m[p] & 32 ? '' : 'The ' + to + '\u2019s log has no record of it.'));
    if (P.wd[p] >= 0) detail.appendChild(el('p', 'A wrong delivery: ' + S[P.wd[p]] + '.', 'flip'));
    if (D.logs) {
      detail.appendChild(el('h3', 'States'));
      var rows = [];
      if (!(P.m[p] & 32)) rows.push([from === 'outside' ? SIDE[P.f[p]] : from, 'sender, when it sent it', S[P.st[p]]]);
      else rows.push([SIDE[P.f[p]], 'sender', 'its log was not given']);
      if (P.k[p]) { rows.push([to, 'receiver, when it took it', S[P.tk[p]]]); rows.push([to, 'receiver, right after it handled it', S[P.af[p]] !== undefined ? S[P.af[p]] : '']); }
      detail.appendChild(table(['side', 'when', 'state'], rows));
      detail.appendChild(el('h3', 'Waits running when it was sent'));
      var ts = (P.w ? P.w[p] : timersAt(P.t[p])).map(function (j) { return [SIDE[T.s[j]], S[T.n[j]], T.d[j] + ' ms', 'set at ' + secs(T.a[j]) + ' s, ' + S[T.f[j]] + (T.b[j] >= 0 ? ' at ' + secs(T.b[j]) + ' s' : '')]; });
      detail.appendChild(ts.length ? table(['side', 'wait', 'length', ''], ts) : el('p', 'none', 'hint'));
    }
  }
  function show(row) {
    var top = TOP + row * ROW, h = box.clientHeight;
    if (top < box.scrollTop + 20 || top > box.scrollTop + h - 60) box.scrollTop = Math.max(0, top - h / 3);
  }
  function select(p, scroll) {
    if (p < 0 || p >= npdus) return;
    current = p; if (scroll) show(P.row[p]);
    draw(); render(p);
  }
  function next(test, dir) {
    var from = current >= 0 ? P.row[current] : Math.floor((box.scrollTop - TOP) / ROW);
    for (var i = from + dir; i >= 0 && i < nrows; i += dir) if (test(i)) { if (R.k[i] === 0) select(R.x[i], true); else { show(i); draw(); } return; }
  }
  var isRep = function (i) { return R.k[i] === 0 && (P.m[R.x[i]] & 7); };
  var isLoss = function (i) { return R.k[i] === 0 && (P.m[R.x[i]] & 8); };
  var isState = function (i) { return R.k[i] === 2; };
  var ovCanvas = document.createElement('canvas'); ov.appendChild(ovCanvas);
  var ovRows = null;
  function drawOverview() {
    var h = ov.clientHeight || 600; if (ovCanvas.height !== h) { ovCanvas.height = h; ovCanvas.width = 16; ovRows = null; }
    var c = ovCanvas.getContext('2d');
    if (!ovRows) {
      ovRows = document.createElement('canvas'); ovRows.width = 16; ovRows.height = h;
      var k = ovRows.getContext('2d'), level = new Uint8Array(h);
      for (var i = 0; i < nrows; i++) {
        var v = isLoss(i) ? 3 : isRep(i) ? 2 : isState(i) ? 1 : 0, at = Math.floor(i * h / nrows);
        if (v > level[at]) level[at] = v;
      }
      var colour = [null, '#6b8f4e', '#e67e22', '#c0392b'];
      for (var j = 0; j < h; j++) if (level[j]) { k.fillStyle = colour[level[j]]; k.fillRect(level[j] === 1 ? 0 : 5, j, level[j] === 1 ? 5 : 11, 1); }
    }
    c.clearRect(0, 0, 16, h); c.drawImage(ovRows, 0, 0);
    var a = (box.scrollTop - TOP) / ROW / nrows * h, bb = (box.scrollTop + box.clientHeight) / ROW / nrows * h;
    c.strokeStyle = '#1f4e99'; c.strokeRect(0.5, Math.max(0, a) + 0.5, 15, Math.max(2, bb - a));
  }
  ov.addEventListener('click', function (e) {
    var r = ov.getBoundingClientRect(), row = Math.floor((e.clientY - r.top) / r.height * nrows);
    box.scrollTop = Math.max(0, TOP + row * ROW - box.clientHeight / 2); draw();
  });
  var pending = false;
  box.addEventListener('scroll', function () { if (!pending) { pending = true; requestAnimationFrame(function () { pending = false; draw(); }); } });
  var timeBox = document.getElementById('goto');
  timeBox.addEventListener('keydown', function (e) {
    e.stopPropagation();
    if (e.key !== 'Enter') return;
    var us = parseFloat(timeBox.value) * 1e6; if (isNaN(us)) return;
    var i = lowerBound(R.t, us); if (i >= nrows) i = nrows - 1;
    for (var j = i; j < nrows; j++) if (R.k[j] === 0) { select(R.x[j], true); return; }
    show(i); draw();
  });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'ArrowDown' || e.key === 'ArrowRight') select(current + 1, true);
    else if (e.key === 'ArrowUp' || e.key === 'ArrowLeft') select(Math.max(current - 1, 0), true);
    else if (e.key === 'r' || e.key === 'R') next(isRep, e.key === 'r' ? 1 : -1);
    else if (e.key === 'l' || e.key === 'L') next(isLoss, e.key === 'l' ? 1 : -1);
    else if (e.key === 's' || e.key === 'S') next(isState, e.key === 's' ? 1 : -1);
    else if (e.key === 't') { timeBox.focus(); timeBox.select(); }
    else return;
    e.preventDefault();
  });
  var stat = document.getElementById('static'); stat.parentNode.removeChild(stat);
  box.appendChild(spacer);
  document.getElementById('keys').hidden = false;
  document.getElementById('hint').textContent = 'Click an arrow, or step through the PDUs with the arrow keys.';
  draw();
  window.veltoPage = {select: select, rows: nrows, pdus: npdus, draw: draw};
})();
