"""The ladder as text: two lifelines, an arrow per row, at most 80 columns.

A row's line is its time, then what lies between the two lifelines and the marks beside it.
The rows of a long run repeat (the same states, the same receipts, the same arrows but for
their payload), so what follows the time is drawn once for each kind of row and kept: for an
arrow, the lines around its label and the marks after it, the label put in between."""

import textwrap

from .items import Note
from .layout import Gap, Row, TakeRow
from .wire import CLIENT_PORT, HEADER, SERVER_PORT, info
from .words import (HELD_BACK, MARK_WORDS, PAYLOAD_CHARS, PLAIN, cut, gap_text, label, note_text, payload_chars, seconds,
                    take_marks, take_text, width)


TEXT_TIME = 8  # "9999.999"
TEXT_GAP = 6  # where a lost arrow stops short of the receiver
TEXT_INNER = 46  # between the two lifelines
TEXT_WIDTH = 80  # no line longer: what does not fit goes under its row
TIME = f">{TEXT_TIME}.3f"  # a row's time, in seconds since the origin, right-aligned
NOT_SHOWN = PAYLOAD_CHARS + 1  # the width of a payload not shown as it is
KEPT = 4096  # at most this many kinds of row kept, however varied the run
BATCH = 4096  # rows to a piece of text_pieces


def fit_label(row, origin, style, room):
    """The label with its payload shortened until it fits in room columns."""
    for chars in range(PAYLOAD_CHARS, 0, -1):
        text = label(row, origin, style, chars)
        if width(text) <= room:
            return text
    return info(row.first.datagram, row.first.length)


def stamp(n):
    """A row's time, n ns since the origin, as text; and the times (lo <= n < hi) that have
    the same text: those of the same millisecond, away from the half where it rounds."""
    text = f"{n / 1e9:{TIME}}"
    k, rest = divmod(n + 500_000, 1_000_000)
    # Below 10^15 ns (11 days) the float's error is far under the nanosecond that keeps a
    # time from the half: the text is the millisecond's.
    if rest and 0 <= n < 10**15:
        return text, k * 1_000_000 - 499_999, k * 1_000_000 + 500_000
    return text, n, n


CLIENT_WAITS, SERVER_WAITS = 1, 2
# bytes.translate tables: a row's bits with a side's bit set.
WITH_BIT = {bit: bytes(m | bit for m in range(256)) for bit in (CLIENT_WAITS, SERVER_WAITS)}


def running_side(spans, rows_count):
    """For each row, the sides that have a wait running across it (a heavier lifeline), as
    bits: CLIENT_WAITS, SERVER_WAITS."""
    marks = bytearray(rows_count)
    client, server = WITH_BIT[CLIENT_WAITS], WITH_BIT[SERVER_WAITS]
    for t, a, b in spans:
        lo, hi = int(a + 0.5), int(b + 0.5)
        if lo < 0:
            lo = 0
        if hi > rows_count:
            hi = rows_count
        if lo < hi:
            marks[lo:hi] = marks[lo:hi].translate(client if t.side == "client" else server)
    return marks


def wrapped(s, room):
    """s on lines of at most room columns, broken at its blanks (a word longer than a line
    at room)."""
    if width(s) <= room:
        return [s]
    lines, line = [], ""
    for word in s.split(" "):
        while width(word) > room:
            if line:
                lines.append(line)
                line = ""
            head = cut(word, room - 1, PLAIN)[:-1]
            lines.append(head)
            word = word[len(head):]
        if line and width(line) + 1 + width(word) <= room:
            line += " " + word
        else:
            if line:
                lines.append(line)
            line = word
    return lines + [line] if line else lines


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
    yield "".join(s.rstrip() + "\n" for s in head_lines(pic))
    for batch in row_lines(pic):
        batch.append("")
        yield "\n".join(batch)
    yield "".join(s.rstrip() + "\n" for s in foot_lines(pic))


def text_parts(pic):
    """The text's lines: the heads and the words above the rows, the rows, and the end."""
    return head_lines(pic), [line for batch in row_lines(pic) for s in batch for line in s.split("\n")], \
        foot_lines(pic)


def glyphs(style):
    """line, dots, head_r, head_l, cross, pole, busy, gap: what the lines are drawn with."""
    if style.ascii:
        return "-", ".", ">", "<", "X", "|", ":", ":"
    return "─", "┄", "▶", "◀", "✕", "│", "┃", "⋮"


def head_lines(pic):
    """The two lifelines' names and ports, the warnings, and the lifelines' start."""
    pole = glyphs(pic.style)[5]
    pad = " " * (TEXT_TIME + 1)
    out = [pad + "client".ljust(TEXT_INNER + 1) + "server",
           pad + f"UDP {CLIENT_PORT}".ljust(TEXT_INNER + 1) + f"UDP {SERVER_PORT}"]
    out += [line for w in pic.words for line in textwrap.wrap(pic.style.text(w), 80)]
    out.append(pad + pole + " " * TEXT_INNER + pole)
    return out


def foot_lines(pic):
    """The lifelines' end and the summary."""
    pole = glyphs(pic.style)[5]
    return [" " * (TEXT_TIME + 1) + pole + " " * TEXT_INNER + pole] + textwrap.wrap(pic.summary, TEXT_WIDTH)


def row_lines(pic):
    """The rows' lines, without trailing blanks, in lists: those of BATCH rows at a time.

    Each row is its time, then:
    - a note: its words on its side's lifeline ("[STATE]" for a state entered);
    - a receipt on a row of its own: "took ..." on the receiver's lifeline;
    - an arrow: from the sender's lifeline to the receiver's, its label in it ("── label ──▶",
      dotted when it is taken later, stopped short at "✕" when lost, from "?" halfway when it
      came from outside), then its marks beside it and what does not fit under it;
    - rows left out: their words between two "⋮".
    A lifeline is heavier ("┃") where a wait of its side runs across the row."""
    st, origin = pic.style, pic.origin
    line, dots, head_r, head_l, cross, pole, busy, vdots = glyphs(st)
    pad = " " * (TEXT_TIME + 1)
    poles = [(pole, pole), (busy, pole), (pole, busy), (busy, busy)]  # by the bits of a row's waits
    waits = running_side(pic.spans, len(pic.rows))
    plain_room = TEXT_INNER - 3 - 1 - 2  # for the label of an arrow neither lost nor from outside

    def on_lifeline(words, side, w):
        """What follows the time on a row of words on a side's lifeline: words too long for
        one line go on under it, on lines of their own (lifeline_lines)."""
        lines = lifeline_lines(words, side, w)
        return lines[0] if len(lines) == 1 else "\n".join([lines[0]] + [pad + s for s in lines[1:]])

    def lifeline_lines(words, side, w):
        left, right = poles[w]
        out = []
        for part in wrapped(words, TEXT_INNER - 2):
            inner = (" " + part).ljust(TEXT_INNER) if side == "client" else (part + " ").rjust(TEXT_INNER)
            out.append(f"{left}{inner}{right}".rstrip())
        return out

    def arrow_parts(words_width, sender, outside, lost, dotted, w, marks, time_width):
        """The arrow's line around its label: what comes before the label (from the
        sender's lifeline), what comes after (the arrow's end, the receiver's lifeline and the
        marks beside), and the lines of the marks under it."""
        # From outside: the arrow starts halfway, at a question mark.
        start = TEXT_INNER // 2 if outside else 0
        reach = TEXT_INNER - start - (TEXT_GAP if lost else 0)
        fill = reach - 3 - words_width - 1 - 1
        tip = cross if lost else (head_r if sender == "client" else head_l)
        # Taken later, on a row of its own: the line is dotted, it has not arrived yet.
        ln = dots if dotted else line
        tail = "?" + ln if outside else ln * 2
        if sender == "client":
            before = " " * start + tail + " "
            after = " " + ln * fill + tip + " " * (TEXT_INNER - reach - start)
        else:
            before = " " * (TEXT_INNER - reach - start) + tip + ln * fill + " "
            after = " " + tail[::-1] + " " * start
        left, right = poles[w]
        row_width = time_width + 1 + 1 + width(before) + words_width + width(after) + 1
        beside, under = marks_beside(marks, TEXT_WIDTH - row_width - 1)
        after = (after + right + (f" {beside}" if beside else "")).rstrip()
        under = textwrap.wrap(st.text(under), TEXT_WIDTH - len(pad) - 2) if under else []
        return left + before, after, [(pad + "  " + s).rstrip() for s in under]

    def shown_width(text):
        """The width of a payload's text shown as it is (payload_text leaves it so: no
        control character, nothing to make ASCII), or NOT_SHOWN."""
        if text.isascii():
            return len(text) if text.isprintable() else NOT_SHOWN
        return width(text) if not st.ascii and text.isprintable() else NOT_SHOWN

    infos = {}  # (header, whole length): the Info words of a PDU

    def row_label(r, room):
        """The arrow's label and its width: a payload short and plain enough is shown whole
        (what fit_label gives it, found without trying shorter ones)."""
        p = r.first
        d = p.datagram
        if r.count == 1 and (len(d) <= HEADER or not p.length or p.length <= len(d)):
            key = (d[:HEADER], p.length or len(d))
            words = infos.get(key)
            if words is None:
                words = info(d, p.length)
                if len(infos) < KEPT:
                    infos[key] = words
            if len(d) <= HEADER:
                return words, len(words)
            text = payload_chars(d)
            shown = shown_width(text)
            if shown <= PAYLOAD_CHARS and len(words) + 3 + shown <= room:
                return f'{words} "{text}"', len(words) + 3 + shown
        words = fit_label(r, origin, st, room)
        return words, width(words)

    arrows = {}  # (label's width, sender, outside, lost, dotted, waits, marks, time's width): parts

    def arrow(r, w, time_width):
        """Any arrow: what comes before its label, the label, what comes after, the lines
        under it."""
        p = r.first
        marks = p.marks
        outside, lost = "outside" in marks, "lost" in marks
        room = TEXT_INNER - (TEXT_INNER // 2 if outside else 0) - 3 - 1 - 2 - (TEXT_GAP if lost else 0)
        words, words_width = row_label(r, room)
        dotted = not r.takes and p.sent_known and bool(p.takes)
        said = tuple([MARK_WORDS[m] for m in marks] + take_marks(r, pic))
        key = (words_width, p.sender, outside, lost, dotted, w, said, time_width)
        parts = arrows.get(key)
        if parts is None:
            parts = arrow_parts(*key)
            if len(arrows) < KEPT:
                arrows[key] = parts
        return parts[0], words, parts[1], parts[2]

    shapes = {}  # (label's width, sender, dotted, waits, time's width): before and after the label

    def plain_parts(p, shown, dotted, w, time_width):
        """A plain arrow's line before and after its payload, its Info words in it (shown:
        the payload's width, None for none); None when its label is not drawn whole."""
        words = info(p.datagram, p.length)
        words_width = len(words) if shown is None else len(words) + 3 + shown
        if shown is not None and (shown > PAYLOAD_CHARS or words_width > plain_room):
            return None
        key = (words_width, p.sender, dotted, w, time_width)
        parts = shapes.get(key)
        if parts is None:
            parts = arrow_parts(words_width, p.sender, False, False, dotted, w, (), time_width)[:2]
            shapes[key] = parts
        before, after = parts
        return (before + words, after) if shown is None else (f'{before}{words} "', '"' + after)

    plain = {}  # (header, whole length, payload's width, sender, dotted, waits, time's width): parts

    receipts = {}  # (header, whole length, how it was taken, side, waits, sent's width): parts

    def receipt_parts(take, w):
        """A receipt's line before and after the time its PDU was sent; None when its words
        are cut."""
        words = take_text(take, origin, st)
        if width(words) > TEXT_INNER - 2:
            return None
        line = on_lifeline(words, take.side, w)
        if not take.pdu.sent_known:
            return line, ""
        at = line.index(" sent at ") + len(" sent at ")
        return line[:at], line[at + len(seconds(take.pdu.ns, origin)):]

    notes = {}  # (kind, side, text, waits): what follows the time on a note's row

    t, lo, hi = "", 0, 0  # the last row's time, and the times that have its text
    rows = pic.rows
    for at in range(0, len(rows), BATCH):
        batch = []
        keep = batch.append
        for r, w in zip(rows[at:at + BATCH], waits[at:at + BATCH]):
            cls = type(r)
            if cls is Note and r.kind != "wrong":
                # A note's words are those of every note of its kind, side and text.
                key = (r.kind, r.side, r.text, w)
                rest = notes.get(key)
                if rest is None:
                    rest = on_lifeline(note_text(r, st), r.side, w)
                    if len(notes) < KEPT:
                        notes[key] = rest
                n = r.ns - origin
                if not lo <= n < hi:
                    t, lo, hi = stamp(n)
                keep(f"{t} {rest}")
            elif cls is Row or cls not in (Note, TakeRow, Gap):
                p = r.first
                n = p.ns - origin
                if not lo <= n < hi:
                    t, lo, hi = stamp(n)
                # The plain arrow: one PDU, unmarked, taken once, its bytes all known; its line is
                # that of every plain arrow of its header, but for its payload.
                parts, d = None, p.datagram
                if not p.marks and not p.net and len(p.takes) == 1 and r.count == 1 and (
                        not p.length or p.length <= len(d)):
                    dotted = not r.takes and p.sent_known
                    if len(d) <= HEADER:
                        text, shown = "", None
                    else:
                        text = payload_chars(d)
                        shown = shown_width(text)
                    key = (d[:HEADER], p.length or len(d), shown, p.sender, dotted, w, len(t))
                    parts = plain.get(key, False)
                    if parts is False:
                        parts = plain_parts(p, shown, dotted, w, len(t))
                        if len(plain) < KEPT:
                            plain[key] = parts
                if parts is not None:
                    keep(f"{t} {parts[0]}{text}{parts[1]}")
                else:
                    before, words, after, under = arrow(r, w, len(t))
                    keep(f"{t} {before}{words}{after}")
                    batch += under
            elif cls is TakeRow:
                take = r.take
                n = take.ns - origin
                if not lo <= n < hi:
                    t, lo, hi = stamp(n)
                # A receipt's line is that of every receipt of its header taken alike, but for
                # the time its PDU was sent: mostly in the millisecond of this row.
                p = take.pdu
                d = p.datagram
                sent = "" if not p.sent_known else t.lstrip() if lo <= p.ns - origin < hi else seconds(p.ns, origin)
                key = (d[:HEADER], p.length or len(d), p.sent_known, take.got is not None, bool(take.corrupted),
                       take.duplicate, take.action == HELD_BACK, take.side, w, len(sent))
                parts = receipts.get(key, False)
                if parts is False:
                    parts = receipt_parts(take, w)
                    if len(receipts) < KEPT:
                        receipts[key] = parts
                if parts is not None:
                    keep(f"{t} {parts[0]}{sent}{parts[1]}")
                else:
                    keep(f"{t} {on_lifeline(take_text(take, origin, st), take.side, w)}")
            elif cls is Gap:
                words = textwrap.wrap(st.text(gap_text(r, origin)), TEXT_WIDTH)
                batch += [pad + vdots] + [s.rstrip() for s in words] + [pad + vdots]
            else:  # a wrong delivery: in words, whole, under its row
                n = r.ns - origin
                if not lo <= n < hi:
                    t, lo, hi = stamp(n)
                keep(f"{t} {on_lifeline('a wrong delivery:', r.side, w)}")
                whole = textwrap.wrap(st.text(note_text(r, st)), 80 - len(pad) - 2)
                batch += [(pad + "  " + s).rstrip() for s in whole]
        yield batch
