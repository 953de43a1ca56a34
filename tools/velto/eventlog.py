"""Event logs: one side's log (a JSON text sequence, qlog-shaped, written by a program run
with --events) read into the items of that side, in the log's order."""

import json
import os
import re
import struct
import unicodedata
from dataclasses import dataclass

from . import wire, workers
from .errors import LadderError, warn
from .items import SIDES, Note, Pdu, Take, Timer, TimerEdge
from .wire import HEADER


NEW_SCHEMA = "urn:ietf:params:qlog:file:sequential"
HANDLING_ENDS = {"pdu_received", "datagram_rejected", "timer_set", "timer_expired"}
WARNINGS_SHOWN = 10  # bad records named one by one; past this, only counted
NONE = ()  # no wait: one object for the many sends that list none


@dataclass
class NetEvent:
    """A record of what the sender's network did to a datagram: folded into its Pdu."""
    kind: str
    raw: bytes
    data: dict
    ns: int = 0


NET_KINDS = ("datagram_duplicated", "datagram_corrupted", "datagram_reordered", "datagram_delayed",
             "datagram_sent")
LONGEST_MS = 10 * 86_400_000  # a record's time past ten days is not one of a run's


@dataclass(slots=True)
class Handover:
    """A datagram the side handed to its socket, known by its number: the PDU, which copy,
    and when."""
    pdu: Pdu
    copy: int
    ns: int

    @property
    def bytes(self):
        """The bytes it went out with: a corrupted copy's flipped ones."""
        n = (self.pdu.net or {}).get(self.copy, {})
        return n["corrupt"][2] if n.get("corrupt") else self.pdu.datagram


@dataclass
class SideLog:
    side: str
    path: str
    items: list  # Pdu, Take, Note, TimerEdge, in the log's order
    origin_ns: int  # the log's reference time
    timers: list
    # Whether its records number the datagrams (a log of this version): then handed holds
    # each datagram handed to the socket by its number.
    numbered: bool = False
    handed: dict = None
    end_ns: int = None  # the time of its last record (its reference time if it has none)
    cut: bool = False  # its last record was not whole: the program was killed writing it
    pdus: int = 0  # the PDUs it sent or took
    kept_short: bool = False  # a PDU's record kept fewer bytes than it had (--events-bytes)
    sends: list = None  # the PDUs of items it sent (or its loss simulation dropped), in order
    takes: list = None  # the receipts of items, in order
    ends_early: bool = False  # it ends while the other side's log goes on telling of this side
    # Its bad records, left out, in words ("record 12 is not JSON"), the cut last one apart.
    left_out: list = None
    early: bool = False  # and its side went on past it (cut, or sent what it never logged): the summary stops there


def whole_number(v, least=1):
    """v when it is a whole number of at least `least` (not a bool), else None."""
    return v if isinstance(v, int) and not isinstance(v, bool) and v >= least else None


def a_text(v):
    """v, which must be a text."""
    if not isinstance(v, str):
        raise TypeError("not a text")
    return v


def text_of(v):
    """A text of the log as it can be printed: a lone surrogate (from an escape in the
    JSON) becomes U+FFFD, and a control character (or any other that prints nothing, as
    a line separator or a change of direction) its escape, \\x1b, \\u202e: none of them
    reaches a terminal or a page."""
    s = v if isinstance(v, str) else str(v)
    if s.isascii() and s.isprintable():
        return s
    s = s.encode("utf-8", "replace").decode("utf-8")
    return s if s.isprintable() else "".join(
        c if c.isprintable() or unicodedata.category(c) == "Zs" else escaped(c) for c in s)


def escaped(c):
    n = ord(c)
    return f"\\x{n:02x}" if n < 0x100 else f"\\u{n:04x}" if n < 0x10000 else f"\\U{n:08x}"


def plain_text(s):
    """A text of the log that is a str, as text_of prints it."""
    return s if s.isascii() and s.isprintable() else text_of(s)


def is_event_log(path):
    """Whether a file is to be read as an event log: a JSON text sequence, or anything that
    looks like JSON or is empty (refused then in words about logs, never about captures)."""
    try:
        with open(path, "rb") as f:
            start = f.read(64).lstrip(b" \t\r\n")
    except OSError as e:
        raise LadderError(f"cannot read {path}: {e.strerror}") from None
    return not start or start[:1] in (b"\x1e", b"{", b"[")


def reference_ns(common):
    """The log's reference time in ns since the epoch: a number of ms (older logs) or
    {"clock_type": "system", "epoch": RFC 3339 time}."""
    ref = common.get("reference_time")
    if isinstance(ref, (int, float)) and not isinstance(ref, bool):
        return round(ref * 1000) * 1000
    if isinstance(ref, dict) and isinstance(ref.get("epoch"), str):
        import datetime
        try:
            t = datetime.datetime.fromisoformat(ref["epoch"].replace("Z", "+00:00"))
        except ValueError:
            return None
        if t.tzinfo is None:
            t = t.replace(tzinfo=datetime.timezone.utc)
        delta = t - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
        return (delta.days * 86400 + delta.seconds) * 1_000_000_000 + delta.microseconds * 1000
    return None


def log_header(path, header):
    """(side, reference ns) of a VELTO log's header, in the current qlog shape or the older
    one (qlog_format JSON-SEQ), else LadderError."""
    if not isinstance(header, dict) or not isinstance(header.get("trace"), dict):
        raise LadderError(f"{path} is not a qlog event log: its first record is not a qlog header")
    if header.get("file_schema") != NEW_SCHEMA and header.get("qlog_format") != "JSON-SEQ":
        raise LadderError(f"{path} is not a qlog event log: its header names neither file_schema "
                          f"{NEW_SCHEMA} nor qlog_format JSON-SEQ")
    trace = header["trace"]
    common = trace.get("common_fields") if isinstance(trace.get("common_fields"), dict) else {}
    vantage = trace.get("vantage_point") if isinstance(trace.get("vantage_point"), dict) else {}
    side = vantage.get("type")
    protocols = common.get("protocol_types", common.get("protocol_type"))
    if not isinstance(protocols, list) or "VELTO" not in protocols or side not in SIDES:
        raise LadderError(f"{path} is a qlog log, but not one of VELTO's client or server "
                          "(written with --events)")
    origin = reference_ns(common)
    if origin is None:
        raise LadderError(f"{path}: its header has no usable reference_time")
    return side, origin


def datagram_of(d):
    """The bytes a PDU record holds, and its whole length when they are fewer: with
    --events-bytes, a header cut short is made again from the record's fields."""
    raw = bytes.fromhex(d["raw"])
    whole = d.get("payload_length")
    if whole is None:
        whole = len(raw)
    elif type(whole) is int and whole >= 0:
        whole += HEADER
    else:
        raise ValueError("a payload_length that is not a length")
    if len(raw) < HEADER and isinstance(d.get("header"), dict) and whole >= HEADER:
        h = d["header"]
        raw = wire.pack(*(int(h[k]) for k in wire.NAMES))
    return raw, (whole if whole > len(raw) else None)


def record_time(r, last_ms):
    """The record's time in ms, or why it cannot be taken."""
    t = r.get("time")
    if (type(t) is float or type(t) is int) and last_ms <= t <= LONGEST_MS:
        return t, None  # the common record: a time in range, not before the last one
    if not isinstance(t, (int, float)) or isinstance(t, bool):
        return None, "has no time"
    if t != t or t in (float("inf"), float("-inf")) or t > LONGEST_MS:
        return None, "has a time out of range"
    if t < 0:
        return None, f"has a negative time ({t} ms)"
    if t < last_ms:
        return None, f"goes back in time ({t:.3f} ms after {last_ms:.3f} ms)"
    return t, None


PIECE = 1 << 24  # bytes of a log read and decoded at a time


def decoded(blob):
    """A piece of a log as text, and whether it is not UTF-8 (its bad bytes then kept as
    lone surrogates)."""
    try:
        return blob.decode("utf-8"), False
    except UnicodeDecodeError:
        return blob.decode("utf-8", "surrogateescape"), True


def pieces(f, first):
    """The log (a file whose first bytes, first, start with 0x1E) as (text, whether it is not
    UTF-8, whether it is the last piece): pieces of whole records, each starting with 0x1E,
    read and decoded one at a time, never all at once."""
    rest = first
    while True:
        more = f.read(PIECE)
        blob = rest + more
        upto = blob.rfind(b"\x1e") if more else len(blob)
        if upto <= 0:
            rest = blob
            continue
        rest = blob[upto:]
        text, not_utf8 = decoded(blob[:upto])
        del blob
        yield text, not_utf8, not more
        if not more:
            return


def matched(text, start, not_utf8, last_piece, more):
    """The records of the log's pieces, from start in the first, as cooked makes them:
    (records, whether the piece is not UTF-8, whether its last record is the log's last)."""
    yield cooked(RECORDS(text, start)), not_utf8, last_piece
    del text
    for text, not_utf8, last_piece in more:
        yield cooked(RECORDS(text)), not_utf8, last_piece


def matched_span(job):
    """The records that start (with 0x1E) at a byte of the log from start up to stop, or to
    its end when stop is None, as one piece of matched: what a reading process does."""
    path, start, stop = job
    with open(path, "rb") as f:
        f.seek(start)
        blob = [f.read() if stop is None else f.read(stop - start)]
        last = stop is None
        while not last:  # the last record goes on to the next one's start, or to the end
            more = f.read(1 << 16)
            at = more.find(b"\x1e")
            blob.append(more if at < 0 else more[:at])
            last = not more
            if at >= 0:
                break
    blob = b"".join(blob)
    first = blob.find(b"\x1e")
    if first < 0:
        return [], False, False
    text, not_utf8 = decoded(blob[first:])
    return cooked(RECORDS(text)), not_utf8, last


def spans_of(path, start, size):
    """The jobs of matched_span over a log from start: pieces of PIECE bytes, but the first
    few, smaller, so that the first records come back soon."""
    spans, a, length = [], start, max(1, PIECE >> 4)
    while a < size:
        spans.append((path, a, a + length if a + length < size else None))
        a, length = a + length, min(2 * length, PIECE)
    return spans


def read_log(path):
    """The side and the items of a VELTO event log (a JSON text sequence, qlog-shaped). A bad
    record is skipped with a warning that names it; a file with no usable header is refused."""
    try:
        f = open(path, "rb")
    except OSError as e:
        raise LadderError(f"cannot read {path}: {e.strerror}") from None
    with f:
        try:
            first = f.read(PIECE)
            if not first.startswith(b"\x1e"):
                if not (first + f.read()).strip():
                    raise LadderError(f"{path} is empty: there is nothing to draw")
                raise LadderError(f"{path} is not an event log: a JSON text sequence starts each record "
                                  "with the byte 0x1E (run the programs with --events)")
            # The pieces of a log longer than two past its header are matched in a few
            # processes at once.
            end, size = first.find(b"\x1e", 1), os.fstat(f.fileno()).st_size
            spans = spans_of(path, end, size) if 0 < end < size - 2 * PIECE else []
            children = workers.count_for(len(spans)) if spans else 0
            if children:
                header, not_utf8 = decoded(first[1:end])
                return read_records(path, header, not_utf8, workers.in_order(matched_span, spans, children))
            more = pieces(f, first)
            text, not_utf8, last_piece = next(more)
            end = text.find("\x1e", 1)
            if end < 0:
                end = len(text)
            return read_records(path, text[1:end], not_utf8, matched(text, end, not_utf8, last_piece, more))
        except OSError as e:
            raise LadderError(f"cannot read {path}: {e.strerror}") from None


# The records as the programs write them, whole and alone on their line, are read by one
# pattern, without the JSON parser: after their time, each alternative is one kind of them,
# with its groups at fixed places in the tuple that findall gives. Anything else (another
# kind, another shape, a bad record) is the last group's text, read by the JSON parser.
NUMBER = "(?:0|[1-9][0-9]{0,17})"  # a whole number JSON reads as an int
END = "\\}\\}\n(?=\x1e|\\Z)"
HEADER_MEMBERS = '"data":\\{"header":\\{' + ",".join(f'"{k}":' + NUMBER for k in wire.NAMES) + "\\},"
# Its hex is checked whole by bytes.fromhex.
RAW = '"payload_length":(' + NUMBER + '),"raw":"([0-9a-f]{%d,})"' % (2 * HEADER)
RECORDS = re.compile('\x1e(?:\\{"time":((?:0|[1-9][0-9]{0,12})\\.[0-9]{3}),"name":"velto:(?:' + "|".join([
    # 1: a state entered
    'state_updated","data":\\{"socket":' + NUMBER + ',"old":"[A-Z_]*","new":"([A-Z_]+)"' + END,
    # 2-4: a wait set, cancelled or ended, its name and length
    'timer_(set|cancelled|expired)","data":\\{"timer":"([A-Za-z0-9 -]+)"(?:,"duration":(' + NUMBER + '))?' + END,
    # 5, 6: a message sent (velto_send returned) or delivered, and its length
    'message_(sent|delivered)","data":\\{"length":(' + NUMBER + ")" + END,
    # 7-10: a PDU sent: its bytes, its number and its datagram's (none: never handed over)
    'pdu_sent",' + HEADER_MEMBERS + RAW + ',"pdu":(' + NUMBER + ')(?:,"datagram":(?:(' + NUMBER
    + ')|null))?(?:,"stream":"[a-z]+")?' + END,
    # 11-16: a PDU taken: its bytes, what was done, the state, its datagram number and the
    # kernel's drops before it
    'pdu_received",' + HEADER_MEMBERS + RAW + ',"action":"([a-z ]*)","state":"([A-Z_]*)"'
    + '(?:,"datagram":(' + NUMBER + ')(?:,"kernel_dropped":(' + NUMBER + '))?)?' + END,
]) + ')|([^\x1e]*+))').findall
# A PDU's flags in the hex of its bytes, and those of a DATA and of an ACK.
FLAGS_HEX = slice(2 * wire.FLAGS.start, 2 * wire.FLAGS.stop)
DATA_FLAGS, ACK_FLAGS = (wire.KIND_FLAGS[k].hex() for k in ("DATA", "ACK"))
# The kinds of record as cooked gives them: those with a time first, by how common they are.
STATE, WAIT, PDU_SENT, PDU_TAKEN, SENT, DELIVERED, LATE, OTHER = range(8)


def cooked(found):
    """RECORDS' findings as read_records takes them, each its values made: (kind, time in
    ms, ns since the log's reference time, the kind's values), or (LATE, time) for a time
    past any run's, or (OTHER, the record's text) for the JSON parser. Texts that recur are
    one object each. A PDU whose hex is not bytes has None for them."""
    memo = {}
    one = memo.setdefault
    out = []
    add = out.append
    for g in found:
        t = g[0]
        if not t:
            add((OTHER, g[17]))
            continue
        t = float(t)
        if not t <= LONGEST_MS:
            add((LATE, t))
            continue
        ns = round(t * 1_000_000)
        if g[1]:
            add((STATE, t, ns, one(g[1], g[1])))
        elif g[2]:
            add((WAIT, t, ns, one(g[2], g[2]), one(g[3], g[3]), int(g[4]) if g[4] and g[2] == "set" else 0))
        elif g[5] == "sent":
            add((SENT, t, ns))
        elif g[5]:
            words = f"delivered {g[6]} bytes to the application"
            add((DELIVERED, t, ns, one(words, words)))
        else:
            hexes = g[8] or g[12]
            try:
                raw = bytes.fromhex(hexes)
            except ValueError:
                raw = None
            whole = int(g[7] or g[11]) + HEADER
            if raw is not None and whole <= len(raw):
                whole = None
            if g[8]:
                flags = hexes[FLAGS_HEX]
                add((PDU_SENT, t, ns, raw, whole, one(flags, flags), int(g[9]), int(g[10]) if g[10] else None))
            else:
                n = int(g[15]) if g[15] else 0
                add((PDU_TAKEN, t, ns, raw, whole, one(g[13], g[13]), one(g[14], g[14]),
                     n + (int(g[16]) if g[16] else 0) if n >= 1 else None))
    return out


def read_records(path, header_part, not_utf8, pieces):
    """read_log's work on the log's header record (its text after 0x1E) and its pieces as
    matched gives them."""
    def valid(part):
        try:
            part.encode("utf-8")
            return True
        except UnicodeEncodeError:
            return False

    decode = json.JSONDecoder().decode
    try:
        if not_utf8 and not valid(header_part):
            raise ValueError
        header = decode(header_part)
    except (ValueError, RecursionError):
        raise LadderError(f"{path} is not a qlog event log: its first record is not JSON") from None
    del header_part
    side, origin = log_header(path, header)
    items, timers, running, bad, sends, takes = [], [], {}, [], [], []
    add = items.append
    state, open_take = "IDLE", None
    # The network's records name their PDU by its number (older logs: by its bytes, the last
    # one sent with them or, once corrupted, with the bytes it went out with).
    sent_by_bytes, by_number, handed, net_pdus = {}, {}, {}, []
    message, last_data, messages_sent, last_ms, pdus = 0, None, 0, 0.0, 0
    numbered = cut = kept_short = False
    active = []  # the waits the next send lists: running, or ended since the last send
    data_pdus = []  # each DATA sent, and the message its velto_send calls make it
    i = 1  # the record's place in the log, the header first

    def sent(item, flags, pdu_no, datagram_no):
        """A PDU this side sent (or that its loss simulation dropped): numbered, counted as a
        message when it is a DATA, with this side's state and waits."""
        nonlocal message, last_data, open_take, active, pdus, kept_short
        pdus += 1
        kept_short = kept_short or item.length is not None
        if type(pdu_no) is int and pdu_no >= 1:
            item.number = pdu_no
            by_number[pdu_no] = item
        if type(datagram_no) is int and datagram_no >= 1:
            if datagram_no in handed:
                bad.append(f"record {i} (velto:pdu_sent) gives datagram {datagram_no} a second time: its "
                           "number is not taken")
            else:
                handed[datagram_no] = Handover(item, 0, item.ns)
                item.handed = {0: datagram_no}
        datagram = item.datagram
        sent_by_bytes[datagram] = item
        # A message is known by the client's velto_send calls that returned before its DATA;
        # by its bytes in a log without them (a DATA unlike the one before starts one),
        # settled once the whole log is read.
        if flags == DATA_FLAGS:
            if datagram != last_data:
                message += 1
            item.message, last_data = message, datagram
            data_pdus.append((item, messages_sent + 1))
        # What a side's state was at each of its own events, in one pass over its log.
        if open_take is not None and flags != ACK_FLAGS:
            open_take.after, open_take = state, None
        item.state = state
        # The waits running as it was sent (set before it in the log, not ended at or before
        # it), and apart those that ran out since this side's previous send: a repetition
        # names the expiry that made it. Only the running ones stay in view for the next send.
        if not active:
            item.waits = item.ran_out = NONE
        elif len(active) == 1:  # the common case, without the lists made below
            t = active[0]
            if t.end_ns is None:
                item.waits, item.ran_out = [t], NONE
            else:
                item.waits, item.ran_out = NONE, [t] if t.fate == "expired" else NONE
                active = []
        else:
            item.waits = [t for t in active if t.end_ns is None]
            item.ran_out = [t for t in active if t.end_ns is not None and t.fate == "expired"] or NONE
            active = list(item.waits)
        add(item)
        sends.append(item)

    def took(item):
        """A PDU this side took."""
        nonlocal open_take, pdus, kept_short, numbered
        if open_take is not None:
            open_take.after = state
        pdus += 1
        kept_short = kept_short or item.length is not None
        numbered = numbered or item.number is not None
        item.took = item.took or state
        if item.action == "no socket":
            # No socket took it: nothing was handled, the side's state is not this receipt's.
            item.after, open_take = item.took, None
        else:
            open_take = item
        add(item)
        takes.append(item)

    def timer(name, fate, duration, ns):
        """A wait set, cancelled or run out."""
        nonlocal open_take
        if open_take is not None and fate != "cancelled":
            open_take.after, open_take = state, None
        if fate == "set":
            t = Timer(side, name, duration, ns)
            began = running.get(name)
            if began:
                began.end_ns, began.fate = ns, "set again"
            running[name] = t
            timers.append(t)
            active.append(t)
            add(TimerEdge(ns, side, t))
            return
        began = running.pop(name, None)
        if began is None:
            return
        began.end_ns, began.fate = ns, fate
        add(TimerEdge(ns, side, began))
        if fate == "expired":
            add(Note(ns, side, "timer", f"{name} expired"))

    for found, not_utf8, last_piece in pieces:
        final = found[-1] if last_piece and found else None
        for g in found:
            i += 1
            kind = g[0]
            if kind < LATE:
                t_ms = g[1]
                if t_ms < last_ms:
                    bad.append(f"record {i} {record_time({'time': t_ms}, last_ms)[1]}")
                    continue
                ns = origin + g[2]
                if kind == STATE:
                    state = g[3]
                    add(Note(ns, side, "state", state))
                elif kind == WAIT:
                    timer(g[4], g[3], g[5], ns)
                elif kind == PDU_SENT or kind == PDU_TAKEN:
                    raw = g[3]
                    if raw is None:
                        bad.append(f"record {i} (velto:pdu_{'sent' if kind == PDU_SENT else 'received'}) lacks "
                                   "a field it needs, or one of it has the wrong type")
                        continue
                    if kind == PDU_SENT:
                        numbered = True
                        sent(Pdu(ns, side, b"", raw, [], length=g[4]), g[5], g[6], g[7])
                    else:
                        took(Take(ns, side, took=g[6], action=g[5], got=raw, length=g[4], number=g[7]))
                elif kind == SENT:
                    messages_sent += 1
                else:
                    add(Note(ns, side, "delivered", g[3]))
                last_ms = t_ms
                continue
            if kind == LATE:
                bad.append(f"record {i} {record_time({'time': g[1]}, last_ms)[1]}")
                continue
            # Any other record: parsed as JSON, and each of its faults named.
            part, why = g[1], None
            if not part.endswith("\n"):
                why = "is not whole (was the program killed while writing it?)" if g is final \
                    else "does not end its line"
                cut = cut or g is final
            elif not_utf8 and not valid(part):
                why = "is not valid UTF-8"
            else:
                try:
                    r = decode(part)
                except (ValueError, RecursionError):
                    why = "is not JSON"
            if why is None:
                # The values come from the JSON parser: a dict, a str, an int are of those
                # types exactly.
                if type(r) is not dict:
                    why = "is not a JSON object"
                else:
                    name, d = r.get("name"), r.get("data", {})
                    if type(name) is not str:
                        why = "has no name"
                    elif type(d) is not dict:
                        why = "has a data that is not an object"
                    else:
                        t_ms, why = record_time(r, last_ms)
            if why is None:
                if not (name.isascii() and name.isprintable()):
                    name = text_of(name)
                try:
                    ns = origin + round(t_ms * 1_000_000)
                    item = item_of(side, ns, name, d)
                except (KeyError, TypeError, ValueError, AttributeError, OverflowError, IndexError,
                        RecursionError, struct.error):
                    why = f"({name}) lacks a field it needs, or one of it has the wrong type"
            if why is not None:
                bad.append(f"record {i} {why}")
                continue
            last_ms = t_ms
            cls = type(item)
            if cls is Pdu:
                numbered = numbered or "datagram" in d or "pdu" in d
                sent(item, item.datagram[wire.FLAGS].hex() if len(item.datagram) >= HEADER else "",
                     d.get("pdu"), d.get("datagram"))
            elif cls is Take:
                took(item)
            elif cls is TimerEdge:
                timer(item.timer.name, item.timer.fate, item.timer.duration, ns)
            elif cls is NetEvent:
                item.ns = ns
                problem = fold_net(item, sent_by_bytes, by_number, handed, net_pdus)
                if problem:
                    bad.append(f"record {i} ({name}) {problem}")
            elif item is None:
                if name == "velto:message_sent":
                    messages_sent += 1
            else:
                if open_take is not None and name[6:] in HANDLING_ENDS:
                    open_take.after, open_take = state, None
                if item.kind == "state":
                    state = item.text
                add(item)
    if open_take is not None:
        open_take.after = state
    if messages_sent:
        for p, k in data_pdus:
            p.message = k
    for p in net_pdus:
        lost = [c for c in range(p.copies) if p.net.get(c, {}).get("lost")]
        if lost and len(lost) == p.copies and "lost" not in p.marks:
            p.marks.append("lost")
    for line in bad[:WARNINGS_SHOWN]:
        warn(f"{path}: {line}: skipped")
    if len(bad) > WARNINGS_SHOWN:
        warn(f"{path}: {len(bad) - WARNINGS_SHOWN} more bad records skipped")
    end = origin + round(last_ms * 1_000_000)
    left_out = bad[:-1] if cut else bad
    return SideLog(side, path, items, origin, timers, numbered, handed, end, cut, pdus, kept_short, sends, takes,
                   left_out=left_out)


def a_pdu(side, ns, d):
    raw, whole = datagram_of(d)
    return Pdu(ns, side, b"", raw, [], length=whole)


def a_take(side, ns, d):
    raw, whole = datagram_of(d)
    took = d.get("state")
    t = Take(ns, side, took=plain_text(took) if type(took) is str else None,
             action=text_of(d.get("action") or ""), got=raw, length=whole)
    n = d.get("datagram")
    if type(n) is int and n >= 1:
        t.number = n + (whole_number(d.get("kernel_dropped"), 0) or 0)
    return t


def a_state(side, ns, d):
    new = d["new"]
    if type(new) is not str:
        raise TypeError("not a text")
    return Note(ns, side, "state", plain_text(new))


def a_timer_edge(fate):
    def edge(side, ns, d):
        length = whole_number(d.get("duration"), 0) or 0 if fate == "set" else 0
        return TimerEdge(ns, side, Timer(side, text_of(a_text(d["timer"])), length, ns, fate=fate))
    return edge


def a_delivery(side, ns, d):
    return Note(ns, side, "delivered", f"delivered {text_of(d.get('length'))} bytes to the application")


def a_rejection(side, ns, d):
    return Note(ns, side, "rejected", f"turned away {text_of(d.get('length'))} bytes from "
                f"{text_of(d.get('from', 'somewhere'))} ({text_of(d.get('reason', 'no reason given'))})")


def a_holding(started):
    """Where the server begins or ends holding new data back: its application's queue full, or
    its standard output that far behind."""
    words = "holding back" if started else "taking again"

    def note(side, ns, d):
        waiting = d.get("output_waiting")
        behind = f", output {text_of(waiting)} bytes behind" if waiting else ""
        return Note(ns, side, "other", f"{words}: queue {text_of(d.get('queued'))} bytes, "
                    f"bound {text_of(d.get('bound'))}{behind}")
    return note


# What each kind of record is on the ladder (the network's and the drops apart).
MAKERS = {
    "pdu_sent": a_pdu,
    "pdu_received": a_take,
    "state_updated": a_state,
    "timer_set": a_timer_edge("set"),
    "timer_expired": a_timer_edge("expired"),
    "timer_cancelled": a_timer_edge("cancelled"),
    "message_delivered": a_delivery,
    "message_sent": lambda side, ns, d: None,
    "datagram_rejected": a_rejection,
    "holding_back_started": a_holding(True),
    "holding_back_ended": a_holding(False),
}


def item_of(side, ns, name, d):
    """What one record is on the ladder, or None for what it does not draw."""
    if not name.startswith("velto:"):
        return None
    kind = name[6:]
    make = MAKERS.get(kind)
    if make is not None:
        return make(side, ns, d)
    if kind in NET_KINDS or (kind == "pdu_dropped" and "cause" in d):
        raw = bytes.fromhex(d["raw"]) if kind != "datagram_sent" else b""
        return NetEvent(kind, raw, d)
    if kind == "pdu_dropped":
        raw, whole = datagram_of(d)
        return Pdu(ns, side, b"", raw, ["lost"], length=whole)
    words = ", ".join(f"{text_of(k)} {text_of(v)}" for k, v in d.items()
                      if isinstance(v, (str, int, float)) and not isinstance(v, bool))
    return Note(ns, side, "other", kind.replace("_", " ") + (f" ({words})" if words else ""))


def fold_net(e, sent_by_bytes, by_number, handed, net_pdus):
    """Writes what the network did into the Pdu it did it to, found by its number (older
    logs: by its bytes); words for why it cannot be, or None."""
    d = e.data
    raw = e.raw
    copy_no = d.get("copy", 0)
    if copy_no not in (0, 1) or isinstance(copy_no, bool):
        return "names no copy 0 or 1"
    if e.kind == "datagram_corrupted":
        byte, bit = whole_number(d["byte"], 0), whole_number(d["bit"], 0)
        if byte is None or bit is None or bit > 7:
            return "names no bit of a byte"
        if byte < len(raw):
            raw = raw[:byte] + bytes([raw[byte] ^ (1 << bit)]) + raw[byte + 1:]
    number = whole_number(d.get("pdu"))
    p = by_number.get(number) if number is not None else sent_by_bytes.get(raw)
    if p is None:
        return "names no datagram this side sent"
    if p.net is None:
        p.net = {}
        net_pdus.append(p)
    copy = p.net.setdefault(copy_no, {})
    n = whole_number(d.get("datagram"))
    if n is not None and e.kind in ("datagram_sent", "datagram_delayed"):
        if n in handed:
            return f"gives datagram {n} a second time: its number is not taken"
        handed[n] = Handover(p, copy_no, e.ns)
        p.handed = p.handed or {}
        p.handed[copy_no] = n
    if e.kind == "datagram_duplicated":
        copies = d.get("copies", 2)
        p.copies = 2 if copies == 2 else 1
    elif e.kind == "pdu_dropped":
        copy["lost"] = text_of(d["cause"])
    elif e.kind == "datagram_corrupted":
        copy["corrupt"] = (byte, bit, e.raw)
        sent_by_bytes[e.raw] = p  # an older log's delay record names it by the flipped bytes
    elif e.kind == "datagram_reordered":
        # Older logs: reordered by the reorder word, no cause named.
        copy["reordered"] = text_of(d["cause"]) if "cause" in d else True
    elif e.kind == "datagram_delayed":
        held = d.get("held", d.get("delay", 0))
        copy["held"] = float(held) if isinstance(held, (int, float)) and not isinstance(held, bool) \
            and 0 <= held < LONGEST_MS else 0.0
    return None
