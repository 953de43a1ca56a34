"""Matching: each receipt joined to the send it took, the two sides' items merged in one
order, what each side sent again, and what the server delivered against what the client
sent."""

from . import wire
from .errors import LadderError, warn
from .eventlog import read_log
from .items import SIDES, Note, Pdu, Take, other_side
from .wire import HEADER, info
from .words import PLAIN, payload_text


def mark_repeats(pdus):
    """What each side sent again: data or SYN equal to its previous one, a SYN-ACK after the
    first, an ACK of the bit its previous ACK acknowledged."""
    last_data, last_syn, last_ack, synacks = {}, {}, {}, {}
    for p in pdus:
        words, side = info(p.datagram), p.sender
        if p.outside:
            continue
        if words.startswith("DATA"):
            if last_data.get(side) == p.datagram:
                p.marks.insert(0, "retransmission")
            last_data[side] = p.datagram
        elif words == "SYN":
            if last_syn.get(side) == p.datagram:
                p.marks.insert(0, "retransmission")
            last_syn[side] = p.datagram
        elif words == "SYN-ACK":
            synacks[side] = synacks.get(side, 0) + 1
            if synacks[side] > 1:
                p.marks.insert(0, "synack")
        elif words.startswith("ACK"):
            if last_ack.get(side) == words:
                p.marks.insert(0, "dupack")
            last_ack[side] = words


def delivering_keys(p, key_of):
    """The key of each copy of a send that the network let through: corrupted copies by the
    bytes they went out with."""
    if not p.net:
        return [key_of(p.datagram, p.length)]
    keys = []
    for c in range(p.copies):
        n = p.net.get(c, {})
        if n.get("lost"):
            continue
        keys.append(key_of(n["corrupt"][2], p.length) if n.get("corrupt") else key_of(p.datagram, p.length))
    return keys


def match(sends, takes, cut=False, tolerance_ns=1_000_000):
    """Joins each Take of one side to the PDU of the other side it took: the first one sent
    with the same bytes not taken yet (datagrams between two sockets of one host keep their
    order), sent by then. A Take with none left takes the last one again: a duplicate. A
    Take that no send explains came from outside. One pass over both."""
    # When a log kept only the first bytes of each datagram (--events-bytes), a PDU is known
    # by its header and its whole length.
    key_of = (lambda b, n: (b[:HEADER], n or len(b))) if cut else (lambda b, n: b)
    by_key, taken_upto = {}, {}
    for p in sends:
        if not p.lost:
            for key in delivering_keys(p, key_of):
                by_key.setdefault(key, []).append(p)
    for t in takes:
        key = key_of(t.pdu.datagram, t.pdu.length)
        candidates = by_key.get(key, [])
        at = taken_upto.get(key, 0)
        if at < len(candidates) and candidates[at].ns <= t.ns + tolerance_ns:
            got = t.pdu.datagram
            t.pdu = candidates[at]
            taken_upto[key] = at + 1
            if t.pdu.takes:
                t.duplicate = True
            if got != t.pdu.datagram:
                t.got = got
                flips = [n["corrupt"] for n in (t.pdu.net or {}).values() if n.get("corrupt")
                         and key_of(n["corrupt"][2], t.pdu.length) == key]
                t.corrupted = flips[0][:2] if flips else None
        elif at > 0:
            t.pdu, t.duplicate = candidates[at - 1], True
        else:
            p = t.pdu
            p.sender = other_side(t.side)
            p.marks.append("outside")
            p.sent_known = False
        t.pdu.takes.append(t)


def merge(logs):
    """The items of both sides in one order: by time, each side's order kept, and a PDU's send
    always before its receipt when their times tie or the clocks differ by a hair."""
    if len(logs) == 1:
        return list(logs[0].items)
    a, b = logs[0].items, logs[1].items
    i = j = 0
    out = []
    emitted = set()

    def waits(item):
        return isinstance(item, Take) and item.pdu.sent_known and id(item.pdu) not in emitted

    while i < len(a) and j < len(b):
        x, y = a[i], b[j]
        take_a = x.ns <= y.ns
        if take_a and waits(x) and not waits(y):
            take_a = False
        elif not take_a and waits(y) and not waits(x):
            take_a = True
        item = x if take_a else y
        if take_a:
            i += 1
        else:
            j += 1
        if isinstance(item, Pdu):
            emitted.add(id(item))
        out.append(item)
    return out + a[i:] + b[j:]


def load_logs(paths):
    """The items of one or two sides' logs in one order, the logs, and the warnings that the
    drawing repeats (one side missing, logs of different runs)."""
    logs = [read_log(p) for p in paths]
    if len(logs) == 2 and logs[0].side == logs[1].side:
        raise LadderError(f"{paths[0]} and {paths[1]} are both the {logs[0].side}'s log")
    logs.sort(key=lambda log: SIDES.index(log.side))
    words = []
    if len(logs) == 2:
        cut = any((isinstance(x, Pdu) and x.length) or (isinstance(x, Take) and x.pdu.length)
                  for log in logs for x in log.items)
        for log in logs:
            other = logs[1] if log is logs[0] else logs[0]
            takes = [t for t in other.items if isinstance(t, Take)]
            match([p for p in log.items if isinstance(p, Pdu)], takes, cut)
        mixed = different_runs(logs)
        if mixed:
            words.append(mixed)
            warn(mixed)
        wrong = [] if mixed else check_delivery(*logs)
    else:
        for t in logs[0].items:
            if isinstance(t, Take):
                t.pdu.sender, t.pdu.sent_known = other_side(t.side), False
                t.pdu.takes.append(t)
        words.append(f"Only the {logs[0].side}'s log was given: what the {other_side(logs[0].side)} "
                     "sent is drawn when it was taken, and its side is not known.")
        wrong = []
    items = merge(logs)
    pdus = [x for x in items if isinstance(x, Pdu)]
    for t in items:
        if isinstance(t, Take) and not t.pdu.sent_known and t.pdu.takes[0] is t:
            t.pdu.ns = t.ns
    if not pdus and not any(isinstance(t, Take) for t in items):
        raise LadderError(f"{' and '.join(paths)} hold no PDU")
    mark_repeats([x.pdu if isinstance(x, Take) and not x.pdu.sent_known else x for x in items
                  if isinstance(x, Pdu) or (isinstance(x, Take) and not x.pdu.sent_known)])
    return items, logs, words, wrong


def check_delivery(client, server):
    """What the server delivered to its application against the messages the client sent: a
    message delivered twice, out of order, with bytes it was not sent with, or never. Each is
    a Note on the server's lifeline (after the delivery, or at the end), in one pass; the
    words, in order, are returned for the summary line."""
    payload = {}  # message -> the bytes its first DATA carried, and its seq_num
    for p in client.items:
        if isinstance(p, Pdu) and p.message and p.message not in payload:
            payload[p.message] = (p.datagram[HEADER:], wire.field(p.datagram, "seq_num"))
    if not payload:
        return []
    done, items, words = set(), [], []

    def say(ns, text, pdu=None):
        if pdu is not None:
            pdu.wrong = text
        words.append(text)
        items.append(Note(ns, "server", "wrong", text))

    # The n-th message_delivered is the n-th DATA whose receipt says "delivered", whichever
    # of the two records comes first.
    position = last = notes = 0
    taken = []
    for x in server.items:
        items.append(x)
        if isinstance(x, Take) and x.action == "delivered":
            taken.append(x)
        elif isinstance(x, Note) and x.kind == "delivered":
            notes += 1
        if position >= min(notes, len(taken)):
            continue
        t = taken[position]
        position += 1
        k = t.pdu.message if t.pdu.sent_known and t.pdu.sender == "client" else None
        if k is None:
            say(x.ns, f"the server delivered as message {position} a DATA the client never sent", t.pdu)
            continue
        # Measured against the message after the last one delivered: one skipped is named
        # once, at the end, not again at every delivery after it.
        if k in done:
            why, expected = "", payload.get(last + 1)
            if expected and expected[1] == payload[k][1]:
                why = f", since both carried seq_num {expected[1]}"
            say(x.ns, f"the server delivered an old copy of message {k} as message {position}{why}", t.pdu)
        elif k < last:
            say(x.ns, f"the server delivered message {k} as message {position}, after message {last}: "
                      "out of order", t.pdu)
        last = max(last, k)
        if t.got is not None and t.got[HEADER:] != t.pdu.datagram[HEADER:]:
            say(x.ns, f"the server delivered message {k} with bytes it was not sent with "
                      f"(\"{payload_text(t.got, PLAIN)}\" for \"{payload_text(t.pdu.datagram, PLAIN)}\")", t.pdu)
        done.add(k)
    end = server.items[-1].ns if server.items else 0
    missing = [k for k in sorted(payload) if k not in done]
    if missing:
        say(end, f"the server never delivered message{'s' if len(missing) > 1 else ''} "
            + ", ".join(map(str, missing[:10])) + (f" and {len(missing) - 10} more" if len(missing) > 10 else ""))
    server.items = items
    return words


def different_runs(logs):
    """Words that say why two logs are not of one run, or None: their reference times far
    apart, or the first handshake out of order (a SYN-ACK taken before any SYN was sent)."""
    client, server = logs
    gap = abs(client.origin_ns - server.origin_ns) / 1e9
    first = lambda log, kind, cls: next((x for x in log.items if isinstance(x, cls) and info(
        x.datagram if cls is Pdu else x.pdu.datagram) == kind), None)
    syn_sent = first(client, "SYN", Pdu)
    synack_taken = first(client, "SYN-ACK", Take)
    syn_taken = first(server, "SYN", Take)
    if gap > 3600:
        return (f"{client.path} and {server.path} look like logs of different runs: they began "
                f"{gap:.0f} s apart. The ladder below mixes them.")
    if synack_taken is not None and (syn_sent is None or synack_taken.ns < syn_sent.ns):
        return (f"{client.path} and {server.path} look like logs of different runs: the client "
                "took a SYN-ACK before it sent any SYN. The ladder below mixes them.")
    if syn_taken is not None and syn_taken.pdu.sent_known is False and syn_sent is not None:
        return (f"{client.path} and {server.path} look like logs of different runs: the server's "
                "first SYN is none the client sent. The ladder below mixes them.")
    return None
