"""The checks of a submission and how each is run: a drill against one of its programs,
one of the model's runs, or an exchange of its two programs; each in a network namespace
of its own, the submission's programs in the sandbox (jail.py)."""

import json
import os
import re
import shlex
import subprocess
import sys
from dataclasses import dataclass, field

from .. import drill_script
from . import lifeline
from .jail import maps_users

HERE = os.path.dirname(os.path.abspath(__file__))
JAIL = os.path.join(HERE, "jail.py")
NETNS = os.path.join(HERE, "netns.py")
EXCHANGE = os.path.join(HERE, "exchange.py")

# The exchanges: each runs the two programs once and yields the checks under its name.
EXCHANGES = {
    "exchange": {"loss": 0, "delay_ms": 0, "seed": 1,
                 "title": "the two programs together"},
    "exchange-lossy": {"loss": 20, "delay_ms": 8, "seed": 7,
                       "title": "the two programs together, 20 % lost and 8 ms late each way"},
}
# What the client is fed in an exchange: a line longer than a message travels as two.
EXCHANGE_INPUT = b"bonjour\n" + b"A" * 1500 + b"\n" + b"fin de l'\xc3\xa9change\n"
EXCHANGE_CHECKS = {
    "delivered": "every line delivered once and in order",
    "client-texts": "the client's own lines, as the rules give them",
    "server-texts": "the server's own lines, as the rules give them",
    "client-exit": "the client ends with status 0 at the end of its input",
}
UID_FLOOR, UIDS_PER_GRADING = 2_000_000_000, 512  # bwrap maps ids below 2^31
MESSAGE = 999  # bytes of a line that one message carries, before its zero byte


@dataclass
class Check:
    id: str
    title: str
    side: str  # server, client or both
    kind: str  # drill or exchange
    script: str = None
    run: str = None  # the exchange that yields it
    points: float = 0
    own_points: float = None  # the drill's own "points N"
    problem: str = None  # why it cannot run for anyone (a drill with a wrong line)


@dataclass
class Result:
    check: Check
    passed: bool
    reason: str = ""  # one line when it failed
    where: str = ""  # the script's line
    expected: str = ""
    came: str = ""
    details: str = ""  # the exchange so far, the program's standard error
    pcap: str = None  # a capture of the exchange, for its ladder
    lost: str = None
    seconds: float = 0.0
    stopped: bool = False  # the sandbox stopped a program at a limit

    @property
    def score(self):
        return self.check.points if self.passed else 0.0


def drill_checks(folder):
    """A check for each drill script of folder, named drill.STEM, its side from the script's
    "# drills:" comment (else its name's start), its title from its first comment; a
    script that cannot be read is a check that cannot run, naming its line."""
    out = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".drill"):
            continue
        path = os.path.join(folder, name)
        stem = name[:-len(".drill")]
        check = Check(f"drill.{stem}", stem, stem.split("_")[0].split("-")[0], "drill", script=path)
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
            script = drill_script.parse(path, text)
            if script.options:
                # A submission's programs take no options: a drill that gives VELTO's
                # own (# options: --loss 50) cannot be asked of them.
                continue
            check.side = script.side or check.side
            check.own_points = script.points
            comments = [l.lstrip("# ").strip() for l in text.splitlines()
                        if l.startswith("#") and not re.match(r"#\s*drills:", l)]
            about = " ".join(comments)
            check.title = clip(about.split(". ")[0].rstrip(".") if about else stem)
        except (OSError, UnicodeDecodeError) as e:
            check.problem = f"{path}: cannot read: {getattr(e, 'strerror', None) or e}"
        except drill_script.ScriptError as e:
            check.problem = f"{path}:{e.line}: {e.message}"
        if check.side not in ("server", "client"):
            check.problem = check.problem or f"{path}: says not which side it drills (# drills: server)"
            check.side = "server"
        out.append(check)
    return out


def clip(text, room=120):
    """text cut at a word within room characters, with an ellipsis where it was cut."""
    return text if len(text) <= room else text[:room].rsplit(" ", 1)[0] + " …"


def model_checks(folder):
    out = []
    for name in sorted(os.listdir(folder), key=lambda n: (n.split("-")[0], int(re.sub(r"\D", "", n) or 0))):
        if name.endswith(".drill"):
            stem = name[:-len(".drill")]
            side = stem.split("-")[0]
            out.append(Check(f"model.{stem}", f"the model's run {stem.split('-')[1]} against the {side}",
                             side, "drill", script=os.path.join(folder, name)))
    return out


def write_model_runs(writer, n, folder):
    """Writes n of the model's runs of each side into folder; None, or why none could be."""
    if n <= 0:
        return None
    if writer is None:
        return "the model's runs are left out: model/drills is not here"
    done = subprocess.run([sys.executable, writer, str(n), folder], capture_output=True, text=True)
    if done.returncode == 77:
        return "the model's runs are left out: spin is not installed"
    if done.returncode != 0:
        return f"the model's runs are left out: model/drills failed: {(done.stderr.strip().splitlines() or ['?'])[-1]}"
    return None


def exchange_checks():
    return [Check(f"{run}.{name}", f"{plan['title']}: {title}", "both", "exchange", run=run)
            for run, plan in EXCHANGES.items() for name, title in EXCHANGE_CHECKS.items()]


# ---------------------------------------------------------------- running


@dataclass
class Setting:
    """What every run of a grading shares."""
    drill: list  # the drill's command
    temp: str  # the grading's own temporary folder
    limits: str = ""
    late: str = "50ms"
    sandbox: str = None  # bwrap, unshare or container; None: bwrap when installed
    retry: bool = True  # a drill that fails on time alone runs once more
    # As root each run's programs take users of their own, so that the kernel's count of
    # processes per user is theirs alone: a range per grading (by its process id, unique
    # among those running), two users a slot, far above the users a system hands out.
    # A root whose user namespace maps no such users runs them as itself.
    root: bool = os.geteuid() == 0 and maps_users(UID_FLOOR, 200_000 * UIDS_PER_GRADING)
    uid_base: int = UID_FLOOR + (os.getpid() % 200_000) * UIDS_PER_GRADING
    # The grader's, given to each sandbox: it ends with the grader.
    lifeline: str = field(default_factory=lifeline.token)


def netns_prefix(setting):
    if setting.sandbox == "container":
        return []  # the container's own loopback, one run at a time
    return ["unshare", "-n"] if setting.root else ["unshare", "-rn"]


def jail(setting, program, side, run_dir, slot, part=0):
    work = os.path.join(run_dir, f"work-{side}")
    os.makedirs(work, exist_ok=True)
    argv = [sys.executable, JAIL, "--verdict", os.path.join(run_dir, "verdict.jsonl"), "--name", side,
            "--work", work, "--limits", setting.limits, "--lifeline", setting.lifeline]
    if setting.root:
        uid = setting.uid_base + 2 * slot + part
        os.chown(work, uid, uid)
        argv += ["--uid", str(uid)]
    if setting.sandbox:
        argv += ["--sandbox", setting.sandbox]
    return argv + [program]


def verdicts(run_dir):
    try:
        with open(os.path.join(run_dir, "verdict.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError):
        return []


def ended_words(run_dir):
    """The sandbox's words for each program that it stopped, or that could not start."""
    return [f"{v['name']}: {v['ended']}" for v in verdicts(run_dir) if v.get("ended")]


def run_drill(setting, check, programs, run_dir, slot):
    """The drill's result. One that failed, unless it could not run or the sandbox stopped
    the program, is run once more and passes if that run passes: a loaded machine can make
    a PDU late, and a correct program then follows the drill the second time, while a
    wrong one fails again. The page says when a check passed that way."""
    result = run_drill_once(setting, check, programs, os.path.join(run_dir, "1"), slot)
    if result.passed or not setting.retry or result.reason.startswith("cannot run") or result.stopped:
        return result
    again = run_drill_once(setting, check, programs, os.path.join(run_dir, "2"), slot)
    if again.passed:
        again.details = f"passed when run again; the first run: {result.reason}"
    elif again.reason != result.reason:
        # The second run's words: lateness in the first may have hidden the real fault.
        again.details += f"\n(the first run: {result.reason})"
    return again


def run_drill_once(setting, check, programs, run_dir, slot):
    if check.problem:
        return Result(check, False, f"cannot run: {check.problem}")
    lifeline.go_on()
    os.makedirs(run_dir, exist_ok=True)
    program = programs[check.side]
    counters = os.path.join(run_dir, "counters.json")
    command = setting.drill + ["--late", setting.late, f"--{check.side}",
                               shlex.join(jail(setting, program, check.side, run_dir, slot)), check.script]
    shared = ["--shared"] if setting.sandbox == "container" else []
    argv = netns_prefix(setting) + [sys.executable, NETNS] + shared + ["--counters", counters, "--"] + command
    try:
        done = lifeline.run(argv, capture_output=True, text=True, timeout=600, start_new_session=True,
                            errors="replace")
    except subprocess.TimeoutExpired:
        return Result(check, False, "the drill did not end within 600 s")
    result = read_drill(check, done)
    ended = ended_words(run_dir)
    flood = flooded(counters, check.side)
    result.stopped = bool(ended or flood)
    if not result.passed and (ended or flood):
        result.reason = "; ".join(ended + ([flood] if flood else [])) + (
            f" ({result.reason})" if result.reason else "")
    return result


def read_drill(check, done):
    if done.returncode == 0:
        result = Result(check, True)
        again = [line for line in done.stderr.splitlines() if line.startswith("again ")]
        if again:
            result.details = "passed when played again; " + "; ".join(again)
        return result
    if done.returncode != 1:
        said = (done.stderr.strip() or done.stdout.strip()).splitlines()
        return Result(check, False, f"cannot run: {said[-1] if said else f'the drill ended with status {done.returncode}'}")
    lines = done.stdout.splitlines()
    result = Result(check, False)
    for i, line in enumerate(lines):
        if line.startswith("FAIL "):
            result.where = line[5:]
        elif line.startswith("  expected: "):
            result.expected = line[len("  expected: "):]
        elif line.startswith("  came:     "):
            result.came = line[len("  came:     "):]
            result.details = "\n".join(lines[i + 1:])
            break
    line_no = re.match(r"\S+:(\d+):", result.where)
    result.reason = (f"line {line_no.group(1) if line_no else '?'}: expected {result.expected}; "
                     f"came {result.came}")
    return result


def flooded(counters, side):
    try:
        with open(counters, encoding="utf-8") as f:
            c = json.load(f)
    except (OSError, ValueError):
        return None
    if c.get("dropped"):
        return (f"{side}: flooded UDP: {c['dropped']} datagrams ({c['dropped_bytes'] >> 20} MiB) over "
                f"{c['rate']} a second or {c['mbytes']} MiB a second dropped")
    return None


# ---------------------------------------------------------------- the exchange


def messages_of(text):
    """The messages that a client sends for text: each line in pieces of at most 999 bytes."""
    out = []
    for line in text.splitlines(keepends=True):
        while len(line) > MESSAGE:
            out.append(line[:MESSAGE])
            line = line[MESSAGE:]
        out.append(line)
    return out


def client_texts(messages):
    lines = ["[KESTO] Creation du socket VELTO: OK", "[KESTO] Connexion du socket VELTO: OK",
             "[KESTO] Entrez vos message a envoyer, CTRL+D pour quitter"]
    for m in messages:
        lines += [f"[KESTO] Appel de velto_send avec un message de taille : {len(m) + 1}",
                  f"[KESTO] Appel de velto_send valeur de retour : {len(m) + 1}"]
    return lines


def server_texts(messages):
    wait = "[KESTO] Attente d'une donnee, appel de velto_recv ..."
    lines = ["[KESTO] Creation du socket VELTO: OK", "[KESTO] Bind du socket VELTO: OK",
             "[KESTO] Accept sur le socket VELTO: OK", "[KESTO] Appuyez sur CTRL+C pour quitter ...", wait]
    for m in messages:
        lines += [f"[KESTO] Reception d'un message de taille : {len(m) + 1}", wait]
    return lines


KESTO = re.compile(rb"\[KESTO\] (?!Message Recu : )[^\n\[]*")
RECEIVED = re.compile(rb"\[KESTO\] Reception d'un message de taille : (\d+)\n\[KESTO\] Message Recu : ")


def own_lines(output):
    """The programs' own [KESTO] lines, in order, but for the messages' texts."""
    return [m.group(0).decode(errors="replace").rstrip("\r") for m in KESTO.finditer(output)]


def delivered(output):
    """The texts that the server printed as messages, each cut at its size's bytes (its zero
    byte left out) or at its line's end."""
    out = []
    for m in RECEIVED.finditer(output):
        size = int(m.group(1))
        text = output[m.end():m.end() + max(size - 1, 0)]
        end = text.find(b"\n")
        out.append(text[:end + 1] if end >= 0 else text)
    return out


def short(b, room=40):
    text = b.decode(errors="replace")
    shown = repr(text if len(text) <= room else text[:room // 2] + "…" + text[-room // 2:])
    return f"{shown} ({len(b)} bytes)"


def first_difference(want, got, what):
    """In words, where the sequence got first leaves want; None when they are the same."""
    for i, (w, g) in enumerate(zip(want, got), 1):
        if w != g:
            return i, w, g
    if len(got) < len(want):
        return len(got) + 1, want[len(got)], None
    if len(got) > len(want):
        return len(want) + 1, None, got[len(want)]
    return None


def judge_exchange(run, out_dir, info, ended, chosen):
    """The results of one exchange's checks, from what the programs printed."""
    def read(name):
        try:
            with open(os.path.join(out_dir, name), "rb") as f:
                return f.read()
        except OSError:
            return b""
    server_out, client_out = read("server.out"), read("client.out")
    messages = messages_of(EXCHANGE_INPUT)
    words = "; ".join(ended)
    results = {}

    got = delivered(server_out)
    diff = first_difference(messages, got, "message")
    if diff is None:
        results["delivered"] = (True, "", "", "")
    else:
        i, w, g = diff
        repeat = g is not None and g in got[:i - 1]
        came = ("nothing more" if g is None else short(g) + (" again, a repeat" if repeat else ""))
        results["delivered"] = (False, f"message {i}", short(w) if w is not None else "no more messages", came)

    for name, output, want in (("client-texts", client_out, client_texts(messages)),
                               ("server-texts", server_out, server_texts(messages))):
        lines = own_lines(output)
        diff = first_difference(want, lines, "line")
        if diff is None:
            results[name] = (True, "", "", "")
        else:
            i, w, g = diff
            results[name] = (False, f"own line {i}", repr(w) if w else "no more lines",
                             repr(g) if g is not None else "nothing more")

    status = info.get("client_status")
    if status == 0:
        results["client-exit"] = (True, "", "", "")
    elif status is None:
        results["client-exit"] = (False, "the end", "exit status 0", "the client still running when the exchange ended")
    else:
        results["client-exit"] = (False, "the end", "exit status 0", f"exit status {status}")

    out = []
    for name, (passed, where, expected, came) in results.items():
        check = chosen.get(f"{run}.{name}")
        if check is None:
            continue
        reason = "" if passed else f"{where}: expected {expected}; came {came}" + (f" ({words})" if words else "")
        out.append((check.id, Result(check, passed, reason, where, expected, came,
                                     details=tail(read("server.err")) + tail(read("client.err")),
                                     pcap=os.path.join(out_dir, "exchange.pcap"),
                                     lost=os.path.join(out_dir, "lost.pcap"))))
    return out


def tail(b, n=2000):
    text = b.decode(errors="replace")
    return text[-n:]


def run_exchange(setting, run, programs, run_dir, slot, chosen, wall=150):
    """The results of the exchange run's checks that chosen (id: check) holds."""
    lifeline.go_on()
    os.makedirs(run_dir, exist_ok=True)
    plan = dict(EXCHANGES[run])
    input_path = os.path.join(run_dir, "input.txt")
    with open(input_path, "wb") as f:
        f.write(EXCHANGE_INPUT)
    plan.update(server=jail(setting, programs["server"], "server", run_dir, slot, 0),
                client=jail(setting, programs["client"], "client", run_dir, slot, 1),
                input=input_path, out=run_dir, wall=wall, direct=setting.sandbox == "container")
    plan_path = os.path.join(run_dir, "exchange-plan.json")
    with open(plan_path, "w", encoding="utf-8") as f:
        json.dump(plan, f)
    argv = netns_prefix(setting) + [sys.executable, EXCHANGE, plan_path]
    try:
        done = lifeline.run(argv, capture_output=True, text=True, timeout=wall + 60, start_new_session=True)
    except subprocess.TimeoutExpired:
        done = None
    try:
        with open(os.path.join(run_dir, "exchange.json"), encoding="utf-8") as f:
            info = json.load(f)
    except (OSError, ValueError):
        why = (done.stderr.strip().splitlines() or ["?"])[-1] if done else "it did not end in time"
        return [(c.id, Result(c, False, f"cannot run: the exchange failed: {why}"))
                for c in chosen.values() if c.run == run]
    return judge_exchange(run, run_dir, info, ended_words(run_dir), chosen)
