#!/usr/bin/env python3
"""tools/ladder on captures that the tests write byte by byte, on bad input, and on a real
run of tools/lossy-demo whose drops nftables logs to an nflog capture."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import runlogs  # noqa: E402
from captures import ALL_ONES, CLIENT, FRAMES, SERVER, ipv4, nflog, pcap, pcapng, pdu  # noqa: E402
from velto.words import width  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LADDER = os.path.join(ROOT, "tools", "ladder")

SYN = pdu(CLIENT, 0, ALL_ONES, 1, 0)
SYN_ACK = pdu(SERVER, ALL_ONES, 0, 1, 1)
HANDSHAKE_ACK = pdu(CLIENT, ALL_ONES, 0, 0, 1)
ACK0 = pdu(SERVER, ALL_ONES, 0, 0, 1)
ACK1 = pdu(SERVER, ALL_ONES, 1, 0, 1)
BONJOUR = pdu(CLIENT, 0, ALL_ONES, 0, 0, b"bonjour\n\0")
SALUT = pdu(CLIENT, 1, ALL_ONES, 0, 0, b"salut\n\0")
# doc/wire-format.md's example: the server's ACK of data bit 1.
assert ACK1 == bytes.fromhex("D2 04 00 00 FF FF FF FF 01 00 00 00 00 01 00")


# A handshake with a second SYN-ACK and a repeated ACK, data in both bits, a data PDU lost
# and sent again, then an ACK lost, the data sent again and acknowledged again.
T0 = 1_797_861_000.0
EXCHANGE = [  # (seconds, sender, datagram, lost)
    (0.000, CLIENT, SYN, False),
    (0.001, SERVER, SYN_ACK, False),
    (0.002, SERVER, SYN_ACK, False),
    (5.000, CLIENT, HANDSHAKE_ACK, False),
    (15.000, CLIENT, HANDSHAKE_ACK, False),
    (25.000, CLIENT, BONJOUR, False),
    (25.001, SERVER, ACK0, False),
    (25.002, CLIENT, SALUT, True),
    (25.007, CLIENT, SALUT, False),
    (25.008, SERVER, ACK1, True),
    (25.013, CLIENT, SALUT, False),
    (25.014, SERVER, ACK1, False),
]


def exchange_ips(exchange):
    """The IP packets of an exchange; as the kernel does, every datagram gets its own id."""
    return [(T0 + t, ipv4(s, CLIENT + SERVER - s, d, 0x2000 + i), lost)
            for i, (t, s, d, lost) in enumerate(exchange)]


def run_ladder(*args, env=None):
    return subprocess.run([sys.executable, LADDER, *args], capture_output=True, text=True,
                          encoding="utf-8", env=env)


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velto-ladder-")
        self.addCleanup(shutil.rmtree, self.dir)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def write_exchange(self, exchange=EXCHANGE, linktype=1):
        ips = exchange_ips(exchange)
        main = self.write("run.pcap", pcap([(t, FRAMES[linktype](ip)) for t, ip, _ in ips], linktype))
        lost = self.write("run-lost.pcap", nflog([(t, ip) for t, ip, lost in ips if lost]))
        return main, lost

    def ladder(self, *args, env=None):
        result = run_ladder(*args, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout


ROWS = [  # (time, direction, label, marks) of EXCHANGE
    ("0.000", "client", "SYN", ""),
    ("0.001", "server", "SYN-ACK", ""),
    ("0.002", "server", "SYN-ACK", "repeated SYN-ACK"),
    ("5.000", "client", "ACK 0", ""),
    ("15.000", "client", "ACK 0", "duplicate ACK"),
    ("25.000", "client", 'DATA 0 len=9 "bonjour"', ""),
    ("25.001", "server", "ACK 0", ""),
    ("25.002", "client", 'DATA 1 len=7 "salut"', "lost"),
    ("25.007", "client", 'DATA 1 len=7 "salut"', "retransmission"),
    ("25.008", "server", "ACK 1", "lost"),
    ("25.013", "client", 'DATA 1 len=7 "salut"', "retransmission"),
    ("25.014", "server", "ACK 1", "duplicate ACK"),
]


def text_rows(out, ascii_only=False):
    """(time, sender, label, lost, marks) of each arrow of a text ladder."""
    pole, line, tips = ("|", "-", "<>X") if ascii_only else ("│", "─", "◀▶✕")
    rows = []
    for row in out.splitlines():
        p = re.escape(pole)
        m = re.match(rf"^ *(\d+\.\d{{3}}) {p}(.*){p}(?: (.*))?$", row)
        if not m:
            continue
        arrow = m.group(2)
        sender = "client" if arrow.startswith(line * 2) else "server"
        words = arrow.strip(" " + line + tips)
        lost = tips[2] in arrow
        rows.append((m.group(1), sender, words, lost, m.group(3) or ""))
    return rows


class Drawing(Files):
    def test_text_rows_in_order_with_direction_and_marks(self):
        main, lost = self.write_exchange()
        latin1 = dict(os.environ, PYTHONIOENCODING="latin-1")  # a terminal without UTF-8
        for args, env, ascii_only in (([], None, False), (["--ascii"], None, True),
                                      ([], latin1, True)):
            with self.subTest(args=args, env=env is not None):
                out = self.ladder(*args, "--lost", lost, main, env=env)
                self.assertEqual(
                    [(t, s, w, m) for t, s, w, _, m in text_rows(out, ascii_only)], ROWS, out)
                self.assertEqual([lost for *_, lost, m in text_rows(out, ascii_only)],
                                 ["lost" in m for *_, m in ROWS])
                self.assertTrue(all(len(line) <= 80 for line in out.splitlines()), out)
                if ascii_only:
                    self.assertTrue(out.isascii(), out)
                self.assertIn("run.pcap: 12 PDUs, 2 lost, to 25.014 s", out)

    def test_last_line_names_the_run_as_asked(self):
        main, lost = self.write_exchange()
        out = self.ladder("--name", "the run at 10 %", "--lost", lost, main)
        self.assertEqual(out.splitlines()[-1], "the run at 10 %: 12 PDUs, 2 lost, to 25.014 s")

    def test_mermaid_lines(self):
        main, lost = self.write_exchange()
        self.assertEqual(self.ladder("--format", "mermaid", "--lost", lost, main).splitlines(), [
            "sequenceDiagram",
            "    participant client",
            "    participant server",
            "    client->>server: SYN at 0.000 s",
            "    server->>client: SYN-ACK at 0.001 s",
            "    server->>client: SYN-ACK at 0.002 s",
            "    Note right of server: repeated SYN-ACK",
            "    client->>server: ACK 0 at 5.000 s",
            "    client->>server: ACK 0 at 15.000 s",
            "    Note left of client: duplicate ACK",
            '    client->>server: DATA 0 len=9 "bonjour" at 25.000 s',
            "    server->>client: ACK 0 at 25.001 s",
            '    client-xserver: DATA 1 len=7 "salut" at 25.002 s',
            "    Note left of client: lost",
            '    client->>server: DATA 1 len=7 "salut" at 25.007 s',
            "    Note left of client: retransmission",
            "    server-xclient: ACK 1 at 25.008 s",
            "    Note right of server: lost",
            '    client->>server: DATA 1 len=7 "salut" at 25.013 s',
            "    Note left of client: retransmission",
            "    server->>client: ACK 1 at 25.014 s",
            "    Note right of server: duplicate ACK",
        ])

    def test_svg_is_a_standalone_picture_with_one_arrow_per_pdu(self):
        main, lost = self.write_exchange()
        root = ET.fromstring(self.ladder("--format", "svg", "--lost", lost, main).encode())
        ns = "{http://www.w3.org/2000/svg}"
        self.assertEqual(root.tag, ns + "svg")
        self.assertEqual(root.findall(f".//{ns}script"), [])
        self.assertFalse([e for e in root.iter() for k in e.attrib if k.endswith("href")])
        groups = [g for g in root.iter(ns + "g") if "pdu" in g.get("class", "").split()]
        self.assertEqual(len(groups), len(ROWS))
        for g, (t, sender, words, marks) in zip(groups, ROWS):
            classes = g.get("class").split()
            arrows = g.findall(f"{ns}line[@class='arrow']")
            self.assertEqual(len(arrows), 1)
            x1, x2 = float(arrows[0].get("x1")), float(arrows[0].get("x2"))
            self.assertEqual("client" if x1 < x2 else "server", sender)
            self.assertIn(sender, classes)
            self.assertEqual(g.find(f"{ns}text[@class='label']").text, words)
            self.assertEqual(g.find(f"{ns}text[@class='time']").text, t)
            mark = g.find(f"{ns}text[@class='mark']")
            self.assertEqual(mark.text if mark is not None else "", marks)
            self.assertEqual("lost" in classes, "lost" in marks)
            self.assertEqual(g.find(f"{ns}path[@class='cross']") is not None, "lost" in marks)

    def test_a_time_window_keeps_the_times_of_the_whole_run(self):
        main, lost = self.write_exchange()
        out = self.ladder("--from", "25", "--to", "25.002", "--lost", lost, main)
        self.assertEqual([(t, s, w, m) for t, s, w, _, m in text_rows(out)], ROWS[5:8])

    def test_the_same_drawing_from_every_link_type_and_file_format(self):
        ips = exchange_ips(EXCHANGE)
        main, lost = self.write_exchange(linktype=101)
        expected = self.ladder("--format", "mermaid", "--lost", lost, main)
        self.assertIn("client-xserver", expected)
        files = {f"pcap link type {k}": pcap([(t, f(ip)) for t, ip, _ in ips], k)
                 for k, f in FRAMES.items()}
        padded = lambda ip: FRAMES[1](ip) + b"\0" * max(0, 46 - len(ip))  # Ethernet's minimum
        files["pcap, Ethernet padded"] = pcap([(t, padded(ip)) for t, ip, _ in ips], 1)
        files["pcapng, ns"] = pcapng([(t, FRAMES[1](ip)) for t, ip, _ in ips])
        files["pcapng, µs"] = pcapng([(t, FRAMES[1](ip)) for t, ip, _ in ips], resolution=6)
        for name, data in files.items():
            with self.subTest(name):
                drawn = self.ladder("--format", "mermaid", "--lost", lost, self.write("f.pcap", data))
                self.assertEqual(drawn, expected)

    def test_runs_of_more_than_three_identical_pdus_fold_into_one_row(self):
        # A SYN repeated every 5 s while no server answers: the first, then its repetitions.
        for count, rows in ((2, ["SYN", "SYN"]), (4, ["SYN"] * 4), (5, ["SYN", "SYN ×4 to 20.000"]),
                            (8, ["SYN", "SYN ×7 to 35.000"])):
            with self.subTest(count=count):
                main, _ = self.write_exchange([(5.0 * i, CLIENT, SYN, False) for i in range(count)])
                out = self.ladder(main)
                self.assertEqual([w for _, _, w, _, _ in text_rows(out)], rows, out)
                self.assertIn(f"{count} PDUs, 0 lost", out)

    def test_a_drop_that_no_capture_on_lo_saw_is_drawn_lost(self):
        # Dropped on the output hook, the datagram never reached lo.
        ips = exchange_ips(EXCHANGE[:3])
        main = self.write("run.pcap", pcap([(t, ip) for t, ip, _ in ips[:2]]))
        lost = self.write("lost.pcap", nflog([ips[2][:2]]))
        out = self.ladder("--lost", lost, main)
        self.assertEqual([(t, s, w, m) for t, s, w, _, m in text_rows(out)],
                         ROWS[:2] + [("0.002", "server", "SYN-ACK", "repeated SYN-ACK, lost")])

    def test_words_too_long_for_a_lifeline_go_on_under_their_row_whole(self):
        # The duplicates of the jittered run ("took DATA 0 len=10 sent at 65.496 again (a
        # duplicate)") and a state's long name: never cut at 80 columns.
        recs = records(os.path.join(LOGS, "numbered-jitter-server.sqlog"))
        state = next(r for r in recs[1:] if r["name"] == "velto:state_updated")
        state["data"]["new"] = "ESTABLISHED_AND_WAITING_FOR_THE_LAST_ACKNOWLEDGEMENT_OF_ALL"
        server = self.write("server.sqlog", sequence(recs))
        for args in ([], ["--ascii"]):
            with self.subTest(args):
                out = self.ladder(*args, os.path.join(LOGS, "numbered-jitter-client.sqlog"), server)
                self.assertTrue(all(width(line) <= 80 for line in out.splitlines()))
                self.assertNotRegex(out, r"(…|\.\.\.) *[│┃|:]$")
                flat = re.sub(r"[\s│┃|:]+", " ", out)
                self.assertRegex(flat, r"took DATA \d len=\d+ sent at [\d.]+ again \(a duplicate\)")
                self.assertIn("ESTABLISHED_AND_WAITING_FOR_THE_LAST_ACKNOWLEDGEMENT_OF_ALL", re.sub(r"[\s│┃|:]+", "", out))

    def test_long_payloads_are_shortened_and_text_stays_within_80_columns(self):
        line = "une ligne accentuée : été, ça, et bien plus longue que la place".encode()
        main, _ = self.write_exchange([(0.0, CLIENT, pdu(CLIENT, 1, ALL_ONES, 0, 0, line + b"\n\0"), False)])
        for fmt in ("text", "mermaid"):
            with self.subTest(fmt):
                self.assertIn(f'DATA 1 len={len(line) + 2} "une ligne accentuée …"',
                              self.ladder("--format", fmt, main))
        self.assertIn('"une ligne accentuee ..."', self.ladder("--ascii", main))


class BadInput(Files):
    def test_exits_1_with_a_message(self):
        udp_elsewhere = pcap([(T0, ipv4(5555, SERVER + 1, SYN, 1))])
        cases = {
            "not a capture": (self.write("notes.txt", b"bonjour\n" * 10), "is not a pcap or pcapng capture"),
            "empty file": (self.write("empty.pcap", b""), "is empty: there is nothing to draw"),
            "empty capture": (self.write("none.pcap", pcap([])), "holds no VELTO PDU"),
            "no VELTO PDU": (self.write("other.pcap", udp_elsewhere), "holds no VELTO PDU"),
            "missing file": (os.path.join(self.dir, "absent.pcap"), "cannot read"),
        }
        for name, (path, message) in cases.items():
            with self.subTest(name):
                result = run_ladder(path)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertIn(message, result.stderr)

    def test_a_log_with_no_usable_header_exits_1_with_one_line(self):
        recs = records(CLIENT_LOG)
        foreign = dict(recs[0], trace=dict(recs[0]["trace"], common_fields={
            "reference_time": 1.7e12, "time_format": "relative", "protocol_type": ["QUIC"]}))
        cases = {
            "another protocol": ([self.write("quic.qlog", sequence([foreign] + recs[1:]))],
                                 "not one of VELTO's client or server"),
            "not qlog": ([self.write("seq.qlog", sequence([{"hello": 1}]))], "is not a qlog event log"),
            "a header that is an array": ([self.write("array.qlog", sequence([[1, 2]] + recs[1:]))],
                                          "is not a qlog event log"),
            "a header that is not JSON": ([self.write("bad.qlog", b"\x1e{oops\n")], "first record is not JSON"),
            "empty": ([self.write("empty.qlog", b"")], "is empty"),
            "plain JSON": ([self.write("plain.qlog", json.dumps(recs[0]).encode())],
                           "is not an event log: a JSON text sequence"),
            "two of one side": ([CLIENT_LOG, CLIENT_LOG], "are both the client's log"),
            "a log and a capture": ([CLIENT_LOG, self.write_exchange()[0]], "is not an event log"),
            "only a header": ([self.write("header.qlog", sequence(recs[:1]))], "hold no PDU"),
        }
        for name, (paths, message) in cases.items():
            with self.subTest(name):
                result = run_ladder(*paths)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertIn(message, result.stderr)
                self.assertNotIn("capture", result.stderr.replace("and a capture", ""))
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)

    def test_a_bad_record_is_skipped_with_a_warning_that_names_it(self):
        recs = records(CLIENT_LOG)
        good = [json.dumps(r).encode() for r in recs]
        cases = {  # what replaces record 3, and the words of the warning
            "a number": (b"42", "record 3 is not a JSON object"),
            "data that is a list": (json.dumps(dict(recs[2], data=[1])).encode(), "record 3 has a data that is not an object"),
            "garbage": (b"\xff\xfe not json", "record 3 is not valid UTF-8"),
            "no time": (json.dumps({"name": "velto:state_updated", "data": {}}).encode(), "record 3 has no time"),
            "no name": (json.dumps({"time": 1.0}).encode(), "record 3 has no name"),
            "a PDU without its bytes": (json.dumps({"time": 1.0, "name": "velto:pdu_sent", "data": {}}).encode(),
                                        "record 3 (velto:pdu_sent) lacks a field"),
        }
        for name, (bad, words) in cases.items():
            with self.subTest(name):
                blob = b"".join(b"\x1e" + r + b"\n" for r in good[:2] + [bad] + good[3:])
                result = run_ladder(self.write("one-bad.qlog", blob), SERVER_LOG)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(words, result.stderr)
                self.assertIn("skipped", result.stderr)
                self.assertIn("PDUs", result.stdout.splitlines()[-1])
        with self.subTest("cut in the last record"):
            with open(CLIENT_LOG, "rb") as f:
                whole = f.read()
            result = run_ladder(self.write("cut.qlog", whole[:-40]), SERVER_LOG)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("is not whole", result.stderr)
        with self.subTest("kinds it does not know are drawn by their name"):
            extra = json.dumps({"time": 20330.5, "name": "velto:path_changed", "data": {"mtu": 1500}}).encode()
            blob = b"".join(b"\x1e" + r + b"\n" for r in good + [extra])
            result = run_ladder(self.write("new-kind.qlog", blob), SERVER_LOG)
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            self.assertIn("path changed (mtu 1500)", result.stdout)
        with self.subTest("a datagram turned away, and why"):
            extra = json.dumps({"time": 20330.5, "name": "velto:datagram_rejected", "data": {
                "reason": "from a stranger", "length": 20, "from": "127.0.0.1:40000"}}).encode()
            blob = b"".join(b"\x1e" + r + b"\n" for r in good + [extra])
            out = run_ladder("--format", "svg", self.write("rejected.qlog", blob), SERVER_LOG).stdout
            self.assertIn("turned away 20 bytes from 127.0.0.1:40000 (from a stranger)", out)

    def test_no_control_character_of_a_log_reaches_the_terminal_or_the_page(self):
        # A state, a wait and an action that hold escapes: to clear the screen, set the
        # window's title, turn the text around.
        hostile = "OPEN\x1b[2J\x1b]0;owned\x07\u202e\x9b"
        recs = records(CLIENT_LOG)
        state = next(r for r in recs[1:] if r["name"] == "velto:state_updated")
        state["data"]["new"] = hostile
        wait = next(r for r in recs[1:] if r["name"] == "velto:timer_set")
        wait["data"]["timer"] = "wait\x1b[31m"
        take = next(r for r in recs[1:] if r["name"] == "velto:pdu_received")
        take["data"].update(action="ok\x1b[1A", state="IDLE\x1b]2;x\x07")
        extra = {"time": recs[-1]["time"], "name": "velto:path\x1b[2J", "data": {"k\x07": "v\x1bc"}}
        log = self.write("hostile.qlog", sequence(recs + [extra]))
        controls = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e\u2066-\u2069]")
        for args in (["--format", "text"], ["--ascii"], ["--format", "mermaid"], ["--format", "svg"],
                     ["--format", "html"]):
            with self.subTest(args):
                result = run_ladder(*args, log, SERVER_LOG)
                self.assertEqual(result.returncode, 0, result.stderr)
                for stream in (result.stdout, result.stderr):
                    self.assertIsNone(controls.search(stream), repr(controls.search(stream)))
                self.assertNotIn("\\u001b", result.stdout)  # nor escaped for the page's script to undo
                self.assertIn("OPEN\\x1b[2J\\x1b]0", result.stdout.replace("\\\\", "\\"))

    def test_refuses_bad_options_and_empty_windows(self):
        main, lost = self.write_exchange()
        # A wrong command line is status 2, bad input 1; each in one line.
        for args, status, message in ((["--format", "png", main], 2, "invalid choice: 'png'"),
                                      (["--from", "30", main], 1, "no PDU between 30.0 s and the end"),
                                      (["--from", "5", "--to", "1", main], 2, "--from comes after --to"),
                                      (["--rows", "2", main], 2, "--rows takes a number of 3 or more"),
                                      ([main, main, main], 2, "give one capture, or one or two event logs"),
                                      (["--lost", main, main], 1, "is not a capture of an nflog group")):
            with self.subTest(args=args):
                result = run_ladder(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)


LOGS = os.path.join(ROOT, "tests", "tools", "logs")
CLIENT_LOG, SERVER_LOG = os.path.join(LOGS, "client.qlog"), os.path.join(LOGS, "server.qlog")
# The recorded run of the two logs: the client's first SYN and one of each of the server's
# first SYN-ACK and first ACK lost to the programs' own loss simulation. (time, side of the
# arrow or note, words, marks); notes have no marks.
LOG_ROWS = [
    ('0.000', 'server', '[WAITING]', None),
    ('0.000', 'server', '[ACCEPTING]', None),
    ('0.305', 'client', '[SYN_SENT]', None),
    ('0.306', 'client', 'SYN', 'lost'),
    ('5.306', 'client', 'connect sleep expired', None),
    ('5.317', 'client', 'SYN-ACK wait expired', None),
    ('5.317', 'client', 'SYN', 'retransmission'),
    ('5.318', 'server', '[SYN_RECEIVED]', None),
    ('5.318', 'server', 'SYN-ACK', 'lost'),
    ('5.318', 'server', 'SYN-ACK', 'repeated SYN-ACK'),
    ('10.318', 'client', 'connect sleep expired', None),
    ('10.318', 'client', 'took SYN-ACK sent at 5.318', None),
    ('10.318', 'client', 'ACK 0', ''),
    ('10.318', 'client', '[ESTABLISHED]', None),
    ('10.318', 'server', '[ESTABLISHED]', None),
    ('10.318', 'server', 'SYN-ACK resend period expired', None),
    ('15.318', 'client', 'connect sleep expired', None),
    ('20.318', 'client', 'connect sleep expired', None),
    ('20.329', 'client', 'SYN-ACK wait expired', None),
    ('20.330', 'client', 'DATA 0 len=9 "bonjour"', ''),
    ('20.330', 'client', '[WAITING]', None),
    ('20.330', 'server', 'ACK 0', 'lost'),
    ('20.330', 'server', 'delivered 9 bytes to the application', None),
    ('20.341', 'client', 'ACK wait expired', None),
    ('20.341', 'client', 'DATA 0 len=9 "bonjour"', 'retransmission'),
    ('20.342', 'server', 'ACK 0', 'duplicate ACK'),
    ('20.342', 'client', '[ESTABLISHED]', None),
    ('20.342', 'client', 'DATA 1 len=7 "salut"', ''),
    ('20.342', 'client', '[WAITING]', None),
    ('20.342', 'server', 'ACK 1', ''),
    ('20.342', 'client', '[ESTABLISHED]', None),
    ('20.342', 'client', 'DATA 0 len=30 "une ligne accentuée …"', ''),
    ('20.342', 'client', '[WAITING]', None),
    ('20.342', 'server', 'ACK 0', ''),
    ('20.342', 'client', '[ESTABLISHED]', None),
    ('20.342', 'client', '[CLOSED]', None),
    ('20.342', 'server', 'delivered 7 bytes to the application', None),
    ('20.342', 'server', 'delivered 30 bytes to the application', None),
]
NOTE_WORDS = [w for _, _, w, m in LOG_ROWS if m is None]


def log_rows(out):
    """(time, side, words, marks) of each arrow and each note of a text ladder; None marks
    for a note, which stands against its side's lifeline. An arrow is its sender's: the
    client's point right, the server's left."""
    rows = []
    for row in out.splitlines():
        m = re.match(r"^ *(\d+\.\d{3}) [│┃](.*)[│┃](?: (.*))?$", row)
        if not m:
            continue
        inner = m.group(2)
        if "─" in inner or "┄" in inner:
            side = "client" if inner.strip()[-1] in "▶✕" else "server"
            rows.append((m.group(1), side, inner.strip(" ─┄▶◀✕?"), m.group(3) or ""))
        else:
            rows.append((m.group(1), "client" if inner[1] != " " else "server", inner.strip(), None))
    return rows


def records(path):
    with open(path, "rb") as f:
        return [json.loads(r) for r in f.read().split(b"\x1e")[1:]]


def sequence(recs):
    return b"".join(b"\x1e" + json.dumps(r).encode() + b"\n" for r in recs)


class EventLogs(Files):
    """The ladder of the two event logs of a recorded run, and of one alone."""

    def test_text_from_two_logs_in_either_order(self):
        for args in ((CLIENT_LOG, SERVER_LOG), (SERVER_LOG, CLIENT_LOG)):
            with self.subTest(first=os.path.basename(args[0])):
                out = self.ladder(*args)
                self.assertEqual(log_rows(out), LOG_ROWS, out)
                self.assertIn("client.qlog + server.qlog: 13 PDUs, 3 lost, to 20.342 s", out)
                self.assertTrue(all(len(line) <= 80 for line in out.splitlines()), out)

    def test_drops_are_exactly_those_of_the_logs(self):
        dropped = sum(r.get("name") == "velto:pdu_dropped" for path in (CLIENT_LOG, SERVER_LOG)
                      for r in records(path))
        self.assertEqual(dropped, 3)
        mermaid = self.ladder("--format", "mermaid", CLIENT_LOG, SERVER_LOG)
        self.assertEqual(len(re.findall(r"^    (client|server)-x", mermaid, re.M)), dropped)

    def test_mermaid_and_svg_show_the_states_and_the_timer_expiries(self):
        mermaid = self.ladder("--format", "mermaid", CLIENT_LOG, SERVER_LOG).splitlines()
        notes = [l for l in mermaid if l.startswith("    Note over ") and not l.startswith("    Note over client,server")]
        self.assertEqual([re.sub(r"^    Note over \w+: (.*) at [\d.]+ s$", r"\1", l) for l in notes],
                         NOTE_WORDS)
        self.assertIn("    Note over server: [SYN_RECEIVED] at 5.318 s", notes)
        self.assertIn("    Note over client: ACK wait expired at 20.341 s", notes)
        ns = "{http://www.w3.org/2000/svg}"
        root = ET.fromstring(self.ladder("--format", "svg", SERVER_LOG, CLIENT_LOG).encode())
        groups = [g for g in root.iter(ns + "g") if g.get("class", "").split()[0] in ("pdu", "note")]
        drawn = [r for r in LOG_ROWS if not r[2].startswith("took ")]
        self.assertEqual(len(groups), len(drawn))
        for g, (t, side, words, marks) in zip(groups, drawn):
            classes = g.get("class").split()
            self.assertEqual(classes[0], "note" if marks is None else "pdu")
            self.assertIn(side, classes)
            self.assertEqual(g.find(f"{ns}text[@class='time']").text, t)
            if marks is None:
                self.assertIn("state" if words.startswith("[") else "delivered" if words.startswith("delivered")
                              else "timer", classes)
                self.assertEqual([e.text for e in g.findall(f"{ns}text") if e.get("class") is None], [words])
            else:
                self.assertEqual(g.find(f"{ns}text[@class='label']").text, words)
                self.assertEqual("lost" in classes, "lost" in marks)

    def test_one_log_alone_gives_its_side(self):
        out = self.ladder(CLIENT_LOG)
        rows = log_rows(out)
        self.assertEqual([w for _, s, w, m in rows if m is None],
                         [w for _, s, w, m in LOG_ROWS if s == "client" and m is None and not w.startswith("took")])
        # What the client received, drawn from the server at the time it came; the server's
        # lost datagrams are not in this log.
        self.assertEqual([(w, m) for _, s, w, m in rows if s == "server" and m is not None],
                         [("SYN-ACK", ""), ("ACK 0", ""), ("ACK 1", ""), ("ACK 0", "")])
        self.assertIn("client.qlog: 11 PDUs, 1 lost", out)
        self.assertIn("Only the client's log was given", out)
        self.assertNotIn("no record", out)

    def test_what_the_other_log_never_sent_comes_from_outside(self):
        # The client's log without its DATA "salut": the server still received it.
        recs = records(CLIENT_LOG)
        sent = [i for i, r in enumerate(recs) if r.get("name") == "velto:pdu_sent"
                and r["data"]["payload_length"] == 7]
        del recs[sent[0]]
        client = self.write("client.qlog", sequence(recs))
        out = self.ladder(client, SERVER_LOG)
        # Drawn when the server received it, from halfway across.
        self.assertIn(("20.342", "client", 'DATA 1 len=7 "s…"', "from outside"), log_rows(out))
        self.assertRegex(out, r"[│┃] {20,}\?─ DATA 1")
        mermaid = self.ladder("--format", "mermaid", client, SERVER_LOG)
        self.assertIn("    participant outside", mermaid)
        self.assertIn('    outside->>server: DATA 1 len=7 "salut" at 20.342 s', mermaid)

    def test_one_pdu_is_one_pdu(self):
        main, _ = self.write_exchange(EXCHANGE[:1])
        self.assertIn("run.pcap: 1 PDU, 0 lost, to 0.000 s", self.ladder(main))

    def test_the_page_holds_the_ladder_and_each_pdus_details(self):
        page = self.ladder("--format", "html", CLIENT_LOG, SERVER_LOG)
        self.assertTrue(page.startswith("<!DOCTYPE html>"))
        for external in ("http://", "https://", "<link", "src="):
            self.assertNotIn(external, page.replace("http://www.w3.org/2000/svg", ""))
        data = page_data(page)
        self.assertEqual(len(data["pdus"]["h"]), 13)
        self.assertEqual(page.count('<g class="pdu'), 13)  # drawn for a reader without JavaScript
        bonjour = pdu_of(data, b"bonjour\n\0")
        self.assertEqual(bonjour, {"sender": "client", "sent": "ESTABLISHED", "took": "ESTABLISHED",
                                   "after": "ESTABLISHED", "action": "delivered", "takes": 1})
        # From a capture the page has the bytes but no states.
        main, lost = self.write_exchange()
        captured = page_data(self.ladder("--format", "html", "--lost", lost, main))
        self.assertEqual(len(captured["pdus"]["h"]), len(ROWS))
        self.assertFalse(captured["logs"])


def page_data(page):
    return json.loads(re.search(r'<script type="application/json" id="pdus">(.*?)</script>', page, re.S).group(1))


def pdu_of(data, datagram_end, nth=0, kind=None):
    """The sender and the States of the nth PDU whose bytes end so (or whose header is kind)."""
    P, S = data["pdus"], data["strings"]
    found = [i for i in range(len(P["h"])) if bytes.fromhex(data["hex"][P["h"][i]]).endswith(datagram_end)]
    i = found[nth]
    get = lambda k: S[P[k][i]] if P[k][i] >= 0 else None
    return {"sender": ["client", "server"][P["f"][i]], "sent": get("st"), "took": get("tk"),
            "after": get("af"), "action": get("ac"), "takes": P["k"][i]}


FIVE = [os.path.join(LOGS, "five-client.sqlog"), os.path.join(LOGS, "five-server.sqlog")]
SYN_ACK_END = bytes.fromhex("010100")
ACK_END = bytes.fromhex("000100")


class RightWords(Files):
    """What the ladder says of a run is what its logs tell: the order, the States, the names."""

    def test_the_states_of_a_pdu_are_those_at_its_send_and_at_its_receipt(self):
        five = page_data(self.ladder("--format", "html", *FIVE))
        cases = [  # (logs, bytes the PDU ends with, which one, its States)
            # The repeated SYN-ACK, sent in SYN_RECEIVED, waited 15 s while the client slept:
            # the client took it in ESTABLISHED and stayed there.
            (five, SYN_ACK_END, 1, {"sender": "server", "sent": "SYN_RECEIVED", "took": "ESTABLISHED",
                                    "after": "ESTABLISHED", "action": "handshake step", "takes": 1}),
            # The client's answer to it, an ACK the server took as unexpected: nothing changed.
            (five, ACK_END, 1, {"sender": "client", "sent": "ESTABLISHED", "took": "ESTABLISHED",
                                "after": "ESTABLISHED", "action": "unexpected", "takes": 1}),
            # The first SYN-ACK took the client from SYN_SENT to ESTABLISHED.
            (five, SYN_ACK_END, 0, {"sender": "server", "sent": "SYN_RECEIVED", "took": "SYN_SENT",
                                    "after": "ESTABLISHED", "action": "handshake step", "takes": 1}),
        ]
        old = page_data(self.ladder("--format", "html", CLIENT_LOG, SERVER_LOG))
        # The server's duplicate ACK 0 (its first was lost): the client took it WAITING, and it
        # ended the wait.
        dup = [i for i in range(len(old["pdus"]["h"])) if old["pdus"]["m"][i] & 4]
        self.assertEqual(len(dup), 1)
        S, P = old["strings"], old["pdus"]
        self.assertEqual([S[P[k][dup[0]]] for k in ("st", "tk", "af")], ["ESTABLISHED", "WAITING", "ESTABLISHED"])
        for data, end, nth, states in cases:
            with self.subTest(end=end.hex(), nth=nth):
                self.assertEqual(pdu_of(data, end, nth), states)

    def test_each_sides_order_is_kept_at_equal_times_and_an_arrow_slopes_to_its_receipt(self):
        out = self.ladder(*FIVE)
        rows = log_rows(out)
        for side, path in zip(("client", "server"), FIVE):
            # The log's own order of its states, PDUs and deliveries, on the ladder.
            logged = [r for r in records(path)[1:] if r["name"] in ("velto:state_updated", "velto:pdu_sent")]
            words = [f"[{r['data']['new']}]" if r["name"] == "velto:state_updated" else None for r in logged]
            drawn = [w if w.startswith("[") else None for _, s, w, m in rows
                     if s == side and (w.startswith("[") or m is not None)]
            self.assertEqual(drawn, words, side)
        # Taken 5 and 15 s after they were sent: the arrow waits, and says when.
        self.assertEqual([m for t, s, w, m in rows if w == "SYN-ACK"], ["", "repeated SYN-ACK"])
        self.assertIn(("5.306", "client", "took SYN-ACK sent at 0.306", None), rows)
        self.assertIn(("15.306", "client", "took SYN-ACK sent at 0.306", None), rows)
        svg = self.ladder("--format", "svg", *FIVE)
        self.assertTrue(any(y1 != y2 for y1, y2 in re.findall(r'class="arrow" x1="\d+" y1="(\d+)" x2="\d+" y2="(\d+)"', svg)))

    def test_the_runs_name_one_log_alone_and_two_runs_mixed(self):
        self.assertIn("five-client.sqlog + five-server.sqlog: 15 PDUs, 0 lost", self.ladder("--format", "svg", *FIVE))
        self.assertIn(">lesson 3: 15 PDUs", self.ladder("--format", "svg", "--name", "lesson 3", *FIVE))
        alone = self.ladder("--format", "html", FIVE[1])
        self.assertIn("Only the server&#x27;s log was given", alone)
        self.assertNotIn("no record of it", self.ladder(FIVE[1]))
        # Logs of two runs: refused in one line, drawn with --force and the warning on the picture.
        for pair in ((FIVE[0], SERVER_LOG), (CLIENT_LOG, FIVE[1])):
            with self.subTest(pair=pair):
                result = run_ladder(*pair)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn("do not fit one run", result.stderr)
                self.assertIn("(--force draws them anyway)", result.stderr)
                forced = run_ladder("--force", *pair)
                self.assertEqual(forced.returncode, 0)
                self.assertIn("do not fit one run", forced.stderr)
                self.assertIn("do not fit one run", re.sub(r"\s+", " ", forced.stdout))

    def test_both_headers_the_current_and_the_older(self):
        header = records(FIVE[0])[0]
        self.assertEqual((header["file_schema"], header["serialization_format"]),
                         ("urn:ietf:params:qlog:file:sequential", "application/qlog+json-seq"))
        self.assertTrue(any(u.endswith(":velto") for u in header["trace"]["event_schemas"]))
        self.assertEqual(records(CLIENT_LOG)[0]["qlog_format"], "JSON-SEQ")  # the older shape, still read
        self.assertIn("13 PDUs", self.ladder(CLIENT_LOG, SERVER_LOG))

    def test_bytes_left_out_of_the_log_are_said_on_the_page(self):
        recs = records(FIVE[0])
        for r in recs[1:]:
            if r["name"] in ("velto:pdu_sent", "velto:pdu_dropped"):
                r["data"]["raw"] = r["data"]["raw"][:24]
        page = self.ladder("--format", "html", self.write("cut-client.sqlog", sequence(recs)), FIVE[1])
        data = page_data(page)
        P = data["pdus"]
        cut = [i for i in range(len(P["h"])) if P["n"][i]]
        self.assertTrue(cut)
        self.assertTrue(all(len(data["hex"][P["h"][i]]) == 2 * 15 for i in cut))  # the header made again
        self.assertIn("were left out", page)
        # The text keeps the lengths of the whole PDUs.
        text = self.ladder(self.write("cut-client.sqlog", sequence(recs)), FIVE[1])
        self.assertIn('DATA 0 len=9', text)
        self.assertNotIn("outside", text)  # each still matched to its receipt


class LongRuns(Files):
    """Past what a viewer takes, the start and the end, and words for what is left out."""

    def test_text_mermaid_and_svg_cut_a_long_run_and_say_how_to_draw_the_rest(self):
        logs = long_logs(self, 3000)
        whole = self.ladder(*logs)
        self.assertIn(": 6003 PDUs, 0 lost", whole)
        for fmt, limit in (("text", ["--rows", "400"]), ("mermaid", []), ("svg", [])):
            with self.subTest(fmt):
                out = self.ladder("--format", fmt, *limit, *logs)
                hint = re.search(r"\d+ rows left out \(\d+ PDUs\), [\d.]+ s to [\d.]+ s: tools/ladder "
                                 + ("" if fmt == "text" else f"--format {fmt} ") + r"--from ([\d.]+) --to ([\d.]+) ",
                                 " ".join(out.split()))
                self.assertTrue(hint, out[-2000:])
                # Followed, the hint draws within the same limit: it cuts nothing again.
                rest = self.ladder("--format", fmt, *limit, "--from", hint.group(1), "--to", hint.group(2), *logs)
                self.assertNotIn("rows left out", rest)
                self.assertIn("DATA", rest)
                self.assertIn(": 6003 PDUs, 0 lost", out)  # the whole run still counted
                self.assertIn('DATA 1 len=12 "ligne 2999"', out)  # the end is there
                if fmt == "mermaid":
                    self.assertLess(len(out), 50_000)
                if fmt == "svg":
                    self.assertLessEqual(int(re.search(r'height="(\d+)"', out).group(1)), 32_767)


def long_logs(test, n):
    """The logs of a made run of n messages without loss, in the test's directory."""
    return runlogs.write(test.dir, n)


LINES = ["Bonjour VELTO", "une ligne accentuée : été, ça", "", "quatrième ligne", "dernière ligne"]


class LossyRun(Files):
    """tools/lossy-demo at 10 %: every line's data PDU in the ladder, every drop marked lost."""

    def test_every_line_arrives_and_every_drop_is_marked_lost(self):
        for tool in ("nft", "tshark"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not installed")
        main = os.path.join(self.dir, "run.pcap")
        env = dict(os.environ, VELTO_BUILD_DIR=os.environ.get("VELTO_BUILD_DIR", "build"))
        demo = subprocess.run([os.path.join(ROOT, "tools", "lossy-demo"), "--mermaid",
                               os.path.join(self.dir, "run.mmd"), "10", main],
                              capture_output=True, text=True, env=env, timeout=280)
        if "Operation not permitted" in demo.stderr or "unshare" in demo.stderr:
            self.skipTest("no network namespace here: " + demo.stderr.strip())
        self.assertEqual(demo.returncode, 0, demo.stdout + demo.stderr)
        lost = os.path.join(self.dir, "run-lost.pcap")
        counted = int(re.search(r"datagrams dropped by nftables: +(\d+)", demo.stdout).group(1))
        recorded = subprocess.run(["tshark", "-r", lost, "-T", "fields", "-e", "frame.number"],
                                  capture_output=True, text=True).stdout.split()
        self.assertEqual(len(recorded), counted, demo.stdout)

        with open(os.path.join(self.dir, "run.mmd"), encoding="utf-8") as f:
            mermaid = f.read()
        self.assertEqual(mermaid, self.ladder("--format", "mermaid", "--lost", lost, main))
        arrows = re.findall(r"^    (client|server)(->>|-x)(?:client|server): (.*)$", mermaid, re.M)
        marked = sum(int(m.group(1)) if (m := re.search(r" ×(\d+)", words)) else 1
                     for _, arrow, words in arrows if arrow == "-x")
        self.assertEqual(marked, counted, mermaid)
        delivered = [w for s, arrow, w in arrows if s == "client" and arrow == "->>"]
        for i, line in enumerate(LINES):
            label = f'DATA {i % 2} len={len(line.encode()) + 2} "{line[:20]}'
            self.assertTrue(any(w.startswith(label) for w in delivered), f"{label}\n{mermaid}")
        self.assertIn(f", {counted} lost, to ", demo.stdout)
        for line in LINES:
            self.assertEqual(demo.stdout.count(f"[KESTO] Message Recu : {line}\n"), 1, demo.stdout)


def log_pair(name):
    return os.path.join(LOGS, f"{name}-client.sqlog"), os.path.join(LOGS, f"{name}-server.sqlog")


def row_marks(rows, i):
    """The marks of the arrow on text row i: beside it, and those that went under it."""
    words = [rows[i][57:].strip()]
    for line in rows[i + 1:]:
        if not line.startswith(" " * 11) or line[9] in "│┃|:":
            break
        words.append(line.strip())
    return " ".join(w for w in words if w)


def summary_of(out):
    """The text's last words, however many lines they take: after the lifelines' end."""
    lines = out.splitlines()
    end = max(i for i, line in enumerate(lines) if re.fullmatch(r" {9}[│|] {46}[│|]", line))
    return " ".join(lines[end + 1:])


class NetworkRuns(Files):
    """Recorded runs of both programs with --net (cut short to a few messages): what the
    network did, drawn, and what the server delivered against what the client sent."""

    def test_the_summary_and_the_picture_name_each_wrong_delivery(self):
        cases = [  # (logs, rules of the run, what the summary adds)
            ("delay", "delay 2ms", ""),
            ("reorder", "delay 4ms 3ms reorder 25%",
             "; the server delivered an old copy of message 3 in place of message 5 (both carried "
             "seq_num 0); message 5 was never delivered"),
            ("dupcor", "delay 1ms duplicate 20% corrupt 10%",
             '; the server delivered message 12 with bytes it was not sent with ("li\'ne 12" for "ligne 12")'),
        ]
        for name, rules, words in cases:
            with self.subTest(name, rules=rules):
                out = self.ladder(*log_pair(name))
                # 80 columns at most: what does not fit goes under its row.
                self.assertLessEqual(max(width(line) for line in out.splitlines()), 80)
                summary = summary_of(out)
                self.assertRegex(summary, rf" lost, to [\d.]+ s{re.escape(words)}$")
                picture = re.sub(r"\s+", " ", out[:out.rindex(summary.split()[0])])
                for wrong in words.split("; ")[1:]:
                    self.assertIn("a wrong delivery: │ " + wrong, picture)
                self.assertEqual("a wrong delivery" in out, bool(words))
                mermaid = self.ladder("--format", "mermaid", *log_pair(name))
                self.assertEqual(len(re.findall(r"Note over server: (the server|messages? \d)", mermaid)),
                                 len(words.split("; ")) - 1)

    def test_a_duplicate_is_two_arrows_from_one_send_and_a_corrupted_copy_is_matched_by_its_flipped_bytes(self):
        out = self.ladder(*log_pair("dupcor"))
        rows = out.splitlines()
        ligne5 = next(i for i, r in enumerate(rows) if '"ligne 5"' in r)
        self.assertEqual(row_marks(rows, ligne5), "duplicated by the network, taken 2 times")
        sent_at = rows[ligne5].split()[0]
        self.assertEqual(sum(f"took DATA 0 len=9 sent at {sent_at}" in r for r in rows), 2, out)
        self.assertIn(f"took DATA 0 len=9 sent at {sent_at} again", out)
        at12 = next(i for i, r in enumerate(rows) if '"ligne 12"' in r)
        ligne12 = rows[at12]
        self.assertEqual(row_marks(rows, at12), "corrupted (byte 17, bit 6)")
        self.assertIn(f"took DATA 1 len=10 sent at {ligne12.split()[0]}, corrupted", out)
        # Both copies of an ACK corrupted, each taken: neither comes from outside.
        self.assertIn("duplicated by the network, first copy corrupted (byte 5, bit 4), second copy "
                      "corrupted (byte 14, bit 7), taken 2 times", " ".join(out.split()))
        self.assertNotIn("from outside", out)
        page = self.ladder("--format", "html", *log_pair("dupcor"))
        data = json.loads(re.search(r'<script[^>]*id="pdus"[^>]*>(.*?)</script>', page, re.S).group(1))
        self.assertIn(17 * 8 + 6, data["pdus"]["fb"])

    def test_logs_that_kept_four_bytes_still_match_every_copy_the_network_made(self):
        # As --events-bytes 4 writes them: a PDU's first 4 bytes, a --net record's header.
        cut = []
        for path in log_pair("dupcor"):
            recs = records(path)
            for r in recs[1:]:
                if "raw" in r["data"]:
                    keep = 4 if r["name"] in ("velto:pdu_sent", "velto:pdu_dropped", "velto:pdu_received") else 15
                    r["data"]["raw"] = r["data"]["raw"][:2 * keep]
            cut.append(self.write("cut-" + os.path.basename(path), sequence(recs)))
        out = self.ladder(*cut)
        self.assertIn(": 32 PDUs, 0 lost", out)
        self.assertIn("first copy corrupted (byte 5, bit 4), second copy corrupted (byte 14, bit 7), "
                      "taken 2 times", " ".join(out.split()))
        self.assertIn("corrupted (byte 17, bit 6)", out)
        self.assertNotIn("from outside", out)
        self.assertIn("took DATA 0 len=9 sent at", out)  # the whole length, not the bytes kept
        self.assertNotIn("len=0", out)

    def test_a_reordered_pdu_crosses_the_one_sent_after_it_and_a_late_one_slopes(self):
        rows = self.ladder(*log_pair("reorder")).splitlines()
        ligne3 = [i for i, r in enumerate(rows) if '"ligne 3"' in r]
        retried = rows[ligne3[-1]].split()[0]
        ligne4 = next(i for i, r in enumerate(rows) if '"ligne 4"' in r)
        # The repeated ligne 3, sent before ligne 4, is taken after ligne 4's ACK went back.
        taken = next(i for i, r in enumerate(rows) if f"took DATA 0 len=9 sent at {retried}" in r)
        ack4 = next(i for i in range(ligne4, len(rows)) if "ACK 1 ──│" in rows[i] or "ACK 1 ┄┄│" in rows[i])
        self.assertLess(ack4, taken)
        self.assertIn("┄┄▶│", rows[ligne3[-1]])  # dotted: taken on a row of its own
        self.assertTrue(any(r.endswith("│ reordered") for r in rows))

    def test_a_copy_the_network_lost_is_drawn_lost_with_its_cause(self):
        client, server = log_pair("delay")
        with open(client, encoding="utf-8") as f:
            records = f.read().split("\x1e")
        at = max(i for i, r in enumerate(records) if '"velto:pdu_sent"' in r and '"payload_length":9' in r)
        sent = json.loads(records[at])
        sent["name"], sent["data"] = "velto:pdu_dropped", dict(sent["data"], cause="net gemodel", copy=0)
        records.insert(at + 1, json.dumps(sent) + "\n")
        out = self.ladder(self.write("lossy.sqlog", "\x1e".join(records).encode()), server)
        rows = out.splitlines()
        lost = next(i for i, r in enumerate(rows) if r.endswith("✕      │ lost,"))
        self.assertEqual(row_marks(rows, lost), "lost, lost by the network (net gemodel)")


# Both programs in a network namespace of their own, on a lossy, jittered network, the
# loopback captured; the client, fed lines as fast as it takes them, killed (SIGKILL) once
# the server's log has delivered 40 of them. The server's network holds each ACK 20 ms:
# when the client dies, one is on its way.
KILLED_RUN = r"""
set -u
build=$1 dir=$2
ip link set lo up
tshark -q -i lo -f udp -w "$dir/run.pcap" >"$dir/tshark.err" 2>&1 &
t=$!
sleep 1.5
eval "exec \"$build/server\" --loss 20 --net 'delay 20ms 1ms' --seed 3 --events \"$dir/server.sqlog\"" >"$dir/server.out" 2>/dev/null &
s=$!
sleep 0.3
seq 1 100000 | sed 's/^/ligne /' | eval "exec \"$build/client\" --loss 20 --net 'delay 2ms 1ms' --seed 4 --events \"$dir/client.sqlog\"" \
  >/dev/null 2>&1 &
c=$!
n=0
while [ "$(grep -c '"action":"delivered"' "$dir/server.sqlog" 2>/dev/null)" -lt 40 ] && [ $n -lt 1200 ]; do
  sleep 0.05; n=$((n + 1))
done
kill -9 $c
wait $c
sleep 1; kill $s; wait $s; sleep 0.5; kill $t; wait $t
exit 0
"""


class KilledRun(Files):
    """A client killed with SIGKILL in the middle of its transfer: its log, cut where it
    died, drawn against the server's whole one, and checked against the capture of the
    same run and the lines the server printed."""

    def test_nothing_past_the_killed_clients_end_is_invented(self):
        if shutil.which("tshark") is None:
            self.skipTest("tshark is not installed")
        build = os.path.realpath(os.environ.get("VELTO_BUILD_DIR", os.path.join(ROOT, "build")))
        ns = ["unshare", "-n"] if os.getuid() == 0 else ["unshare", "-rn"]
        run = subprocess.run(ns + ["sh", "-c", KILLED_RUN, "sh", build, self.dir], capture_output=True, text=True,
                             timeout=240)
        if run.returncode and ("Operation not permitted" in run.stderr or "unshare" in run.stderr):
            self.skipTest("no network namespace here: " + run.stderr.strip())
        client, server = (os.path.join(self.dir, f"{side}.sqlog") for side in ("client", "server"))
        sys.path.insert(0, os.path.join(ROOT, "tools"))
        from velto.capture import load
        from velto.ladder import picture
        from velto.layout import Row
        from velto.words import take_marks
        wire = [(p.ns, p.sender, p.datagram) for p in load(os.path.join(self.dir, "run.pcap"), None)]
        with open(os.path.join(self.dir, "server.out"), encoding="utf-8") as f:
            printed = set(re.findall(r"Message Recu : (ligne \d+)", f.read()))
        self.assertGreaterEqual(len(printed), 10)
        out = self.ladder(client, server)
        self.assertRegex(" ".join(out.split()), r"The client's log ends at [\d.]+ s")
        self.assertIn("the client's log ends here", out)
        self.assertIn("(as far as both logs go)", summary_of(out))
        pic = picture([client, server])
        client_end = max(x.ns for x in pic.rows if getattr(x, "side", None) == "client" and x.kind == "other")
        for r in pic.rows:
            if type(r) is not Row:
                continue
            p = r.first
            words = take_marks(r, pic)
            where = f"{p.sender} {p.datagram.hex()} at {(p.ns - pic.origin) / 1e9:.6f} s: {p.marks} {words}"
            if p.sender == "client" and not p.sent_known:
                # Only the server's log tells of it: neither lost nor a repetition.
                self.assertFalse({"lost", "retransmission"} & set(p.marks), where)
            if p.sender == "server" and p.ns > client_end:
                self.assertNotIn("no record of its receipt", words, where)
            if "no record of its receipt" in words:
                # A datagram the wire carried was taken by its receiver: none of them is said not to be.
                self.assertFalse([w for w in wire if w[1:] == (p.sender, p.datagram) and p.ns <= w[0] <= p.ns + 50_000_000],
                                 where)
            if "retransmission" in p.marks and p.sent_known:
                self.assertLessEqual(p.ns, client_end if p.sender == "client" else p.ns, where)
        for message in re.findall(r"messages? ([\d, ]+) (?:was|were) never delivered", " ".join(out.split())):
            for k in re.findall(r"\d+", message):
                self.assertNotIn(f"ligne {k}", printed, out)


class Follow(Files):
    """--follow --format text on logs that do not exist yet and then grow: the rows as they
    come, each once, and at the end the same as the drawing of the whole logs."""

    def test_rows_are_printed_as_the_logs_grow(self):
        client, server = runlogs.logs(6)
        paths = [os.path.join(self.dir, "client.sqlog"), os.path.join(self.dir, "server.sqlog")]
        follow = subprocess.Popen([sys.executable, LADDER, "--follow", "--format", "text", *paths],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(follow.stderr.close)
        self.addCleanup(follow.stdout.close)
        try:
            time.sleep(0.5)
            for ms in range(0, 1200, 40):  # both logs, as the programs write them
                for path, recs in zip(paths, (client, server)):
                    with open(path, "wb") as f:
                        f.write(runlogs.sequence(recs[:1] + [r for r in recs[1:] if r["time"] <= ms]))
                time.sleep(0.1)
            for path, recs in zip(paths, (client, server)):
                with open(path, "wb") as f:
                    f.write(runlogs.sequence(recs))
            time.sleep(2)  # quiet: the last rows too
        finally:
            follow.send_signal(signal.SIGINT)
        out, err = follow.communicate(timeout=20)
        self.assertEqual(follow.returncode, 0, err)
        whole = self.ladder(*paths).splitlines()
        # The same but for the words above the rows, which the logs' growth may change.
        top = next(i for i, line in enumerate(whole) if re.fullmatch(r" {9}[│|] {46}[│|]", line))
        self.assertEqual(out.decode().splitlines(), whole[:2] + whole[top:])
        said = err.decode().splitlines()
        self.assertEqual(len(said), len(set(said)), said)  # each warning once, not at each drawing

    def test_what_it_cannot_follow_is_refused_in_one_line(self):
        main, _ = self.write_exchange()
        log = os.path.join(self.dir, "later.sqlog")
        for args, words, status in (([main, log], "run.pcap is not an event log", 1),
                                    (["--format", "svg", log], "--follow draws the page (--format html) or text", 1),
                                    (["--port", "70000", log], "--port takes a port number", 2)):
            with self.subTest(words):
                result = run_ladder("--follow", *args)
                self.assertEqual(result.returncode, status)
                self.assertIn(words, result.stderr.splitlines()[-1])
                self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
