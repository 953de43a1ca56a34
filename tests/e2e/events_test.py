#!/usr/bin/env python3
"""The event logs of a real pair over the core's simulated loss: they parse, each side
receives in order what the other sent, the drops are those the trace reports, the states
and waits are there, and standard output does not change. Also a path that cannot be
written."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

BUILD = os.environ.get("VELTO_BUILD_DIR", "build")
SERVER, CLIENT = os.path.join(BUILD, "server"), os.path.join(BUILD, "client")
LINES = ["Bonjour VELTO", "une ligne accentuée : été, ça", "", "quatrième ligne"] + [
    f"ligne {i}" for i in range(8)] + ["x" * 1500, "dernière ligne"]
LOSS = "[VELTO-CORE] Perte du paquet"
FAREWELL = "!Destruction du TESA!"
# Seed 6 drops the client's first SYN; seed 10 the resend thread's first SYN-ACK.
CLIENT_ARGS = ["--loss", "30", "--seed", "6"]
SERVER_ARGS = ["--loss", "30", "--seed", "10"]

NS = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
PAIR = r"""
ip link set lo up
"$SERVER" $SERVER_ARGS ${NET:+--net "$NET"} >server.out 2>server.err &
server=$!
sleep 0.3
"$PYTHON" -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"x" * 20, ("127.0.0.1", 13487))'
"$CLIENT" $CLIENT_ARGS ${NET:+--net "$NET"} <input >client.out 2>client.err
echo $? >client.status
sleep 0.5
kill -TERM "$server"
wait "$server"
echo $? >server.status
"""


def run_pair(work, events, more=(), net=""):
    """Runs the server and the client in a network namespace of their own; the files they
    left, by name. With events, both write their logs; more: options for both; net: the
    RULES of --net for both."""
    os.makedirs(work)
    with open(os.path.join(work, "input"), "w", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in LINES))
    env = dict(os.environ, PYTHON=sys.executable, SERVER=os.path.abspath(SERVER), CLIENT=os.path.abspath(CLIENT),
               SERVER_ARGS=" ".join(SERVER_ARGS + (["--events", "server.qlog"] if events else []) + list(more)),
               CLIENT_ARGS=" ".join(CLIENT_ARGS + (["--events", "client.qlog"] if events else []) + list(more)),
               NET=net)
    done = subprocess.run(NS + ["sh", "-c", PAIR], cwd=work, env=env, capture_output=True,
                          text=True, timeout=280)
    files = {}
    for name in os.listdir(work):
        with open(os.path.join(work, name), "rb") as f:
            files[name] = f.read()
    files["namespace"] = done.stderr
    return files


def records(blob):
    """The records of a JSON text sequence, each parsed; AssertionError when one is not
    whole."""
    assert blob.startswith(b"\x1e"), blob[:40]
    parts = blob.split(b"\x1e")[1:]
    for p in parts:
        assert p.endswith(b"\n"), p[-80:]
    return [json.loads(p) for p in parts]


def kind(header):
    if header["syn"] == 1 and header["ack"] == 1:
        return "SYN-ACK"
    if header["syn"] == 1:
        return "SYN"
    if header["ack"] == 1:
        return "ACK"
    return "DATA"


def names(events, name):
    return [e for e in events[1:] if e["name"] == "velto:" + name]


class EventLogRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="velto-events-")
        runs = {}
        more = {"cut": ["--events-bytes", "20"]}
        net = {"net": "delay 4ms 3ms reorder 25% duplicate 10%"}
        threads = [threading.Thread(target=lambda k=k: runs.__setitem__(
            k, run_pair(os.path.join(cls.dir, k), k != "without", more.get(k, ()), net.get(k, ""))))
            for k in ("with", "without", "cut", "net")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        cls.run_with, cls.run_without, cls.run_cut = runs["with"], runs["without"], runs["cut"]
        cls.run_net = runs["net"]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def setUp(self):
        if "Operation not permitted" in self.run_with["namespace"]:
            self.skipTest("no network namespace here: " + self.run_with["namespace"].strip())
        for run in (self.run_with, self.run_without):
            self.assertEqual(run.get("client.status"), b"0\n", run.get("client.err"))
        self.client = records(self.run_with["client.qlog"])
        self.server = records(self.run_with["server.qlog"])

    def test_each_log_opens_with_its_header_and_keeps_time_order(self):
        for role, log in (("client", self.client), ("server", self.server)):
            with self.subTest(role):
                header = log[0]
                self.assertEqual(header["file_schema"], "urn:ietf:params:qlog:file:sequential")
                self.assertEqual(header["serialization_format"], "application/qlog+json-seq")
                self.assertIn("title", header)
                self.assertEqual(header["trace"]["vantage_point"]["type"], role)
                self.assertTrue(any(u.endswith(":velto") for u in header["trace"]["event_schemas"]))
                common = header["trace"]["common_fields"]
                self.assertEqual(common["time_format"], "relative_to_epoch")
                self.assertEqual(common["reference_time"]["clock_type"], "system")
                self.assertRegex(common["reference_time"]["epoch"], r"^20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
                times = [e["time"] for e in log[1:]]
                self.assertEqual(times, sorted(times))
                self.assertTrue(all(e["name"].startswith("velto:") for e in log[1:]))
        # Both logs on one time line: the server started first.
        self.assertLess(self.server[0]["trace"]["common_fields"]["reference_time"]["epoch"],
                        self.client[0]["trace"]["common_fields"]["reference_time"]["epoch"])

    def test_each_side_receives_in_order_what_the_other_sent(self):
        sent_by_client = [e["data"]["raw"] for e in names(self.client, "pdu_sent")]
        sent_by_server = [e["data"]["raw"] for e in names(self.server, "pdu_sent")]
        got_by_server = [e["data"]["raw"] for e in names(self.server, "pdu_received")]
        got_by_client = [e["data"]["raw"] for e in names(self.client, "pdu_received")]
        self.assertEqual(got_by_server, sent_by_client)
        # ACKs of repeated data can still be on their way when the client exits.
        self.assertEqual(got_by_client, sent_by_server[:len(got_by_client)])
        self.assertTrue(all(kind(e["data"]["header"]) == "ACK"
                            for e in names(self.server, "pdu_sent")[len(got_by_client):]))
        for e in names(self.client, "pdu_sent") + names(self.server, "pdu_received"):
            raw = bytes.fromhex(e["data"]["raw"])
            self.assertEqual(len(raw), 15 + e["data"]["payload_length"])
            self.assertEqual(raw[4:8], e["data"]["header"]["seq_num"].to_bytes(4, "little"))

    def test_a_receipt_is_numbered_as_its_datagram_was_handed_over(self):
        # The n-th datagram a side took, plus what its kernel dropped before
        # it, is the n-th its peer handed to its socket; the bytes agree.
        for sender, receiver in ((self.client, self.server), (self.server, self.client)):
            with self.subTest(sender[0]["trace"]["vantage_point"]["name"]):
                handed = {}
                for e in names(sender, "pdu_sent") + names(sender, "pdu_dropped"):
                    if e["name"] == "velto:pdu_dropped":
                        self.assertIsNone(e["data"]["datagram"], e)
                        continue
                    self.assertNotIn(e["data"]["datagram"], handed, e)
                    handed[e["data"]["datagram"]] = e["data"]["raw"]
                self.assertEqual(sorted(handed), list(range(1, len(handed) + 1)))
                pdus = [e["data"]["pdu"] for e in sender[1:] if e["name"] in ("velto:pdu_sent", "velto:pdu_dropped")]
                self.assertEqual(pdus, list(range(1, len(pdus) + 1)))
                receipts = names(receiver, "pdu_received")
                self.assertTrue(receipts)
                for i, e in enumerate(receipts, 1):
                    self.assertEqual(e["data"]["datagram"], i, e)
                    taken = i + e["data"].get("kernel_dropped", 0)
                    self.assertEqual(e["data"]["raw"], handed[taken], e)
        # A stranger's datagram is not one of the peer's: it has no number.
        self.assertTrue(all("datagram" not in e["data"] for e in names(self.server, "datagram_rejected")))

    def test_the_network_summary_counts_the_reordered_copies_the_log_names(self):
        # One definition: a copy handed to the socket ahead of an earlier PDU's, by the
        # reorder word or by the jitter; the summary on standard error and the log agree.
        self.assertEqual(self.run_net.get("client.status"), b"0\n", self.run_net.get("client.err"))
        reordered = 0
        for role in ("client", "server"):
            with self.subTest(role):
                err = self.run_net[f"{role}.err"].decode()
                m = re.search(r"(\d+) reordered \((\d+) by reorder, (\d+) by jitter(?:, (\d+) as the network stopped)?\)", err)
                self.assertIsNotNone(m, err)
                total, by_reorder, by_jitter, at_stop = (int(g or 0) for g in m.groups())
                self.assertEqual(total, by_reorder + by_jitter + at_stop)
                log = records(self.run_net[f"{role}.qlog"])
                causes = [e["data"]["cause"] for e in names(log, "datagram_reordered")]
                self.assertEqual((len(causes), causes.count("reorder"), causes.count("jitter")),
                                 (total, by_reorder, by_jitter))
                # Every copy handed over has one number, in order of the kernel's taking.
                numbers = [e["data"]["datagram"] for e in names(log, "datagram_sent") + names(log, "datagram_delayed")]
                self.assertEqual(sorted(numbers), list(range(1, len(numbers) + 1)))
                reordered += total
        self.assertGreater(reordered, 0)

    def test_drops_are_the_lines_of_the_trace(self):
        for role, log in (("client", self.client), ("server", self.server)):
            with self.subTest(role):
                drops = names(log, "pdu_dropped")
                self.assertEqual(len(drops), self.run_with[f"{role}.out"].decode().count(LOSS + "\n"))
                self.assertGreaterEqual(len(drops), 1)

    def test_a_stranger_is_turned_away_and_said_so(self):
        rejected = names(self.server, "datagram_rejected")
        self.assertEqual([(e["data"]["reason"], e["data"]["length"]) for e in rejected],
                         [("from a stranger", 20)])
        self.assertRegex(rejected[0]["data"]["from"], r"^127\.0\.0\.1:\d+$")
        self.assertEqual(names(self.client, "datagram_rejected"), [])

    def test_states_in_their_order(self):
        client = [e["data"]["new"] for e in names(self.client, "state_updated")]
        self.assertEqual(client[:2], ["SYN_SENT", "ESTABLISHED"])
        self.assertEqual(client[2:-1], ["WAITING", "ESTABLISHED"] * (len(client[2:-1]) // 2))
        self.assertEqual(client[-1], "CLOSED")
        server = [e["data"]["new"] for e in names(self.server, "state_updated")]
        self.assertEqual(server, ["WAITING", "ACCEPTING", "SYN_RECEIVED", "ESTABLISHED"])
        for log in (self.client, self.server):
            updates = names(log, "state_updated")
            self.assertEqual([u["data"]["old"] for u in updates[1:]],
                             [u["data"]["new"] for u in updates[:-1]])

    def test_each_repetition_follows_a_timer_expiry(self):
        for role, log in (("client", self.client), ("server", self.server)):
            last, expired_since, repeats = {}, {}, 0
            for e in log[1:]:
                if e["name"] == "velto:timer_expired":
                    expired_since = {k: True for k in last}
                if e["name"] not in ("velto:pdu_sent", "velto:pdu_dropped"):
                    continue
                k = kind(e["data"]["header"])
                if k != "ACK" and last.get(k) == e["data"]["raw"]:
                    repeats += 1
                    # The resend thread's first pass sends the SYN-ACK again at once.
                    if not (role == "server" and k == "SYN-ACK" and repeats == 1):
                        self.assertTrue(expired_since.get(k), f"{role}: {e}")
                last[k], expired_since[k] = e["data"]["raw"], False
            with self.subTest(role):
                self.assertGreaterEqual(repeats, 1)
        # The trace says each expiry that repeats a data PDU or a SYN.
        out = self.run_with["client.out"].decode()
        waits = [e["data"]["timer"] for e in names(self.client, "timer_expired")]
        self.assertEqual(waits.count("ACK wait"), out.count("j'envoie un doublon\n"))
        self.assertEqual(out.count("SYN ACK pas encore recu, envoi d'un doublon du syn\n"),
                         waits.count("SYN-ACK wait") - 1)  # the last one ends the opening

    def test_one_message_event_per_line(self):
        # Each line with its newline, in pieces of 999 bytes, and a zero byte.
        lengths = [len(line[i:i + 999]) + 1 for line in (l.encode() + b"\n" for l in LINES)
                   for i in range(0, len(line), 999)]
        self.assertEqual([e["data"]["length"] for e in names(self.server, "message_delivered")],
                         lengths)
        self.assertEqual([e["data"]["length"] for e in names(self.client, "message_sent")], lengths)
        self.assertEqual(
            [e["data"]["action"] for e in names(self.server, "pdu_received")
             if kind(e["data"]["header"]) == "DATA"].count("delivered"), len(lengths))

    def test_standard_output_is_what_it_is_without_the_log(self):
        for role in ("client", "server"):
            with self.subTest(role):
                with_log = self.run_with[f"{role}.out"].decode()
                without = self.run_without[f"{role}.out"].decode()
                self.assertNotIn("\x1e", with_log)
                self.assertNotIn("velto:", with_log)
                # Repetitions follow the timing of each run; the programs' own lines do not.
                # The resend thread's farewell, with no newline, lands in front of
                # whatever line comes next.
                kesto = lambda out: [l for l in out.replace(FAREWELL, "").splitlines()
                                     if l.startswith("[KESTO]")]
                self.assertEqual(kesto(with_log), kesto(without))


    def test_events_bytes_keeps_the_first_bytes_and_changes_no_output(self):
        self.assertEqual(self.run_cut.get("client.status"), b"0\n", self.run_cut.get("client.err"))
        for role in ("client", "server"):
            with self.subTest(role):
                log = records(self.run_cut[f"{role}.qlog"])
                pdus = [e["data"] for e in log[1:] if e["name"] in ("velto:pdu_sent", "velto:pdu_received")]
                self.assertTrue(pdus)
                # The first 20 bytes of each, the lengths whole.
                self.assertTrue(all(d["raw"] == d["raw"][:40] and len(d["raw"]) == 2 * min(20, 15 + d["payload_length"])
                                    for d in pdus))
                self.assertTrue(any(d["payload_length"] > 5 for d in pdus))
                kesto = lambda out: [l for l in out.decode().replace(FAREWELL, "").splitlines()
                                     if l.startswith("[KESTO]")]
                self.assertEqual(kesto(self.run_cut[f"{role}.out"]), kesto(self.run_without[f"{role}.out"]))
                self.assertEqual(self.run_cut[f"{role}.err"], self.run_without[f"{role}.err"])


class BadPath(unittest.TestCase):
    def test_one_line_naming_the_path_and_why_then_status_1(self):
        work = tempfile.mkdtemp(prefix="velto-events-")
        self.addCleanup(shutil.rmtree, work)
        cases = {
            "no such directory": (os.path.join(work, "absent", "run.qlog"), "No such file or directory"),
            "a directory": (work, "Is a directory"),
            "a full device": ("/dev/full", "No space left on device"),
        }
        for program in (CLIENT, SERVER):
            for name, (path, why) in cases.items():
                with self.subTest(program=os.path.basename(program), case=name):
                    done = subprocess.run(NS + [program, "--events", path], input=b"",
                                          capture_output=True, timeout=30)
                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(done.stdout, b"")
                    self.assertEqual(done.stderr.decode(),
                                     f"{os.path.basename(program)}: cannot write the event log "
                                     f"'{path}': {why}\n")
        self.assertEqual(os.listdir(work), [])


def stream_fates(events, streams):
    """Per send stream, the fate of each PDU in the order the stream sent them: "x" when
    the loss simulation dropped it, else what the network drew for it (its copies, and
    each copy's delay or loss). A stream's list ends at its first PDU the network let go
    as it came, undrawn, as it does once the program stops."""
    net = {}  # pdu: [what the network drew for it]
    for e in events:
        d = e["data"]
        if e["name"] == "velto:datagram_duplicated":
            net.setdefault(d["pdu"], []).append("two copies")
        elif e["name"] == "velto:datagram_delayed":
            net.setdefault(d["pdu"], []).append(f"copy {d['copy']} held {d['delay']}")
        elif e["name"] == "velto:pdu_dropped" and "cause" in d:
            net.setdefault(d["pdu"], []).append(f"copy {d['copy']} {d['cause']}")
    fates, ended = {}, set()
    for e in events:
        d = e["data"]
        if e["name"] not in ("velto:pdu_sent", "velto:pdu_dropped") or "cause" in d:
            continue
        stream = d.get("stream")
        assert stream in streams, e
        if stream in ended:
            continue
        if e["name"] == "velto:pdu_dropped":
            fate = "x"
        elif d["pdu"] in net:
            fate = ", ".join(sorted(net[d["pdu"]]))
        else:
            ended.add(stream)
            continue
        fates.setdefault(stream, []).append(fate)
    return fates


class SeedReplay(unittest.TestCase):
    """The same seeds, ten runs at once, each with a network that makes the timing vary
    (a delay about the client's 5 ms timer) and loses and doubles copies of its own:
    every stream of sends meets the same fates, by their order in the stream, from the
    loss simulation and from the network, whatever the threads' timing."""

    RUNS = 10

    def test_each_stream_meets_the_same_fates_in_every_run(self):
        work = tempfile.mkdtemp(prefix="velto-seeds-")
        self.addCleanup(shutil.rmtree, work)
        runs = [None] * self.RUNS

        def one(i):
            runs[i] = run_pair(os.path.join(work, str(i)), True, ["-q"],
                               "delay 2ms 2ms distribution uniform loss 5% duplicate 5%")

        threads = [threading.Thread(target=one, args=(i,)) for i in range(self.RUNS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if "Operation not permitted" in runs[0]["namespace"]:
            self.skipTest("no network namespace here: " + runs[0]["namespace"].strip())
        streams = {"client": ("data", "handshake"), "server": ("answers", "resend")}
        fates = []  # per run: {(role, stream): [fate of each PDU]}
        for run in runs:
            self.assertEqual(run.get("client.status"), b"0\n", run.get("client.err"))
            by_stream = {}
            for role, names_ in streams.items():
                for stream, f in stream_fates(records(run[f"{role}.qlog"])[1:], names_).items():
                    by_stream[role, stream] = f
            fates.append(by_stream)
        for key in [(r, n) for r, ns in streams.items() for n in ns]:
            with self.subTest(stream=key):
                seen = [f.get(key, []) for f in fates]
                shortest = min(len(x) for x in seen)
                self.assertGreater(shortest, 0)
                firsts = {tuple(x[:shortest]) for x in seen}
                self.assertEqual(len(firsts), 1, seen)
        # The network's draws are in what is compared, its losses and doubles among them.
        drawn = " ".join(f for run in fates for stream in run.values() for f in stream)
        for word in ("held", "two copies", "loss"):
            self.assertIn(word, drawn)
        # The runs show something only where the timing did vary: some stream sent more
        # PDUs in one run than in another. A build slow enough to keep every run in step
        # (ThreadSanitizer on a loaded machine) shows nothing of it: a skip, not a pass.
        if all(len({len(f.get(key, [])) for f in fates}) == 1 for key in fates[0]):
            self.skipTest("every run sent as many PDUs of each stream: the timing did not vary")


FULL = r"""
ip link set lo up
mkdir small
mount -t tmpfs -o size=64k velto-small small || { echo no-mount >client.status; exit 0; }
# The size limit is the server's own: its output goes through a pipe.
mkfifo out.pipe
cat out.pipe >server.out &
prlimit --fsize=65536 "$SERVER" $SERVER_ARGS --events server.qlog >out.pipe 2>server.err &
server=$!
sleep 0.3
"$CLIENT" $CLIENT_ARGS --events small/client.qlog <input >client.out 2>client.err
echo $? >client.status
cp small/client.qlog client.qlog
sleep 0.5
kill -TERM "$server"
wait "$server"
echo $? >server.status
"""


class FullDisk(unittest.TestCase):
    """The client's log on a 64 KiB file system, the server's under a 64 KiB file size
    limit: each says so at once, keeps only whole records, delivers everything as
    usual, and ends with status 1."""

    def test_each_side_says_it_keeps_whole_records_and_ends_with_status_1(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        work = tempfile.mkdtemp(prefix="velto-events-")
        self.addCleanup(shutil.rmtree, work)
        lines = LINES * 20
        with open(os.path.join(work, "input"), "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in lines))
        env = dict(os.environ, SERVER=os.path.abspath(SERVER), CLIENT=os.path.abspath(CLIENT),
                   SERVER_ARGS="-q", CLIENT_ARGS="-q")
        done = subprocess.run(["unshare", "-n", "-m", "sh", "-c", FULL], cwd=work, env=env,
                              capture_output=True, text=True, timeout=280)

        def text(name):
            with open(os.path.join(work, name), encoding="utf-8", errors="replace") as f:
                return f.read()

        if "Operation not permitted" in done.stderr or text("client.status") == "no-mount\n":
            self.skipTest("no mount namespace here: " + done.stderr.strip())
        for role, why in (("client", "No space left on device"), ("server", "File too large")):
            with self.subTest(role=role):
                path = "small/client.qlog" if role == "client" else "server.qlog"
                self.assertEqual(text(f"{role}.status"), "1\n", text(f"{role}.err"))
                self.assertIn(f"{role}: cannot write the event log '{path}': {why} (it keeps the "
                              "records before; the exit status will be 1)\n", text(f"{role}.err"))
                with open(os.path.join(work, f"{role}.qlog"), "rb") as f:
                    blob = f.read()
                self.assertLessEqual(len(blob), 65536)
                self.assertGreater(len(records(blob)), 1)
        # A line of more than 999 bytes travels in pieces.
        messages = sum(-(-len((line + "\n").encode()) // 999) for line in lines)
        self.assertEqual(text("server.out").count("[KESTO] Message Recu : "), messages)


if __name__ == "__main__":
    unittest.main()
