"""The drill's player: one side of VELTO played against a program under test, in a network
namespace of its own, line by line as a script says (doc/drill.md)."""

import fcntl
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

from . import drill_script as ds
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
    def __init__(self, line, expected, came, when_ns=None, slow=None):
        """slow: how the program was slow (the right PDU late, none yet, too few copies),
        what a loaded machine also makes; None when it did something else."""
        super().__init__(expected)
        self.line, self.expected, self.came, self.when_ns = line, expected, came, when_ns
        self.slow = slow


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
# So is a run where the program was slow (late, or not yet there): a wait of the wrong
# length is slow in every play, a loaded machine seldom three times over.
OWN_LATE_NS = 3_000_000
PLAYS = 3


class Run:
    def __init__(self, script, side, argv, late_ns, timer_ns):
        """late_ns: how late an answer may come; timer_ns: how far from its length one
        of the program's timers may end."""
        self.script, self.side, self.argv = script, side, argv
        self.late_ns, self.timer_ns = late_ns, timer_ns
        self.role = "client" if side == "server" else "server"
        self.exchange = []  # (time, arrow, text)
        self.out_cursor = 0
        self.own_late = None  # (how late, line) of the drill's latest send past OWN_LATE_NS

    def tolerance(self, line):
        """How early and how late the line's event may come: an answer as late as the
        run lets it; a timer's end as its own tolerance, or the run's timer tolerance,
        says, whatever --late is, so that a loaded machine's slack never hides a wait
        of the wrong length."""
        if line.timer:
            if line.tolerance_ns is not None:
                return line.tolerance_ns, line.tolerance_ns
            return OWN_TOLERANCE_NS, self.timer_ns
        own = line.tolerance_ns if line.tolerance_ns is not None else OWN_TOLERANCE_NS
        return own, max(own, self.late_ns)

    def play(self):
        own, peer = ((ds.CLIENT_UDP, ds.SERVER_UDP) if self.role == "client"
                     else (ds.SERVER_UDP, ds.CLIENT_UDP))
        self.net = Network(own, peer)
        self.program = Program(self.argv)
        self.origin = self.program.start_ns
        last = self.origin
        self.sent_ns = None  # when the last line's datagram went, if it sent one
        try:
            for line in self.script.lines:
                # A timer that the drill's datagram starts (a reply ends the program's
                # wait, and the next wait is a whole one) runs from when it went.
                base = self.sent_ns if line.timer and self.sent_ns is not None else last
                self.sent_ns = None
                t = base + line.time_ns if line.relative else self.origin + line.time_ns
                last = getattr(self, "do_" + line.command)(line, t, self.tolerance(line))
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

    def do_send(self, line, t, tol):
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

    def do_expect(self, line, t, tol):
        wanted = ds.describe_expected(line.pdu)
        early, late = tol
        window = (f"± {early / 1e6:g} ms" if early == late else
                  f"{early / 1e6:g} ms early to {late / 1e6:g} ms late")
        item = self.net.next(t + late)
        if item is None:
            raise Failure(line, f"{wanted} at {secs(t, self.origin)} {window}",
                          f"nothing by {secs(t + late, self.origin)}",
                          slow=f"nothing by {secs(t + late, self.origin)}")
        at, data, _ = item
        self.note(at, "recv", ds.describe(data))
        why = ds.mismatch(line.pdu, data)
        if why is not None:
            raise Failure(line, wanted, f"{ds.describe(data)} ({why})", at)
        if not -early <= at - t <= late:
            how = "early" if at < t else "late"
            raise Failure(line, f"{wanted} at {secs(t, self.origin)} {window}",
                          f"{ds.describe(data)}, {abs(at - t) / 1e6:.3f} ms {how}", at,
                          slow=f"{(at - t) / 1e6:.3f} ms late" if how == "late" else None)
        return at

    def do_none(self, line, t, tol):
        end = t + line.duration_ns
        sleep_until(t)
        item = self.net.peek_by(end, grace=0.001)
        if item is not None:
            at, data, _ = item
            self.note(at, "recv", ds.describe(data))
            raise Failure(line, f"nothing from the {self.side} until {secs(end, self.origin)}",
                          ds.describe(data), at)
        return end

    def do_count(self, line, t, tol):
        """From the line's time for its duration, every datagram that comes must be the
        PDU, and their number within the line's range."""
        early, _ = tol
        end = t + line.duration_ns
        wanted = ds.describe_expected(line.pdu)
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
        if not line.low <= came <= line.high:
            raise Failure(line, f"{line.low} to {line.high} of {wanted} from {secs(t, self.origin)} "
                                f"to {secs(end, self.origin)}", f"{came} of them", end,
                          slow=f"{came} of at least {line.low} copies" if came < line.low else None)
        self.note(end, "count", f"{came} of {wanted}")
        return end

    def do_stdin(self, line, t, tol):
        sleep_until(t)
        try:
            self.program.proc.stdin.write(line.text_arg)
            self.program.proc.stdin.flush()
        except OSError as e:
            raise Failure(line, "standard input to take the text", f"it is closed ({e.strerror})") from None
        self.note(now(), "stdin", ds.text_of(line.text_arg))
        return t

    def do_close(self, line, t, tol):
        sleep_until(t)
        self.program.proc.stdin.close()
        self.note(now(), "stdin", "closed")
        return t

    def do_stdout(self, line, t, tol):
        want = line.text_arg.decode(errors="replace")
        deadline = t + tol[1]
        p = self.program
        seen = []
        with p.cond:
            while True:
                while self.out_cursor < len(p.lines):
                    at, text = p.lines[self.out_cursor]
                    self.out_cursor += 1
                    if (text == want) if line.exact else (want in text):
                        self.note(at, "stdout", text)
                        return at
                    seen.append(text)
                left = deadline - now()
                if left <= 0 or p.closed:
                    break
                p.cond.wait(left / 1e9)
        how = "the line" if line.exact else "a line containing"
        came = ("no line" if not seen else
                f"{len(seen)} other line(s), the last: {seen[-1]!r}") + (
                " and the end of its output" if p.closed else "")
        raise Failure(line, f"{how} {want!r} by {secs(deadline, self.origin)}", came, now())

    def do_exit(self, line, t, tol):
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
        for t, arrow, text in self.exchange:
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


def report(text):
    """Prints a script's result at once."""
    output.write(text + "\n")
    output.flush()


def main(launcher):
    """The drill's command line; launcher: the path of the program that runs it."""
    prog = command("drill")
    where = (f"The scripts' language: velto-drill(5); the guide: {guide('drill.md')}." if INSTALLED
             else f"The scripts' language, and a guide: {guide('drill.md')}.")
    parser = Parser(
        prog=prog,
        usage=f"{prog} [--server CMD | --client CMD] [--late T] [--timer T] SCRIPT...",
        description=textwrap.fill(
            "Plays one side of VELTO against a program under test, line by line as each SCRIPT "
            "says: the drill takes the other role's fixed UDP port in a network namespace of its "
            "own, starts the program, sends it PDUs and checks, each in its time, the PDUs it "
            "sends back, what it prints and how it ends. Each script that passes prints one "
            "line; a failure prints where, what was expected, what came and the exchange so "
            "far."),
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
    parser.add_argument("--late", metavar="T", default=DEFAULT_LATE,
                        help="how late after its time an answer (a PDU or a line) may come, for "
                             f"every line whose own tolerance is narrower (default {DEFAULT_LATE}: "
                             "a loaded machine makes things late, never early)")
    parser.add_argument("--timer", metavar="T", default=DEFAULT_TIMER,
                        help="how late the end of one of the program's timers (a line marked "
                             f"timer) may come (default {DEFAULT_TIMER}); --late never widens it")
    parser.add_argument("--version", action="version", version=version_line("drill", velto_version()))
    parser.add_argument("scripts", nargs="+", metavar="SCRIPT",
                        help="a drill script; the side it drills is its first comment's "
                             "(# drills: server), unless --server or --client says; its "
                             "# options: comment, words given to the program")
    args = parser.parse_args()
    try:
        late_ns = ds.duration(args.late, 0, "--late")
        timer_ns = ds.duration(args.timer, 0, "--timer")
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
        try:
            script = ds.parse(path, text)
        except ds.ScriptError as e:
            print(f"{path}:{e.line}: {e.message}", file=sys.stderr)
            sys.exit(2)
        side = "server" if args.server else "client" if args.client else script.side
        if side is None:
            print(f"{path}: says not which side it drills (# drills: server) and neither "
                  "--server nor --client is given", file=sys.stderr)
            sys.exit(2)
        if script.side is not None and script.side != side:
            print(f"{path}: drills the {script.side}, not the {side}", file=sys.stderr)
            sys.exit(2)
        under_test = args.server or args.client or default_program(side, launcher)
        scripts.append((script, side, shlex.split(under_test) + script.options))

    enter_namespace(launcher)
    failed = False
    for script, side, argv in scripts:
        why_again = []  # why each play that failed tells nothing sure, in order
        for play in range(1, PLAYS + 1):
            run = Run(script, side, argv, late_ns, timer_ns)
            failure = None
            try:
                took = run.play()
            except Failure as f:
                failure = f
            except OSError as e:
                print(f"{script.name}: {e}", file=sys.stderr)
                sys.exit(2)
            if failure is None:
                break
            if run.own_late is not None:
                late, line = run.own_late
                why = f"the drill itself sent line {line.number} {late / 1e6:.3f} ms late"
            elif failure.slow is not None:
                why = f"the {side} was slow at line {failure.line.number} ({failure.slow})"
            else:
                break
            why_again.append(why)
            if play == PLAYS:
                break
            say(f"again {script.name}: {why}: a loaded machine, or a wrong program, which is "
                "so in every play")
        if failure is None:
            report(f"ok   {script.name} ({len(script.lines)} lines, {took:.3f} s, against {shlex.join(argv)})")
            continue
        failed = True
        f = failure
        when = f" at {secs(f.when_ns, run.origin)}" if f.when_ns is not None else ""
        out = [f"FAIL {script.name}:{f.line.number}: {f.line.text.strip()}",
               f"  expected: {f.expected}",
               f"  came:     {f.came}{when}"]
        if len(why_again) == PLAYS:
            out.append(f"  (played {PLAYS} times: " +
                       "; ".join(f"{i}. {w}" for i, w in enumerate(why_again, 1)) + ")")
        out += ["  the exchange so far:",
                "\n".join("    " + row for row in run.ladder().splitlines())]
        run.program.stderr.seek(0)
        err = run.program.stderr.read().decode(errors="replace").strip()
        if err:
            out.append("  the program's standard error:\n    " + err.replace("\n", "\n    "))
        report("\n".join(out))
    sys.exit(1 if failed else 0)

