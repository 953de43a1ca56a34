"""tools/grade: grades one or many submissions, each a folder with a client and a server,
against every drill, some of the model's runs and the exchanges of its two programs,
each run in a sandbox; writes the table, JUnit XML, Gradescope's results.json and HTML."""

import argparse
import json
import os
import queue
import shutil
import sys
import tempfile
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from .. import drill_timer, names, output
from ..names import guide, version_line
from ..version import velto_version
from . import checks, jail, lifeline, reports, rubric
from .submission import Submission, take_programs

HERE = os.path.dirname(os.path.abspath(__file__))


def places(launcher):
    """(the drill's command, the drills' folder, the model's writer) beside the launcher: a
    checkout's tools/, or an installed bin/ with share/velto."""
    bin_dir = os.path.dirname(os.path.abspath(launcher))
    installed = os.path.basename(launcher).startswith("velto-")
    share = os.path.join(bin_dir, "..", "share", "velto")
    if installed:
        drill = [os.path.join(bin_dir, "velto-drill")]
        ladder = [os.path.join(bin_dir, "velto-ladder")]
        drills = os.path.join(share, "drills")
        writer = os.path.join(share, "model", "drills")
    else:
        root = os.path.dirname(bin_dir)
        drill = [sys.executable, os.path.join(bin_dir, "drill")]
        ladder = [sys.executable, os.path.join(bin_dir, "ladder")]
        drills = os.path.join(root, "tests", "drill")
        writer = os.path.join(root, "model", "drills")
    return drill, ladder, os.path.normpath(drills), (writer if os.path.exists(writer) else None)


class Parser(names.Parser):
    """The tools' command line: wrong usage in one line, exit status 2."""



def parser_for(launcher):
    p = Parser(
        prog=os.path.basename(launcher),
        description=textwrap.fill("Grade submissions of VELTO's two programs: each SUBMISSION is a folder holding "
                    "'client' and 'server' (or what --build makes). Every drill of the side each "
                    "program plays, some of the model's runs and two exchanges of the two programs "
                    "(one over a network that loses and delays) run in a sandbox of their own; the "
                    "rubric gives each check its points. Writes a table on standard output, and "
                    "JUnit XML, Gradescope's results.json and HTML pages into --out.", 80),
        epilog="Exit status:\n  0  graded (whatever the grades)\n  1  nothing could be graded\n"
               "  2  bad arguments, or a rubric that cannot be read\n\n"
               f"{guide('grading.md')} tells more.")
    p.add_argument("submissions", nargs="*", metavar="SUBMISSION")
    p.add_argument("--build", metavar="CMD", help="build each submission with CMD (e.g. make) in a "
                   "sandboxed copy of its folder first")
    p.add_argument("--rubric", metavar="FILE", help="the checks to run and their points: lines of "
                   "'PATTERN POINTS' (default: every check, drills 10, model runs 2, exchanges 5 and 10)")
    p.add_argument("--model", type=int, default=3, metavar="N",
                   help="the model's runs against each side (default 3; 0 for none; needs spin)")
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 2, metavar="N",
                   help="runs at a time (default: the cores)")
    p.add_argument("--rules", default="either", metavar="EDITION", type=edition,
                   help="the edition of the rules that a line must follow where the two differ: "
                        "classic (the rules as first written), velto (VELTO's rules) or either "
                        "(default: a line passes when it follows one of them; the report says which)")
    p.add_argument("--late", default="50ms", metavar="T", help="the drill's --late (default 50ms)")
    p.add_argument("--limits", default="", metavar="K=V,...",
                   help="the sandbox's limits over its defaults: " +
                        ", ".join(f"{k}={v}" for k, (v, _) in jail.LIMITS.items()))
    p.add_argument("--sandbox", choices=jail.KINDS, help="the sandbox (default: bwrap when installed, and "
                   "where no namespace can be made, the container itself)")
    p.add_argument("--drills", metavar="DIR", help="the drills' folder (default: VELTO's own)")
    p.add_argument("--out", default="grades", metavar="DIR",
                   help="where the reports go (default ./grades): junit.xml, index.html, grades.csv, "
                        "and SUBMISSION/results.json and SUBMISSION/index.html")
    p.add_argument("--junit", metavar="FILE", help="also write the JUnit XML to FILE")
    p.add_argument("--gradescope", metavar="FILE", help="write Gradescope's results.json of the one "
                   "submission to FILE")
    p.add_argument("--gradescope-bundle", metavar="FILE.zip", help="write Gradescope's autograder "
                   "archive (setup.sh, run_autograder, the rubric) to FILE.zip, and grade nothing")
    p.add_argument("--deb", metavar="FILE.deb", help="with --gradescope-bundle: the VELTO package to put "
                   "in the archive (else setup.sh builds it from the sources)")
    p.add_argument("--no-retry", action="store_true", help="run a failing drill once only (by default "
                   "it runs once more, and passes if that run passes: a loaded machine makes PDUs late)")
    p.add_argument("--list", action="store_true", help="list the checks and their points, and run nothing")
    p.add_argument("--version", action="version", version=version_line("grade", velto_version()))
    return p


EDITIONS = ("classic", "velto", "either")


def edition(word):
    if word not in EDITIONS:
        raise argparse.ArgumentTypeError(f"unknown edition '{word}': one of {', '.join(EDITIONS)}")
    return word


def fail(message, status=2):
    print(f"grade: {message}", file=sys.stderr)
    sys.exit(status)


def load_rubric(path):
    if path is None:
        return rubric.parse(rubric.DEFAULT)
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        fail(f"{path}: cannot read: {getattr(e, 'strerror', None) or e}")
    try:
        return rubric.parse(text)
    except rubric.RubricError as e:
        fail(f"{path}:{e.line}: {e.message}")


class Progress:
    """One line on standard error: runs done of all, while the grading goes."""

    def __init__(self, total):
        self.total, self.done, self.start = total, 0, time.monotonic()
        self.tty = sys.stderr.isatty()
        self.lock = threading.Lock()
        self.last = 0

    def step(self, what):
        with self.lock:
            self.done += 1
            now = time.monotonic()
            line = f"grade: {self.done}/{self.total} runs done, {now - self.start:.0f} s ({what})"
            if self.tty:
                sys.stderr.write("\r\033[K" + line)
                sys.stderr.flush()
            elif now - self.last >= 10 or self.done == self.total:
                self.last = now
                print(line, file=sys.stderr, flush=True)

    def end(self):
        if self.tty:
            sys.stderr.write("\n")


def build(setting, sub, command, temp, slot):
    """Builds a copy of the submission in the sandbox; the copy's folder, or None."""
    lifeline.go_on()
    copy = os.path.join(temp, "build")
    shutil.copytree(sub.folder, copy, symlinks=True)
    argv = [sys.executable, jail.__file__, "--verdict", os.path.join(temp, "build.jsonl"),
            "--name", "build", "--work", copy, "--build", command,
            "--limits", "cpu=300,wall=600,processes=256,file=256M,output=1M," + setting.limits,
            "--lifeline", setting.lifeline]
    if setting.root:
        uid = setting.uid_base + 2 * slot
        for folder, dirs, files in os.walk(copy):
            for n in dirs + files + [""]:
                os.lchown(os.path.join(folder, n) if n else folder, uid, uid)
        argv += ["--uid", str(uid)]
    if setting.sandbox:
        argv += ["--sandbox", setting.sandbox]
    done = lifeline.run(argv, capture_output=True, text=True, errors="replace")
    sub.build_log = (done.stdout + done.stderr)[-4000:]
    try:
        with open(os.path.join(temp, "build.jsonl"), encoding="utf-8") as f:
            verdict = [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError):
        verdict = []
    if done.returncode != 0:
        last = (sub.build_log.strip().splitlines() or [""])[-1]
        words = next((v["ended"] for v in verdict if v.get("ended")), None)
        sub.problems["build"] = f"the build '{command}' failed: " + (
            words or f"exit status {done.returncode}") + (f": {last}" if last else "")
        return None
    return copy


def grade(args, launcher):
    rules = load_rubric(args.rubric)
    drill, args.ladder, drills, writer = places(launcher)
    if args.drills:
        drills = args.drills
    if not os.path.isdir(drills):
        fail(f"no drills' folder at {drills} (give --drills DIR)")
    if not 1 <= args.jobs <= checks.UIDS_PER_GRADING // 2:
        fail(f"--jobs takes a whole number from 1 to {checks.UIDS_PER_GRADING // 2}")
    try:
        jail.limits_from(args.limits)
    except ValueError as e:
        fail(f"--limits: {e}")
    temp = tempfile.mkdtemp(prefix="velto-grade-")
    lifeline.on_stop(temp)
    os.chmod(temp, 0o711)
    if os.geteuid() == 0:
        # The sandbox's users must pass through every folder down to the programs' copies.
        closed = [d for d in ancestors(temp) if not os.stat(d).st_mode & 0o001]
        if closed:
            os.rmdir(temp)
            fail(f"the sandbox's users cannot pass through {closed[0]} to the temporary folder: "
                 "give TMPDIR a folder that all may pass through (chmod o+x)")
    notes = []
    try:
        model_dir = os.path.join(temp, "model")
        os.makedirs(model_dir)
        all_checks = checks.drill_checks(drills)
        wanted_model = any(rubric.points_of(rules, f"model.{s}-1") is not None for s in ("server", "client"))
        if args.model > 0 and wanted_model:
            note = checks.write_model_runs(writer, args.model, model_dir)
            if note:
                notes.append(note)
            all_checks += checks.model_checks(model_dir)
        all_checks += checks.exchange_checks()
        chosen = []
        for c in all_checks:
            points = rubric.points_of(rules, c.id)
            if points is not None:
                # Without a rubric of its own, a drill's "points N" gives its points.
                c.points = c.own_points if args.rubric is None and c.own_points is not None else points
                chosen.append(c)
        for pattern in rubric.unused(rules, [c.id for c in all_checks]):
            if not pattern.startswith("model."):
                notes.append(f"the rubric's '{pattern}' names no check")
        if args.list:
            for c in chosen:
                output.write(f"{c.id:36} {c.points:g}  {c.title}\n")
            return 0
        if not args.submissions:
            fail("give one or more SUBMISSION folders (or --gradescope-bundle FILE.zip)")
        if args.gradescope and len(args.submissions) != 1:
            fail("--gradescope writes the results of one submission: give one")
        folders = []
        for s in args.submissions:
            if os.path.isdir(s):
                folders.append(os.path.abspath(s))
            else:
                print(f"grade: {s}: skipped, not a folder", file=sys.stderr)
        if not folders:
            fail("no submission folder to grade", 1)
        sandbox = args.sandbox
        refused = jail.namespaces_refused() if sandbox is None else None
        if refused or sandbox == "container":
            sandbox = "container"
            lossy = sorted({c.run for c in chosen if c.kind == "exchange" and
                            (checks.EXCHANGES[c.run]["loss"] or checks.EXCHANGES[c.run]["delay_ms"])})
            chosen = [c for c in chosen if c.run not in lossy]
            notes.append((f"no namespace can be made here ({refused}): " if refused else "") +
                         "the container is the sandbox, the runs go one at a time on its loopback" +
                         (f", and {', '.join(r + '.*' for r in lossy)} is left out (no relay without namespaces)"
                          if lossy else ""))
        waits_ns = None
        if args.rules != "velto" and any(c.side == "client" and c.kind == "drill" for c in chosen):
            # Once a grading: every client's drill allows the same figure.
            waits_ns = drill_timer.measure()
            notes.append(f"a 5 ms SO_RCVTIMEO waits up to {waits_ns / 1e6:.1f} ms on this machine (the longest "
                         f"of {drill_timer.SAMPLES} waits): a timer line's 5 ms waits may last that long "
                         f"under --rules {args.rules}")
        for n in notes:
            print(f"grade: {n}", file=sys.stderr)
        setting = checks.Setting(drill=drill, temp=temp, limits=args.limits, late=args.late,
                                 sandbox=sandbox, retry=not args.no_retry, rules=args.rules,
                                 waits_ns=waits_ns)
        out_dir = os.path.abspath(args.out)
        results = run_all(setting, args, chosen, folders, temp)
        checks.stand_alone(results, temp)
        reports.write_all(results, chosen, out_dir, notes, args)
        output.write(reports.table(results, chosen, notes) + "\n")
        ran = any(not r.reason.startswith("cannot run") for _, rs in results for r in rs)
        return 0 if ran else 1
    finally:
        shutil.rmtree(temp, ignore_errors=True)


def ancestors(path):
    out = []
    while True:
        path = os.path.dirname(path)
        out.append(path)
        if path == "/":
            return out[::-1]


def run_all(setting, args, chosen, folders, temp):
    subs = []
    names = {}
    for folder in folders:
        base = os.path.basename(folder.rstrip("/")) or "submission"
        names[base] = names.get(base, 0) + 1
        name = base if names[base] == 1 else f"{base}-{names[base]}"
        subs.append(Submission(name, folder))
    slots = queue.Queue()
    for i in range(args.jobs):
        slots.put(i)

    def with_slot(fn, *a):
        slot = slots.get()
        try:
            return fn(*a, slot)
        finally:
            slots.put(slot)

    def prepare(sub, slot):
        sub_temp = os.path.join(temp, "s", sub.name)
        os.makedirs(sub_temp)
        os.chmod(sub_temp, 0o711)
        if not os.path.isdir(sub.folder):
            sub.problems["folder"] = f"{sub.folder} is not a folder"
            return sub
        folder = sub.folder
        try:
            if args.build:
                folder = build(setting, sub, args.build, sub_temp, slot)
                if folder is None:
                    return sub
            take_programs(sub, folder, os.path.join(sub_temp, "bin"))
        except (OSError, shutil.Error) as e:
            sub.problems["folder"] = f"cannot take the programs of {sub.folder}: {getattr(e, 'strerror', None) or e}"
        return sub

    with ThreadPoolExecutor(args.jobs) as pool:
        list(pool.map(lambda s: with_slot(prepare, s), subs))

    runs = []  # (submission, unit): a drill's first check, or an exchange's name
    for sub in subs:
        drills = {}
        for c in chosen:
            if c.kind == "drill":
                drills.setdefault(c.run, c)
        runs += [(sub, c) for c in drills.values()]
        for run in dict.fromkeys(c.run for c in chosen if c.kind == "exchange"):
            runs.append((sub, run))
    # The longest first: the client's drills and the exchanges wait out 25 to 35 s openings.
    runs.sort(key=lambda r: 0 if isinstance(r[1], str) or r[1].side == "client" else 1)
    progress = Progress(len(runs))
    found = {sub.name: {} for sub in subs}

    timing = {sub.name: {} for sub in subs}

    def one(sub, unit, slot):
        try:
            run_one(sub, unit, slot)
        except OSError as e:
            ids = [c for c in chosen if c.run == (unit if isinstance(unit, str) else unit.run)]
            for c in ids:
                found[sub.name][c.id] = checks.Result(c, False, f"cannot run: {e.strerror or e}")
            progress.step(f"{sub.name} {unit if isinstance(unit, str) else unit.id}")

    def run_one(sub, unit, slot):
        start = time.monotonic()
        if isinstance(unit, str):
            key = unit
            blocked = blocked_reason(sub, ("server", "client"))
            if blocked:
                out = [(c.id, checks.Result(c, False, blocked)) for c in chosen if c.run == unit]
            else:
                run_dir = os.path.join(temp, "s", sub.name, "runs", unit)
                out = checks.run_exchange(setting, unit, sub.programs, run_dir, slot,
                                          {c.id: c for c in chosen})
        else:
            key = unit.run
            ids = [c for c in chosen if c.run == unit.run]
            blocked = blocked_reason(sub, (unit.side,))
            if blocked:
                out = [(c.id, checks.Result(c, False, blocked)) for c in ids]
            else:
                run_dir = os.path.join(temp, "s", sub.name, "runs", unit.run)
                out = checks.run_drill(setting, ids, sub.programs, run_dir, slot)
        keep_captures(out, args.out, sub.name, key)
        took = time.monotonic() - start
        timing[sub.name][key] = round(took, 3)
        for cid, result in out:
            result.seconds = took
            found[sub.name][cid] = result
        progress.step(f"{sub.name} {key}")

    # The ports are fixed: without namespaces of their own, runs would meet on one loopback.
    with ThreadPoolExecutor(1 if setting.sandbox == "container" else args.jobs) as pool:
        futures = [pool.submit(with_slot, one, sub, unit) for sub, unit in runs]
        for f in futures:
            f.result()
    progress.end()
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "timing.json"), "w", encoding="utf-8") as f:
        json.dump({"jobs": args.jobs, "seconds": round(time.monotonic() - progress.start, 3), "runs": timing}, f)
    return [(sub, [found[sub.name][c.id] for c in chosen if c.id in found[sub.name]]) for sub in subs]


def blocked_reason(sub, sides):
    for key in ("folder", "build"):
        if key in sub.problems:
            return "cannot run: " + sub.problems[key]
    why = [sub.problems[s] for s in sides if s in sub.problems]
    return "cannot run: " + "; ".join(why) if why else None


def keep_captures(out, out_dir, name, key):
    """Moves an exchange's capture into the reports' folder, before its run's folder goes."""
    target = os.path.join(os.path.abspath(out_dir), name, "captures")
    moved = {}
    for _, r in out:
        for attr in ("pcap", "lost"):
            path = getattr(r, attr)
            if path is None or not os.path.exists(path):
                setattr(r, attr, None)
                continue
            if path not in moved:
                os.makedirs(target, exist_ok=True)
                dest = os.path.join(target, f"{key}-{os.path.basename(path)}")
                shutil.copyfile(path, dest)
                moved[path] = dest
                if attr == "pcap":  # and what the programs printed in that exchange
                    for name in ("server.out", "client.out", "server.err", "client.err"):
                        there = os.path.join(os.path.dirname(path), name)
                        if os.path.exists(there):
                            shutil.copyfile(there, os.path.join(target, f"{key}-{name}"))
            setattr(r, attr, moved[path])


def main(launcher):
    args = parser_for(launcher).parse_args()
    if args.gradescope_bundle:
        from . import bundle
        rules = load_rubric(args.rubric)
        del rules
        try:
            bundle.write(args.gradescope_bundle, args, launcher)
        except OSError as e:
            fail(f"cannot write {args.gradescope_bundle}: {e.strerror}", 1)
        output.write(args.gradescope_bundle + "\n")
        return 0
    return grade(args, launcher)
