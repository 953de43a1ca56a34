"""The ladder as one HTML page that needs no network: the run's data in columns, the page's
script and style (page.js, page.css beside this module) written into it, and the first rows
as SVG for a reader without JavaScript."""

import html
import json
import os
from array import array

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
    (1024, "reordered by the network", "reordered"), (2048, "sent after the receiver’s log ends", "after its log")]
ROW_KINDS = {"state": 2, "timer": 3, "delivered": 4, "rejected": 5, "other": 6, "wrong": 8}


class Strings:
    """Each string once: its number in a list the page holds."""

    def __init__(self):
        self.index, self.list = {}, []

    def __call__(self, s):
        if s is None:
            return -1
        at = self.index.get(s)
        if at is None:
            at = self.index[s] = len(self.list)
            self.list.append(s)
        return at


SIDE = {s: i for i, s in enumerate(SIDES)}


def pdu_bits(p, both_logs):
    """A PDU's m: its marks, and what became of it, as bits (PAGE_MARKS; 32: only its
    receipt is known)."""
    bits = sum(MARK_BITS[m] for m in p.marks)
    if not p.sent_known and not p.outside:
        bits |= 32
    if both_logs and p.sent_known and not p.lost and not p.takes and not p.unseen:
        bits |= 64
    if p.unseen and not p.takes:
        bits |= 2048
    if len(p.takes) > 1:
        bits |= 128
    if p.net:
        bits |= (256 if p.copies > 1 else 0) | \
            (512 if any(n.get("corrupt") for n in p.net.values()) else 0) | \
            (1024 if any(n.get("reordered") for n in p.net.values()) else 0)
    return bits


def net_of(p, strings):
    """A PDU's nw and fb: what its network did, in words (held times too), and the first bit
    it flipped (byte * 8 + bit)."""
    flips = [n["corrupt"] for n in p.net.values() if n.get("corrupt")]
    held = [n["held"] for n in p.net.values() if "held" in n]
    net = net_words(p) + (["held " + ", ".join(f"{h:.3f}" for h in held) + " ms by the network"]
                          if held else [])
    return strings("; ".join(net)) if net else -1, flips[0][0] * 8 + flips[0][1] if flips else -1


ROW_COLUMNS = ("k", "s", "t", "x")
PDU_COLUMNS = ("h", "n", "m", "f", "t", "row", "r", "rt", "k", "st", "tk", "af", "ac", "c", "nw", "fb", "wd", "w",
               "ms")
# A PDU's tuple in the loop over the rows: r and w are written after it.
PDU_TUPLE = tuple(None if k == "r" else k for k in PDU_COLUMNS if k != "w")
SPAN_COLUMNS = ("s", "n", "d", "a", "b", "f", "ra", "rb")
PIECE = 1 << 15  # rows written in one piece of each column
NUMBERS = {i: str(i) for i in range(-1, 4096)}  # the numbers most columns hold, as the page writes them
json_text = lambda v: json.dumps(v, ensure_ascii=False, separators=(",", ":")).replace("</", "<\\/")


def small_ints_text(values):
    """Ints, most of them small, as a JSON list without its brackets."""
    try:
        return ",".join(map(NUMBERS.__getitem__, values))
    except KeyError:
        return ints_text(values)


def ints_text(values):
    """Ints as a JSON list without its brackets."""
    return ("%d," * len(values))[:-1] % values


# How each column is written: its values are small ints (kinds, sides, marks, counts, the
# numbers of the strings), ints (times, rows), or what the logs hold, written by json.
SMALL, INTS = small_ints_text, ints_text
JSON = lambda values: json_text(values)[1:-1]
WRITE = {"rows": {"k": SMALL, "s": SMALL, "t": INTS, "x": INTS},
         "pdus": {"h": INTS, "n": JSON, "m": SMALL, "f": SMALL, "t": INTS, "row": INTS, "r": INTS, "rt": INTS,
                  "k": SMALL, "st": SMALL, "tk": SMALL, "af": SMALL, "ac": SMALL, "c": SMALL, "nw": SMALL,
                  "fb": JSON, "wd": SMALL, "w": JSON, "ms": JSON},
         "spans": {"s": SMALL, "n": SMALL, "d": JSON, "a": INTS, "b": INTS, "f": SMALL, "ra": INTS, "rb": INTS}}


class PageData:
    """The run in columns: one list per field, numbers where they can be, each string and
    each PDU's bytes once. Times in µs since the start. Each column is kept as the JSON of
    its values (without the brackets), in pieces of PIECE rows: what the page writes."""

    def __init__(self, pic):
        strings = self.strings = Strings()
        intern, get = strings, strings.index.get
        origin, rows, both = pic.origin, pic.rows, pic.both_logs
        self.hexes = hex_at = {}  # each PDU's bytes: their number
        self.rows, self.pdus, self.spans = ({k: [] for k in columns} for columns in (
            ROW_COLUMNS, PDU_COLUMNS, SPAN_COLUMNS))
        taken = {id(r.take.pdu) for r in rows if type(r) is TakeRow}  # PDUs with receipts of their own
        pdu_at, own_row = {}, {}
        # Each row, and each PDU, as a tuple of its columns, a piece of rows at a time.
        row_of, pdu_of, pdus = [], [], 0
        add_row, add_pdu = row_of.append, pdu_of.append
        # Written once all rows are known: a PDU's r (its receipt may have a later row of its
        # own), its waits (the sender's, as it sent it: an expiry since its previous send listed).
        r_column, waits = array("q"), []
        add_waits = waits.append
        for lo in range(0, len(rows), PIECE):
            for i, r in enumerate(rows[lo:lo + PIECE], lo):
                cls = type(r)
                if cls is Row:
                    p = r.first
                    at, side, takes, net = pdus, SIDE[p.sender], p.takes, p.net
                    pdus += 1
                    if id(p) in taken:
                        pdu_at[id(p)] = at, bool(r.takes)
                    sent = (p.ns - origin) // 1000
                    add_row((0, side, sent, at))
                    # Most PDUs: no mark, sent and taken once, nothing done by the network.
                    bits = 0 if not p.marks and p.sent_known and len(takes) == 1 and not net else pdu_bits(p, both)
                    nw, fb = net_of(p, strings) if net else (-1, -1)
                    wd = intern(p.wrong) if p.wrong else -1
                    h = hex_at.get(p.datagram)
                    if h is None:
                        h = hex_at[p.datagram] = len(hex_at)
                    st = get(p.state)
                    if st is None:
                        st = intern(p.state)
                    if takes:
                        first = takes[0]
                        tk, af, ac = get(first.took), get(first.after), get(first.action)
                        tk = intern(first.took) if tk is None else tk
                        af = intern(first.after) if af is None else af
                        ac = intern(first.action) if ac is None else ac
                        rt = (first.ns - origin) // 1000
                    else:
                        rt = tk = af = ac = -1
                    add_waits(p.waits)
                    # ms: a client's DATA: the message its log numbers
                    add_pdu((h, p.length or 0, bits, side, sent, i, i if r.takes else -1, rt, len(takes), st, tk, af,
                             ac, r.count, nw, fb, wd, p.message or 0))
                elif cls is Note:
                    at = get(r.text)
                    add_row((ROW_KINDS[r.kind], SIDE[r.side], (r.ns - origin) // 1000,
                             at if at is not None else intern(r.text)))
                elif cls is TakeRow:
                    at, flat = pdu_at.get(id(r.take.pdu), (-1, True))
                    if not flat and at not in own_row:  # the PDU's r: its first row of its own
                        own_row[at] = i
                    add_row((1, SIDE[r.take.side], (r.ns - origin) // 1000, at))
                else:  # a Gap: the page draws every row, but keeps the shape
                    add_row((7, 0, (r.ns - origin) // 1000, intern(gap_text(r, origin))))
            self.add("rows", ROW_COLUMNS, row_of)
            if pdu_of:
                r_column.extend(array("q", [p[6] for p in pdu_of]))
            self.add("pdus", PDU_TUPLE, pdu_of)
        for at, i in own_row.items():
            r_column[at] = i
        self.pdus["r"] = [ints_text(tuple(r_column[lo:lo + PIECE])) for lo in range(0, len(r_column), PIECE)]
        del r_column
        waited = {id(t) for w in waits if w for t in w}
        span_of = {id(t): j for j, (t, _, _) in enumerate(pic.spans) if id(t) in waited}
        self.pdus["w"] = [JSON([[span_of[id(t)] for t in w if id(t) in span_of] if w else NO_WAITS
                                     for w in waits[lo:lo + PIECE]]) for lo in range(0, len(waits), PIECE)]
        del waits
        spans, span_of = pic.spans, []
        for lo in range(0, len(spans), PIECE):
            for t, a, b in spans[lo:lo + PIECE]:
                span_of.append((SIDE[t.side], intern(t.name), t.duration, (t.set_ns - origin) // 1000,
                                (t.end_ns - origin) // 1000 if t.end_ns is not None else -1, intern(t.fate),
                                round(a * 2), round(b * 2)))
            self.add("spans", SPAN_COLUMNS, span_of)
        self.rest = {"logs": pic.from_logs, "both": pic.both_logs, "words": pic.words,
                     "files": [os.path.basename(f) for f in pic.files], "summary": pic.summary,
                     "wire": {"header": wire.HEADER, "fields": wire.FIELDS, "kinds": wire.KINDS},
                     "marks": PAGE_MARKS}

    def add(self, section, names, tuples):
        """Rows as tuples of the columns names (emptied): their JSON added to each column's
        pieces (but those named None)."""
        columns, write = getattr(self, section), WRITE[section]
        for k, values in zip(names, zip(*tuples)):
            if k:
                columns[k].append(write[k](values))
        tuples.clear()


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
    words = "".join(f'<p class="warning">{html.escape(w)}</p>' for w in pic.words)
    head = "\n".join([
        "<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width">',
        f"<title>{html.escape(title)}</title>", f"<style>{asset('page.css')}</style>", "</head>", "<body>",
        f'<header><h1>{html.escape(title)}</h1><p><span id="summary">{html.escape(pic.summary)}</span>, '
        f"drawn from {sources}{' as it is written' if live else ''}.</p>{words}"
        '<p id="keys" hidden><span id="keytext">Keys: ↓ ↑ step, r/R repetition, l/L loss, s/S state change, '
        'v to scale, ? legend, t time: </span><input id="goto" placeholder="seconds" aria-label="go to a time, in seconds">'
        '<button id="scale" type="button">to scale</button><button id="legend-button" type="button">legend</button>'
        '<button id="export" type="button">SVG of the view</button><button id="link" type="button">link</button></p>'
        '<p id="status" role="status" aria-live="polite"></p></header>',
        '<main><div id="ladder" tabindex="0"><div id="static">', static, "</div></div>",
        '<div id="overview" title="The whole run: losses (red), repetitions (orange), state changes (green). '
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
