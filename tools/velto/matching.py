"""Matching: each receipt joined to the send it took, the two sides' items merged in one
order, what each side sent again, and what the server delivered against what the client
sent."""

import operator

from . import wire
from .errors import LadderError, warn
from .eventlog import WARNINGS_SHOWN, Handover, read_log
from .items import SIDES, Note, Pdu, Take, other_side
from .wire import FLAGS, HEADER, KIND_FLAGS, info
from .words import HELD_BACK, PLAIN, payload_text

NS = operator.attrgetter("ns")


def mark_repeats(pdus):
    """What each side sent again: data or SYN equal to its previous one, a SYN-ACK after the
    first, an ACK of the bit its previous ACK acknowledged."""
    last_data, last_syn, last_ack, synacks = {}, {}, {}, {}
    kinds = {}  # a PDU's words by its bytes, for all but DATA (whose words are not needed)
    for p in pdus:
        if p.outside or p.unseen and not p.sent_known:
            continue  # what only the receiver's log tells of, after the sender's: no order known
        datagram, side = p.datagram, p.sender
        if datagram[FLAGS] == KIND_FLAGS["DATA"]:
            if last_data.get(side) == datagram:
                p.marks.insert(0, "retransmission")
            last_data[side] = datagram
            continue
        words = kinds.get(datagram)
        if words is None:
            words = kinds[datagram] = info(datagram)
        if words == "SYN":
            if last_syn.get(side) == datagram:
                p.marks.insert(0, "retransmission")
            last_syn[side] = datagram
        elif words == "SYN-ACK":
            synacks[side] = synacks.get(side, 0) + 1
            if synacks[side] > 1:
                p.marks.insert(0, "synack")
        elif words.startswith("ACK"):
            if last_ack.get(side) == words:
                p.marks.insert(0, "dupack")
            last_ack[side] = words


def mark_held(logs):
    """A DATA the server received and held back (its application's queue was full): taken
    but neither acknowledged nor delivered, which its sender repeats as after a loss."""
    for log in logs:
        for t in taken_by(log):
            if t.action == HELD_BACK and "held" not in t.pdu.marks:
                t.pdu.marks.append("held")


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


def match(sends, takes, cut=False, tolerance_ns=1_000_000, sender_end_ns=None):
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
        key = key_of(t.got, t.length)
        candidates = by_key.get(key, [])
        at = taken_upto.get(key, 0)
        if at < len(candidates) and candidates[at].ns <= t.ns + tolerance_ns:
            got, t.got = t.got, None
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
            t.pdu, t.duplicate, t.got = candidates[at - 1], True, None
        else:
            p = untold(t)
            p.sender = other_side(t.side)
            p.sent_known = False
            if sender_end_ns is not None and t.ns > sender_end_ns:
                p.unseen = f"sent after the {p.sender}'s log ends"
            else:
                p.marks.append("outside")
        t.pdu.takes.append(t)


def untold(t):
    """The PDU of a receipt that no send explains, made from the bytes taken: as far as is
    known, sent when it was taken."""
    t.pdu, t.got = Pdu(t.ns, t.side, b"", t.got, length=t.length), None
    return t.pdu


def merge(logs):
    """The items of both sides in one order: by time, each side's order kept, and a PDU's send
    always before its receipt when their times tie or the clocks differ by a hair."""
    if len(logs) == 1:
        return list(logs[0].items)
    a, b = logs[0].items, logs[1].items
    if in_order(a) and in_order(b) and not any(
            p.sent_known and (t.ns < p.ns or t.ns == p.ns and log is logs[0])
            for log in logs for t in taken_by(log) for p in (t.pdu,)):
        # No receipt would come before its send: the merge is the sort by time, a stable one
        # (the client's items first on a tie).
        return sorted(a + b, key=NS)
    out = []
    append = out.append
    emitted = set()
    emit = emitted.add

    def waits(x):
        """Whether x is a receipt whose send, logged, is not out yet."""
        return type(x) is Take and x.pdu.sent_known and id(x.pdu) not in emitted

    # The earlier of the two sides' next items goes first (the client's on a tie), unless it
    # waits and the other does not. Each side's items go out in runs, while they come first.
    i = j = 0
    na, nb = len(a), len(b)
    while i < na and j < nb:
        x, y = a[i], b[j]
        if x.ns <= y.ns:
            first, other, k, n, bound, tie = a, y, i, na, y.ns, True
        else:
            first, other, k, n, bound, tie = b, x, j, nb, x.ns, False
        z, held = first[k], False
        while True:
            if type(z) is Take and waits(z) and not waits(other):
                held = True
                break
            if type(z) is Pdu:
                emit(id(z))
            append(z)
            k += 1
            if k == n:
                break
            z = first[k]
            if z.ns > bound if tie else z.ns >= bound:
                break
        if first is a:
            i = k
        else:
            j = k
        if held:  # the other side's item goes in its place
            if type(other) is Pdu:
                emit(id(other))
            append(other)
            if first is a:
                j += 1
            else:
                i += 1
    return out + a[i:] + b[j:]


def in_order(items):
    """Whether items are in time order."""
    times = [x.ns for x in items]
    return all(map(operator.le, times, times[1:]))


def handed_before(log, ns):
    """How many of a log's first datagrams it handed over before ns: those its peer, whose
    log began at ns, had no socket yet to take."""
    n = 0
    while (h := log.handed.get(n + 1)) is not None and h.ns < ns:
        n += 1
    return n


def match_numbered(sender, receiver, cut=False):
    """Joins each receipt of one side to the datagram of the other side it was, by number:
    the receipt's number plus the kernel's drops before it is the sender's number for it,
    once the datagrams handed over before the receiver's log began are counted out. Returns
    the receipts whose bytes are not those of that datagram (logs that do not fit), and
    those whose number the sender's log never gave although it ran on past them."""
    key_of = (lambda b, n: (b[:HEADER], n or len(b))) if cut else (lambda b, n: b)
    offset = handed_before(sender, receiver.origin_ns)
    last = max(sender.handed) if sender.handed else 0
    disagree, unknown = [], []
    pending = None  # the copies the sender's network still held when its log ended, by their bytes
    gaps = set()  # the numbers of datagrams whose records the sender's log left out
    for t in taken_by(receiver):
        n = None if t.number is None else t.number + offset
        h = sender.handed.get(n) if n is not None else None
        if h is None and n is not None and n > last:
            if pending is None:
                pending = held_at_end(sender, key_of)
            h = pending_copy(pending, key_of(t.got, t.length), t.ns)
        if h is None:
            p = untold(t)
            p.sender, p.sent_known = sender.side, False
            if n is not None and n <= last and sender.left_out and len(gaps) < len(sender.left_out):
                # Its send is one of the records left out of the sender's log.
                gaps.add(n)
                p.unseen = left_out_words(sender.side)
            elif n is None or (n <= last or t.ns < sender.end_ns) and not sender.cut:
                unknown.append(t)
            else:
                p.unseen = f"sent after the {sender.side}'s log ends"
            p.takes.append(t)
            continue
        got, t.got = t.got, None
        went = h.pdu.datagram if h.pdu.net is None else h.bytes
        if (key_of(got, t.length) != key_of(went, h.pdu.length)) if cut else got != went:
            disagree.append((t, n))
        t.pdu, t.copy, t.number = h.pdu, h.copy, n
        t.duplicate = bool(h.pdu.takes)
        if got != h.pdu.datagram:
            t.got = got
            flip = (h.pdu.net or {}).get(h.copy, {}).get("corrupt")
            t.corrupted = flip[:2] if flip else None
        h.pdu.takes.append(t)
    return disagree, unknown


def left_out_words(side):
    return f"its send is in a record left out of the {side}'s log"


def held_at_end(log, key_of):
    """The copies a log's side sent that its log never shows handed to the socket (its
    network held them, or the log ended before it said so), by their bytes, in order: lists
    of [Handover, taken yet]."""
    out = {}
    for p in sent_by(log):
        if p.lost:
            continue
        for c in range(p.copies):
            n = (p.net or {}).get(c, {})
            if n.get("lost") or (p.handed or {}).get(c) is not None:
                continue
            raw = n["corrupt"][2] if n.get("corrupt") else p.datagram
            out.setdefault(key_of(raw, p.length), []).append([Handover(p, c, p.ns), False])
    return out


def pending_copy(pending, key, ns):
    """The first copy of pending with these bytes, sent by ns, not taken yet; once all are,
    the last of them again (a duplicate the log did not live to tell of); or None."""
    copies = [c for c in pending.get(key, ()) if c[0].ns <= ns]
    for c in copies:
        if not c[1]:
            c[1] = True
            return c[0]
    return copies[-1][0] if copies else None


def seconds_of(ns, origin):
    return f"{(ns - origin) / 1e9:.3f}"


def misfit(logs, numbered, disagree, unknown):
    """Why two logs cannot be of one run, in words, or None: reference times or spans that
    cannot hold one run, handshakes that do not meet, receipts that are not the datagrams
    of their numbers."""
    client, server = logs
    names = f"{client.path} and {server.path}"
    gap = abs(client.origin_ns - server.origin_ns) / 1e9
    if gap > 3600:
        return f"{names} do not fit one run: they began {gap:.0f} s apart"
    for a, b in ((client, server), (server, client)):
        if a.pdus and b.pdus and a.end_ns < b.origin_ns:
            return (f"{names} do not fit one run: the {a.side}'s log ends "
                    f"{(b.origin_ns - a.end_ns) / 1e9:.3f} s before the {b.side}'s begins")
    first = lambda log, kind, cls: next((x for x in log.items if isinstance(x, cls) and info(
        x.datagram if cls is Pdu else x.pdu.datagram) == kind), None)
    syn_taken = first(server, "SYN", Take)
    synack_taken = first(client, "SYN-ACK", Take)
    if numbered:
        origin = min(log.origin_ns for log in logs)
        wrong = next(((side, t, n) for side, found in disagree for t, n in found), None)
        if wrong:
            side, t, n = wrong
            return (f"{names} do not fit one run: the {side}'s receipt at {seconds_of(t.ns, origin)} s "
                    f"is datagram {n} of the {other_side(side)}, which went out with other bytes")
        stray = next(((side, t) for side, found in unknown for t in found), None)
        if stray:
            side, t = stray
            return (f"{names} do not fit one run: the {side} took at {seconds_of(t.ns, origin)} s a "
                    f"datagram the {other_side(side)}'s log never handed over")
        # The server's first SYN is the first the client handed over once the server's log began.
        if syn_taken is not None:
            after = handed_before(client, server.origin_ns)
            first_syn = next((client.handed[n].pdu for n in sorted(client.handed) if n > after
                              and info(client.handed[n].pdu.datagram) == "SYN"), None)
            if syn_taken.pdu is not first_syn and not (client.left_out and not syn_taken.pdu.sent_known):
                return f"{names} do not fit one run: the server's first SYN is not the client's first"
        return None
    syn_sent = first(client, "SYN", Pdu)
    if synack_taken is not None and (syn_sent is None or synack_taken.ns < syn_sent.ns):
        return f"{names} do not fit one run: the client took a SYN-ACK before it sent any SYN"
    if syn_taken is not None and syn_taken.pdu.sent_known is False and syn_sent is not None:
        return f"{names} do not fit one run: the server's first SYN is none the client sent"
    return None


def mark_log_ends(logs, origin, words):
    """A log that ends while the other goes on telling of its side (it took what this side
    never logged sending, sent or handed over after this side's end), or whose last record
    was cut: a note at its end and a line above the drawing. Nothing the other sent after
    it, nothing on its way to it, nothing its own network still held is drawn as not taken:
    each is said to be so."""
    client, server = logs
    for a, b in ((client, server), (server, client)):
        # A log's items are in time order: those after a's end are its last ones.
        k = len(b.items)
        while k and b.items[k - 1].ns > a.end_ns:
            k -= 1
        after = [p for p in b.items[k:] if type(p) is Pdu and not p.takes and not p.lost]
        unlogged = False
        for t in taken_by(b):
            if not t.pdu.sent_known and "outside" not in t.pdu.marks and t.pdu.unseen != left_out_words(a.side):
                unlogged = True
                break
        # Or the other handed over, after this end, a datagram this side never took: it was
        # on its way when this side stopped.
        late = bool(a.numbered and b.handed) and any(
            h.ns > a.end_ns and not h.pdu.takes and not h.pdu.lost for h in b.handed.values())
        if not (after or unlogged or a.cut or late):
            continue
        cut = " (its last record cut short)" if a.cut else ""
        text = f"the {a.side}'s log ends at {seconds_of(a.end_ns, origin)} s" + cut
        words.append(text[0].upper() + text[1:] + ": nothing of its side is known after it.")
        a.items.append(Note(a.end_ns, a.side, "other", f"the {a.side}'s log ends here" + cut))
        for p in after:
            p.unseen = f"sent after the {a.side}'s log ends"
        a.ends_early = True
        if a.cut or unlogged or late and last_state(a) != "CLOSED":
            a.early = True  # its side did not close: it stopped with the run going on
        # What was on its way when it ended: sent to it, but handed to the socket after the
        # last datagram it took (a socket keeps their order), or still held by the network of
        # its own side; neither is known not to arrive.
        upto = max((t.number for t in taken_by(a) if t.pdu.sender == b.side and t.number is not None), default=0)
        last = max((t.pdu.ns for t in taken_by(a) if t.pdu.sender == b.side and t.pdu.sent_known), default=0)
        for p in b.items[:k]:
            if type(p) is Pdu and not p.takes and not p.lost and not p.unseen and (
                    (p.handed is None or any(n > upto for n in p.handed.values())) if a.numbered and b.numbered
                    else p.ns > last):
                p.unseen = f"on its way as the {a.side}'s log ends"
        for p in sent_by(a) if a.numbered else ():
            if not p.takes and not p.lost and not p.unseen and any(
                    not (p.net or {}).get(c, {}).get("lost") and (p.handed or {}).get(c) is None
                    for c in range(p.copies)):
                p.unseen = f"in the {a.side}'s network as its log ends"


def last_state(log):
    """The state a log's side was in at its end."""
    return next((x.text for x in reversed(log.items) if type(x) is Note and x.kind == "state"), "IDLE")


def load_logs(paths, force=False):
    """The items of one or two sides' logs in one order, the logs, and the warnings that the
    drawing repeats (one side missing, a log that ends early, logs that do not fit one run,
    drawn only with force)."""
    logs = [read_log(p) for p in paths]
    if len(logs) == 2 and logs[0].side == logs[1].side:
        raise LadderError(f"{paths[0]} and {paths[1]} are both the {logs[0].side}'s log")
    logs.sort(key=lambda log: SIDES.index(log.side))
    words = []
    if not any(log.pdus for log in logs):
        raise LadderError(f"{' and '.join(paths)} hold no PDU: "
                          + ("only a header" if len(logs) == 1 else "only their headers"))
    for log in logs:
        if not log.pdus:
            words.append(f"{log.path} holds no PDU: only its header.")
        for line in (log.left_out or ())[:WARNINGS_SHOWN]:
            words.append(f"{log.path}: {line}: left out, the rest drawn.")
        if len(log.left_out or ()) > WARNINGS_SHOWN:
            words.append(f"{log.path}: {len(log.left_out) - WARNINGS_SHOWN} more bad records left out.")
    if len(logs) == 2:
        cut = any(log.kept_short for log in logs)
        numbered = all(log.numbered or not log.pdus for log in logs)
        disagree, unknown = [], []
        if numbered:
            for sender, receiver in ((logs[0], logs[1]), (logs[1], logs[0])):
                d, u = match_numbered(sender, receiver, cut)
                disagree.append((receiver.side, d))
                unknown.append((receiver.side, u))
        else:
            for log in logs:
                if not log.numbered and log.pdus:
                    words.append(f"{log.path} was written before datagrams were numbered: each receipt "
                                 "is matched to the first PDU sent with its bytes not yet taken.")
            for log in logs:
                other = logs[1] if log is logs[0] else logs[0]
                takes = taken_by(other)
                match(sent_by(log), takes, cut, sender_end_ns=log.end_ns)
        mixed = misfit(logs, numbered, disagree, unknown) if all(log.pdus for log in logs) else None
        if mixed and not force:
            raise LadderError(mixed + " (--force draws them anyway)")
        if mixed:
            mixed += ". The ladder below mixes them."
            words.append(mixed[0].upper() + mixed[1:])
            warn(mixed)
        origin = min(log.origin_ns for log in logs)
        first_ns = min((x.ns for log in logs for x in log.items[:64]), default=origin)
        mark_log_ends(logs, first_ns, words)
        wrong = [] if mixed else check_delivery(*logs)
    else:
        for t in taken_by(logs[0]):
            p = untold(t)
            p.sender, p.sent_known = other_side(t.side), False
            p.takes.append(t)
        words.append(f"Only the {logs[0].side}'s log was given: what the {other_side(logs[0].side)} "
                     "sent is drawn when it was taken, and its side is not known.")
        wrong = []
    mark_held(logs)
    items = merge(logs)
    if all(t.pdu.sent_known for log in logs for t in taken_by(log)):
        # Each side's sends in its order (what the repetitions are told from): its log's.
        mark_repeats([p for log in logs for p in sent_by(log)])
        return items, logs, words, wrong
    # A PDU that only its receipts tell of: sent, as far as is known, when first taken.
    sends = []
    for x in items:
        if type(x) is Pdu:
            sends.append(x)
        elif type(x) is Take and not x.pdu.sent_known:
            if x.pdu.takes[0] is x:
                x.pdu.ns = x.ns
            sends.append(x.pdu)
    mark_repeats(sends)
    return items, logs, words, wrong


def check_delivery(client, server):
    """What the server delivered to its application against the messages the client sent, in
    the client's numbering (message k: the k-th velto_send): a message delivered twice, out
    of order, with bytes it was not sent with, or never. Each delivery is measured against
    the message after the last one delivered, the one it stands in place of. Each is a Note
    on the server's lifeline (after the delivery, or at the end), in one pass; the words, in
    order, are returned for the summary line."""
    seq_of = {}  # message -> the seq_num its first DATA carried
    first_sent = {}  # message -> when its first DATA was sent
    for p in sent_by(client):
        if p.message and p.message not in seq_of:
            seq_of[p.message] = wire.field(p.datagram, "seq_num")
            first_sent[p.message] = p.ns
    if not seq_of:
        return []
    done, words = set(), []
    notes_after = []  # (the place in the server's items a note goes after, the note)
    by_bytes = None  # the message of each DATA the client sent, by its bytes, once needed
    unknown = 0  # deliveries of what the client's log ended before sending, no message known

    def say(at, ns, text, pdu=None):
        if pdu is not None:
            pdu.wrong = (pdu.wrong or []) + [text]
        words.append(text)
        notes_after.append((at, Note(ns, "server", "wrong", text)))

    # The n-th message_delivered is the n-th DATA whose receipt says "delivered", whichever
    # of the two records comes first.
    position = last = notes = 0
    taken = []
    for at, x in enumerate(server.items, 1):
        cls = type(x)
        if cls is Take:
            if x.action == "delivered":
                taken.append(x)
            else:
                continue
        elif cls is Note and x.kind == "delivered":
            notes += 1
        else:
            continue
        if position >= min(notes, len(taken)):
            continue
        t = taken[position]
        position += 1
        if t.pdu.unseen:
            # Sent after the client's log ends: which message, if any, only its bytes tell.
            if by_bytes is None:
                by_bytes = {p.datagram: p.message for p in sent_by(client) if p.message}
            k = by_bytes.get(t.pdu.datagram)
            if k is None:
                unknown += 1
            else:
                done.add(k)
            continue
        k = t.pdu.message if t.pdu.sent_known and t.pdu.sender == "client" else None
        expected = last + 1
        if k is None:
            say(at, x.ns, f"the server delivered a DATA the client never sent in place of message {expected}", t.pdu)
            continue
        seq, other = seq_of[k], seq_of.get(expected)
        both = f" (both carried seq_num {seq})" if other is not None and other == seq else ""
        if k in done:
            say(at, x.ns, f"the server delivered an old copy of message {k} in place of message {expected}{both}", t.pdu)
        elif k < last:
            say(at, x.ns, f"the server delivered message {k} in place of message {expected}{both}, after "
                      f"message {last}: out of order", t.pdu)
        last = max(last, k)
        if t.got is not None and t.got[HEADER:] != t.pdu.datagram[HEADER:]:
            say(at, x.ns, f"the server delivered message {k} with bytes it was not sent with "
                      f"(\"{payload_text(t.got, PLAIN)}\" for \"{payload_text(t.pdu.datagram, PLAIN)}\")", t.pdu)
        done.add(k)
    end = server.items[-1].ns if server.items else 0
    # A message first sent after the server's log ends is not known to be missing.
    missing = [k for k in sorted(seq_of) if k not in done and first_sent[k] <= server.end_ns]
    # Past the server's end (its log ended while the client went on), any could still be.
    if missing and not unknown and not server.ends_early:
        listed = ", ".join(map(str, missing[:10])) + (f" and {len(missing) - 10} more" if len(missing) > 10 else "")
        say(len(server.items), end, f"message {listed} was never delivered" if len(missing) == 1
            else f"messages {listed} were never delivered")
    if notes_after:
        items, upto = [], 0
        for at, note in notes_after:
            items += server.items[upto:at]
            items.append(note)
            upto = at
        server.items = items + server.items[upto:]
    return words


def sent_by(log):
    """The PDUs a log's side sent, in order."""
    return log.sends if log.sends is not None else [p for p in log.items if type(p) is Pdu]


def taken_by(log):
    """The receipts of a log's side, in order."""
    return log.takes if log.takes is not None else [t for t in log.items if type(t) is Take]
