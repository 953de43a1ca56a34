"""The grades as people and graders read them: the table on the terminal, JUnit XML,
Gradescope's results.json, a CSV of the grades, and the HTML pages (page.py)."""

import csv
import json
import os
import textwrap
from xml.sax.saxutils import escape, quoteattr

from . import page, texts
from .checks import built, editions_line


def total(results):
    return sum(r.score for r in results), sum(r.check.points for r in results)


def problems_line(sub):
    return "; ".join(f"{k}: {v}" if k in ("server", "client") and not v.startswith(("no ", f"'{k}'")) else v
                     for k, v in sub.problems.items())


def around(result):
    return "the lines that came around it:\n" + "\n".join(result.around) if result.around else ""


def table(graded, chosen, notes):
    """Each submission's grade, then a line per check: pass, or FAIL with its reason."""
    width = max([len(c.id) for c in chosen] + [10])
    out = []
    for sub, results in graded:
        got, best = total(results)
        out.append(f"{sub.name}  {got:g}/{best:g}" + (f"   ({problems_line(sub)})" if sub.problems else ""))
        for r in results:
            mark = "pass" if r.passed else "FAIL"
            line = f"  {mark}  {r.check.id:{width}}  {r.score:>4g}/{r.check.points:<4g}"
            if not r.passed:
                line += f"  {r.reason}"
            elif r.editions:
                line += f"  ({editions_line(r)})"
            out.append(line)
            if not r.passed and r.lines:
                out.append(texts.side_by_side(*r.lines, " " * 8))
            if not r.passed and r.around:
                out.append(textwrap.indent(around(r), " " * 8))
    out.append("")
    name_w = max([len(s.name) for s, _ in graded] + [10])
    out.append(f"{'submission':{name_w}}  {'grade':>11}  {'rules':7}  failed")
    for sub, results in graded:
        got, best = total(results)
        failed = [r.check.id for r in results if not r.passed]
        out.append(f"{sub.name:{name_w}}  {got:>5g}/{best:<5g}  {built(results) or '-':7}  " +
                   (", ".join(failed) if failed else "none"))
    for n in notes:
        out.append(f"note: {n}")
    return "\n".join(out)


def junit(graded):
    """One testsuite a submission, one testcase a check; a failure's message is its reason."""
    out = ['<?xml version="1.0" encoding="UTF-8"?>']
    tests = sum(len(r) for _, r in graded)
    failures = sum(1 for _, rs in graded for r in rs if not r.passed)
    out.append(f'<testsuites name="velto-grade" tests="{tests}" failures="{failures}">')
    for sub, results in graded:
        got, best = total(results)
        bad = sum(1 for r in results if not r.passed)
        secs = sum(r.seconds for r in results)
        out.append(f'  <testsuite name={quoteattr(sub.name)} tests="{len(results)}" failures="{bad}" '
                   f'time="{secs:.3f}">')
        out.append(f'    <properties><property name="grade" value="{got:g}"/>'
                   f'<property name="max" value="{best:g}"/></properties>')
        for r in results:
            name = quoteattr(r.check.id)
            head = f'    <testcase classname={quoteattr(sub.name)} name={name} time="{r.seconds:.3f}"'
            props = "".join(f'<property name={quoteattr("edition." + k)} value={quoteattr(v)}/>'
                            for k, v in sorted(r.editions.items()))
            props = f"<properties>{props}</properties>" if props else ""
            if r.passed:
                out.append(head + (f">{props}</testcase>" if props else "/>"))
                continue
            body = "\n".join(x for x in (r.where and f"at {r.where}", r.expected and f"expected: {r.expected}",
                                         r.came and f"came: {r.came}", r.lines and texts.side_by_side(*r.lines),
                                         around(r), r.details) if x)
            out.append(head + ">" + props)
            out.append(f"      <failure message={quoteattr(r.reason)} type=\"{r.check.kind}\">"
                       f"{escape(body)}</failure>")
            out.append("    </testcase>")
        out.append("  </testsuite>")
    out.append("</testsuites>")
    return "\n".join(out) + "\n"


def gradescope(sub, results, notes):
    """Gradescope's results.json of one submission."""
    got, best = total(results)
    tests = []
    for r in results:
        output = ("passed" + (f" ({r.details})" if r.details else "") +
                  (f"\nthe rules' editions it matched: {editions_line(r)}" if r.editions else "")
                  ) if r.passed else "\n".join(
            x for x in (r.reason, r.where and f"script line: {r.where}", r.expected and f"expected: {r.expected}",
                        r.came and f"came: {r.came}", r.lines and texts.side_by_side(*r.lines), around(r)) if x)
        test = {"name": f"{r.check.id}: {r.check.title}", "score": r.score, "max_score": r.check.points,
                "output": output, "visibility": "visible", "status": "passed" if r.passed else "failed"}
        if r.editions:
            test["extra_data"] = {"editions": dict(sorted(r.editions.items()))}
        tests.append(test)
    follows = built(results)
    summary = [f"{got:g} of {best:g} points" + (f"; the rules it follows: {follows}" if follows else "")] + (
        [problems_line(sub)] if sub.problems else []) + list(notes)
    return {"score": got, "output": "\n".join(summary), "visibility": "visible", "tests": tests}


def write_all(graded, chosen, out_dir, notes, args):
    os.makedirs(out_dir, exist_ok=True)
    xml = junit(graded)
    with open(os.path.join(out_dir, "junit.xml"), "w", encoding="utf-8") as f:
        f.write(xml)
    if args.junit:
        with open(args.junit, "w", encoding="utf-8") as f:
            f.write(xml)
    with open(os.path.join(out_dir, "grades.csv"), "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["submission", "grade", "max", "rules"] + [c.id for c in chosen])
        for sub, results in graded:
            got, best = total(results)
            by_id = {r.check.id: r for r in results}
            w.writerow([sub.name, f"{got:g}", f"{best:g}", built(results)] +
                       [f"{by_id[c.id].score:g}" if c.id in by_id else "" for c in chosen])
    for sub, results in graded:
        folder = os.path.join(out_dir, sub.name)
        os.makedirs(folder, exist_ok=True)
        data = gradescope(sub, results, notes)
        with open(os.path.join(folder, "results.json"), "w", encoding="utf-8") as f:
            json.dump(data, f, indent=1, ensure_ascii=False)
        if args.gradescope:
            with open(args.gradescope, "w", encoding="utf-8") as f:
                json.dump(data, f, indent=1, ensure_ascii=False)
        page.write_submission(folder, sub, results, args, notes)
    page.write_index(out_dir, graded, chosen, notes)
