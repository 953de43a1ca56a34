"""The ladder as one SVG picture, no taller than a viewer takes."""

from xml.sax.saxutils import escape as xml_escape

from .items import Note
from .layout import Gap, TakeRow, never_taken
from .wire import CLIENT_PORT, SERVER_PORT
from .words import all_marks, gap_text, label, note_text, seconds, take_text


SVG_ROW = 26
SVG_TOP = 70
SVG_MAX_ROWS = (32_767 - SVG_TOP - 80) // SVG_ROW  # the tallest picture a viewer takes
SVG_CLIENT_X = 110
SVG_SERVER_X = 610
SVG_WIDTH = 820
TAKE_GAP = 16  # a receipt's words start clear of the arrowhead (10 px) that ends beside them


def draw_svg(pic, standalone=True):
    rows, st, origin = pic.rows, pic.style, pic.origin
    late_at = {}
    for i, x in enumerate(rows):
        if isinstance(x, TakeRow):
            late_at.setdefault(id(x.take.pdu), []).append(i)
    top = SVG_TOP + 20 * len(pic.words)
    height = top + SVG_ROW * len(rows) + 50
    y_of = lambda i: top + SVG_ROW * i + 16
    title = f"VELTO ladder of {pic.name}"
    out = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{SVG_WIDTH}" height="{height}" '
        f'viewBox="0 0 {SVG_WIDTH} {height}" font-family="monospace" font-size="13">',
        f"<title>{xml_escape(title)}</title>",
        "<style>.lifeline{stroke:#555;stroke-width:2}.arrow{stroke:#1f4e99;stroke-width:1.5}"
        ".lost .arrow,.cross{stroke:#c0392b}.cross{stroke-width:2}.mark{fill:#c0392b}"
        ".time{fill:#555}.head{font-weight:bold}.outside .arrow{stroke-dasharray:6 4}"
        ".wait{fill:#c08a2e;opacity:.55}.gap text{fill:#7a4b00}.warning{fill:#c0392b}"
        ".note rect{fill:#eef3e8;stroke:#6b8f4e}.note.timer rect{fill:#fdf3e1;stroke:#c08a2e}"
        ".note.rejected rect,.note.other rect{fill:#f6e3e3;stroke:#c0392b}"
        ".note.wrong rect{fill:#ffd6d0;stroke:#c0392b;stroke-width:2}"
        ".end{fill:white;stroke:#1f4e99;stroke-width:2}.note.delivered rect{fill:#e3ecf6;stroke:#1f4e99}.take text{fill:#1f4e99}</style>",
        '<defs><marker id="tip" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="10" '
        'markerHeight="10" markerUnits="userSpaceOnUse" orient="auto-start-reverse"><path d="M0 0L10 5L0 10z" fill="#1f4e99"/>'
        "</marker></defs>",
        '<rect width="100%" height="100%" fill="white"/>',
    ]
    bottom = height - 30
    for x, side, port in ((SVG_CLIENT_X, "client", CLIENT_PORT), (SVG_SERVER_X, "server", SERVER_PORT)):
        out.append(f'<text class="head" x="{x}" y="28" text-anchor="middle">{side}</text>')
        out.append(f'<text class="time" x="{x}" y="44" text-anchor="middle">UDP {port}</text>')
        out.append(f'<line class="lifeline" x1="{x}" y1="52" x2="{x}" y2="{bottom}"/>')
    for k, w in enumerate(pic.words):
        out.append(f'<text class="warning" x="10" y="{SVG_TOP + 20 * k}">{xml_escape(st.text(w))}</text>')
    for t, a, b in pic.spans:
        x = SVG_CLIENT_X - 8 if t.side == "client" else SVG_SERVER_X + 4
        y1, y2 = y_of(a), y_of(b)
        out.append(f'<rect class="wait {t.side}" x="{x}" y="{y1:.0f}" width="4" height="{max(2, y2 - y1):.0f}">'
                   f"<title>{xml_escape(timer_words(t, origin))}</title></rect>")
    index = 0
    for i, r in enumerate(rows):
        y = y_of(i)
        if isinstance(r, Note):
            out += svg_note(r, origin, st, y)
        elif isinstance(r, TakeRow):
            x = SVG_CLIENT_X + TAKE_GAP if r.take.side == "client" else SVG_SERVER_X - TAKE_GAP
            anchor = "start" if r.take.side == "client" else "end"
            out += [f'<g class="take {r.take.side}">',
                    f'<text class="time" x="10" y="{y + 4}">{seconds(r.ns, origin)}</text>',
                    f'<text x="{x}" y="{y + 4}" text-anchor="{anchor}">'
                    f"{xml_escape(take_text(r.take, origin, st))}</text></g>"]
        elif isinstance(r, Gap):
            out += ['<g class="gap">', f'<text x="10" y="{y + 4}">{xml_escape(gap_text(r, origin))}</text>',
                    "</g>"]
        else:
            own = [y] if r.takes or not r.first.sent_known else []
            ends = own + [y_of(j) for j in late_at.get(id(r.first), [])]
            out += svg_row(r, pic, y, ends or [y], index)
            index += 1
    out.append(f'<text class="time" x="10" y="{height - 10}">{xml_escape(pic.summary)}</text>')
    out.append("</svg>")
    if not standalone:
        out = out[1:]
    return "\n".join(out) + "\n"


def timer_words(t, origin):
    fate = {"running": "still running at the end"}.get(t.fate, t.fate)
    end = f" at {seconds(t.end_ns, origin)} s" if t.end_ns is not None else ""
    return f"{t.side}: {t.name} ({t.duration} ms), set at {seconds(t.set_ns, origin)} s, {fate}{end}"


def svg_note(n, origin, style, y):
    words = note_text(n, style)
    text = xml_escape(words)
    x = SVG_CLIENT_X if n.side == "client" else SVG_SERVER_X
    w = min(8 * len(words) + 12, SVG_SERVER_X - SVG_CLIENT_X - 20)
    left = x + 6 if n.side == "client" else x - 6 - w
    return [
        f'<g class="note {n.kind} {n.side}">',
        f'<text class="time" x="10" y="{y + 4}">{seconds(n.ns, origin)}</text>',
        f'<rect x="{left}" y="{y - 10}" width="{w}" height="18" rx="4"/>',
        f'<text x="{left + 6}" y="{y + 3}" textLength="{w - 12}" lengthAdjust="spacingAndGlyphs">{text}</text>'
        if 8 * len(words) + 12 > w else f'<text x="{left + 6}" y="{y + 3}">{text}</text>',
        "</g>",
    ]


def svg_row(r, pic, y, ends, index=0):
    p, origin, style = r.first, pic.origin, pic.style
    start, end = (SVG_CLIENT_X, SVG_SERVER_X) if p.sender == "client" else (SVG_SERVER_X, SVG_CLIENT_X)
    if p.outside:
        start = (SVG_CLIENT_X + SVG_SERVER_X) // 2
    never = never_taken(r, pic.both_logs)
    if p.lost:
        end = start + (end - start) * 3 // 4
    elif never:  # sent, never taken: it stops short, an open end
        end = start + (end - start) * 4 // 5
    words = xml_escape(label(r, origin, style))
    marks = all_marks(r, pic)
    classes = " ".join(["pdu", p.sender] + p.marks)
    tip = "" if p.lost or never else ' marker-end="url(#tip)"'
    g = [
        f'<g class="{classes}" data-pdus="{r.count}" data-index="{index}">',
        f"<title>{xml_escape(seconds(p.ns, origin))} s {p.sender}: {words}"
        + (f" ({xml_escape(marks)})" if marks else "")
        + "</title>",
        f'<text class="time" x="10" y="{y + 4}">{seconds(p.ns, origin)}</text>',
    ]
    for e in ends:
        g.append(f'<line class="arrow" x1="{start}" y1="{y}" x2="{end}" y2="{e}"{tip}/>')
    g.append(f'<text class="label" x="{(SVG_CLIENT_X + SVG_SERVER_X) // 2}" y="{y - 5}" '
             f'text-anchor="middle">{words}</text>')
    if p.lost:
        g.append(f'<path class="cross" d="M{end - 6} {y - 6}L{end + 6} {y + 6}M{end - 6} {y + 6}L{end + 6} {y - 6}"/>')
    if never:
        g.append(f'<circle class="end" cx="{end}" cy="{y}" r="4"/>')
    if p.outside:
        g.append(f'<text class="mark" x="{start + (6 if p.sender == "server" else -14)}" y="{y + 4}">?</text>')
    if marks:
        g.append(f'<text class="mark" x="{SVG_SERVER_X + 12}" y="{y + 4}">{xml_escape(marks)}</text>')
    g.append("</g>")
    return g
