"""The event logs as the ladder reads them: every receipt of the recorded runs paired with
the copy its number names (the numbers are the truth, the bytes must agree), each fact of a
PDU from that copy; older logs matched by their bytes; logs that do not fit one run refused;
a log that ends early; and no input, however broken, giving anything but a warning or one
line of refusal (a seeded fuzz of the reader)."""

import contextlib
import io
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from velto import eventlog, matching, workers  # noqa: E402
from velto.errors import LadderError  # noqa: E402
from velto.items import Pdu, Take  # noqa: E402
from velto.items import SIDES  # noqa: E402
from velto.ladder import ladder, picture  # noqa: E402
from velto.layout import Row  # noqa: E402
from velto.page import page_data, pdu_bits  # noqa: E402
from velto.words import take_marks  # noqa: E402
from velto.wire import info  # noqa: E402

LOGS = os.path.join(HERE, "logs")
LADDER = os.path.join(ROOT, "tools", "ladder")
# The recorded runs (tests/tools/record-runs): each recipe of doc/network.md, a jittered
# run with duplication and loss on both sides, one with --loss alone, and one whose server
# held data back (--queue-bytes 200).
RUNS = ("delay2", "delay8", "reorder", "corrupt", "jitter", "loss", "held")


def summary_line(text):
    """The text's summary, however many lines of 80 columns it takes: after the lifelines' end."""
    lines = text.splitlines()
    end = max(i for i, line in enumerate(lines) if re.fullmatch(r" {9}[│|] {46}[│|]", line))
    return " ".join(lines[end + 1:])


def pair(name):
    return (os.path.join(LOGS, f"numbered-{name}-client.sqlog"),
            os.path.join(LOGS, f"numbered-{name}-server.sqlog"))


def records(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(r) for r in f.read().split("\x1e")[1:]]


def sequence(recs):
    return b"".join(b"\x1e" + json.dumps(r).encode() + b"\n" for r in recs)


def handovers(recs):
    """The side's datagrams by number, from its records alone: (pdu, copy, bytes as they
    went out, how long the network held it, the reordering's cause)."""
    sent, flipped, out = {}, {}, {}
    for r in recs[1:]:
        kind, d = r["name"][6:], r["data"]
        if kind in ("pdu_sent", "pdu_dropped") and "cause" not in d:
            sent[d["pdu"]] = bytes.fromhex(d["raw"])
            if d.get("datagram"):
                out[d["datagram"]] = [d["pdu"], 0, sent[d["pdu"]], None, None]
        elif kind == "datagram_corrupted":
            flipped[d["pdu"], d["copy"]] = bytes.fromhex(d["raw"])
        elif kind in ("datagram_sent", "datagram_delayed"):
            raw = flipped.get((d["pdu"], d["copy"]), sent[d["pdu"]])
            out[d["datagram"]] = [d["pdu"], d["copy"], raw, d.get("held"), None]
    for r in recs[1:]:
        if r["name"] == "velto:datagram_reordered":
            out[r["data"]["datagram"]][4] = r["data"]["cause"]
    return out


def receipts(recs):
    return [r["data"] for r in recs[1:] if r["name"] == "velto:pdu_received"]


class NumberedRuns(unittest.TestCase):
    """Each receipt the tool pairs, against the numbers in the logs."""

    def test_every_receipt_is_the_copy_its_number_names_with_that_copys_facts(self):
        for name in RUNS:
            with self.subTest(name):
                paths = pair(name)
                items, logs, words, wrong = matching.load_logs(list(paths))
                # The client exits first: the server's last sends come after its log ends.
                self.assertTrue(all(re.match(r"The client's log ends at [\d.]+ s: ", w) for w in words), words)
                by_side = {log.side: log for log in logs}
                for sender, receiver in (("client", "server"), ("server", "client")):
                    handed = handovers(records(paths[sender == "server"]))
                    taken = receipts(records(paths[receiver == "server"]))
                    takes = [t for t in by_side[receiver].items if isinstance(t, Take)]
                    self.assertEqual(len(takes), len(taken))
                    for t, d in zip(takes, taken):
                        n = d["datagram"] + d.get("kernel_dropped", 0)
                        pdu, copy, raw, held, _ = handed[n]
                        self.assertEqual(bytes.fromhex(d["raw"]), raw, f"{name}: bytes of datagram {n}")
                        self.assertEqual((t.number, t.pdu.number, t.copy), (n, pdu, copy), name)
                        self.assertEqual(t.pdu.handed[copy], n)
                        self.assertEqual((t.action, t.took), (d["action"], d["state"]))
                        if held is not None:
                            self.assertEqual(t.pdu.net[copy]["held"], held)
                        self.assertTrue(t.pdu.sent_known)
                        self.assertNotIn("outside", t.pdu.marks)

    def test_a_copy_is_reordered_when_it_left_ahead_of_an_earlier_pdu(self):
        # The one definition: handed to the socket before a copy of a PDU handed to the
        # network before its own. The log says it, the ladder draws it.
        seen = 0
        for name in RUNS:
            with self.subTest(name):
                items, logs, _, _ = matching.load_logs(list(pair(name)))
                for log, path in zip(logs, pair(name)):
                    handed = handovers(records(path))
                    order = sorted(handed)
                    for i, n in enumerate(order):
                        pdu, copy, _, _, cause = handed[n]
                        ahead = any(handed[m][0] < pdu for m in order[i + 1:])
                        self.assertEqual(cause is not None, ahead, f"{name} {log.side}: datagram {n}")
                        p = next(x for x in log.items if isinstance(x, Pdu) and x.number == pdu)
                        self.assertEqual((p.net or {}).get(copy, {}).get("reordered"), cause)
                        seen += ahead
        self.assertGreater(seen, 0)

    def test_the_reordering_recipe_names_its_wrong_deliveries_in_the_clients_numbering(self):
        out = subprocess.run([sys.executable, LADDER, *pair("reorder")], capture_output=True,
                             text=True, check=True).stdout
        text, out = out, " ".join(out.split())  # words wrapped at 80 columns read whole
        self.assertIn("the server delivered an old copy of message 3 in place of message 5 (both "
                      "carried seq_num 0)", out)
        self.assertIn("the server delivered message 10 in place of message 12 (both carried "
                      "seq_num 1), after message 11: out of order", out)
        summary = summary_line(text)
        self.assertRegex(summary, r"and \d more wrong deliveries$")
        _, _, _, wrong = matching.load_logs(list(pair("reorder")))
        self.assertEqual(wrong[-1], "messages 5, 9, 12 were never delivered")

    def test_each_recipe_tells_its_story_on_the_summary_line(self):
        told = {  # what each run's summary line says after its name
            "delay2": "71 PDUs, 0 lost, to 35.455 s",
            "delay8": "173 PDUs, 0 lost, to 25.846 s",
            "corrupt": '69 PDUs, 0 lost, to 25.362 s; the server delivered message 12 with bytes it '
                       'was not sent with ("ligne 13" for "ligne 12")',
            "jitter": "151 PDUs, 56 lost, to 65.604 s; the server delivered an old copy of message 23 in "
                      "place of message 25 (both carried seq_num 0); message 25 was never delivered",
            "loss": "113 PDUs, 33 lost, to 25.529 s",
        }
        for name, words in told.items():
            with self.subTest(name):
                out = subprocess.run([sys.executable, LADDER, *pair(name)], capture_output=True,
                                     text=True, check=True).stdout
                self.assertEqual(summary_line(out).split(": ", 1)[1], words)
                # Over the timer every DATA is repeated.
                if name == "delay8":
                    self.assertGreaterEqual(out.count("retransmission"), 30)

    def test_data_held_back_is_drawn_taken_and_repeated_never_lost_nor_delivered(self):
        _, logs, _, wrong = matching.load_logs(list(pair("held")))
        self.assertEqual(wrong, [])
        server = logs[1]
        held = [t for t in server.items if isinstance(t, Take) and t.action == "held back"]
        self.assertTrue(held)
        for t in held:
            p = t.pdu
            self.assertEqual((p.sender, p.lost, p.marks[-1]), ("client", False, "held"), p)
            # Its next copy is the client's next send, taken and delivered (once).
            client = [x for x in logs[0].items if isinstance(x, Pdu)]
            again = next(x for x in client[client.index(p) + 1:] if x.datagram[12:14] == b"\0\0")
            self.assertEqual((again.datagram, again.marks[:1]), (p.datagram, ["retransmission"]))
            self.assertEqual([x.action for x in again.takes], ["delivered"])
        notes = [x.text for x in server.items if type(x).__name__ == "Note" and x.kind == "other"]
        self.assertTrue(notes and all(re.fullmatch(r"(holding back|taking again): queue \d+ bytes, bound 200", n)
                                      for n in notes), notes)
        out = subprocess.run([sys.executable, LADDER, *pair("held")], capture_output=True, text=True,
                             check=True).stdout
        self.assertEqual(out.count("held back: the application's queue was full"), len(held))
        self.assertRegex(summary_line(out), r": \d+ PDUs, 0 lost, to [\d.]+ s$")
        page = subprocess.run([sys.executable, LADDER, "--format", "html", *pair("held")],
                              capture_output=True, text=True, check=True).stdout
        data = json.loads(re.search(r'<script[^>]*id="pdus"[^>]*>(.*?)</script>', page, re.S).group(1))
        self.assertIn([16384, "held back: the application's queue was full", "held back"], data["marks"])
        self.assertEqual(sum(1 for m in data["pdus"]["m"] if m & 16384), len(held))

    def test_a_repetition_names_the_expiry_that_made_it(self):
        _, logs, _, _ = matching.load_logs(list(pair("delay8")))
        client = logs[0]
        repeats = [p for p in client.items if isinstance(p, Pdu) and "retransmission" in p.marks]
        self.assertTrue(repeats)
        for p in repeats:
            expired = p.ran_out[-1:]
            self.assertEqual([t.name for t in expired], ["ACK wait"], p)
        page = subprocess.run([sys.executable, LADDER, "--format", "html", *pair("delay8")],
                              capture_output=True, text=True, check=True).stdout
        data = json.loads(re.search(r'<script[^>]*id="pdus"[^>]*>(.*?)</script>', page, re.S).group(1))
        spans, waits = data["spans"], data["pdus"]["w"]
        for p, w in enumerate(waits):
            sender = data["pdus"]["f"][p]
            self.assertTrue(all(spans["s"][j] == sender for j in w))  # the sender's own waits


def log_facts(path):
    """What the page's details say of each PDU of one side, from its records alone, in its
    order (at equal times the log's order decides): for each send (by pdu number), its time,
    bytes, the state, the waits running and those that ran out since the side's previous
    send, whether the loss simulation dropped it, the message of a DATA (the velto_send
    calls returned before it, plus one) and what the network did to it; each receipt, by
    the sender's datagram number, its time, the state it names and the state right after
    it was handled."""
    recs = records(path)
    origin = eventlog.reference_ns(recs[0]["trace"]["common_fields"]) // 1000
    state, running, ran_out, sends, takes, open_take, messages = "IDLE", {}, [], {}, [], None, 0
    for r in recs[1:]:
        kind, d, us = r["name"][6:], r["data"], origin + round(r["time"] * 1000)
        raw = bytes.fromhex(d["raw"]) if "raw" in d else None
        # A receipt's handling ends at the side's next event but its ACKs and its cancelled waits.
        ends = kind in ("pdu_received", "datagram_rejected", "timer_set", "timer_expired") or (
            kind in ("pdu_sent", "pdu_dropped") and "cause" not in d and info(raw) != "ACK" and not
            info(raw).startswith("ACK "))
        if open_take is not None and ends:
            open_take["after"], open_take = state, None
        if kind == "state_updated":
            state = d["new"]
        elif kind == "timer_set":
            running[d["timer"]] = us
        elif kind in ("timer_expired", "timer_cancelled") and d["timer"] in running:
            set_us = running.pop(d["timer"])
            if kind == "timer_expired":
                ran_out.append((d["timer"], set_us, us))
        elif kind in ("pdu_sent", "pdu_dropped") and "cause" not in d:
            sends[d["pdu"]] = {"us": us, "raw": raw, "state": state, "waits": sorted(running.items()),
                               "ran_out": ran_out, "lost": kind == "pdu_dropped", "net": [],
                               "message": messages + 1 if info(raw).startswith("DATA") else 0}
            ran_out = []
        elif kind == "message_sent":
            messages += 1
        elif kind.startswith("datagram_") or kind == "pdu_dropped":
            sends[d["pdu"]]["net"].append((kind, d))
        elif kind == "pdu_received":
            t = {"us": us, "n": d["datagram"] + d.get("kernel_dropped", 0), "took": d["state"], "after": None}
            takes.append(t)
            if d["action"] == "no socket":
                t["after"] = d["state"]
            else:
                open_take = t
    if open_take is not None:
        open_take["after"] = state
    return sends, takes


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velto-eventlog-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_ladder(self, *args):
        return subprocess.run([sys.executable, LADDER, *args], capture_output=True, text=True)


class PageDetails(unittest.TestCase):
    """Every statement of the page's details pane, for every PDU of the recorded runs (loss,
    jitter, duplication, reordering, corruption, each alone and all at once), recomputed
    from the two logs' records."""

    def test_every_pdus_details_are_those_of_its_records(self):
        checked = {"causes": 0, "no socket": 0, "wrong": 0}
        cases = {name: pair(name) for name in RUNS + ("mixed",)}
        # A copy whose destination port the network flipped finds no socket: so its record says.
        client, server = pair("mixed")
        recs = records(server)
        for r in [r for r in recs if r.get("name") == "velto:pdu_received" and r["data"]["action"] != "delivered"][-2:]:
            r["data"].update(action="no socket", state="IDLE")
        work = tempfile.mkdtemp(prefix="velto-details-")
        self.addCleanup(shutil.rmtree, work)
        cases["no socket"] = (client, os.path.join(work, "server.sqlog"))
        with open(cases["no socket"][1], "wb") as f:
            f.write(sequence(recs))
        # The DATA delivered out of order taken once more, and delivered again: two wrong
        # deliveries of one PDU.
        client, server = pair("reorder")
        recs = records(server)
        at = next(i for i, r in enumerate(recs) if r.get("name") == "velto:pdu_received" and "ligne 10\n" in
                  bytes.fromhex(r["data"]["raw"]).decode("utf-8", "replace") and r["data"]["action"] == "delivered")
        delivered = next(i for i in range(at, len(recs)) if recs[i]["name"] == "velto:message_delivered")
        again = [dict(recs[at], time=recs[delivered]["time"]), recs[delivered]]
        recs[delivered + 1:delivered + 1] = again
        cases["delivered twice"] = (client, os.path.join(work, "twice-server.sqlog"))
        with open(cases["delivered twice"][1], "wb") as f:
            f.write(sequence(recs))
        for name, paths in cases.items():
            with self.subTest(name):
                pic = picture(list(paths), "html")
                d = page_data(pic)
                S, P, T, R = d["strings"], d["pdus"], d["spans"], d["rows"]
                origin = pic.origin // 1000
                facts = dict(zip(SIDES, map(log_facts, paths)))
                handed = {side: handovers(records(path)) for side, path in zip(SIDES, paths)}
                # Each PDU's receipts, by the sender's side and pdu number.
                taken = {}
                for receiver, (_, takes) in facts.items():
                    sender = "server" if receiver == "client" else "client"
                    for t in takes:
                        taken.setdefault((sender, handed[sender][t["n"]][0]), []).append(t)
                by_send = {(side, f["us"], f["raw"]): (side, no) for side, (sends, _) in facts.items()
                           for no, f in sends.items()}
                span = lambda j: (S[T["n"][j]], origin + T["a"][j])
                for p in range(len(P["t"])):
                    side = SIDES[P["f"][p]]
                    key = by_send[side, origin + P["t"][p], bytes.fromhex(d["hex"][P["h"][p]])]
                    f = facts[side][0][key[1]]
                    where = f"{name}: PDU {p + 1}, the {side}'s pdu {key[1]}"
                    # Sending it, and the waits running: set before it, not ended at or before it.
                    self.assertEqual(S[P["st"][p]], f["state"], where)
                    self.assertEqual(sorted(map(span, P["w"][p])), f["waits"], where)
                    # What ran out since the previous send; the last of them is the story's cause.
                    ran = [(S[T["n"][j]], origin + T["a"][j], origin + T["b"][j]) for j in P["we"][p]]
                    self.assertEqual(ran, f["ran_out"], where)
                    self.assertTrue(all(S[T["f"][j]] == "expired" for j in P["we"][p]), where)
                    checked["causes"] += bool(ran) and bool(P["m"][p] & 3)
                    # Lost, repeated, its message, and what the network did, copy by copy.
                    net = f["net"]
                    dropped = [n for k, n in net if k == "pdu_dropped"]
                    copies = 2 if any(k == "datagram_duplicated" for k, _ in net) else 1
                    self.assertEqual(bool(P["m"][p] & 8), f["lost"] or len(dropped) == copies, where)
                    before = [g for no, g in facts[side][0].items() if no < key[1] and info(g["raw"]).startswith("DATA")]
                    if info(f["raw"]).startswith("DATA"):
                        self.assertEqual(bool(P["m"][p] & 1), bool(before) and before[-1]["raw"] == f["raw"], where)
                        self.assertEqual(P["ms"][p], f["message"] if side == "client" else 0, where)
                    words = S[P["nw"][p]] if P["nw"][p] >= 0 else ""
                    flips = [n for k, n in sorted(net, key=lambda x: x[1].get("copy", 0)) if k == "datagram_corrupted"]
                    for n in flips:
                        self.assertIn(f"corrupted (byte {n['byte']}, bit {n['bit']})", words, where)
                    self.assertEqual(P["fb"][p], flips[0]["byte"] * 8 + flips[0]["bit"] if flips else -1, where)
                    for n in dropped:
                        self.assertIn(f"lost by the network ({n['cause']})", words, where)
                    self.assertEqual(words.count("reordered"), sum(k == "datagram_reordered" for k, _ in net), where)
                    self.assertEqual(words.count("corrupted"), len(flips), where)
                    self.assertEqual(words.count("lost by the network"), len(dropped), where)
                    self.assertEqual("duplicated by the network" in words, copies == 2, where)
                    for k, n in net:
                        if k == "datagram_delayed":
                            self.assertIn(f"{n['held']:.3f}", words, where)
                    # Its receipts: how many, the first's time, the state it names and the one after.
                    receipts = taken.get(key, [])
                    self.assertEqual(P["k"][p], len(receipts), where)
                    if receipts:
                        first = receipts[0]
                        self.assertEqual((origin + P["rt"][p], S[P["tk"][p]], S[P["af"][p]]),
                                         (first["us"], first["took"], first["after"]), where)
                        checked["no socket"] += S[P["ac"][p]] == "no socket"
                # Each wrong delivery named in the details of the PDU delivered.
                notes = sorted(S[R["x"][i]] for i in range(len(R["k"])) if R["k"][i] == 8
                               and "never delivered" not in S[R["x"][i]])
                named = sorted(w for wd in P["wd"] if wd >= 0
                               for w in re.sub(r"^(A wrong delivery|\d+ wrong deliveries): ", "", S[wd])[:-1].split("; "))
                self.assertEqual(named, notes, name)
                if name == "delivered twice":
                    self.assertEqual(sum(S[wd].startswith("2 wrong deliveries: ") for wd in P["wd"] if wd >= 0), 1)
                checked["wrong"] += len(notes)
        self.assertTrue(all(checked.values()), checked)


class OlderAndMixedLogs(Files):
    def test_logs_without_numbers_are_matched_by_their_bytes_and_say_so(self):
        stripped = []
        for path in pair("delay2"):
            recs = records(path)
            for r in recs[1:]:
                for k in ("pdu", "datagram", "kernel_dropped"):
                    r["data"].pop(k, None)
            recs = [r for r in recs if r.get("name") != "velto:datagram_sent"]
            stripped.append(self.write(os.path.basename(path), sequence(recs)))
        out = self.run_ladder(*stripped)
        self.assertEqual(out.returncode, 0, out.stderr)
        flat = re.sub(r"\s+", " ", out.stdout)
        self.assertIn("was written before datagrams were numbered: each receipt is matched to the "
                      "first PDU sent with its bytes not yet taken", flat)
        self.assertEqual(summary_line(out.stdout).split(":")[1],
                         summary_line(self.run_ladder(*pair("delay2")).stdout).split(":")[1])

    def test_logs_of_two_runs_are_refused_in_one_line_unless_forced(self):
        cases = {
            "two recipes": (pair("delay2")[0], pair("delay8")[1]),
            "an older client with a numbered server": (os.path.join(LOGS, "five-client.sqlog"), pair("loss")[1]),
        }
        for what, logs in cases.items():
            with self.subTest(what):
                refused = self.run_ladder(*logs)
                self.assertEqual(refused.returncode, 1)
                self.assertEqual(refused.stdout, "")
                self.assertEqual(len(refused.stderr.splitlines()), 1, refused.stderr)
                self.assertIn("do not fit one run", refused.stderr)
                forced = self.run_ladder("--force", *logs)
                self.assertEqual(forced.returncode, 0, forced.stderr)
                self.assertIn("do not fit one run", re.sub(r"\s+", " ", forced.stdout))

    def test_a_bad_record_is_left_out_and_named_and_the_rest_drawn(self):
        # A PDU's record with an edited time, another with a byte that is not UTF-8: the pair
        # is one run all the same, drawn without them, each named above the drawing.
        client, server = pair("mixed")
        with open(client, "rb") as f:
            parts = f.read().split(b"\x1e")
        sends = [i for i, r in enumerate(parts) if b'"velto:pdu_sent"' in r and b'"payload_length":0' not in r]
        r = json.loads(parts[sends[10]])
        parts[sends[10]] = json.dumps(dict(r, time=1.0)).encode() + b"\n"
        parts[sends[20]] = parts[sends[20]].replace(b'"raw"', b'"r\xffaw"')
        out = self.run_ladder(self.write("client.sqlog", b"\x1e".join(parts)), server)
        self.assertEqual(out.returncode, 0, out.stderr)
        flat = re.sub(r"\s+", " ", out.stdout)
        self.assertIn(f"client.sqlog: record {sends[10]} goes back in time (1.000 ms after", flat)
        self.assertIn(f"client.sqlog: record {sends[20]} is not valid UTF-8: left out, the rest drawn.", flat)
        self.assertNotIn("do not fit one run", out.stdout + out.stderr)
        whole = self.run_ladder(client, server).stdout
        # Their PDUs drawn from their receipts: the same PDUs, the same losses.
        self.assertEqual(summary_line(out.stdout).split(":")[1].split(";")[0],
                         summary_line(whole).split(":")[1].split(";")[0])

    def test_a_receipt_whose_bytes_are_not_its_numbers_is_a_misfit(self):
        client, server = pair("delay2")
        recs = records(server)
        r = next(r for r in recs[1:] if r["name"] == "velto:pdu_received" and r["data"]["payload_length"])
        r["data"]["raw"] = r["data"]["raw"][:-4] + "7a00"
        refused = self.run_ladder(client, self.write("server.sqlog", sequence(recs)))
        self.assertEqual(refused.returncode, 1)
        self.assertIn("went out with other bytes", refused.stderr)


class EndsAndEmptyLogs(Files):
    def test_a_log_cut_short_is_drawn_to_its_end_and_nothing_after_it_is_lost_or_from_outside(self):
        client, server = pair("jitter")
        with open(client, "rb") as f:
            blob = f.read()
        cut = self.write("client.sqlog", blob[:20000])
        out = self.run_ladder(cut, server)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(len(out.stderr.splitlines()), 1, out.stderr)  # the cut record, named
        self.assertIn("is not whole", out.stderr)
        self.assertRegex(re.sub(r"\s+", " ", out.stdout), r"The client's log ends at \d+\.\d{3} s \(its last record cut short\)")
        self.assertNotIn("from outside", out.stdout)
        self.assertNotIn("never sent", out.stdout)
        self.assertNotIn("no record of its receipt", out.stdout)
        _, _, _, wrong = matching.load_logs([cut, server])
        _, _, _, whole = matching.load_logs(list(pair("jitter")))
        self.assertLessEqual(len(wrong), len(whole))

    def test_a_log_cut_anywhere_invents_nothing(self):
        # Each recorded run, one log cut at many offsets (in a record or between two), the
        # other whole: each PDU drawn says nothing its drawing from the whole logs denies.
        def drawn(paths):
            with contextlib.redirect_stderr(io.StringIO()):
                pic = picture(paths, "text")
            rows = {}
            for r in pic.rows:
                if type(r) is Row:
                    p = r.first
                    rows[p.sender, p.datagram, p.number if p.sent_known else None, p.ns if p.sent_known else None] = \
                        (p, take_marks(r, pic))
            never = re.search(r"messages? ([\d, ]+?)(?: and \d+ more)? (?:was|were) never delivered", pic.summary)
            return rows, set(map(int, re.findall(r"\d+", never.group(1)))) if never else set()

        checked = 0
        for name in ("jitter", "reorder", "corrupt", "delay8", "mixed"):
            whole, never_whole = drawn(list(pair(name)))
            for side in (0, 1):
                with open(pair(name)[side], "rb") as f:
                    blob = f.read()
                for at in range(3000, len(blob), 1301):
                    cut = self.write(f"cut-{('client', 'server')[side]}.sqlog", blob[:at])
                    paths = [cut, pair(name)[1]] if side == 0 else [pair(name)[0], cut]
                    rows, never = drawn(paths)
                    where = f"{name}, {os.path.basename(pair(name)[side])} cut at byte {at}"
                    self.assertLessEqual(never, never_whole, where)
                    for key, (p, words) in rows.items():
                        if key[2] is None:  # only its receipt tells of it: neither lost nor repeated
                            self.assertFalse({"lost", "retransmission", "dupack", "synack"} & set(p.marks), where)
                            continue
                        q, whole_words = whole[key]
                        self.assertLessEqual(set(p.marks), set(q.marks), f"{where}: {p}")
                        if "no record of its receipt" in words or pdu_bits(p, True) & 64:
                            self.assertFalse(q.takes, f"{where}: {p}")
                        # The page's words for it are the text's.
                        self.assertEqual(bool(pdu_bits(p, True) & 2048), any(w.startswith("sent after") for w in words),
                                         f"{where}: {p}")
                        checked += 1
        self.assertGreater(checked, 10_000)

    def test_a_header_only_log_says_it_holds_no_pdu(self):
        client, server = pair("loss")
        header = self.write("server.sqlog", sequence(records(server)[:1]))
        out = self.run_ladder(client, header)
        self.assertEqual(out.returncode, 0, out.stderr)
        flat = re.sub(r"\s+", " ", out.stdout)
        self.assertIn("server.sqlog holds no PDU: only its header.", flat)
        self.assertNotIn("no record of its receipt", out.stdout)
        alone = self.run_ladder(header)
        self.assertEqual(alone.returncode, 1)
        self.assertIn("hold no PDU: only a header", alone.stderr)

    def test_one_log_alone_never_speaks_of_the_other_sides_records(self):
        for path in pair("loss"):
            with self.subTest(os.path.basename(path)):
                text = self.run_ladder(path).stdout
                page = self.run_ladder("--format", "html", path).stdout
                self.assertNotIn("no record of its receipt", text)
                data = json.loads(re.search(r'<script[^>]*id="pdus"[^>]*>(.*?)</script>', page, re.S).group(1))
                self.assertFalse(data["both"])
                self.assertFalse(any(m & 64 for m in data["pdus"]["m"]))


# What a hostile or broken log can hold in place of a value.
HOSTILE = [
    "[" * 100_000 + "]" * 100_000, "1e400", "-1e400", "-99999999999", "99999999999999999999",
    '"abc"', "null", "true", "{}", "[]", '"\\ud800"', '"\\udfff x"', "NaN", "-0", "3.5",
    '{"a":' * 5000 + "1" + "}" * 5000,
]


def mutate(blob, rng):
    """One random fault in a log: bytes flipped or cut, a record's value replaced by a
    hostile one, records dropped, repeated or swapped, invalid UTF-8."""
    parts = blob.split(b"\x1e")
    how = rng.randrange(7)
    if how == 0:
        b = bytearray(blob)
        for _ in range(rng.randint(1, 20)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        return bytes(b)
    if how == 1:
        return blob[:rng.randrange(len(blob))]
    if how == 2:
        i = rng.randrange(1, len(parts))
        values = list(re.finditer(rb'(?<=[:\[,])(-?\d[\d.eE+-]*|"[^"\\]*"|null|true|false)', parts[i]))
        if values:
            m = rng.choice(values)
            parts[i] = parts[i][:m.start()] + rng.choice(HOSTILE).encode() + parts[i][m.end():]
        return b"\x1e".join(parts)
    if how == 3:
        i = rng.randrange(2, len(parts))
        del parts[i]
        return b"\x1e".join(parts)
    if how == 4:
        i, j = rng.randrange(2, len(parts)), rng.randrange(2, len(parts))
        parts[i], parts[j] = parts[j], parts[i]
        return b"\x1e".join(parts)
    if how == 5:
        i = rng.randrange(2, len(parts))
        parts.insert(rng.randrange(2, len(parts)), parts[i])
        return b"\x1e".join(parts)
    i = rng.randrange(1, len(parts))
    at = rng.randrange(len(parts[i]) + 1)
    parts[i] = parts[i][:at] + rng.choice([b"\xff", b"\xc3", b"\xed\xa0\x80", b"\x80\x80"]) + parts[i][at:]
    return b"\x1e".join(parts)


class FuzzedReader(Files):
    """Random mutations of real logs, seeded: each is drawn, or refused with LadderError;
    nothing else may come out."""

    def test_no_mutation_of_a_real_log_gives_anything_but_a_drawing_or_a_refusal(self):
        rng = random.Random(29)
        blobs = {}
        for name in ("jitter", "corrupt"):
            for path in pair(name):
                with open(path, "rb") as f:
                    blobs[path] = f.read()
        paths = list(blobs)
        for round_ in range(160):
            a, b = paths[rng.randrange(0, len(paths), 2)], None
            b = a.replace("-client.", "-server.")
            victim = rng.choice((a, b))
            mutated = self.write(f"m{round_}-" + os.path.basename(victim), mutate(blobs[victim], rng))
            logs = [mutated if p == victim else p for p in (a, b)]
            fmt = ("text", "html", "svg", "mermaid")[round_ % 4]
            for given in (logs, [mutated]):
                try:
                    ladder(given, fmt, force=round_ % 2 == 0)
                except LadderError:
                    pass
                except Exception as e:  # noqa: BLE001 - the point of the test
                    self.fail(f"round {round_} ({fmt}, {os.path.basename(victim)}): "
                              f"{type(e).__name__}: {e}")

    def test_each_hostile_value_in_a_record_is_skipped_with_a_warning_naming_it(self):
        client, server = pair("loss")
        recs = records(client)
        at = next(i for i, r in enumerate(recs) if r.get("name") == "velto:pdu_sent")
        text = "\x1e".join(json.dumps(r) + "\n" for r in recs)
        line = json.dumps(recs[at])
        cases = {
            "deep nesting": (line.replace('"data":', '"data":' + "[" * 100_000 + "]" * 100_000 + ',"x":'), "is not JSON"),
            "an infinite time": (re.sub(r'"time": [\d.]+', '"time": 1e400', line), "has a time out of range"),
            "a negative time": (re.sub(r'"time": [\d.]+', '"time": -99999999999', line), "has a negative time"),
            "a time that is text": (re.sub(r'"time": [\d.]+', '"time": "soon"', line), "has no time"),
            "a time going back": (re.sub(r'"time": [\d.]+', '"time": 0.001', line), "goes back in time"),
            "a payload length of the wrong type": (re.sub(r'"raw": "([0-9a-f]{8})[0-9a-f]*"', r'"raw": "\1"', line).replace('"payload_length": ', '"payload_length": "many", "x": '), "lacks a field it needs"),
            "a raw that is a number": (re.sub(r'"raw": "[0-9a-f]*"', '"raw": 5', line), "lacks a field it needs"),
        }
        for what, (bad, words) in cases.items():
            with self.subTest(what):
                log = self.write("client.sqlog", ("\x1e" + text.replace(line + "\n", bad + "\n", 1)).encode())
                out = self.run_ladder(log, server)
                self.assertIn(out.returncode, (0, 1), out.stderr)
                self.assertNotIn("Traceback", out.stderr)
                self.assertIn(f"record {at + 1} ", out.stderr)
                if words:
                    self.assertIn(words, out.stderr)
        name = self.write("client.sqlog", ("\x1e" + text).encode().replace(b'"velto:state_updated"', b'"velto:state_\xff"', 1))
        out = self.run_ladder(name, server)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("is not valid UTF-8", out.stderr)
        escaped = self.write("client.sqlog", ("\x1e" + text.replace('"new": "SYN_SENT"', '"new": "\\ud800"', 1)).encode())
        out = self.run_ladder(escaped, server)
        self.assertEqual(out.returncode, 0, out.stderr)


class PatternAndParser(Files):
    """The records the one pattern reads are read as the JSON parser reads them, and a log
    read in pieces by a few processes as one read alone: each real log and each of its
    seeded mutations is drawn alike, warned of alike or refused alike whether the pattern
    reads its common records or the parser reads them all, in one process or in several."""

    def outcome(self, logs, fmt, parser_only=False, piece=eventlog.PIECE, apart=True):
        keep = eventlog.RECORDS, eventlog.PIECE, workers.count_for
        if parser_only:  # every record in the last group: the parser's path
            eventlog.RECORDS = re.compile("\x1e" + "()" * (keep[0].__self__.groups - 1) + "([^\x1e]*+)").findall
        eventlog.PIECE = piece
        if not apart:
            workers.count_for = lambda jobs: 0
        said = io.StringIO()
        try:
            with contextlib.redirect_stderr(said):
                drawn = ladder(logs, fmt, force=True)
        except LadderError as e:
            drawn = f"refused: {e}"
        finally:
            eventlog.RECORDS, eventlog.PIECE, workers.count_for = keep
        return drawn, said.getvalue()

    def test_every_log_real_or_mutated_comes_out_the_same_either_way(self):
        rng = random.Random(32)
        blobs = {}
        for name in RUNS:
            for path in pair(name):
                with open(path, "rb") as f:
                    blobs[path] = f.read()
        cases = [(list(pair(name)), fmt) for name in RUNS for fmt in ("text", "html")]
        # Fields the recordings lack: the kernel's drops before a receipt.
        client, server = pair("loss")
        dropped = re.sub(rb'("velto:pdu_received".*?"datagram":\d+)\}\}', rb'\1,"kernel_dropped":2}}', blobs[server], 1)
        cases.append(([client, self.write("dropped-server.sqlog", dropped)], "html"))
        paths = list(blobs)
        for round_ in range(60):
            victim = rng.choice(paths)
            other = victim.replace("-client.", "-server.") if "-client." in victim else victim.replace("-server.", "-client.")
            mutated = self.write(f"m{round_}-" + os.path.basename(victim), mutate(blobs[victim], rng))
            cases.append((sorted([mutated, other], key=lambda p: "server" in os.path.basename(p)),
                          ("text", "html")[round_ % 2]))
        for logs, fmt in cases:
            with self.subTest(logs=[os.path.basename(p) for p in logs], fmt=fmt):
                fast = self.outcome(logs, fmt)
                self.assertEqual(fast, self.outcome(logs, fmt, parser_only=True))
                # Pieces of 1 KB: the logs' records in tens of pieces, cut anywhere.
                if workers.count_for(3):
                    self.assertEqual(fast, self.outcome(logs, fmt, piece=1024))
                self.assertEqual(fast, self.outcome(logs, fmt, piece=1024, apart=False))

    def test_a_log_cut_in_its_last_record_is_read_alike_wherever_the_pieces_end(self):
        client, server = pair("loss")
        with open(server, "rb") as f:
            whole = f.read()
        for cut in (20, 150):
            blob = whole[:-cut]
            path = self.write(f"cut{cut}-server.sqlog", blob)
            header_end, last = blob.find(b"\x1e", 1), blob.rfind(b"\x1e")

            def spans(piece):
                eventlog.PIECE, keep = piece, eventlog.PIECE
                try:
                    return eventlog.spans_of(path, header_end, len(blob))
                finally:
                    eventlog.PIECE = keep

            # Pieces of 1 KB, and pieces whose last starts within the last record.
            within = next(p for p in range(1024, len(blob)) if spans(p)[-1][1] > last and len(spans(p)) > 2)
            for piece in (1024, within):
                with self.subTest(cut=cut, piece=piece):
                    alone = self.outcome([client, path], "text", piece=piece, apart=False)
                    self.assertIn("is not whole (was the program killed while writing it?)", alone[1])
                    self.assertEqual(alone, self.outcome([client, path], "text"))
                    if workers.count_for(3):
                        self.assertEqual(alone, self.outcome([client, path], "text", piece=piece))


if __name__ == "__main__":
    unittest.main()
