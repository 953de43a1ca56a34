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
from . import lifeline, texts
from .jail import maps_users
from .outputs import client_texts, deliveries, first_difference, messages_of, own_lines, printed_at, server_texts, short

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
    "delivered": "every line delivered once and in order, found by its bytes",
    "client-exit": "the client ends with status 0 at the end of its input",
    "client.texts": "the client's own lines, as the rules give them",
    "server.texts": "the server's own lines, as the rules give them",
}
UID_FLOOR, UIDS_PER_GRADING = 2_000_000_000, 512  # bwrap maps ids below 2^31


@dataclass
class Check:
    id: str
    title: str
    side: str  # server, client or both
    kind: str  # drill or exchange
    script: str = None
    shown: str = None  # the script as a reason names it: its path among the drills, or the model's run
    run: str = None  # the run that yields it: a drill's or an exchange's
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
    lines: tuple = None  # a texts check: (the line as the rules give it, as printed)
    line: int = None  # the script's line that it names
    script: dict = field(default_factory=dict)  # the script around that line (excerpt)
    editions: dict = field(default_factory=dict)  # each difference of the rules met: the edition it matched
    fault: str = None  # the drill's kind of failure: slow, wrong-length, far, or None for another
    around: list = field(default_factory=list)  # the lines that came around the one named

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
        check = Check(f"drill.{stem}", stem, stem.split("_")[0].split("-")[0], "drill", script=path,
                      shown=name, run=f"drill.{stem}")
        prints = False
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
            prints = printing(script)
            comments = [l.lstrip("# ").strip() for l in text.splitlines()
                        if l.startswith("#") and not re.match(r"#\s*drills:", l)]
            about = " ".join(comments)
            check.title = clip(about.split(". ")[0].rstrip(".") if about else stem)
        except (OSError, UnicodeDecodeError) as e:
            check.problem = f"{name}: cannot read: {getattr(e, 'strerror', None) or e}"
        except drill_script.ScriptError as e:
            check.problem = f"{name}:{e.line}: {e.message}"
        if check.side not in ("server", "client"):
            check.problem = check.problem or f"{name}: says not which side it drills (# drills: server)"
            check.side = "server"
        out.append(check)
        if check.problem or prints:
            out.append(texts_check(check))
    return out


def printing(script):
    """Whether a drill's script expects lines on the program's standard output."""
    return any(line.command == "stdout" for line in script.lines)


def texts_check(check):
    """The check of the lines a drill's program prints, beside the one of what it sent:
    a line that differs only in its words costs this one alone."""
    return Check(f"{check.id}.texts", f"{check.title}: the lines it prints", check.side, "drill",
                 script=check.script, shown=check.shown, run=check.run, problem=check.problem)


def clip(text, room=120):
    """text cut at a word within room characters, with an ellipsis where it was cut."""
    return text if len(text) <= room else text[:room].rsplit(" ", 1)[0] + " …"


def model_checks(folder):
    out = []
    for name in sorted(os.listdir(folder), key=lambda n: (n.split("-")[0], int(re.sub(r"\D", "", n) or 0))):
        if name.endswith(".drill"):
            stem = name[:-len(".drill")]
            side = stem.split("-")[0]
            check = Check(f"model.{stem}", f"the model's run {stem.split('-')[1]} against the {side}",
                          side, "drill", script=os.path.join(folder, name), shown=f"the model's run {stem}",
                          run=f"model.{stem}")
            out.append(check)
            try:
                with open(check.script, encoding="utf-8") as f:
                    script = drill_script.parse(check.script, f.read())
            except (OSError, UnicodeDecodeError, drill_script.ScriptError) as e:
                check.problem = f"{check.shown}: {getattr(e, 'message', None) or e}"
                continue
            if printing(script):
                out.append(texts_check(check))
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
    rules: str = "either"  # the edition of the rules: classic, velto or either
    waits_ns: int = None  # what a 5 ms SO_RCVTIMEO waits here, measured once a grading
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


def run_drill(setting, ids, programs, run_dir, slot):
    """[(id, result)] of one drill's chosen checks (ids): what went on the wire, and the
    lines printed. A drill that failed where a loaded machine could have made it fail
    (a PDU or a line late) is run once more, and a check passes if that run passes it: a
    correct program then follows the drill the second time, while a wrong one fails
    again. One that could not run, that the sandbox stopped, whose lines differ in their
    words, or whose PDU came far too late or never, is not: the second run would say the
    same. The page says when a check passed that way."""
    first = run_drill_once(setting, ids[0], programs, os.path.join(run_dir, "1"), slot)
    if not setting.retry or not any(worth_again(r) for r in first.values()):
        return [(c.id, checked(first[part_of(c)], c)) for c in ids]
    again = run_drill_once(setting, ids[0], programs, os.path.join(run_dir, "2"), slot)
    out = []
    for c in ids:
        one, two = first[part_of(c)], again[part_of(c)]
        if two.passed and not one.passed:
            two.details = f"passed when run again; the first run: {one.reason}"
        elif not two.passed and one.reason != two.reason and not one.passed:
            # The second run's words: lateness in the first may have hidden the real fault.
            two.details += f"\n(the first run: {one.reason})"
        out.append((c.id, checked(one if one.passed else two, c)))
    return out


def worth_again(result):
    return not (result.passed or result.stopped or result.reason.startswith("cannot run") or
                result.fault in ("far", "wrong-length") or result.lines)


def checked(result, check):
    result.check = check
    return result


def part_of(check):
    return "texts" if check.id.endswith(".texts") else "protocol"


def run_drill_once(setting, check, programs, run_dir, slot):
    """{part: result} of one run of a drill: "protocol" and "texts"."""
    if check.problem:
        return both(check, False, f"cannot run: {check.problem}")
    lifeline.go_on()
    os.makedirs(run_dir, exist_ok=True)
    program = programs[check.side]
    counters = os.path.join(run_dir, "counters.json")
    command = setting.drill + ["--json", "--rules", setting.rules, "--late", setting.late, f"--{check.side}",
                               shlex.join(jail(setting, program, check.side, run_dir, slot))]
    if setting.waits_ns:
        command += ["--waits", f"{setting.waits_ns / 1e6:.3f}ms"]
    shared = ["--shared"] if setting.sandbox == "container" else []
    argv = netns_prefix(setting) + [sys.executable, NETNS] + shared + ["--counters", counters, "--"] + command + \
        [check.script]
    try:
        done = lifeline.run(argv, capture_output=True, text=True, timeout=600, start_new_session=True,
                            errors="replace")
    except subprocess.TimeoutExpired:
        return both(check, False, "the drill did not end within 600 s")
    results = read_drill(check, done)
    ended = ended_words(run_dir)
    flood = flooded(counters, check.side)
    for result in results.values():
        result.stopped = bool(ended or flood)
        if not result.passed and (ended or flood):
            result.reason = "; ".join(ended + ([flood] if flood else [])) + (
                f" ({result.reason})" if result.reason else "")
    return results


def both(check, passed, reason=""):
    return {"protocol": Result(check, passed, reason), "texts": Result(check, passed, reason)}


def named(check, text, *others):
    """text with the script's path as the grader was given it (or as the drill named it:
    others) put as a reason names it."""
    for path in (check.script, *others):
        if path and text:
            text = text.replace(path, check.shown)
    return text


def editions_line(result):
    """The edition each difference of the rules met in the check matched, in words."""
    return ", ".join(f"{name}: {edition}" for name, edition in sorted(result.editions.items()))


def built(results):
    """Which edition of the rules a submission follows, by the differences its checks met:
    classic, velto, both (some of each), or '' when no check met one that tells them
    apart (a wait short enough for either edition tells nothing)."""
    seen = {e.split()[0] for r in results for e in r.editions.values()} - {"both"}
    return "both" if len(seen) > 1 else next(iter(seen), "")


def read_drill(check, done):
    """{part: result} of the drill's --json line: its protocol and its texts, each with
    the script around the line it names; the editions its differences matched go with
    the protocol's."""
    said = next((line for line in done.stdout.splitlines() if line.startswith("{")), None)
    if done.returncode not in (0, 1) or said is None:
        words = (done.stderr.strip() or done.stdout.strip()).splitlines()
        return both(check, False, named(check, "cannot run: " + (
            words[-1] if words else f"the drill ended with status {done.returncode}")))
    try:
        run = json.loads(said)
    except ValueError:
        return both(check, False, "cannot run: the drill's result cannot be read")
    again = [named(check, line, run.get("script")) for line in done.stderr.splitlines()
             if line.startswith("again ")]
    out = {part: result_of(check, run, run[part], again) for part in ("protocol", "texts")}
    out["protocol"].editions = {
        m["difference"]: m["edition"] + (f" (up to {m['longest_ms']:g} ms)" if "longest_ms" in m else "")
        for m in run.get("editions", [])}
    return out


def result_of(check, run, part, again):
    """The result of one part of a drill's run: its reason naming the script's line as
    the grader names it, the lines that came around it, the exchange so far."""
    if part["passed"] is True:
        notes = (["passed when played again; " + "; ".join(again)] if again else []) + (
            [f"{part['unjudged']} line(s) not reached once the protocol's run stopped"] if part.get("unjudged") else [])
        return Result(check, True, details="; ".join(notes))
    if part["passed"] is None:
        return Result(check, False, part.get("reason") or "not judged: the run stopped before any of its lines")
    result = Result(check, False, expected=part.get("expected") or "", came=part.get("came") or "",
                    fault=part.get("fault"), line=part.get("line"))
    quoted = (part.get("quoted") or "").strip()
    result.where = f"{at_line(check, result.line or '?')}: {quoted}"
    reason = part.get("reason") or f": expected {result.expected}; came {result.came}"
    prefix = f"{run['script']}:{part.get('line')}: {part.get('quoted')}"
    result.reason = (at_line(check, result.line or "?") + (f" `{quoted}`" if quoted else "") +
                     reason[len(prefix):] if reason.startswith(prefix) else named(check, reason, run.get("script")))
    result.script = excerpt(check.script, result.line)
    m = re.match(r"expected: (.*)\nprinted:  (.*)\n", part.get("marked") or "")
    if m:
        result.lines = (m.group(1), m.group(2))
        said = f"came {result.came}"
        result.reason = result.reason.replace(said, f"{said}: {texts.difference(*result.lines)}", 1)
    result.around = list(part.get("around") or [])
    details = ([f"played {len(run['plays']) + 1} times: " + "; ".join(run["plays"])] if run.get("plays") else []) + \
        ([f"the exchange so far:\n{run['exchange']}"] if run.get("exchange") else []) + \
        ([f"the program's standard error:\n{run['stderr']}"] if run.get("stderr") else [])
    result.details = named(check, "\n".join(details), run.get("script"))
    return result


def plain(text, temp):
    """text without the grader's temporary folder, which is gone when the grader ends: a
    program's copy by its name, a model's run by its number, anything else by what it is."""
    if not text or temp not in text:
        return text
    at = re.escape(temp.rstrip("/"))
    text = re.sub(at + r"/s/[^/\s]+/bin/(server|client)\b", r"\1", text)
    text = re.sub(at + r"/model/([\w-]+)\.drill", r"the model's run \1", text)
    text = re.sub(at + r"/s/[^/\s]+/build\b/?", "./", text)
    text = re.sub(at + r"/s/[^/\s]+/runs/[^/\s]+/(?:\d/)?work-(server|client)\b", r"the \1's own folder", text)
    return re.sub(at + r"[^\s'\"]*", "(the grader's temporary folder)", text)


def stand_alone(graded, temp):
    """Every reason of the grading, and what the page shows beside it, free of the
    grader's temporary folder."""
    for sub, results in graded:
        sub.problems = {k: plain(v, temp) for k, v in sub.problems.items()}
        sub.build_log = plain(sub.build_log, temp)
        for r in results:
            for name in ("reason", "where", "expected", "came", "details"):
                setattr(r, name, plain(getattr(r, name), temp))
            r.around = [plain(line, temp) for line in r.around]


def at_line(check, number):
    """A script's line as a reason names it: server_rows.drill:25, the model's run client-18, line 13."""
    return f"{check.shown}:{number}" if check.shown.endswith(".drill") else f"{check.shown}, line {number}"


def excerpt(path, number, around=3):
    """{line number: (whether it is the one named, its text)} of a script's lines around
    number; {} when there is none to read."""
    if not number:
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError):
        return {}
    return {n: (n == number, lines[n - 1].rstrip()) for n in range(max(1, number - around),
                                                                    min(len(lines), number + around) + 1)}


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
    pairs = {}  # a texts check's line as the rules give it and as printed
    near = {}

    places = deliveries(server_out, messages)
    got = [m for _, _, m in places]
    diff = first_difference(messages, got, "message")
    if diff is None:
        results["delivered"] = (True, "", "", "")
    else:
        i, w, g = diff
        repeat = g is not None and g in got[:i - 1]
        instead = printed_at(server_out, i)
        if repeat and instead in (None, g):
            came = f"message {messages.index(g) + 1} again, a repeat: {short(g)}"
        elif w is not None and g not in messages[i - 1:i + 1] and instead is not None:
            came = f"{short(instead)}, not one of the messages"  # a message cut or changed
        elif g is None:
            came = "nothing more"
        else:
            came = short(g)
        results["delivered"] = (False, f"message {i}", short(w) if w is not None else "no more messages", came)

    for name, output, want, cuts in (
            ("client.texts", client_out, client_texts(messages), ()),
            ("server.texts", server_out, server_texts(messages), [at for at, _, _ in places])):
        lines = own_lines(output, cuts)
        diff = first_difference(want, lines, "line")
        if diff is None:
            results[name] = (True, "", "", "")
        elif diff[1] is not None and diff[2] is not None:
            i, w, g = diff
            results[name] = (False, f"own line {i}", repr(w), f"{g!r}: {texts.difference(w, g)}")
            pairs[name] = (w, g)
        else:
            i, w, g = diff
            results[name] = (False, f"own line {i}", repr(w) if w else "no more lines",
                             repr(g) if g is not None else "nothing more")
        if diff is not None:
            # The program's own lines around the one named (▶), or around where it is missing.
            near[name] = [("▶ " if n == diff[0] - 1 else "  ") + f"{n + 1:3}  {lines[n]}"
                          for n in range(max(0, diff[0] - 4), min(len(lines), diff[0] + 3))]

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
                                     lost=os.path.join(out_dir, "lost.pcap"), lines=pairs.get(name),
                                     around=near.get(name, []))))
    return out


def tail(b, n=2000):
    text = b.decode(errors="replace")
    return text[-n:]


def run_exchange(setting, run, programs, run_dir, slot, chosen, wall=150):
    """The results of the exchange run's checks that chosen (id: check) holds."""
    lifeline.go_on()
    os.makedirs(run_dir, exist_ok=True)
    plan = dict(EXCHANGES[run], spare_opening=setting.rules != "velto")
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
