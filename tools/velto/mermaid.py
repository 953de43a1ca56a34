"""The ladder as a Mermaid sequence diagram, cut where Mermaid's default text limit is near."""

from .items import Note
from .layout import Gap, TakeRow, cut_rows, pdu_rows
from .words import all_marks, gap_text, label, note_text, seconds, take_text, window_command


MERMAID_CHARS = 50_000  # Mermaid's default maxTextSize


def mermaid_text(s):
    # '#' and ';' end a Mermaid message; '<' '>' would read as markup.
    return "".join({"#": "#35;", ";": "#59;", "<": "#lt;", ">": "#gt;"}.get(c, c) for c in s)


def mermaid_row(r, pic):
    st, origin = pic.style, pic.origin
    if isinstance(r, Note):
        return [f"    Note over {r.side}: {mermaid_text(note_text(r, st))} at {seconds(r.ns, origin)} s"]
    if isinstance(r, TakeRow):
        return [f"    Note over {r.take.side}: {mermaid_text(take_text(r.take, origin, st))} "
                f"at {seconds(r.ns, origin)} s"]
    if isinstance(r, Gap):
        return [f"    Note over client,server: {mermaid_text(gap_text(r, origin))}"]
    p = r.first
    other = "server" if p.sender == "client" else "client"
    when = (f"from {seconds(p.ns, origin)} to {seconds(r.end_ns, origin)} s" if r.count > 1
            else f"at {seconds(p.ns, origin)} s")
    arrow = "-x" if p.lost else "->>"
    words = mermaid_text(label(r, origin, st, fold_end=False))
    out = [f"    {'outside' if p.outside else p.sender}{arrow}{other}: {words} {when}"]
    marks = all_marks(r, pic)
    if marks:
        side = "left of client" if p.sender == "client" else "right of server"
        out.append(f"    Note {side}: {mermaid_text(marks)}")
    return out


def draw_mermaid(pic):
    head = ["sequenceDiagram", "    participant client", "    participant server"]
    if any(r.first.outside for r in pdu_rows(pic.rows)):
        head.append("    participant outside")
    head += [f"    Note over client,server: {mermaid_text(w)}" for w in pic.words]
    # Rows drawn from the start until Mermaid's limit is near; past it, the start and the
    # end, each within half of what Mermaid takes, and only those rows drawn.
    cost = lambda ls: sum(len(x) + 1 for x in ls)
    lines, used = [], 0
    for r in pic.rows:
        lines.append(mermaid_row(r, pic))
        used += cost(lines[-1])
        if used > MERMAID_CHARS - 4000:
            break
    if used > MERMAID_CHARS - 4000:
        budget = (MERMAID_CHARS - 6000) // 2
        first, used = 0, 0
        while used + cost(lines[first]) < budget:
            used += cost(lines[first])
            first += 1
        tail, used, last = [], 0, len(pic.rows)
        while last > first:
            ls = mermaid_row(pic.rows[last - 1], pic)
            if used + cost(ls) >= budget:
                break
            tail.append(ls)
            used += cost(ls)
            last -= 1
        rows, _ = cut_rows(pic.rows, [], first + 1 + len(pic.rows) - last, "", head=first)
        g = rows[first]
        # The hint draws as many of the rows left out as Mermaid takes, no more.
        room, used = 0, 0
        for r in g.left:
            used += cost(mermaid_row(r, pic))
            if used > MERMAID_CHARS - 8000:
                break
            room += 1
        g.command = window_command(pic, g.left, room)
        lines = lines[:first] + [mermaid_row(g, pic)] + tail[::-1]
    out = head + [s for ls in lines for s in ls]
    if len(lines) < len(pic.rows):  # cut: what the whole run counts
        out.append(f"    Note over client,server: {mermaid_text(pic.summary)}")
    return "\n".join(out) + "\n"
