"""The HTML pages: one a submission (each failing check with what was expected beside what
came, and the ladder of its exchange) and the class's index (sortable by grade, and how
many passed each check, so that a teacher sees which part of the rules the class missed)."""

import html
import os
import subprocess

from . import texts
from .checks import built, editions_line

STYLE = """
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222}
table{border-collapse:collapse}td,th{border-bottom:1px solid #ddd;padding:3px 8px;text-align:left;vertical-align:top}
th{cursor:pointer;background:#f4f4f4}.pass{color:#176b1e}.fail{color:#a31515;font-weight:600}
.side{display:grid;grid-template-columns:1fr 1fr;gap:8px}.side div{background:#f7f7f7;padding:6px;overflow:auto}
pre{background:#f7f7f7;padding:6px;overflow:auto;max-height:24em;font-size:12px;white-space:pre-wrap;overflow-wrap:anywhere}
.side div,td,p{overflow-wrap:anywhere}mark{background:#ffd54a}
pre.script .at{background:#ffe9a8;display:inline-block;width:100%}
td.bars{white-space:nowrap}
.bar{display:inline-block;height:12px;background:#4a7bd0;vertical-align:middle}
.barbad{display:inline-block;height:12px;background:#d9534f;vertical-align:middle}
iframe{width:100%;height:520px;border:1px solid #ccc}
"""
SORT = """
for (const th of document.querySelectorAll('th[data-key]')) th.onclick = () => {
  const body = th.closest('table').tBodies[0], i = th.cellIndex, num = th.dataset.key === 'num';
  const up = th.dataset.up = th.dataset.up === '1' ? '0' : '1';
  const rows = [...body.rows].sort((a, b) => {
    const x = a.cells[i].dataset.v ?? a.cells[i].textContent, y = b.cells[i].dataset.v ?? b.cells[i].textContent;
    const c = num ? parseFloat(x) - parseFloat(y) : x.localeCompare(y);
    return up === '1' ? c : -c; });
  rows.forEach(r => body.appendChild(r)); };
"""


def e(text):
    return html.escape(str(text))


def doc(title, body, script=""):
    return (f"<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>{e(title)}</title>"
            f"<style>{STYLE}</style></head><body>{body}" + (f"<script>{script}</script>" if script else "")
            + "</body></html>\n")


def ladder_page(args, result, folder, key):
    """The ladder page of an exchange's capture, written beside the page; its file name."""
    if not result.pcap:
        return None
    name = f"ladder-{key}.html"
    argv = list(args.ladder) + ["--format", "html", "--name", key]
    if result.lost:
        argv += ["--lost", result.lost]
    try:
        with open(os.path.join(folder, name), "wb") as f:
            done = subprocess.run(argv + [result.pcap], stdout=f, stderr=subprocess.PIPE, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return name if done.returncode == 0 else None


def write_submission(folder, sub, results, args, notes=()):
    got = sum(r.score for r in results)
    best = sum(r.check.points for r in results)
    follows = built(results)
    parts = [f"<h1>{e(sub.name)}: {got:g} of {best:g}</h1>"]
    if follows:
        parts.append(f"<p>Where the editions of the rules differ, it follows: {e(follows)}.</p>")
    parts += [f"<p>note: {e(x)}</p>" for x in notes]
    if sub.problems:
        parts.append("<p class=fail>" + "<br>".join(e(v) for v in sub.problems.values()) + "</p>")
    if sub.build_log:
        parts.append(f"<details><summary>the build's output</summary><pre>{e(sub.build_log)}</pre></details>")
    parts.append("<table><thead><tr><th>check</th><th>points</th><th>result</th></tr></thead><tbody>")
    for r in results:
        mark = ("<span class=pass>pass</span>" + (f" <small>({e(r.details)})</small>" if r.details else "")
                if r.passed else f"<a class=fail href=\"#{e(r.check.id)}\">fail</a>")
        if r.editions:
            mark += f"<br><small>the rules' editions: {e(editions_line(r))}</small>"
        parts.append(f"<tr><td>{e(r.check.id)}<br><small>{e(r.check.title)}</small></td>"
                     f"<td>{r.score:g}/{r.check.points:g}</td><td>{mark}</td></tr>")
    parts.append("</tbody></table>")
    ladders = {}
    for r in results:
        if r.passed:
            continue
        parts.append(f"<h2 id=\"{e(r.check.id)}\">{e(r.check.id)}</h2><p>{e(r.reason)}</p>")
        if r.where:
            parts.append(f"<p>at <code>{e(r.where)}</code></p>")
        if r.script:
            parts.append("<p>The script there:</p><pre class=script>" + "\n".join(
                (f"<span class=at>{n:4}  {e(text)}</span>" if named else f"{n:4}  {e(text)}")
                for n, (named, text) in sorted(r.script.items())) + "</pre>")
        if r.lines:
            rules_line, printed = texts.marked_html(*r.lines)
            parts.append(f"<div class=side><div><b>the rules' line</b><br><code>{rules_line}</code></div>"
                         f"<div><b>the line printed</b><br><code>{printed}</code><br>"
                         f"<small>{e(texts.difference(*r.lines))}</small></div></div>")
        elif r.expected or r.came:
            parts.append(f"<div class=side><div><b>expected</b><br>{e(r.expected)}</div>"
                         f"<div><b>came</b><br>{e(r.came)}</div></div>")
        if r.around:
            parts.append("<p>The lines that came around it (▶ the one named):</p><pre class=around>" +
                         e("\n".join(r.around)) + "</pre>")
        if r.pcap:
            key = r.check.run or r.check.id
            if key not in ladders:
                ladders[key] = ladder_page(args, r, folder, key)
            if ladders[key]:
                parts.append(f"<p>The exchange's ladder, from the relay's capture (<a href=\"{ladders[key]}\">"
                             f"its own page</a>):</p><iframe src=\"{ladders[key]}\" loading=lazy></iframe>")
            else:
                parts.append("<p>No ladder of this exchange is available.</p>")
        elif r.details:
            parts.append("<p>The exchange as the drill saw it (the submission's programs write no event "
                         "log):</p><pre>" + e(r.details) + "</pre>")
        elif r.check.kind == "drill" and r.reason.startswith("cannot run"):
            parts.append("<p>No exchange is available: the run did not start.</p>")
    with open(os.path.join(folder, "index.html"), "w", encoding="utf-8") as f:
        f.write(doc(f"{sub.name}: {got:g}/{best:g}", "\n".join(parts)))


def grade_histogram(graded, bins=10):
    """The class's grades in tenths of the points, a bar each."""
    counts = [0] * bins
    for _, results in graded:
        best = sum(r.check.points for r in results)
        share = sum(r.score for r in results) / best if best else 0
        counts[min(int(share * bins), bins - 1)] += 1
    top = max(counts) or 1
    rows = [f"<tr><td>{100 * i // bins}–{100 * (i + 1) // bins} %</td><td>{n}</td><td class=bars>"
            f"<span class=bar style=\"width:{200 * n // top}px\"></span></td></tr>" for i, n in enumerate(counts)]
    return ["<h2>Grades</h2><table><thead><tr><th>of the points</th><th>submissions</th><th></th></tr>"
            "</thead><tbody>", *rows, "</tbody></table>"]


def write_index(out_dir, graded, chosen, notes):
    n = len(graded)
    parts = [f"<h1>Grades of {n} submission{'s' if n != 1 else ''}</h1>"]
    parts += [f"<p>note: {e(x)}</p>" for x in notes]
    parts.append("<table><thead><tr><th data-key=text>submission</th><th data-key=num>grade</th>"
                 "<th data-key=text>rules</th><th data-key=num>failed</th></tr></thead><tbody>")
    for sub, results in graded:
        got = sum(r.score for r in results)
        best = sum(r.check.points for r in results)
        failed = [r.check.id for r in results if not r.passed]
        rules = built(results)
        parts.append(f"<tr><td><a href=\"{e(sub.name)}/index.html\">{e(sub.name)}</a></td>"
                     f"<td data-v=\"{got:g}\">{got:g}/{best:g}</td><td>{e(rules)}</td><td data-v=\"{len(failed)}\">"
                     f"{e(', '.join(failed) or 'none')}</td></tr>")
    parts.append("</tbody></table>")
    parts += grade_histogram(graded)
    parts.append("<h2>Each check: how many passed</h2>"
                 "<table><thead><tr><th data-key=text>check</th><th data-key=num>passed</th><th>of the class</th>"
                 "</tr></thead><tbody>")
    for c in chosen:
        passed = sum(1 for _, rs in graded for r in rs if r.check.id == c.id and r.passed)
        ran = sum(1 for _, rs in graded for r in rs if r.check.id == c.id)
        good = 200 * passed // max(ran, 1)
        # Of those that passed, how many followed each edition where the check met a difference.
        followed = [built([r]) for _, rs in graded for r in rs if r.check.id == c.id and r.passed]
        by = ", ".join(f"{sum(1 for f in followed if f == k)} {k}" for k in ("classic", "velto", "both")
                       if k in followed)
        parts.append(f"<tr><td>{e(c.id)}<br><small>{e(c.title)}</small></td><td data-v=\"{passed}\">"
                     f"{passed}/{ran}" + (f"<br><small>{e(by)}</small>" if by else "") + "</td><td class=bars><span class=bar style=\"width:{good}px\"></span>"
                     f"<span class=barbad style=\"width:{200 - good}px\"></span></td></tr>")
    parts.append("</tbody></table>")
    with open(os.path.join(out_dir, "index.html"), "w", encoding="utf-8") as f:
        f.write(doc("Grades", "\n".join(parts), SORT))
