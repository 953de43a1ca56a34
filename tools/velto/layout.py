"""Layout: the rows of a drawing from the items in order (arrows, receipts of their own,
notes), runs of identical PDUs folded, waits as spans between rows, long drawings cut, and
the Picture that every format draws."""

from dataclasses import dataclass, field

from .errors import LadderError
from .items import Note, Pdu, Take, TimerEdge


FOLD_OVER = 3  # runs of identical PDUs longer than this become one row
FLAT_NS = 1_000_000  # a PDU taken within this of its send, nothing else between: a flat arrow


@dataclass(slots=True)
class Row:
    """A PDU's arrow, or a run of identical ones folded into one. takes: the receipts drawn
    on this row (a flat arrow); the others have rows of their own (TakeRow)."""
    first: Pdu
    count: int
    end_ns: int
    takes: list = field(default_factory=list)


@dataclass(slots=True)
class TakeRow:
    """A receipt drawn on a row of its own: the arrow slopes down to it from its send."""
    take: Take

    @property
    def ns(self):
        return self.take.ns


@dataclass(slots=True)
class Gap:
    """Rows left out of a long drawing."""
    ns: int
    end_ns: int
    rows: int
    pdus: int
    command: str
    left: list = None  # the rows left out


def row_ns(r):
    return r.first.ns if isinstance(r, Row) else r.ns


def layout(items, fold_over=FOLD_OVER):
    """The rows of a drawing, from items in order, and the waits as spans between rows:
    each (Timer, first row, last row) with rows as fractions (a wait set between rows 3 and
    4 starts at 3.5). A receipt right after its send shares its row; any other has a row
    of its own, and its arrow slopes."""
    seq = []
    append = seq.append
    last, clean = None, False
    for x in items:
        cls = type(x)
        if cls is Note:
            append(x)
            if last is not None and x.side != last.first.sender:
                clean = False
        elif cls is Pdu:
            last, clean = Row(x, 1, x.ns, []), True
            append(last)
        elif cls is Take:
            p = x.pdu
            if not p.sent_known and p.takes[0] is x:
                last, clean = Row(p, 1, x.ns, [x]), False
                append(last)
            elif last is not None and last.first is p and clean and x.ns - p.ns < FLAT_NS:
                last.takes.append(x)
                clean = False
            else:
                append(TakeRow(x))
                clean = False
        elif cls is TimerEdge:
            append(x)
    seq = fold(seq, fold_over)
    rows, spans, began = [], [], {}
    keep = rows.append
    for x in seq:
        if type(x) is TimerEdge:
            t = x.timer
            if x.ns == t.set_ns and id(t) not in began:
                began[id(t)] = (t, len(rows) - 0.5)
            elif id(t) in began:
                spans.append((t, began.pop(id(t))[1], len(rows) - 0.5))
            else:  # set before the window
                spans.append((t, -0.5, len(rows) - 0.5))
        else:
            keep(x)
    spans += [(t, at, len(rows) - 0.5) for t, at in began.values()]
    spans.sort(key=lambda s: s[1])
    return rows, spans


def fold(seq, fold_over=FOLD_OVER):
    """A run of more than fold_over identical PDUs (same side, same bytes, same marks, none of
    them taken, nothing noted between them) becomes one row that says how many. Shorter runs
    are drawn in full: a single repetition is what the reader must see."""
    if fold_over == float("inf"):
        return seq
    out, run, edges = [], [], []

    def flush():
        if len(run) > fold_over:
            out.append(Row(run[0].first, len(run), run[-1].first.ns))
        else:
            out.extend(run)
        out.extend(edges)
        run.clear()
        edges.clear()

    for x in seq:
        cls = type(x)
        if cls is TimerEdge and run:
            edges.append(x)
        elif cls is Row and not x.takes and x.first.sent_known:
            if run:
                p, q = run[0].first, x.first
                if (p.sender, p.datagram, p.marks, p.net) == (q.sender, q.datagram, q.marks, q.net):
                    run.append(x)
                    continue
                flush()
            run.append(x)
        else:
            if run:
                flush()
            out.append(x)
    flush()
    return out


def cut_rows(rows, spans, limit, command, head=None):
    """The first and last rows of a drawing longer than limit (head of them first), with a
    Gap between that says what was left out; spans clipped to what is left."""
    if limit is None or len(rows) <= limit:
        return rows, spans
    head = limit // 2 if head is None else head
    tail = limit - head - 1
    gone = rows[head:len(rows) - tail]
    start, end = row_ns(gone[0]), row_ns(gone[-1])
    pdus = sum(r.count for r in gone if type(r) is Row)
    kept = rows[:head] + [Gap(start, end, len(gone), pdus, command, gone)] + rows[len(rows) - tail:]
    shift = len(gone) - 1

    def at(y):
        if y < head:
            return y
        if y >= len(rows) - tail - 0.5:
            return y - shift
        return head  # inside the gap

    clipped = [(t, at(a), at(b)) for t, a, b in spans if not (head <= a and b < len(rows) - tail - 0.5)]
    return kept, clipped


def never_taken(r, both_logs):
    """Whether a row's PDU was sent, not lost, and is in neither log as taken, with both logs
    given (and the receiver's log not ended before it): drawn as stopping short."""
    p = r.first
    return both_logs and p.sent_known and not p.lost and not p.takes and not r.takes and not p.unseen and r.count == 1


def pdu_rows(rows):
    return [r for r in rows if isinstance(r, Row)]


def row_index(rows):
    """Where each PDU is drawn: id(Pdu) → row number."""
    return {id(r.first): i for i, r in enumerate(rows) if isinstance(r, Row)}


def window(items, start, stop):
    """The items between start and stop, and the time they count from: the first thing the
    logs or the capture tell of, whatever the window."""
    origin = min(x.ns for x in items[:64])
    if start is None and stop is None:
        kept = items
    else:
        inside = lambda ns: ((start is None or ns - origin >= start * 1e9 - 0.5e6)
                             and (stop is None or ns - origin <= stop * 1e9 + 0.5e6))
        kept = [x for x in items if inside(x.ns)]
    if not any(type(x) is Pdu or type(x) is Take for x in kept):
        raise LadderError(
            f"no PDU between {start if start is not None else 0} s and "
            f"{stop if stop is not None else 'the end'}"
            + (" s" if stop is not None else "")
        )
    return kept, origin


@dataclass
class Picture:
    """What every format draws: the rows, the waits as spans, and the words around them."""
    rows: list
    spans: list
    origin: int
    style: object
    name: str
    summary: str
    words: list  # warnings that the drawing repeats
    from_logs: bool
    files: list
    fmt: str
    both_logs: bool = False
