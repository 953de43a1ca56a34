"""The words every format writes: an arrow's label, its marks, a note, a receipt, the rows
left out and the summary line, in plain text or in ASCII."""

import os
import unicodedata
from dataclasses import dataclass

from .layout import Row, row_ns
from .names import command
from .wire import HEADER, info


PAYLOAD_CHARS = 20  # payload text shown on an arrow, before "…"
MARK_WORDS = {
    "retransmission": "retransmission",
    "synack": "repeated SYN-ACK",
    "dupack": "duplicate ACK",
    "lost": "lost",
    "outside": "from outside",
    "held": "held back: the application's queue was full",
}
# A receipt's action when the server took no new data: neither acknowledged nor delivered.
HELD_BACK = "held back"


@dataclass
class Style:
    ascii: bool

    def text(self, s):
        if not self.ascii:
            return s
        # Accented letters keep their base letter; anything else without one becomes "?".
        base = unicodedata.normalize("NFKD", s)
        return "".join(c if c.isascii() else "" if unicodedata.combining(c) else "?" for c in base)

    @property
    def times(self):
        return "x" if self.ascii else "×"

    @property
    def ellipsis(self):
        return "..." if self.ascii else "…"


PLAIN = Style(False)


def char_width(c):
    return 0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1


# str.translate: the characters of one column taken out, ASCII and those the drawings are
# made of (lines, arrow heads, dots).
ONE_COLUMN_DROP = dict.fromkeys(list(range(128)) + [
    ord(c) for c in "─┄▶◀✕│┃⋮·…×" if char_width(c) == 1])


def width(s):
    if s.isascii():
        return len(s)
    # Each character of one column known as such: only the others are weighed one by one.
    rest = s.translate(ONE_COLUMN_DROP)
    return len(s) - len(rest) + sum(map(char_width, rest)) if rest else len(s)


def cut(s, chars, style):
    if width(s) <= chars:
        return s
    out, used = "", 0
    for c in s:
        used += width(c)
        if used > chars:
            return out + style.ellipsis
        out += c
    return out


def payload_chars(datagram):
    """A datagram's payload as text, the newline and terminating zero of a client line
    dropped."""
    raw = datagram[HEADER:]
    if raw.endswith(b"\n\0"):  # a client line, as it mostly is
        return raw[:-2].decode("utf-8", "replace")
    if raw.endswith(b"\0"):
        raw = raw[:-1]
    if raw.endswith(b"\n"):
        raw = raw[:-1]
    return raw.decode("utf-8", "replace")


# What a payload never shows as it is: controls, format characters (a change of direction),
# line and paragraph separators, and what is not a character.
UNSHOWN = ("Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp")


def payload_text(datagram, style):
    """A client line as a person reads it: its newline and terminating zero dropped."""
    text = payload_chars(datagram)
    if text.isascii() and text.isprintable():  # no control character
        return style.text(text)
    dot = "." if style.ascii else "·"
    return style.text("".join(dot if unicodedata.category(c) in UNSHOWN else c for c in text))


def seconds(ns, origin):
    return f"{(ns - origin) / 1e9:.3f}"


def label(row, origin, style, chars=PAYLOAD_CHARS, fold_end=True):
    """The arrow's words: the dissector's Info, how many when folded, the payload."""
    p = row.first
    words = info(p.datagram, p.length)
    if row.count > 1:
        words += f" {style.times}{row.count}"
        if fold_end:
            words += f" to {seconds(row.end_ns, origin)}"
    if len(p.datagram) > HEADER:
        shown = cut(payload_text(p.datagram, style), chars, style)
        if p.length and p.length > len(p.datagram) and not shown.endswith(style.ellipsis):
            shown += style.ellipsis  # the log kept only its first bytes
        words += ' "' + shown + '"'
    return words


def marks_text(row):
    return ", ".join(MARK_WORDS[m] for m in row.first.marks)


def net_words(p):
    """What the network did to a PDU, in words beside its arrow."""
    if not p.net:
        return []
    words = ["duplicated by the network"] if p.copies > 1 else []
    for c in sorted(p.net):
        n = p.net[c]
        which = "" if p.copies == 1 else ("first copy " if c == 0 else "second copy ")
        if n.get("lost"):
            words.append(f"{which}lost by the network ({n['lost']})")
        if n.get("corrupt"):
            words.append(f"{which}corrupted (byte {n['corrupt'][0]}, bit {n['corrupt'][1]})")
        if n.get("reordered"):
            cause = n["reordered"]
            words.append(f"{which}reordered" + (f" (by {cause})" if cause in ("reorder", "jitter") else
                                                  " (as the network stopped)" if cause == "stop" else ""))
    return words


def note_text(note, style):
    if note.kind == "state":
        return f"[{note.text}]"
    return style.text(note.text)


def take_text(t, origin, style):
    p = t.pdu
    words = f"took {info(p.datagram, p.length)}"
    if p.sent_known:
        words += f" sent at {seconds(p.ns, origin)}"
    if t.got is not None:
        words += ", corrupted" if t.corrupted else ", with other bytes"
    words += " again (a duplicate)" if t.duplicate else ""
    return words + (", " + MARK_WORDS["held"] if t.action == HELD_BACK else "")


def gap_text(g, origin):
    return (f"{g.rows} rows left out ({g.pdus} PDUs), {seconds(g.ns, origin)} s to "
            f"{seconds(g.end_ns, origin)} s: {g.command}")


def window_command(pic, rows, room=None):
    """The command that draws rows (left out of a drawing), or the first of them, at most
    room, so that following it draws within the limit that left them out."""
    k = len(rows) - 1 if room is None else max(0, min(len(rows), room) - 1)
    # A window takes in every row within half a millisecond of its ends: it ends at a pause.
    least = k // 2
    while k < len(rows) - 1 and k > least and row_ns(rows[k + 1]) - row_ns(rows[k]) < 1_000_000:
        k -= 1
    files = " ".join(os.path.basename(f) for f in pic.files)
    fmt = "" if pic.fmt == "text" else f"--format {pic.fmt} "
    return (f"{command('ladder')} {fmt}--from {(row_ns(rows[0]) - pic.origin) / 1e9:.3f} "
            f"--to {(row_ns(rows[k]) - pic.origin) / 1e9:.3f} {files} draws "
            + ("them" if k == len(rows) - 1 else f"the first {k + 1} of them"))


def take_marks(r, pic):
    """Words for what became of a PDU, beside its marks."""
    words = []
    p = r.first
    if p.unseen and not r.takes and not p.takes:
        words.append(p.unseen)
    elif pic.both_logs and p.sent_known and not p.lost and not r.takes and not p.takes and r.count == 1:
        words.append("no record of its receipt")
    if len(p.takes) > 1 and r.takes is not p.takes:
        words.append(f"taken {len(p.takes)} times")
    return net_words(p) + words


def all_marks(r, pic):
    return ", ".join([m for m in [marks_text(r)] if m] + take_marks(r, pic))


def summary(rows, origin, name, wrong=(), upto=None):
    """The last line: the PDUs, those lost, the span and the wrong deliveries; upto: the
    time where a log ends that its side went on past, after which nothing is counted."""
    # One pass over the rows: a long run's are too many to go over once for each figure.
    total = lost = 0
    end = None
    for r in rows:
        if type(r) is Row:
            if upto is not None and r.first.ns > upto:
                continue
            total += r.count
            if r.first.marks and "lost" in r.first.marks:
                lost += r.count
            if end is None or r.end_ns > end:
                end = r.end_ns
    if upto is not None and end is not None:
        end = min(end, upto)
    span = seconds(end, origin) if end is not None else "0.000"
    line = f"{name}: {total} PDU{'' if total == 1 else 's'}, {lost} lost, to {span} s"
    if upto is not None:
        line += " (as far as both logs go)"
    if wrong:
        line += "; " + "; ".join(wrong[:3]) + (f"; and {len(wrong) - 3} more wrong deliveries" if len(wrong) > 3 else "")
    return line
