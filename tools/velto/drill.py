"""The drill's player: one side of VELTO played against a program under test, in a network
namespace of its own, line by line as a script says (doc/drill.md)."""

import fcntl
import itertools
import json
import os
import select
import shlex
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import textwrap
import time
import tty

from . import drill_editions as editions
from . import drill_report as report
from . import drill_script as ds
from . import drill_timer
from .names import INSTALLED, Parser, command, guide, say, version_line
from . import output
from .version import velto_version


def default_program(side, launcher):
    """The program a drill plays against: installed as velto-drill, the installed programs;
    in a checkout, its build's."""
    if os.path.basename(launcher).startswith("velto-"):
        return f"velto-{side}"
    return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(launcher))), "build", side)


IN_NAMESPACE = "VELTO_DRILL_NAMESPACE"
SIOCGIFFLAGS, IFF_UP = 0x8913, 1
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
SPIN_NS = 2_000_000  # the last part of a wait is spun, for sends on time


class Failure(Exception):
    def __init__(self, line, expected, came, when_ns=None, fault=None, named=None, around=()):
        """fault: slow (the right PDU late, none yet, too few copies: what a loaded machine
        also makes), wrong-length (a wait twice its length or more: played once more
        only), far (ten times its window, or never: said at once), None for anything
        else. named: the mistake in words, where the drill can tell it."""
        super().__init__(expected)
        self.line, self.expected, self.came, self.when_ns = line, expected, came, when_ns
        self.fault, self.named, self.around = fault, named, list(around)


def now():
    return time.time_ns()


def sleep_until(t_ns):
    while True:
        left = t_ns - now()
        if left <= 0:
            return
        if left > SPIN_NS:
            time.sleep((left - SPIN_NS) / 1e9)


def secs(t_ns, origin):
    return f"{(t_ns - origin) / 1e9:.3f} s"


class Program:
    """The program under test: standard input a pipe, standard output a terminal (so
    that a stdio program writes each line as it prints it), each line with its time."""

    def __init__(self, argv):
        master, slave = os.openpty()
        tty.setraw(slave)
        self.stderr = tempfile.TemporaryFile()
        self.start_ns = now()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=slave, stderr=self.stderr,
                                     start_new_session=True)
        os.close(slave)
        self.master = master
        self.lines = []  # (time, text)
        self.cond = threading.Condition()
        self.closed = False
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                chunk = b""
            t = now()
            with self.cond:
                if not chunk:
                    if pending:
                        self.lines.append((t, pending.decode(errors="replace")))
                    self.closed = True
                    self.cond.notify_all()
                    return
                pending += chunk
                *whole, pending = pending.split(b"\n")
                self.lines += [(t, w.decode(errors="replace")) for w in whole]
                self.cond.notify_all()

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        self.reader.join(2)
        os.close(self.master)


class Network:
    """The drill's UDP endpoint on the other role's port; each datagram that arrives is
    kept with the kernel's time of its arrival."""

    def __init__(self, own_port, peer_port):
        self.peer = ("127.0.0.1", peer_port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind(("127.0.0.1", own_port))
        self.strangers = {}
        self.datagrams = []  # (time, bytes, sender), in arrival order
        self.taken = 0
        self.cond = threading.Condition()
        self.stopping = False
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        while not self.stopping:
            ready, _, _ = select.select([self.sock], [], [], 0.05)
            if not ready:
                continue
            data, anc, _, sender = self.sock.recvmsg(65536, 1024)
            t = now()
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", value[:16])
                    t = sec * 1_000_000_000 + nsec
            with self.cond:
                self.datagrams.append((t, data, sender))
                self.cond.notify_all()

    def send(self, datagram, from_port=None):
        sock = self.sock
        if from_port is not None:
            sock = self.strangers.get(from_port)
            if sock is None:
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sock.bind(("127.0.0.1", from_port))
                self.strangers[from_port] = sock
        t = now()
        sock.sendto(datagram, self.peer)
        return t

    def next(self, deadline_ns, take=True, grace=0.02):
        """The next datagram that came, waiting until deadline_ns; None if none by then.
        take=False leaves it for the next call."""
        with self.cond:
            while self.taken == len(self.datagrams):
                left = deadline_ns - now()
                if left <= 0:
                    # One stamped in time may still be on its way up to the reader.
                    self.cond.wait(grace)
                    if self.taken == len(self.datagrams):
                        return None
                    break
                self.cond.wait(left / 1e9)
            item = self.datagrams[self.taken]
            if take:
                self.taken += 1
            return item

    def peek_by(self, t_ns, grace=0.0):
        """The first datagram not yet taken if it came by t_ns; waits until then."""
        item = self.next(t_ns, take=False, grace=grace)
        return item if item is not None and item[0] <= t_ns else None

    def close(self):
        self.stopping = True
        self.reader.join(1)
        self.sock.close()
        for s in self.strangers.values():
            s.close()


# A line's own tolerance when it gives none: how early anything may come, and how late
# a timer's end.
OWN_TOLERANCE_NS = 1_000_000
DEFAULT_LATE = "20ms"
DEFAULT_TIMER = "5ms"
# A drill that sends this late after its time may have let the program's 5 ms wait run
# out first: a failure of that run says nothing of the program, so it is played again.
# So is a run where the program was slow (late, or not yet there): a loaded machine
# seldom makes it so three times over. A wait of twice its length or more is played once
# more only, and one of ten times, or a PDU that never comes, is said at once: no load
# makes those.
OWN_LATE_NS = 3_000_000
PLAYS = 3
FAR = 10  # times a line's window: a PDU later than that, or none, is a fault at once
WRONG = 2  # times a wait's length: played once more, then a fault
NAMING_NS = 6_000_000_000  # how long a far wait is watched for, to say how long it was


def wait_words(waited_ns, rules_ns, figure_ns=None):
    """A wait of waited_ns where the rules give rules_ns, in words."""
    ratio = waited_ns / rules_ns
    given = f"{rules_ns / 1e6:g} ms"
    if figure_ns:
        given += f" (SO_RCVTIMEO waits up to {figure_ns / 1e6:.1f} ms here)"
    if 300 <= ratio <= 3000:
        return (f"waited {waited_ns / 1e9:.1f} s where the rules give {given}: a time in seconds "
                "taken for milliseconds?")
    return f"waited {waited_ns / 1e6:.1f} ms where the rules give {given}: a wait of the wrong length"


class Run:
    def __init__(self, script, side, argv, late_ns, timer_ns, lines=None, rules="velto", figure_ns=None):
        """late_ns: how late an answer may come; timer_ns: how far from its length one
        of the program's timers may end; lines: those to play (a choice of each fork's
        answers); rules: the edition, or either; figure_ns: what a 5 ms SO_RCVTIMEO waits
        here, which the rules as first written let a 5 ms wait last."""
        self.script, self.side, self.argv = script, side, argv
        self.lines = script.lines if lines is None else lines
        self.late_ns, self.timer_ns = late_ns, timer_ns
        self.rules = rules
        self.figure_ns = figure_ns if rules != "velto" and side == "client" else None
        self.role = "client" if side == "server" else "server"
        self.exchange = []  # (time, arrow, text)
        self.out_cursor = 0
        self.own_late = None  # (how late, line) of the drill's latest send past OWN_LATE_NS
        self.texts = []  # the texts' failures: (line, Part fields)
        self.watches = []  # lines that must not come: [line, from, until or None]
        self.waits = {}  # timer line: the editions its wait fits (both, classic)
        # When the drill last gave up waiting for a line of output: what it does itself
        # after that goes no earlier, and is not late for it.
        self.held_until = 0

    def tolerance(self, line):
        """How early and how late the line's event may come: an answer as late as the
        run lets it; a timer's end as its own tolerance, or the run's timer tolerance,
        says, whatever --late is, so that a loaded machine's slack never hides a wait
        of the wrong length. Under the rules as first written each 5 ms wait of the
        line may last what SO_RCVTIMEO waits here."""
        if line.timer:
            own = line.tolerance_ns if line.tolerance_ns is not None else None
            early, late = (own, own) if own is not None else (OWN_TOLERANCE_NS, self.timer_ns)
            return early, late + self.widened(line)
        own = line.tolerance_ns if line.tolerance_ns is not None else OWN_TOLERANCE_NS
        return own, max(own, self.late_ns)

    def widened(self, line):
        return editions.waits(line) * (self.figure_ns - editions.WAIT_NS) if self.figure_ns else 0

    def play(self):
        own, peer = ((ds.CLIENT_UDP, ds.SERVER_UDP) if self.role == "client"
                     else (ds.SERVER_UDP, ds.CLIENT_UDP))
        self.net = Network(own, peer)
        self.program = Program(self.argv)
        self.origin = self.program.start_ns
        last = self.origin
        self.sent_ns = None  # when the last line's datagram went, if it sent one
        self.reached = 0  # lines played
        try:
            for line in self.lines:
                # A timer that the drill's datagram starts (a reply ends the program's
                # wait, and the next wait is a whole one) runs from when it went.
                base = self.sent_ns if line.timer and self.sent_ns is not None else last
                self.sent_ns = None
                t = base + line.time_ns if line.relative else self.origin + line.time_ns
                if line.command in ("send", "stdin", "close"):
                    t = max(t, self.held_until)
                last = getattr(self, "do_" + line.command)(line, t, self.tolerance(line), base)
                self.reached += 1
            self.close_watches(None)
        finally:
            self.program.stop()
            self.net.close()
        return (last - self.origin) / 1e9

    def unexpected(self, line, by_ns, before):
        item = self.net.peek_by(by_ns)
        if item is not None:
            t, data, _ = item
            self.note(t, "recv", ds.describe(data))
            raise Failure(line, f"nothing from the {self.side} before {before}",
                          ds.describe(data), t)

    def note(self, t, arrow, text):
        self.exchange.append((t, arrow, text))

    def do_send(self, line, t, tol, base):
        sleep_until(t)
        self.unexpected(line, t, "this line")
        datagram = ds.encode(line.pdu, self.role)
        sent = self.net.send(datagram, line.source_port)
        words = ds.describe(datagram) if line.pdu.raw is None else f"hex {datagram.hex()}"
        if line.source_port is not None:
            words += f" (from UDP port {line.source_port})"
        self.note(sent, "send", words)
        self.sent_ns = sent
        if sent - t > OWN_LATE_NS and (self.own_late is None or sent - t > self.own_late[0]):
            self.own_late = (sent - t, line)
        # The line's time, not the send's: a drill that a loaded machine holds up
        # must not make what comes after it look early (a timer line takes the send's).
        return t

    def window(self, t, early, late):
        span = (f"± {early / 1e6:g} ms" if early == late else
                f"{early / 1e6:g} ms early to {late / 1e6:g} ms late")
        return f"at {secs(t, self.origin)} {span}"

    def far_by(self, line, t, late):
        """Until when a PDU that has not come in its window is waited for: ten times the
        line's wait (or, for an answer, its lateness) past its time. What comes later, or
        never, is no slowness."""
        waits = editions.waits(line)
        if waits:
            start = t - waits * editions.WAIT_NS
            return max(t + late, start + FAR * waits * (self.figure_ns or editions.WAIT_NS))
        return t + FAR * late

    def do_expect(self, line, t, tol, base):
        wanted = ds.describe_expected(line.pdu)
        early, late = tol
        item = self.net.next(t + late)
        waits = editions.waits(line)
        rules_ns = waits * editions.WAIT_NS
        if item is None:
            far = self.far_by(line, t, late)
            item = self.net.next(far)
            if item is None:
                # Watched a while more, to say how long the wait was.
                named = None
                if waits:
                    item = self.net.next(t - rules_ns + NAMING_NS)
                    named = (f"no {wanted} within {NAMING_NS / 1e9:g} s: the {self.side}'s "
                             f"{rules_ns / 1e6:g} ms wait never ended" if item is None else None)
                if item is None:
                    raise Failure(line, f"{wanted} {self.window(t, early, late)}",
                                  f"nothing by {secs(far, self.origin)}, {FAR} times its window",
                                  fault="far", named=named)
        at, data, _ = item
        self.note(at, "recv", ds.describe(data))
        why = ds.mismatch(line.pdu, data)
        if why is not None:
            raise Failure(line, wanted, f"{ds.describe(data)} ({why})", at)
        if not -early <= at - t <= late:
            how = "early" if at < t else "late"
            fault = named = None
            if how == "late":
                fault = "far" if at > self.far_by(line, t, late) else "slow"
                if waits:
                    waited = at - (t - rules_ns)
                    named = wait_words(waited, rules_ns, self.figure_ns)
                    if fault == "slow" and waited >= WRONG * waits * (self.figure_ns or editions.WAIT_NS):
                        fault = "wrong-length"
                elif fault == "far":
                    named = f"came {(at - t) / 1e6:.1f} ms late, more than {FAR} times the {late / 1e6:g} ms allowed"
            raise Failure(line, f"{wanted} {self.window(t, early, late)}",
                          f"{ds.describe(data)}, {abs(at - t) / 1e6:.3f} ms {how}", at,
                          fault=fault, named=named)
        if waits and self.figure_ns:
            self.waits[line.number] = ("both" if at - t <= late - self.widened(line) else "classic", at - t + rules_ns)
        return at

    def do_none(self, line, t, tol, base):
        end = t + line.duration_ns
        sleep_until(t)
        item = self.net.peek_by(end, grace=0.001)
        if item is not None:
            at, data, _ = item
            self.note(at, "recv", ds.describe(data))
            raise Failure(line, f"nothing from the {self.side} until {secs(end, self.origin)}",
                          ds.describe(data), at)
        return end

    def do_count(self, line, t, tol, base):
        """From the line's time for its duration, every datagram that comes must be the
        PDU, and their number within the line's range. In a client's drill the copies come
        one a 5 ms wait: where the rules let a wait last what SO_RCVTIMEO waits, as many
        fewer may come."""
        early, _ = tol
        end = t + line.duration_ns
        wanted = ds.describe_expected(line.pdu)
        spacing = self.figure_ns or editions.WAIT_NS
        low = line.low * editions.WAIT_NS // spacing
        sleep_until(t - early)
        came = 0
        while True:
            item = self.net.peek_by(end, grace=0.001)
            if item is None:
                break
            at, data, _ = self.net.next(end)
            self.note(at, "recv", ds.describe(data))
            why = ds.mismatch(line.pdu, data)
            if why is not None:
                raise Failure(line, f"only {wanted} until {secs(end, self.origin)}",
                              f"{ds.describe(data)} ({why})", at)
            came += 1
        if not low <= came <= line.high:
            fault = named = None
            if came < low and self.side == "client":
                apart = line.duration_ns / max(came, 1)
                ratio = apart / spacing
                fault = "far" if ratio >= FAR else "wrong-length" if ratio >= WRONG else "slow"
                if fault != "slow":
                    named = (f"copies {apart / 1e6:.1f} ms apart on average where the rules give "
                             f"{editions.WAIT_NS / 1e6:g} ms" + (f" (SO_RCVTIMEO waits up to {spacing / 1e6:.1f} ms here)"
                                                                  if self.figure_ns else "") +
                             ": a wait of the wrong length")
            elif came < low:
                fault = "slow"
            raise Failure(line, f"{low} to {line.high} of {wanted} from {secs(t, self.origin)} "
                                f"to {secs(end, self.origin)}", f"{came} of them", end,
                          fault=fault, named=named)
        if self.figure_ns:
            self.waits[line.number] = ("both" if came >= line.low else "classic", line.duration_ns // max(came, 1))
        self.note(end, "count", f"{came} of {wanted}")
        return end

    def do_stdin(self, line, t, tol, base):
        sleep_until(t)
        try:
            self.program.proc.stdin.write(line.text_arg)
            self.program.proc.stdin.flush()
        except OSError as e:
            raise Failure(line, "standard input to take the text", f"it is closed ({e.strerror})") from None
        self.note(now(), "stdin", ds.text_of(line.text_arg, ds.SHOWN))
        return t

    def do_close(self, line, t, tol, base):
        sleep_until(t)
        self.program.proc.stdin.close()
        self.note(now(), "stdin", "closed")
        return t

    def around(self, index, before=3, after=3):
        """The program's lines around its line index, each with its time, that one marked."""
        p = self.program
        with p.cond:
            rows = p.lines[max(0, index - before):index + after + 1]
            first = max(0, index - before)
        return [f"{'▶' if first + i == index else ' '} {secs(at, self.origin)}  {text}"
                for i, (at, text) in enumerate(rows)]

    def do_stdout(self, line, t, tol, base):
        want = line.text_arg.decode(errors="replace")
        deadline = t + tol[1]
        p = self.program
        start = self.out_cursor
        with p.cond:
            while True:
                while self.out_cursor < len(p.lines):
                    at, text = p.lines[self.out_cursor]
                    self.out_cursor += 1
                    if (text == want) if line.exact else (want in text):
                        self.note(at, "stdout", text)
                        self.close_watches(self.out_cursor - 1)
                        return at
                left = deadline - now()
                if left <= 0 or p.closed:
                    break
                p.cond.wait(left / 1e9)
            seen = [text for _, text in p.lines[start:self.out_cursor]]
        # A texts' failure: the run goes on, from the line most like it if one came (the
        # same line in other words), else from the line before, with nothing taken.
        how = "the line" if line.exact else "a line containing"
        self.held_until = now()
        near = report.nearest(want, line.exact, seen)
        part = dict(line=line.number, quoted=ds.quoted_line(line), expected=f"{how} {want!r} by {secs(deadline, self.origin)}")
        if near is not None:
            at, text = p.lines[start + near]
            self.out_cursor = start + near + 1
            self.note(at, "stdout", text)
            part.update(came=f"{text!r}", at=(at - self.origin) / 1e9, around=self.around(start + near),
                        marked=report.difference(want, text) if line.exact else
                        f"expected a line containing: {want}\nprinted:  {text}")
            self.texts.append(part)
            return at
        self.out_cursor = start
        part.update(came=("no line" if not seen else f"none of the {len(seen)} line(s) that came") +
                    (" and the end of its output" if p.closed else ""),
                    around=self.around(start + len(seen) - 1) if seen else [])
        self.texts.append(part)
        return base

    def do_absent(self, line, t, tol, base):
        """A line that must not come: watched from its time, for its window or until the
        next line of the script's output comes."""
        self.watches.append([line, self.out_cursor, t + line.duration_ns if line.duration_ns else None])
        return t

    def close_watches(self, until):
        """Judges the watches that end by the program's line until (the next line of the
        script's output came there; None: the script's end, each window waited out): the
        lines from where each began, by place in the output, not by time, since lines that
        came together share a time."""
        p = self.program
        for watch in list(self.watches):
            line, first, end_ns = watch
            if until is not None and end_ns is not None:
                with p.cond:
                    if not p.lines[until:] or p.lines[-1][0] <= end_ns:
                        continue  # its window is still open
            if end_ns is not None:
                sleep_until(end_ns)
            want = line.text_arg.decode(errors="replace")
            with p.cond:
                lines = list(p.lines)
            last = until if until is not None and end_ns is None else len(lines)
            self.watches.remove(watch)
            for i in range(first, last):
                at, text = lines[i]
                if (end_ns is None or at <= end_ns) and ((text == want) if line.exact else (want in text)):
                    self.note(at, "stdout", text)
                    ends = "until the script's next line of output" if end_ns is None else f"until {secs(end_ns, self.origin)}"
                    raise Failure(line, f"no line {'' if line.exact else 'containing '}{want!r} {ends}",
                                  f"{text!r}", at, around=self.around(i))

    def do_exit(self, line, t, tol, base):
        deadline = t + tol[1]
        try:
            status = self.program.proc.wait(timeout=max(0, deadline - now()) / 1e9)
        except subprocess.TimeoutExpired:
            raise Failure(line, f"exit status {line.status} by {secs(deadline, self.origin)}",
                          "the program still running") from None
        status = status if status >= 0 else 128 - status
        at = now()
        self.note(at, "exit", f"exit status {status}")
        if status != line.status:
            raise Failure(line, f"exit status {line.status}", f"exit status {status}", at)
        return at

    def ladder(self):
        prog = self.side
        out = [f"{'time':>9}  drill ({self.role}){' ' * 24}{prog}"]
        for t, arrow, text in sorted(self.exchange, key=lambda e: e[0]):
            stamp = f"{(t - self.origin) / 1e9:9.3f}"
            if arrow == "send":
                out.append(f"{stamp}  {text} ──▶")
            elif arrow == "recv":
                out.append(f"{stamp}  {'':8}◀── {text}")
            elif arrow == "stdin":
                out.append(f"{stamp}  {'':8}    {prog} stdin: {text}")
            elif arrow == "stdout":
                out.append(f"{stamp}  {'':8}    {prog} stdout: {text}")
            else:
                out.append(f"{stamp}  {'':8}    {prog} {text}")
        return "\n".join(out)


def loopback_up():
    """Whether lo is up in this network namespace (its flags, asked of the kernel)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            flags = fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH", b"lo", 0))
        except OSError:
            return False
    return bool(struct.unpack_from("H", flags, 16)[0] & IFF_UP)


def enter_namespace(launcher):
    """Runs this drill (its launcher) again in a network namespace of its own with lo up;
    returns only inside it."""
    if os.environ.get(IN_NAMESPACE) == "1":
        if loopback_up():  # a container's own, where no namespace can be made
            return
        up = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
        if up.returncode != 0:
            say("drill", f"cannot bring lo up in the namespace: {up.stderr.strip()}")
            sys.exit(2)
        return
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    env = dict(os.environ, **{IN_NAMESPACE: "1"})
    try:
        done = subprocess.run(unshare + [sys.executable, os.path.abspath(launcher)] + sys.argv[1:], env=env)
    except OSError as e:
        say("drill", f"cannot run unshare: {e.strerror}")
        sys.exit(2)
    sys.exit(done.returncode)


def say(text):
    """A word for the people watching, on standard error: standard output keeps one
    result a script."""
    print(text, file=sys.stderr, flush=True)


def report_line(text):
    """Prints a script's result at once."""
    output.write(text + "\n")
    output.flush()


def choices(script, rules):
    """The answers to play, in order: each difference as the rules say; under either,
    VELTO's first, then the other edition's, then the mixtures."""
    names = script.differences()
    if rules != "either":
        return [{n: rules for n in names}]
    out = [{n: "velto" for n in names}]
    if names:
        out.append({n: "classic" for n in names})
        out += [dict(zip(names, c)) for c in itertools.product(editions.EDITIONS, repeat=len(names))
                if len(set(c)) > 1]
    return out


def play_until_sure(script, side, argv, settings, lines):
    """Plays lines until a play passes or tells something sure: a run that the drill
    itself held up, or where the program was only slow, is played again, up to PLAYS
    times; one with a wait of the wrong length once more; any other failure not again.
    Returns the last run, its failure (or None) and why each play told nothing sure."""
    why_again = []
    wrong_at = None
    for play in range(1, PLAYS + 1):
        run = Run(script, side, argv, settings.late_ns, settings.timer_ns, lines, settings.rules,
                  settings.figure_ns)
        failure = None
        try:
            run.took = run.play()
        except Failure as f:
            failure = f
        if failure is None:
            break
        if run.own_late is not None:
            late, line = run.own_late
            why = f"the drill itself sent line {line.number} {late / 1e6:.3f} ms late"
        elif failure.fault == "slow":
            why = f"the {side} was slow at line {failure.line.number} ({failure.came})"
        elif failure.fault == "wrong-length" and wrong_at != failure.line.number:
            wrong_at = failure.line.number
            why = f"the {side}'s wait at line {failure.line.number}: {failure.named}"
        else:
            break
        why_again.append(why)
        if play == PLAYS:
            break
        say(f"again {script.name}: {why}: a loaded machine, or a wrong program, which is "
            "so in every play")
    return run, failure, why_again


def judge(script, run, failure, why_again, settings, argv, choice):
    """The run's two results, and the editions that its forks and waits matched."""
    protocol, texts = report.Part(), report.Part()
    if failure is not None:
        f = failure
        protocol = report.Part(False, line=f.line.number, quoted=ds.quoted_line(f.line), expected=f.expected,
                               came=f.came + (f" at {secs(f.when_ns, run.origin)}" if f.when_ns is not None else ""),
                               at=None if f.when_ns is None else (f.when_ns - run.origin) / 1e9,
                               fault=f.fault, named=f.named, around=f.around)
        protocol.reason = (f"{script.name}:{f.line.number}: {ds.quoted_line(f.line)}: expected {f.expected}; "
                           f"came {protocol.came}" + (f" ({f.named})" if f.named else ""))
    if run.texts:
        first = run.texts[0]
        texts = report.Part(False, **first)
        texts.reason = (f"{script.name}:{first['line']}: {first['quoted']}: expected {first['expected']}; "
                        f"came {first['came']}" + (f" (and {len(run.texts) - 1} more)" if len(run.texts) > 1 else ""))
    unjudged = sum(1 for line in run.lines[run.reached + 1:] if line.command == "stdout") if failure else 0
    if unjudged:
        texts.unjudged = unjudged
        if texts.passed:
            texts.passed = None  # not judged: the run stopped before some of its lines
            texts.reason = f"{unjudged} line(s) of output not reached: the exchange stopped at line {failure.line.number}"
    played = [line for line in run.lines[:run.reached + (1 if failure else 0)]]
    matched = []
    for name in script.differences():
        lines = [line.number for line in played if line.fork is not None and script.forks[line.fork].name == name]
        if lines:
            matched.append({"difference": name, "edition": choice.get(name, "velto"), "lines": lines})
    if run.waits:
        for edition in ("both", "classic"):
            lines = sorted(n for n, (e, _) in run.waits.items() if e == edition)
            if lines:
                matched.append({"difference": "waits", "edition": edition, "lines": lines,
                                "longest_ms": round(max(run.waits[n][1] for n in lines) / 1e6, 3)})
    run.program.stderr.seek(0)
    return report.Result(script.name, run.side, settings.rules, shlex.join(argv), protocol, texts, matched,
                         None if settings.figure_ns is None or run.side != "client" else round(settings.figure_ns / 1e6, 3),
                         why_again, getattr(run, "took", None), len(script.lines),
                         run.ladder() if not (protocol.passed and texts.passed) else "",
                         run.program.stderr.read().decode(errors="replace").strip())


def drill(script, side, argv, settings):
    """Plays script against the program argv under settings' rules, as often as it needs
    (again when it told nothing sure; under either, each choice of the editions' answers
    until one passes), and returns its Result."""
    best = None
    for choice in choices(script, settings.rules):
        lines = script.played(choice)
        run, failure, why_again = play_until_sure(script, side, argv, settings, lines)
        result = judge(script, run, failure, why_again, settings, argv, choice)
        # How far each choice went: its protocol, then its texts, then the line it stopped at.
        forked = [t["line"] for t in run.texts if lines_in_fork(script, t["line"])]
        rank = (result.protocol.passed, not forked, run.reached)
        if best is None or rank > best[0]:
            best = (rank, result)
        if result.protocol.passed and not forked:
            break
        stopped = run.reached if failure else min(lines.index(l) for l in lines if l.number in forked)
        if not any(line.fork is not None for line in lines[:stopped + 1]):
            break  # it went wrong before any answer that differs: another choice is no better
    return best[1]


def lines_in_fork(script, number):
    return any(line.number == number and line.fork is not None for line in script.lines)


class Settings:
    def __init__(self, late_ns, timer_ns, rules="velto", figure_ns=None):
        self.late_ns, self.timer_ns, self.rules, self.figure_ns = late_ns, timer_ns, rules, figure_ns


def text_report(r):
    """A result as the drill prints it: one line when it passed, else each failed part with
    where, what was expected, what came, and the exchange so far."""
    editions_said = "; ".join(
        f"{m['difference']}: {m['edition']}" + (f" (up to {m['longest_ms']:g} ms)" if "longest_ms" in m else "")
        for m in r.editions) if r.rules == "either" or any(m["edition"] == "classic" for m in r.editions) else ""
    if r.passed:
        return (f"ok   {r.script} ({r.lines} lines, {r.took:.3f} s, against {r.program})" +
                (f"\n  editions: {editions_said}" if editions_said else "") +
                (f"\n  a 5 ms SO_RCVTIMEO waits up to {r.waits_ms:g} ms here" if r.waits_ms else ""))
    out = []
    for kind, part in (("", r.protocol), ("texts ", r.texts)):
        if part.passed is not False:
            continue
        out += [f"FAIL {kind}{r.script}:{part.line}: {part.quoted}",
                f"  expected: {part.expected}",
                f"  came:     {part.came}"]
        if part.named:
            out.append(f"  that is:  {part.named}")
        if part.marked:
            out.append("  " + part.marked.replace("\n", "\n  "))
        if part.around:
            out.append("  the lines that came around it:")
            out += ["    " + a for a in part.around]
    if r.texts.passed is None:
        out.append(f"  the texts: {r.texts.reason}")
    if r.texts.passed is False and r.protocol.passed:
        out.append(f"  the protocol passed ({r.script}: what went on the wire); only the texts failed")
    if len(r.plays) == PLAYS:
        out.append(f"  (played {PLAYS} times: " + "; ".join(f"{i}. {w}" for i, w in enumerate(r.plays, 1)) + ")")
    elif r.plays:
        out.append(f"  (played {len(r.plays) + 1} times: " + "; ".join(f"{i}. {w}" for i, w in enumerate(r.plays, 1)) + ")")
    if editions_said:
        out.append(f"  editions: {editions_said}")
    if r.waits_ms:
        out.append(f"  a 5 ms SO_RCVTIMEO waits up to {r.waits_ms:g} ms here")
    out += ["  the exchange so far:", "\n".join("    " + row for row in r.exchange.splitlines())]
    if r.stderr:
        out.append("  the program's standard error:\n    " + r.stderr.replace("\n", "\n    "))
    return "\n".join(out)


def main(launcher):
    """The drill's command line; launcher: the path of the program that runs it."""
    prog = command("drill")
    where = (f"The scripts' language: velto-drill(5); the guide: {guide('drill.md')}." if INSTALLED
             else f"The scripts' language, and a guide: {guide('drill.md')}.")
    parser = Parser(
        prog=prog,
        usage=f"{prog} [--server CMD | --client CMD] [--rules R] [--late T] [--timer T] [--waits T] [--json] SCRIPT...",
        description=textwrap.fill(
            "Plays one side of VELTO against a program under test, line by line as each SCRIPT "
            "says: the drill takes the other role's fixed UDP port in a network namespace of its "
            "own, starts the program, sends it PDUs and checks, each in its time, the PDUs it "
            "sends back, what it prints and how it ends. Each script that passes prints one "
            "line; a failure prints where, what was expected, what came and the exchange so "
            "far, for the protocol (what went on the wire) and for the texts (what it printed) "
            "apart."),
        epilog=textwrap.fill(where) + "\n\n"
        "Exit status:\n"
        "  0  every script passed\n"
        "  1  a script failed\n"
        "  2  the command line is wrong, a script cannot be read, or the namespace\n"
        "     cannot be made\n")
    defaults = {side: f"velto-{side}" if INSTALLED else f"build/{side}" for side in ("server", "client")}
    who = parser.add_mutually_exclusive_group()
    who.add_argument("--server", metavar="CMD",
                     help=f"drill this server program, split as a shell would (default {defaults['server']})")
    who.add_argument("--client", metavar="CMD",
                     help=f"drill this client program, split as a shell would (default {defaults['client']})")
    parser.add_argument("--rules", metavar="R", default=editions.DEFAULT_RULES,
                        help="the edition of the rules whose answers the scripts' forks play: velto "
                             "(VELTO's, the default), classic (as first written) or either (a "
                             "script passes when each difference is answered as one edition does)")
    parser.add_argument("--late", metavar="T", default=DEFAULT_LATE,
                        help="how late after its time an answer (a PDU or a line) may come, for "
                             f"every line whose own tolerance is narrower (default {DEFAULT_LATE}: "
                             "a loaded machine makes things late, never early)")
    parser.add_argument("--timer", metavar="T", default=DEFAULT_TIMER,
                        help="how late the end of one of the program's timers (a line marked "
                             f"timer) may come (default {DEFAULT_TIMER}); --late never widens it")
    parser.add_argument("--waits", metavar="T",
                        help="what a 5 ms SO_RCVTIMEO waits on this machine, measured before (by "
                             "velto.drill_timer); under classic and either the drill measures it "
                             "itself when not given")
    parser.add_argument("--json", action="store_true",
                        help="print each script's result as one line of JSON instead")
    parser.add_argument("--version", action="version", version=version_line("drill", velto_version()))
    parser.add_argument("scripts", nargs="+", metavar="SCRIPT",
                        help="a drill script; the side it drills is its first comment's "
                             "(# drills: server), unless --server or --client says; its "
                             "# options: comment, words given to the program")
    args = parser.parse_args()
    if args.rules not in editions.RULES:
        say(f"{prog}: --rules takes {', '.join(editions.RULES)}, not {args.rules!r}")
        sys.exit(2)
    try:
        late_ns = ds.duration(args.late, 0, "--late")
        timer_ns = ds.duration(args.timer, 0, "--timer")
        figure_ns = ds.duration(args.waits, 0, "--waits") if args.waits else None
    except ds.ScriptError as e:
        parser.error(e.message)

    scripts = []
    for path in args.scripts:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except (OSError, UnicodeDecodeError) as e:
            print(f"{path}: cannot read: {getattr(e, 'strerror', None) or e}", file=sys.stderr)
            sys.exit(2)
        name = report.script_name(path, text)
        try:
            script = ds.parse(name, text)
        except ds.ScriptError as e:
            print(f"{name}:{e.line}: {e.message}", file=sys.stderr)
            sys.exit(2)
        side = "server" if args.server else "client" if args.client else script.side
        if side is None:
            print(f"{name}: says not which side it drills (# drills: server) and neither "
                  "--server nor --client is given", file=sys.stderr)
            sys.exit(2)
        if script.side is not None and script.side != side:
            print(f"{name}: drills the {script.side}, not the {side}", file=sys.stderr)
            sys.exit(2)
        under_test = args.server or args.client or default_program(side, launcher)
        scripts.append((script, side, shlex.split(under_test) + script.options))

    enter_namespace(launcher)
    if figure_ns is None and args.rules != "velto" and any(side == "client" for _, side, _ in scripts):
        figure_ns = drill_timer.measure()
    settings = Settings(late_ns, timer_ns, args.rules, figure_ns)
    failed = False
    for script, side, argv in scripts:
        try:
            result = drill(script, side, argv, settings)
        except OSError as e:
            print(f"{script.name}: {e}", file=sys.stderr)
            sys.exit(2)
        failed = failed or not result.passed
        report_line(json.dumps(result.as_dict(), ensure_ascii=False) if args.json else text_report(result))
    sys.exit(1 if failed else 0)
