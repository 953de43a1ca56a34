#!/usr/bin/env python3
"""One wire format: the core's encoder and decoder (src/core/datagram.cpp, through the
wire_encode program), the tools' velto.wire and the Wireshark dissector
(tools/wireshark/velto.lua, through tshark) on one table of PDUs, byte for byte and field
by field, so that a change in one that the others lack fails here.
  wire_test.py [-v]   (VELTO_WIRE_ENCODE: the wire_encode program)"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, HERE)
from velto import wire  # noqa: E402
import captures  # noqa: E402

ALL = wire.ALL_ONES
# (the fields in header order, payload): every kind, both sides' ports, numbers whose
# bytes all differ (the byte order shows), widest values, flags the rules do not use.
PDUS = [
    ((0, 1234, 0, ALL, 1, 0, 0), b""),
    ((1234, 0, ALL, 0, 1, 1, 0), b""),
    ((0, 1234, ALL, 0, 0, 1, 0), b""),
    ((1234, 0, ALL, 1, 0, 1, 0), b""),
    ((0, 1234, 1, ALL, 0, 0, 0), b"salut\n\0"),
    ((0, 1234, 0, ALL, 0, 0, 0), b""),
    ((0x0102, 0x0304, 0x05060708, 0x090A0B0C, 0, 0, 0), b"bonjour"),
    ((65535, 65535, ALL, ALL, 255, 255, 255), b"\xff"),
    ((0, 1234, 0, 0, 2, 0, 0), b""),
    ((0, 1234, 0, 0, 0, 1, 1), b""),
    ((0, 1234, 0x80000000, 7, 0, 0, 0), "é à ü".encode() + b"\0"),
]
# The dissector's name of each field of velto.wire.
LUA_FIELDS = {"source_port": "velto.src_port", "dest_port": "velto.dst_port", "seq_num": "velto.seq",
              "ack_num": "velto.ack_num", "syn": "velto.syn", "ack": "velto.ack", "fin": "velto.fin"}


def datagrams():
    return [wire.pack(*fields, payload) for fields, payload in PDUS]


class PythonWire(unittest.TestCase):
    def test_the_table_of_fields_makes_the_header(self):
        self.assertEqual(wire.HEADER, 15)
        self.assertEqual(wire.FORMAT, "<HHIIBBB")
        # doc/wire-format.md's example: the server's ACK of data bit 1.
        self.assertEqual(wire.pack(1234, 0, ALL, 1, 0, 1, 0),
                         bytes.fromhex("D2 04 00 00 FF FF FF FF 01 00 00 00 00 01 00"))
        for (fields, payload), d in zip(PDUS, datagrams()):
            with self.subTest(fields=fields):
                self.assertEqual(tuple(wire.unpack(d).values()), fields)
                self.assertEqual(d[wire.HEADER:], payload)
                for name, value in zip(wire.NAMES, fields):
                    self.assertEqual(wire.field(d, name), value)
        self.assertIsNone(wire.unpack(b"\1" * 14))


@unittest.skipUnless(os.environ.get("VELTO_WIRE_ENCODE"), "VELTO_WIRE_ENCODE names no wire_encode program")
class CoreAgainstPython(unittest.TestCase):
    def test_the_core_writes_and_reads_what_the_tools_do(self):
        lines = "".join(" ".join(map(str, fields)) + " " + (payload.hex() or "-") + "\n"
                        for fields, payload in PDUS)
        done = subprocess.run([os.environ["VELTO_WIRE_ENCODE"]], input=lines, capture_output=True,
                              text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        out = done.stdout.splitlines()
        self.assertEqual(len(out), len(PDUS))
        for (fields, payload), d, line in zip(PDUS, datagrams(), out):
            with self.subTest(fields=fields):
                written, *read = line.split(" ")
                self.assertEqual(written, d.hex())
                self.assertEqual(tuple(int(v) for v in read[:7]), fields)
                self.assertEqual(read[7], payload.hex() or "-")


@unittest.skipUnless(shutil.which("tshark"), "tshark is not installed")
class DissectorAgainstPython(unittest.TestCase):
    def test_the_dissector_reads_each_field_and_names_each_kind_as_the_tools_do(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "table.pcap")
            ports = [(captures.CLIENT, captures.SERVER), (captures.SERVER, captures.CLIENT)]
            with open(path, "wb") as f:
                f.write(captures.pcap([(1 + i, captures.ipv4(*ports[i % 2], d, i))
                                       for i, d in enumerate(datagrams() + [b"\1" * 14])]))
            names = [LUA_FIELDS[n] for n in wire.NAMES] + ["velto.len", "_ws.col.Info"]
            done = subprocess.run(
                ["tshark", "-r", path, "-X", "lua_script:" + os.path.join(ROOT, "tools", "wireshark", "velto.lua"),
                 "-T", "fields", "-E", "separator=|"] + [a for n in names for a in ("-e", n)],
                capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = [line.split("|") for line in done.stdout.splitlines()]
        self.assertEqual(len(rows), len(PDUS) + 1, done.stdout)
        for (fields, payload), d, row in zip(PDUS, datagrams(), rows):
            with self.subTest(fields=fields):
                self.assertEqual(row, [str(v) for v in fields] + [str(len(payload)), wire.info(d)])
        self.assertEqual(rows[-1][-1], wire.info(b"\1" * 14))


if __name__ == "__main__":
    unittest.main()
