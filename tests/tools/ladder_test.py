#!/usr/bin/env python3
"""tools/ladder on captures that the tests write byte by byte, on bad input, and on a real
run of tools/lossy-demo whose drops nftables logs to an nflog capture."""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LADDER = os.path.join(ROOT, "tools", "ladder")
CLIENT, SERVER = 13488, 13487
ALL_ONES = 0xFFFFFFFF


def pdu(sender, seq, ack_num, syn, ack, payload=b""):
    """A VELTO PDU: its protocol ports are 0 for the client and 1234 for the server."""
    src, dst = (0, 1234) if sender == CLIENT else (1234, 0)
    return struct.pack("<HHIIBBB", src, dst, seq, ack_num, syn, ack, 0) + payload


SYN = pdu(CLIENT, 0, ALL_ONES, 1, 0)
SYN_ACK = pdu(SERVER, ALL_ONES, 0, 1, 1)
HANDSHAKE_ACK = pdu(CLIENT, ALL_ONES, 0, 0, 1)
ACK0 = pdu(SERVER, ALL_ONES, 0, 0, 1)
ACK1 = pdu(SERVER, ALL_ONES, 1, 0, 1)
BONJOUR = pdu(CLIENT, 0, ALL_ONES, 0, 0, b"bonjour\n\0")
SALUT = pdu(CLIENT, 1, ALL_ONES, 0, 0, b"salut\n\0")
# The README's example: the server's ACK of data bit 1.
assert ACK1 == bytes.fromhex("D2 04 00 00 FF FF FF FF 01 00 00 00 00 01 00")


def ipv4(sport, dport, datagram, ident):
    udp = struct.pack(">HHHH", sport, dport, 8 + len(datagram), 0) + datagram
    return struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), ident, 0x4000, 64, 17, 0,
                       bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1])) + udp


# The link-layer headers that tshark writes for -i lo and -i any, and raw IP.
FRAMES = {
    1: lambda ip: b"\0" * 12 + b"\x08\x00" + ip,  # Ethernet
    101: lambda ip: ip,  # raw IP
    0: lambda ip: struct.pack("<I", 2) + ip,  # BSD loopback
    113: lambda ip: struct.pack(">HHH8sH", 0, 772, 0, b"", 0x0800) + ip,  # Linux cooked v1
    276: lambda ip: struct.pack(">HHIHBB8s", 0x0800, 0, 1, 772, 0, 0, b"") + ip,  # cooked v2
}


def pcap(packets, linktype=101):
    """A classic pcap file, little-endian, microseconds: packets are (seconds, bytes)."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, linktype)
    for t, data in packets:
        usec = round(t * 1e6)
        out += struct.pack("<IIII", usec // 10**6, usec % 10**6, len(data), len(data)) + data
    return out


def pcapng(packets, linktype=1, resolution=9):
    """A pcapng file of one interface with times in 10^-resolution seconds."""
    def block(kind, body):
        body += b"\0" * (-len(body) % 4)
        return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)

    out = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    out += block(1, struct.pack("<HHI", linktype, 0, 262144) + struct.pack("<HHB3x", 9, 1, resolution)
                 + struct.pack("<HH", 0, 0))
    for t, data in packets:
        units = round(t * 10**resolution)
        out += block(6, struct.pack("<IIIII", 0, units >> 32, units & 0xFFFFFFFF, len(data), len(data))
                     + data)
    return out


def nflog(drops, group=1):
    """An nflog capture: each drop (seconds, IP packet) with the kernel's timestamp TLV."""
    packets = []
    for t, ip in drops:
        usec = round(t * 1e6)
        tlv = lambda kind, value: (struct.pack("<HH", 4 + len(value), kind) + value
                                   + b"\0" * (-len(value) % 4))
        body = struct.pack(">BBH", 2, 0, group)
        body += tlv(1, struct.pack(">HBB", 0x0800, 1, 0))  # packet header
        body += tlv(10, b"\0")  # prefix
        body += tlv(3, struct.pack(">QQ", usec // 10**6, usec % 10**6))
        body += tlv(9, ip)
        packets.append((t + 0.000150, body))  # the capture's own time comes later
    return pcap(packets, 239)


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
            "empty file": (self.write("empty.pcap", b""), "is empty: not a capture"),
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

    def test_refuses_bad_options_and_empty_windows(self):
        main, lost = self.write_exchange()
        for args, message in ((["--format", "png", main], "invalid choice: 'png'"),
                              (["--from", "30", main], "no PDU between 30.0 s and the end"),
                              (["--from", "5", "--to", "1", main], "--from comes after --to"),
                              (["--lost", main, main], "is not a capture of an nflog group")):
            with self.subTest(args=args):
                result = run_ladder(*args)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)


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


if __name__ == "__main__":
    unittest.main()
