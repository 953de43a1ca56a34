#!/usr/bin/env python3
"""The ladder's modules one by one, on small fixtures: captures, event logs, matching,
layout, the words the formats share, the page's data; and each format of a recorded run
against its golden file in tests/tools/golden (VELTO_UPDATE_GOLDEN=1 writes them anew).
  modules_test.py [-v]"""

import contextlib
import copy
import io
import json
import os
import random
import re
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)
from captures import ALL_ONES, CLIENT, FRAMES, SERVER, ipv4, nflog, pcap, pcapng, pdu  # noqa: E402
from velto import capture, eventlog, layout, matching, page, text, wire, words, workers  # noqa: E402
from velto.errors import LadderError  # noqa: E402
from velto.items import Note, Pdu, Take, Timer  # noqa: E402
from velto.ladder import ladder  # noqa: E402

LOGS = os.path.join(HERE, "logs")
GOLDEN = os.path.join(HERE, "golden")
FIVE = [os.path.join(LOGS, "five-client.sqlog"), os.path.join(LOGS, "five-server.sqlog")]
SYN = pdu(CLIENT, 0, ALL_ONES, 1, 0)
DATA = pdu(CLIENT, 0, ALL_ONES, 0, 0, b"salut\n\0")
ACK = pdu(SERVER, ALL_ONES, 0, 0, 1)


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


class Captures(Files):
    def test_every_link_layer_and_both_files_give_the_same_pdus(self):
        packets = [(10.5, ipv4(CLIENT, SERVER, SYN, 1)), (10.75, ipv4(SERVER, CLIENT, ACK, 2)),
                   (11.0, ipv4(1, 2, DATA, 3))]  # not between VELTO's ports
        files = {f"pcap {k}": pcap([(t, frame(ip)) for t, ip in packets], k) for k, frame in FRAMES.items()}
        files["pcapng"] = pcapng([(t, FRAMES[1](ip)) for t, ip in packets])
        for name, blob in files.items():
            with self.subTest(name):
                got, cut = capture.read_capture(self.write("c", blob))
                self.assertFalse(cut)
                pdus = [p for p in (capture.pdu_of(k.ns, capture.ip_of(k.linktype, k.data)) for k in got) if p]
                self.assertEqual([(p.ns, p.sender, p.datagram) for p in pdus],
                                 [(10_500_000_000, "client", SYN), (10_750_000_000, "server", ACK)])

    def test_a_file_cut_short_keeps_its_whole_packets(self):
        blob = pcap([(1.0, ipv4(CLIENT, SERVER, SYN, 1)), (2.0, ipv4(CLIENT, SERVER, DATA, 2))])
        got, cut = capture.read_capture(self.write("c", blob[:-5]))
        self.assertTrue(cut)
        self.assertEqual(len(got), 1)
        for blob, said in ((b"", "is empty"), (b"not a capture", "not a pcap")):
            with self.assertRaisesRegex(LadderError, said):
                capture.read_capture(self.write("bad", blob))

    def test_a_drop_marks_the_pdu_it_dropped_by_its_bytes_and_time(self):
        ips = [(1.0, ipv4(CLIENT, SERVER, DATA, 7)), (1.005, ipv4(CLIENT, SERVER, DATA, 8))]
        main = self.write("run.pcap", pcap(ips))
        lost = self.write("lost.pcap", nflog([ips[1]]))
        pdus = capture.load(main, lost)
        self.assertEqual([p.marks for p in pdus], [[], ["retransmission", "lost"]])
        with self.assertRaisesRegex(LadderError, "nflog"):
            capture.load(main, main)


def records(*recs, side="client"):
    """An event log of side holding these (time ms, name, data) records."""
    head = {"file_schema": eventlog.NEW_SCHEMA, "trace": {
        "vantage_point": {"type": side}, "common_fields": {
            "protocol_types": ["VELTO"], "reference_time": {"clock_type": "system", "epoch": "2026-12-24T10:00:00Z"}}}}
    out = [head] + [{"time": t, "name": "velto:" + n, "data": d} for t, n, d in recs]
    return b"".join(b"\x1e" + json.dumps(r).encode() + b"\n" for r in out)


def sent(raw):
    return {"raw": raw.hex(), "payload_length": len(raw) - wire.HEADER}


class EventLogs(Files):
    def test_a_log_becomes_its_side_s_items_with_the_state_of_each(self):
        log = eventlog.read_log(self.write("c.sqlog", records(
            (1.0, "state_updated", {"old": "IDLE", "new": "SYN_SENT"}),
            (1.5, "pdu_sent", sent(SYN)),
            (2.0, "timer_set", {"timer": "SYN-ACK wait", "duration": 5}),
            (7.0, "timer_expired", {"timer": "SYN-ACK wait"}),
            (8.0, "pdu_received", dict(sent(ACK), action="ignored")),
            (9.0, "something_new", {"why": "a kind this tool does not know"}))))
        self.assertEqual(log.side, "client")
        self.assertEqual(log.origin_ns, 1_798_106_400_000_000_000)
        kinds = [type(x).__name__ + (":" + x.kind if isinstance(x, Note) else "") for x in log.items]
        self.assertEqual(kinds, ["Note:state", "Pdu", "TimerEdge", "TimerEdge", "Note:timer", "Take", "Note:other"])
        self.assertEqual(log.items[1].state, "SYN_SENT")
        self.assertEqual(log.items[5].took, "SYN_SENT")
        self.assertEqual((log.timers[0].fate, log.timers[0].end_ns - log.timers[0].set_ns), ("expired", 5_000_000))
        self.assertEqual(log.items[6].text, "something new (why a kind this tool does not know)")

    def test_a_header_cut_by_events_bytes_is_made_again_from_its_fields(self):
        header = dict(zip(wire.NAMES, wire.unpack(DATA).values()))
        raw, whole = eventlog.datagram_of({"raw": DATA[:4].hex(), "payload_length": 7, "header": header})
        self.assertEqual((raw, whole), (DATA[:wire.HEADER], len(DATA)))
        self.assertEqual(eventlog.datagram_of(sent(DATA)), (DATA, None))

    def test_reference_times_old_and_new(self):
        for ref, ns in ((1_700_000_000_123.4, 1_700_000_000_123_400_000),
                        ({"epoch": "2026-12-24T10:00:00.5Z"}, 1_798_106_400_500_000_000),
                        ({"epoch": "not a time"}, None), ("soon", None)):
            with self.subTest(ref=ref):
                self.assertEqual(eventlog.reference_ns({"reference_time": ref}), ns)

    def test_bad_logs_are_refused_in_words_about_logs(self):
        for blob, words_ in ((b"", "is empty"), (b"{}", "JSON text sequence"),
                             (b"\x1e[]\n", "not a qlog header"), (b"\x1e{\"trace\": {}}\n", "neither file_schema"),
                             (records(side="neither"), "not one of VELTO")):
            with self.subTest(words=words_):
                with self.assertRaisesRegex(LadderError, words_):
                    eventlog.read_log(self.write("bad.sqlog", blob))


class Matching(unittest.TestCase):
    def test_each_receipt_takes_the_first_send_of_its_bytes_not_yet_taken(self):
        sends = [Pdu(1, "client", b"", DATA), Pdu(2, "client", b"", DATA), Pdu(3, "client", b"", SYN)]
        takes = [Take(5, "server", got=DATA) for _ in range(3)] + [Take(6, "server", got=ACK)]
        matching.match(sends, takes)
        self.assertEqual([t.pdu for t in takes[:3]], [sends[0], sends[1], sends[1]])
        self.assertEqual([t.duplicate for t in takes], [False, False, True, False])
        self.assertTrue(takes[3].pdu.outside)
        self.assertFalse(takes[3].pdu.sent_known)
        self.assertEqual(sends[2].takes, [])

    def test_a_send_comes_before_its_receipt_when_the_clocks_tie(self):
        send = Pdu(10, "client", b"", DATA)
        take = Take(9, "server", send)  # the server's clock a hair behind
        client = eventlog.SideLog("client", "c", [send], 0, [])
        server = eventlog.SideLog("server", "s", [Note(8, "server", "state", "ESTABLISHED"), take], 0, [])
        self.assertEqual(matching.merge([client, server]), [server.items[0], send, take])
        # A tie on the client's side: the server's send still comes first.
        ack = Pdu(10, "server", b"", ACK)
        took = Take(10, "client", ack)
        client = eventlog.SideLog("client", "c", [took], 0, [])
        server = eventlog.SideLog("server", "s", [ack], 0, [])
        self.assertEqual(matching.merge([client, server]), [ack, took])

    def test_the_merge_keeps_each_sides_order_by_time_with_every_send_before_its_receipt(self):
        rng = random.Random(32)
        for trial in range(3000):
            sides, sent = ([], []), ([], [])
            for k, side in enumerate(("client", "server")):
                ns = rng.randrange(3)
                for _ in range(rng.randrange(10)):
                    ns += rng.choice((0, 0, 1, 2))
                    r = rng.random()
                    if r < 0.35:
                        sent[k].append(Pdu(ns, side, b"", DATA))
                        sides[k].append(sent[k][-1])
                    else:
                        sides[k].append(Note(ns, side, "state", "ESTABLISHED") if r < 0.7 else Take(ns, side))
            for k in (0, 1):  # each receipt takes a send of the other side, or one never logged
                for t in (x for x in sides[k] if type(x) is Take):
                    before = [p for p in sent[1 - k] if p.ns < t.ns]
                    r = rng.random()
                    t.pdu = rng.choice(before) if before and r < 0.8 else rng.choice(sent[1 - k]) \
                        if sent[1 - k] and r < 0.95 else Pdu(t.ns, "x", b"", ACK, sent_known=False)
            logs = [eventlog.SideLog(side, side, items, 0, []) for side, items in zip(("client", "server"), sides)]
            out = matching.merge(logs)
            with self.subTest(trial=trial):
                self.assertEqual(sorted(map(id, out)), sorted(map(id, sides[0] + sides[1])))
                for items in sides:
                    self.assertEqual([x for x in out if x in items], items)  # its order kept
                at = {id(x): i for i, x in enumerate(out)}
                takes = [t for t in out if type(t) is Take and t.pdu.sent_known]
                if all(t.pdu.ns < t.ns for t in takes):  # a run that can be: each send before its receipt
                    self.assertEqual([t for t in takes if at[id(t.pdu)] > at[id(t)]], [])
                if not any((t.ns, t.side) < (t.pdu.ns, t.pdu.sender) for t in takes):
                    # Nothing held back: by time, the client's first on a tie.
                    self.assertEqual(out, sorted(out, key=lambda x: (x.ns, x not in sides[0])))

    def test_what_each_side_sent_again(self):
        pdus = [Pdu(i, side, b"", d) for i, (side, d) in enumerate(
            [("client", SYN), ("client", SYN), ("server", ACK), ("server", ACK), ("client", DATA), ("client", DATA)])]
        matching.mark_repeats(pdus)
        self.assertEqual([p.marks for p in pdus], [[], ["retransmission"], [], ["dupack"], [], ["retransmission"]])


class Layout(unittest.TestCase):
    def rows(self, n, marks=()):
        return [layout.Row(Pdu(i, "client", b"", DATA, list(marks)), 1, i) for i in range(n)]

    def test_runs_longer_than_three_fold_into_one_row(self):
        for n, kept in ((3, 3), (4, 1), (9, 1)):
            with self.subTest(n=n):
                out = layout.fold(self.rows(n))
                self.assertEqual(len(out), kept)
                self.assertEqual(sum(r.count for r in out), n)
        self.assertEqual(len(layout.fold(self.rows(3) + self.rows(3, ["lost"]))), 6)

    def test_a_long_drawing_keeps_its_start_and_its_end_and_says_what_it_left_out(self):
        rows = self.rows(100)
        kept, _ = layout.cut_rows(rows, [], 10, "the command")
        self.assertEqual(len(kept), 10)
        gap = kept[5]
        self.assertEqual((gap.rows, gap.pdus, gap.ns, gap.end_ns, gap.command), (91, 91, 5, 95, "the command"))
        self.assertEqual(kept[:5] + kept[6:], rows[:5] + rows[96:])

    def test_a_window_counts_from_the_first_thing_the_run_tells_of(self):
        items = [Note(10**9 * t, "client", "state", "S") for t in (100, 101)] + [Pdu(10**9 * 102, "client", b"", SYN)]
        kept, origin = layout.window(items, 1.5, None)
        self.assertEqual((origin, kept), (100 * 10**9, items[2:]))
        with self.assertRaisesRegex(LadderError, "no PDU between 0 s and 1.5 s"):
            layout.window(items, None, 1.5)


class Words(unittest.TestCase):
    def test_widths_cuts_and_payloads(self):
        self.assertEqual(words.width("abc"), 3)
        self.assertEqual(words.width("日本"), 4)
        self.assertEqual(words.width("e\u0301"), 1)
        self.assertEqual(words.cut("abcdef", 4, words.PLAIN), "abcd…")
        self.assertEqual(words.cut("abcdef", 4, words.Style(True)), "abcd...")
        line = pdu(CLIENT, 0, ALL_ONES, 0, 0, "tab\tété\n\0".encode())
        self.assertEqual(words.payload_text(line, words.PLAIN), "tab·été")
        self.assertEqual(words.payload_text(line, words.Style(True)), "tab.ete")

    def test_a_label_says_the_kind_how_many_and_the_payload(self):
        row = layout.Row(Pdu(0, "client", b"", DATA), 5, 2_000_000_000)
        self.assertEqual(words.label(row, 0, words.PLAIN), 'DATA 0 len=7 ×5 to 2.000 "salut"')
        row = layout.Row(Pdu(0, "client", b"", DATA[:17], length=len(DATA)), 1, 0)
        self.assertEqual(words.label(row, 0, words.PLAIN), 'DATA 0 len=7 "sa…"')


class TextRows(unittest.TestCase):
    """The text draws each kind of row once and keeps it: every row must still be drawn as it
    is alone, whatever was drawn before it."""

    def rows(self, at):
        def arrow(ns, payload=b"", marks=(), takes=1, flat=True, sender="client", count=1, **pdu_fields):
            p = Pdu(at + ns, sender, b"", pdu(CLIENT, 0, ALL_ONES, 0, 0, payload) if sender == "client"
                    else pdu(SERVER, ALL_ONES, ns % 2, 0, 1, payload), list(marks), **pdu_fields)
            p.takes = [Take(at + ns + 10, "server" if sender == "client" else "client", p) for _ in range(takes)]
            return layout.Row(p, count, at + ns + 7 * count, p.takes[:1] if flat else [])

        rows = [arrow(0, b"ligne 1\n\0"), arrow(1, b"ligne 22\n\0"), arrow(2, sender="server"), arrow(3, b"ligne 1"),
                arrow(4, "une ligne d'été\n\0".encode()), arrow(5, "日本語の行です\n\0".encode()),
                arrow(6, b"tab\there\n\0"), arrow(7, b"x" * 20), arrow(8, b"x" * 21), arrow(9, b"\xff\xfe"),
                arrow(10, b"ligne 1\n\0", flat=False), arrow(11, b"ligne 1", length=40), arrow(12, takes=0),
                arrow(13, b"ligne 1\n\0", ["lost"]), arrow(14, sender="server", marks=["outside", "lost"]),
                arrow(15, b"ligne 1\n\0", ["retransmission", "dupack"], takes=2), arrow(16, b"z", count=5),
                arrow(17, b"ligne 1\n\0", net={0: {"corrupt": (3, 5, b"")}}), arrow(18, takes=0, unseen="its log ended"),
                arrow(19, sender="server", marks=["synack", "lost"])]  # just fits beside a time of 8 columns
        taken = rows[10].first.takes[0]
        rows += [layout.TakeRow(taken), layout.TakeRow(Take(at + 500_000, "server", rows[0].first, duplicate=True)),
                 layout.TakeRow(Take(at + 10**9, "server", rows[1].first, got=b"x", corrupted=(1, 2))),
                 layout.TakeRow(Take(at + 10**9 + 1, "server", rows[1].first, got=b"x"))]
        rows += [Note(at + 20, "client", "state", "ESTABLISHED"), Note(at + 21, "server", "delivered", "x" * 60),
                 Note(at + 22, "server", "wrong", "the server delivered message 3 with other bytes " * 3)]
        for r in rows[:12]:  # at the half of a millisecond, where the time's text rounds either way
            half = copy.copy(r)
            half.first = copy.copy(r.first)
            half.first.ns = at + 500_000
            rows.append(half)
        return rows + [Note(at + 500_001, "client", "state", "ESTABLISHED")]

    def test_each_row_is_drawn_as_it_is_alone(self):
        # The rows before 10,000 s and after, drawn three times: without waits, with the
        # client's, with both sides'.
        rows = self.rows(1_000_000_000) + self.rows(10_000 * 10**9 + 1_000_000)
        n = len(rows)
        rows *= 3
        waits = [(Timer("client", "t", 5, 0), n - 0.5, 3 * n - 0.5), (Timer("server", "t", 5, 0), 2 * n - 0.5, 3 * n - 0.5)]
        for style in (words.PLAIN, words.Style(True)):
            with self.subTest(ascii=style.ascii):
                pic = lambda rows, spans: layout.Picture(rows, spans, 0, style, "run", "", [], True, [], "text", True)
                alone = [s for i, r in enumerate(rows) for s in text.text_parts(pic(
                    [r], [(t, -0.5, 0.5) for t, a, b in waits if a < i < b]))[1]]
                self.assertEqual(text.text_parts(pic(rows, waits))[1], alone)


class PageData(unittest.TestCase):
    def test_columns_of_one_length_each_string_once_and_the_wire_table(self):
        html = ladder(FIVE, "html")
        data = json.loads(re.search(r'<script type="application/json" id="pdus">(.*?)</script>', html, re.S)
                          .group(1).replace("<\\/", "</"))
        for table in ("rows", "pdus", "spans"):
            with self.subTest(table):
                self.assertEqual(len({len(c) for c in data[table].values()}), 1)
        self.assertEqual(len(data["strings"]), len(set(data["strings"])))
        self.assertEqual(len(data["pdus"]["h"]), 15)
        self.assertEqual(data["wire"]["header"], wire.HEADER)
        self.assertEqual([tuple(f) for f in data["wire"]["fields"]], list(wire.FIELDS))
        self.assertEqual({m[0] for m in data["marks"]} >= set(page.MARK_BITS.values()), True)
        self.assertNotIn("</script", data["strings"])


class Workers(unittest.TestCase):
    """Jobs done in forked children: their results in the jobs' order, the same whatever a
    child does, each failure said, and no child left behind."""

    def test_the_results_are_the_same_whatever_the_children_do(self):
        parent = os.getpid()

        def work(n, dies_at=None):
            if n == dies_at and os.getpid() != parent:
                os._exit(3)  # its child ends here: this job and its next are done by the parent
            return n, str(n) * n, bytes([n]), None, 0.5 * n

        def no_fork():
            raise OSError(11, "Resource temporarily unavailable")

        real_exit = os._exit
        jobs = list(range(11))
        for name, fork, dies_at, exit_status, said in (
                ("all well", os.fork, None, None, ""),
                ("a child ends early", os.fork, 4, None, "a reading process ended early: its part is read here\n"),
                ("no fork", no_fork, None, None, "cannot start a reading process (Resource temporarily unavailable): "
                                                 "the rest is read here\n"),
                ("the children fail once their parts are sent", os.fork, None, 5,
                 "a reading process ended with exit status 5 once its part was sent\n" * 3)):
            ending = (lambda status: real_exit(exit_status)) if exit_status else real_exit
            with self.subTest(name), mock.patch.object(workers.os, "fork", fork), \
                    mock.patch.object(workers.os, "_exit", ending):
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    got = list(workers.in_order(lambda n: work(n, dies_at), jobs, 3))
                self.assertEqual(got, [work(n) for n in jobs])
                self.assertEqual(err.getvalue(), "".join("tools/ladder: " + line for line in said.splitlines(True)))
                self.assertRaises(ChildProcessError, os.waitpid, -1, os.WNOHANG)

    def test_a_job_that_fails_fails_here_and_an_early_stop_leaves_no_child(self):
        def work(n):
            if n == 5:
                raise ValueError("job 5")
            return n

        got = workers.in_order(work, list(range(8)), 3)
        with contextlib.redirect_stderr(io.StringIO()):
            self.assertEqual([next(got) for _ in range(5)], [0, 1, 2, 3, 4])
            self.assertRaisesRegex(ValueError, "job 5", next, got)
        stopped = workers.in_order(work, list(range(8)), 3)
        next(stopped)
        stopped.close()
        self.assertRaises(ChildProcessError, os.waitpid, -1, os.WNOHANG)


def golden(name, text):
    """text against tests/tools/golden/name, or written there with VELTO_UPDATE_GOLDEN=1."""
    path = os.path.join(GOLDEN, name)
    if os.environ.get("VELTO_UPDATE_GOLDEN") == "1":
        os.makedirs(GOLDEN, exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    with open(path, encoding="utf-8") as f:
        return f.read()


class Golden(unittest.TestCase):
    """Each format of the five-message run of tests/tools/logs, as doc/ladder.md shows it; the
    page without its script and style, which the browser tests hold."""

    def setUp(self):
        # The files by their names only: the drawing names them as given.
        here = os.getcwd()
        os.chdir(LOGS)
        self.addCleanup(os.chdir, here)

    def test_each_format_draws_the_run_as_its_golden_file(self):
        five = [os.path.basename(p) for p in FIVE]
        for fmt, name in (("text", "five.txt"), ("mermaid", "five.mmd"), ("svg", "five.svg"), ("html", "five.html")):
            with self.subTest(fmt):
                out = ladder(five, fmt)
                if fmt == "html":
                    out = out.replace(page.asset("page.js"), "\n(page.js)\n").replace(page.asset("page.css"), "\n(page.css)\n")
                self.assertEqual(out, golden(name, out))
        out = ladder(five, "text", ascii_only=True, rows=12, name="five")
        self.assertEqual(out, golden("five-ascii-12.txt", out))


if __name__ == "__main__":
    unittest.main()
