"""The ladder as one HTML page that needs no network: the run's data in columns, the page's
script and style (page.js, page.css beside this module) written into it, and the first rows
as SVG for a reader without JavaScript."""

import html
import json
import os
from array import array
from itertools import compress

from .items import SIDES, Note
from .layout import Gap, Picture, Row, TakeRow, cut_rows
from .svg import SVG_MAX_ROWS, draw_svg
from . import wire
from .words import MARK_WORDS, gap_text, net_words, window_command

HERE = os.path.dirname(os.path.abspath(__file__))


def asset(name):
    """A file of the page (its script, its style) as it is written into the page."""
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        return "\n" + f.read()


PAGE_STATIC_ROWS = 120  # rows drawn as SVG for a reader without JavaScript
MARK_BITS = {"retransmission": 1, "synack": 2, "dupack": 4, "lost": 8, "outside": 16}
# Each mark the page knows: its bit in a PDU's m, its words in the details and beside the arrow.
PAGE_MARKS = [(bit, MARK_WORDS[m], short) for (m, bit), short in zip(
    MARK_BITS.items(), ("again", "again", "dup ACK", "lost", "outside"))] + [
    (64, "no record of its receipt", "not taken"), (128, "taken more than once", "taken twice"),
    (256, "duplicated by the network", "duplicated"), (512, "corrupted by the network", "bit flipped"),
    (1024, "reordered by the network", "reordered"), (2048, "sent after the receiver’s log ends", "after its log"),
    (4096, "on its way as the receiver’s log ends", "on its way"),
    (8192, "held by the sender’s network as its log ends", "held at its end")]
# Listed only on the page of a run that held data back.
HELD_MARK = (16384, MARK_WORDS["held"], "held back")
EVERY_MARK_BIT = {**MARK_BITS, "held": HELD_MARK[0]}
ROW_KINDS = {"state": 2, "timer": 3, "delivered": 4, "rejected": 5, "other": 6, "wrong": 8}


class Numbered(dict):
    """Each key its number, in the order they first come."""

    def __missing__(self, key):
        at = self[key] = len(self)
        return at


class Strings(dict):
    """Each string once: strings[s], its number in the list the page holds (-1: None)."""

    def __init__(self):
        super().__init__({None: -1})
        self.list = []

    def __missing__(self, s):
        at = self[s] = len(self.list)
        self.list.append(s)
        return at

    __call__ = dict.__getitem__


SIDE = {s: i for i, s in enumerate(SIDES)}
# Why no receipt is known, by the first word of the words matching gives: sent after the
# receiver's log ends, on its way as it ends, in the sender's network as its own ends.
UNSEEN_BITS = {"sent": 2048, "on": 4096, "in": 8192}


def pdu_bits(p, both_logs):
    """A PDU's m: its marks, and what became of it, as bits (PAGE_MARKS; 32: only its
    receipt is known)."""
    bits = sum(EVERY_MARK_BIT[m] for m in p.marks)
    if not p.sent_known and not p.outside:
        bits |= 32
    if both_logs and p.sent_known and not p.lost and not p.takes and not p.unseen:
        bits |= 64
    if p.unseen and not p.takes:
        bits |= UNSEEN_BITS.get(p.unseen.split(" ", 1)[0], 2048)
    if len(p.takes) > 1:
        bits |= 128
    if p.net:
        bits |= (256 if p.copies > 1 else 0) | \
            (512 if any(n.get("corrupt") for n in p.net.values()) else 0) | \
            (1024 if any(n.get("reordered") for n in p.net.values()) else 0)
    return bits


def wrong_words(wrong):
    """A PDU's wrong deliveries, each named, as the details say them."""
    if len(wrong) == 1:
        return f"A wrong delivery: {wrong[0]}."
    return f"{len(wrong)} wrong deliveries: " + "; ".join(wrong) + "."


def net_of(p, strings):
    """A PDU's nw and fb: what its network did, in words (held times too), and the first bit
    it flipped (byte * 8 + bit)."""
    flips = [n["corrupt"] for n in p.net.values() if n.get("corrupt")]
    held = [n["held"] for n in p.net.values() if "held" in n]
    net = net_words(p) + (["held " + ", ".join(f"{h:.3f}" for h in held) + " ms by the network"]
                          if held else [])
    return strings("; ".join(net)) if net else -1, flips[0][0] * 8 + flips[0][1] if flips else -1


ROW_COLUMNS = ("k", "s", "t", "x")
ROW_TUPLE = ("k", "s", "t", None)  # x is written after the loop over the rows
PDU_COLUMNS = ("h", "n", "m", "f", "t", "row", "r", "rt", "k", "st", "tk", "af", "ac", "c", "nw", "fb", "wd", "w",
               "ms", "we")
# A PDU's tuple in the loop over the rows (then its identity, its waits running and those
# that ran out since its side's previous send): r, w and we are written after it.
PDU_TUPLE = tuple(None if k == "r" else k for k in PDU_COLUMNS if k not in ("w", "we")) + (None, None, None)
SPAN_COLUMNS = ("s", "n", "d", "a", "b", "f", "ra", "rb")
PIECE = 1024  # rows written in one piece of each column (the rows' tuples within the cache)
NUMBERS = {i: str(i) for i in range(-1, 4096)}  # the numbers most columns hold, as the page writes them
json_text = lambda v: json.dumps(v, ensure_ascii=False, separators=(",", ":")).replace("</", "<\\/")


DIGITS = bytes(range(48, 58)) + b"?" * 246  # 0 to 9 as their digit, any other byte as "?"


def small_ints_text(values):
    """Ints, most of them small, as a JSON list without its brackets."""
    v = values[0]
    if values.count(v) == len(values):  # most pieces of most columns: one value
        return ((NUMBERS.get(v) or str(v)) + ",") * (len(values) - 1) + (NUMBERS.get(v) or str(v))
    try:
        digits = bytes(values).translate(DIGITS)  # each from 0 to 9: one digit each
        if b"?" not in digits:
            return ",".join(digits.decode("ascii"))
    except ValueError:  # one below 0 or above 255
        pass
    try:
        return ",".join(map(NUMBERS.__getitem__, values))
    except KeyError:
        return ints_text(values)


def ints_text(values):
    """Ints as a JSON list without its brackets."""
    return ("%d," * len(values))[:-1] % values


def logged_text(values):
    """What the logs hold (ints, most of them) as a JSON list without its brackets."""
    if len(set(map(type, values))) == 1 and type(values[0]) is int:
        return small_ints_text(values)
    return json_text(values)[1:-1]


# How each column is written: its values are small ints (kinds, sides, marks, counts, the
# numbers of the strings), ints (times, rows), or what the logs hold, written by json.
SMALL, INTS = small_ints_text, ints_text
JSON = logged_text
WRITE = {"rows": {"k": SMALL, "s": SMALL, "t": INTS, "x": INTS},
         "pdus": {"h": INTS, "n": JSON, "m": SMALL, "f": SMALL, "t": INTS, "row": INTS, "r": INTS, "rt": INTS,
                  "k": SMALL, "st": SMALL, "tk": SMALL, "af": SMALL, "ac": SMALL, "c": SMALL, "nw": SMALL,
                  "fb": JSON, "wd": SMALL, "ms": JSON},  # w: json, once the waits are known
         "spans": {"s": SMALL, "n": SMALL, "d": JSON, "a": INTS, "b": INTS, "f": SMALL, "ra": INTS, "rb": INTS}}


class PageData:
    """The run in columns: one list per field, numbers where they can be, each string and
    each PDU's bytes once. Times in µs since the start. Each column is kept as the JSON of
    its values (without the brackets), in pieces of PIECE rows: what the page writes."""

    def __init__(self, pic):
        strings = self.strings = Strings()
        origin, rows, both = pic.origin, pic.rows, pic.both_logs
        self.hexes = hex_at = Numbered()  # each PDU's bytes: their number
        self.rows, self.pdus, self.spans = ({k: [] for k in columns} for columns in (
            ROW_COLUMNS, PDU_COLUMNS, SPAN_COLUMNS))
        # Each row, and each PDU, as a tuple of its columns (and of its identity), a piece of
        # rows at a time. Written once all rows are known: a row's x (a receipt of a PDU
        # drawn on a row of its own: the PDU's number), a PDU's r (that row, when the
        # receipt is not drawn on the PDU's arrow) and its waits.
        row_of, pdu_of, pdus, receipts = [], [], 0, []
        held = False  # a PDU held back: the page lists its mark
        add_row, add_pdu = row_of.append, pdu_of.append
        rx, pr, prow, pid, waits, ran_out = array("q"), array("q"), array("q"), array("Q"), [], []
        for lo in range(0, len(rows), PIECE):
            for i, r in enumerate(rows[lo:lo + PIECE], lo):
                cls = type(r)
                if cls is Row:
                    p = r.first
                    side, takes, net = SIDE[p.sender], p.takes, p.net
                    sent, k = (p.ns - origin) // 1000, len(takes)
                    add_row((0, side, sent, pdus))
                    pdus += 1
                    # Most PDUs: no mark, sent and taken once, nothing done by the network.
                    bits = 0 if k == 1 and not p.marks and p.sent_known and not net else pdu_bits(p, both)
                    held = held or bits & HELD_MARK[0]
                    # The strings numbered in the page's order: nw, wd, st, tk, af, ac.
                    nw, fb = net_of(p, strings) if net else (-1, -1)
                    wd, st = strings[wrong_words(p.wrong)] if p.wrong else -1, strings[p.state]
                    if takes:
                        first = takes[0]
                        rt, tk, af, ac = ((first.ns - origin) // 1000, strings[first.took], strings[first.after],
                                          strings[first.action])
                    else:
                        rt = tk = af = ac = -1
                    # ms: a client's DATA: the message its log numbers
                    add_pdu((hex_at[p.datagram], p.length or 0, bits, side, sent, i, i if r.takes else -1, rt, k,
                             st, tk, af, ac, r.count, nw, fb, wd, p.message or 0, id(p), p.waits, p.ran_out))
                elif cls is Note:
                    add_row((ROW_KINDS[r.kind], SIDE[r.side], (r.ns - origin) // 1000, strings[r.text]))
                elif cls is TakeRow:
                    receipts.append((i, id(r.take.pdu)))
                    add_row((1, SIDE[r.take.side], (r.ns - origin) // 1000, -1))
                else:  # a Gap: the page draws every row, but keeps the shape
                    add_row((7, 0, (r.ns - origin) // 1000, strings[gap_text(r, origin)]))
            columns = list(zip(*row_of))
            if columns:
                rx.extend(array("q", columns[3]))
                self.add("rows", ROW_TUPLE, columns)
            columns = list(zip(*pdu_of))
            if columns:
                pr.extend(array("q", columns[6]))
                prow.extend(array("q", columns[5]))
                pid.extend(array("Q", columns[-3]))
                waits.extend(columns[-2])
                ran_out.extend(columns[-1])
                self.add("pdus", PDU_TUPLE, columns)
            row_of.clear()
            pdu_of.clear()
        # Each receipt of its own row: the PDU drawn last before it.
        arrows = {p: [] for _, p in receipts}
        for at in compress(range(len(pid)), map(arrows.__contains__, pid)):
            arrows[pid[at]].append(at)
        for i, p in receipts:
            at = -1
            for drawn in reversed(arrows[p]):
                if prow[drawn] < i:
                    at = drawn
                    break
            rx[i] = at
            if at >= 0 and pr[at] < 0:  # the PDU's r: its first row of its own
                pr[at] = i
        del receipts, arrows, prow, pid
        self.rows["x"] = [ints_text(tuple(rx[lo:lo + PIECE])) for lo in range(0, len(rx), PIECE)]
        self.pdus["r"] = [ints_text(tuple(pr[lo:lo + PIECE])) for lo in range(0, len(pr), PIECE)]
        del rx, pr
        waited = {id(t) for column in (waits, ran_out) for w in filter(None, column) for t in w}
        span_of = {id(t): j for j, (t, _, _) in enumerate(pic.spans) if id(t) in waited} if waited else {}
        for k, column in (("w", waits), ("we", ran_out)):
            self.pdus[k] = [json_text([[span_of[id(t)] for t in w if id(t) in span_of] if w else NO_WAITS
                                       for w in piece])[1:-1] if any(piece) else "[]," * (len(piece) - 1) + "[]"
                            for piece in (column[lo:lo + PIECE] for lo in range(0, len(column), PIECE))]
        del waits, ran_out
        spans, span_of = pic.spans, []
        for lo in range(0, len(spans), PIECE):
            for t, a, b in spans[lo:lo + PIECE]:
                span_of.append((SIDE[t.side], strings[t.name], t.duration, (t.set_ns - origin) // 1000,
                                (t.end_ns - origin) // 1000 if t.end_ns is not None else -1, strings[t.fate],
                                round(a * 2), round(b * 2)))
            self.add("spans", SPAN_COLUMNS, list(zip(*span_of)))
            span_of.clear()
        self.rest = {"logs": pic.from_logs, "both": pic.both_logs, "words": pic.words,
                     "files": [os.path.basename(f) for f in pic.files], "summary": pic.summary,
                     "wire": {"header": wire.HEADER, "fields": wire.FIELDS, "kinds": wire.KINDS},
                     "marks": PAGE_MARKS + [HELD_MARK] if held else PAGE_MARKS}

    def add(self, section, names, columns):
        """A piece of rows, column by column (columns in the order of names): their JSON
        added to each column's pieces (but those named None)."""
        pieces, write = getattr(self, section), WRITE[section]
        for k, values in zip(names, columns):
            if k:
                pieces[k].append(write[k](values))


NO_WAITS = ()


def page_data(pic):
    """The run in columns (PageData), as one object."""
    d = PageData(pic)
    whole = lambda columns: {k: json.loads("[" + ",".join(pieces) + "]") for k, pieces in columns.items()}
    return {"strings": d.strings.list, "hex": [h.hex() for h in d.hexes], "rows": whole(d.rows),
            "pdus": whole(d.pdus), "spans": whole(d.spans), **d.rest}


def draw_html(pic, live=None):
    """The page; live: the address of the stream of Server-Sent Events that sends it the run
    again as it grows (tools/ladder --follow)."""
    return "".join(html_pieces(pic, live))


def list_pieces(texts):
    """A JSON list from the texts of its items, a piece of them in each."""
    yield "["
    sep = ""
    for text in texts:
        yield sep + text
        sep = ","
    yield "]"


def script_json(d, live=None):
    """The JSON of a PageData (its member "live" last, if given) as a page's script holds it
    ("</" written "<\\/"), a piece at a time."""
    strings, hexes = d.strings.list, list(d.hexes)
    yield '{"strings":'
    yield from list_pieces(json_text(strings[lo:lo + PIECE])[1:-1] for lo in range(0, len(strings), PIECE))
    yield ',"hex":'
    yield from list_pieces('"' + '","'.join([h.hex() for h in hexes[lo:lo + PIECE]]) + '"'
                           for lo in range(0, len(hexes), PIECE))
    for name in ("rows", "pdus", "spans"):
        sep = f',"{name}":{{'
        for k, pieces in getattr(d, name).items():
            yield f'{sep}"{k}":'
            yield from list_pieces(pieces)
            sep = ","
        yield "}"
    rest = {**d.rest, **({"live": live} if live else {})}
    yield "," + json_text(rest)[1:]


def html_pieces(pic, live=None):
    """draw_html's page, a piece at a time: the run's data is never held whole as text."""
    data = PageData(pic)
    title = f"VELTO run: {pic.name}"
    sources = "the event logs" if pic.from_logs else "a capture"
    rows, spans = cut_rows(pic.rows, pic.spans, PAGE_STATIC_ROWS, "")
    if len(rows) < len(pic.rows):
        g = next(r for r in rows if isinstance(r, Gap))
        g.command = window_command(Picture(**{**pic.__dict__, "fmt": "svg"}), g.left, SVG_MAX_ROWS - 24)
    static = draw_svg(Picture(**{**pic.__dict__, "rows": rows, "spans": spans}), standalone=False)
    rows = spans = g = None  # the rows left out (held by the Gap) kept no longer
    words = "".join(f'<p class="warning" title="{html.escape(w)}">{html.escape(w)}</p>' for w in pic.words)
    head = "\n".join([
        "<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width">',
        f"<title>{html.escape(title)}</title>", f"<style>{asset('page.css')}</style>", "</head>", "<body>",
        f'<header><h1>{html.escape(title)}</h1><p id="about" title="Click for all of it"><span id="summary">{html.escape(pic.summary)}</span>, '
        f"drawn from {sources}{' as it is written' if live else ''}.</p>{words}"
        '<p id="keys" hidden><span id="keytext">Keys: ↓ ↑ step, r/R repetition, l/L loss, s/S state change, '
        'v to scale, ? legend, t time: </span><input id="goto" placeholder="seconds" aria-label="go to a time, in seconds">'
        '<button id="scale" type="button">to scale</button><button id="legend-button" type="button">legend</button>'
        '<button id="export" type="button">SVG of the view</button><button id="link" type="button">link</button></p>'
        '<p id="status" role="status" aria-live="polite"></p></header>',
        '<main><div id="ladder" tabindex="0"><div id="static">', static, "</div></div>",
        '<div id="overview" title="The whole run: state changes (green ticks), repetitions (purple triangles), losses (red crosses). '
        'Click to go there."></div>',
        '<aside id="detail"><h2>The selected PDU</h2><p class="hint" id="hint">Each arrow is one PDU; '
        "its details show here with JavaScript on.</p></aside></main>",
        '<script type="application/json" id="pdus">'])
    del static
    yield head
    del head
    yield from script_json(data, live)
    del data
    yield "\n".join(["</script>", f"<script>{asset('page.js')}</script>", "</body>", "</html>", ""])
