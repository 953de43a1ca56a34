"""The ladder as text: two lifelines, an arrow per row, at most 80 columns."""

import textwrap

from .items import Note
from .layout import Gap, TakeRow
from .wire import CLIENT_PORT, SERVER_PORT, info
from .words import MARK_WORDS, PAYLOAD_CHARS, cut, gap_text, label, note_text, seconds, take_marks, take_text, width


TEXT_TIME = 8  # "9999.999"
TEXT_GAP = 6  # where a lost arrow stops short of the receiver
TEXT_INNER = 46  # between the two lifelines
TEXT_WIDTH = 80  # no line longer: what does not fit goes under its row


def fit_label(row, origin, style, room):
    """The label with its payload shortened until it fits in room columns."""
    for chars in range(PAYLOAD_CHARS, 0, -1):
        text = label(row, origin, style, chars)
        if width(text) <= room:
            return text
    return info(row.first.datagram, row.first.length)


CLIENT_WAITS, SERVER_WAITS = 1, 2


def running_side(spans, rows_count):
    """For each row, the sides that have a wait running across it (a heavier lifeline), as
    bits: CLIENT_WAITS, SERVER_WAITS."""
    marks = bytearray(rows_count)
    for t, a, b in spans:
        bit = CLIENT_WAITS if t.side == "client" else SERVER_WAITS
        lo, hi = max(0, int(a + 0.5)), min(rows_count, int(b + 0.5))
        if lo < hi:
            marks[lo:hi] = bytes(m | bit for m in marks[lo:hi])
    return marks


def marks_beside(words, room):
    """The marks (a list of words) that fit beside a row in room columns, and the rest, for
    under it."""
    words, beside = list(words), []
    while words and width(", ".join(beside + words[:1])) <= room:
        beside.append(words.pop(0))
    if not beside and words and not words[1:]:
        return "", words[0]
    return ", ".join(beside) + ("," if words and beside else ""), ", ".join(words)


def draw_text(pic):
    return "".join(text_pieces(pic))


def text_pieces(pic):
    """draw_text's text, a piece of whole lines at a time: the lines of a long run are never
    all held at once."""
    batch = []
    for s in text_lines(pic):
        batch.append(s.rstrip())
        if len(batch) >= 4096:
            batch.append("")
            yield "\n".join(batch)
            batch = []
    batch.append("")
    yield "\n".join(batch)


def text_parts(pic):
    """The text's lines: the heads and the words above the rows, the rows, and the end."""
    head, body, foot = [], [], []
    part = head
    for s in text_lines(pic, True):
        if s is None:
            part = body if part is head else foot
        elif part is body:
            body.append(s.rstrip())
        else:
            part.append(s)
    return head, body, foot


def text_lines(pic, parted=False):
    """The text's lines, one by one (parted: a None between the heads and the rows, and
    between the rows and the end)."""
    st, origin = pic.style, pic.origin
    line, dots, head_r, head_l, cross, pole, busy = (
        ("-", ".", ">", "<", "X", "|", ":") if st.ascii else ("─", "┄", "▶", "◀", "✕", "│", "┃")
    )
    pad = " " * (TEXT_TIME + 1)
    out = [pad + "client".ljust(TEXT_INNER + 1) + "server",
           pad + f"UDP {CLIENT_PORT}".ljust(TEXT_INNER + 1) + f"UDP {SERVER_PORT}"]
    out += [line for w in pic.words for line in textwrap.wrap(st.text(w), 80)]
    out.append(pad + pole + " " * TEXT_INNER + pole)
    yield from out
    if parted:
        yield None
    waits = running_side(pic.spans, len(pic.rows))
    notes = {}
    for i, r in enumerate(pic.rows):
        left = busy if waits[i] & CLIENT_WAITS else pole
        right = busy if waits[i] & SERVER_WAITS else pole
        if isinstance(r, Gap):
            yield (pad + "⋮" if not st.ascii else pad + ":")
            yield from textwrap.wrap(st.text(gap_text(r, origin)), TEXT_WIDTH)
            yield (pad + "⋮" if not st.ascii else pad + ":")
            continue
        if type(r) is Note and r.kind != "wrong":
            # A note's words are those of every note of its kind, side and text.
            key = (r.kind, r.side, r.text)
            inner = notes.get(key)
            if inner is None:
                words = cut(note_text(r, st), TEXT_INNER - 2, st)
                inner = (" " + words).ljust(TEXT_INNER) if r.side == "client" else (words + " ").rjust(TEXT_INNER)
                if len(notes) < 4096:
                    notes[key] = inner
            yield f"{seconds(r.ns, origin):>{TEXT_TIME}} {left}{inner}{right}"
            continue
        if isinstance(r, (Note, TakeRow)):
            words = note_text(r, st) if isinstance(r, Note) else take_text(r.take, origin, st)
            side = r.side if isinstance(r, Note) else r.take.side
            whole = []
            if isinstance(r, Note) and r.kind == "wrong":  # in words, whole, under its row
                words, whole = "a wrong delivery:", textwrap.wrap(st.text(words), 80 - len(pad) - 2)
            words = cut(words, TEXT_INNER - 2, st)
            inner = (" " + words).ljust(TEXT_INNER) if side == "client" else (words + " ").rjust(TEXT_INNER)
            yield (f"{seconds(r.ns, origin):>{TEXT_TIME}} {left}{inner}{right}")
            yield from [pad + "  " + w for w in whole]
            continue
        p = r.first
        # From outside: the arrow starts halfway, at a question mark.
        start = TEXT_INNER // 2 if p.outside else 0
        room = TEXT_INNER - start - 3 - 1 - 2 - (TEXT_GAP if p.lost else 0)
        words = fit_label(r, origin, st, room)
        reach = TEXT_INNER - start - (TEXT_GAP if p.lost else 0)
        fill = reach - 3 - width(words) - 1 - 1
        tip = cross if p.lost else (head_r if p.sender == "client" else head_l)
        # Taken later, on a row of its own: the line is dotted, it has not arrived yet.
        ln = dots if p.sent_known and p.takes and not r.takes else line
        tail = "?" + ln if p.outside else ln * 2
        if p.sender == "client":
            arrow = " " * start + tail + " " + words + " " + ln * fill + tip
            arrow += " " * (TEXT_INNER - reach - start)
        else:
            arrow = " " * (TEXT_INNER - reach - start) + tip + ln * fill + " " + words + " " + tail[::-1]
            arrow += " " * start
        row = f"{seconds(p.ns, origin):>{TEXT_TIME}} {left}{arrow}{right}"
        beside, under = marks_beside([MARK_WORDS[m] for m in p.marks] + take_marks(r, pic),
                                     TEXT_WIDTH - width(row) - 1)
        yield (row + (f" {beside}" if beside else ""))
        if under:
            yield from [pad + "  " + w for w in textwrap.wrap(st.text(under), TEXT_WIDTH - len(pad) - 2)]
    if parted:
        yield None
    yield pad + pole + " " * TEXT_INNER + pole
    yield from textwrap.wrap(pic.summary, TEXT_WIDTH)
