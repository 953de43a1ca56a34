"""What the programs of an exchange printed, read as the rules give it: the messages that
the client sends for its input, the lines each program prints of its own, and where the
server printed each message, found by the message's own bytes whatever the words around
it, so that a misspelt line costs the texts' check alone."""

import difflib
import re

MESSAGE = 999  # bytes of a line that one message carries, before its zero byte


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
        lines += [f"[KESTO] Reception d'un message de taille : {len(m) + 1}", RECEIVED_HEAD, wait]
    return lines


RECEIVED_HEAD = "[KESTO] Message Recu : "
TRACED_HEAD = "Payload Data: "  # the trace block of each PDU received, duplicates too
KESTO = re.compile(rb"\[KESTO\] [^\n\[]*")


def _alnum(b):
    return b.isalnum() if b else False


def deliveries(output, messages):
    """[(start, end, message)] of each place where the server printed one of the messages,
    in order: the message's bytes whole (no letter or digit of more text on either side),
    on a line whose start is not the trace block's, whatever the words around it."""
    found = []
    for m in dict.fromkeys(messages):
        at = output.find(m)
        while at >= 0:
            end = at + len(m)
            head = output[output.rfind(b"\n", 0, at) + 1:at].decode(errors="replace")
            whole = not (_alnum(m[:1]) and _alnum(output[at - 1:at] if at else b"")) and \
                not (_alnum(m[-1:]) and _alnum(output[end:end + 1]))
            if whole and not traced(head):
                found.append((at, end, m))
                at = output.find(m, end)
            else:
                at = output.find(m, at + 1)
    out = []
    for at, end, m in sorted(found, key=lambda f: (f[0], -f[1])):
        if out and at < out[-1][1]:
            continue  # a part of a longer message printed there
        out.append((at, end, m))
    return out


def traced(head):
    """Whether a line's start is the trace block's (a PDU's payload) more than the
    server's print of a message: the closer of the two, a misspelt one too."""
    if not head:
        return False
    ratio = lambda want: difflib.SequenceMatcher(None, want, head[-len(want) - 4:]).ratio()  # noqa: E731
    return ratio(TRACED_HEAD) > ratio(RECEIVED_HEAD)


def own_lines(output, cuts=()):
    """The programs' own [KESTO] lines, in order, each cut where a message it prints
    starts (cuts: those places)."""
    out = []
    for m in KESTO.finditer(output):
        end = min([c for c in cuts if m.start() < c <= m.end()] or [m.end()])
        out.append(output[m.start():end].decode(errors="replace").rstrip("\r"))
    return out


def printed_at(output, i):
    """What the server printed after its i-th line like "[KESTO] Message Recu : ", up to
    the line's end or the next [KESTO]; None when it printed fewer such lines."""
    n = 0
    for m in re.finditer(rb"\[KESTO\] [^\n]{%d}" % len(RECEIVED_HEAD[8:]), output):
        head = m.group(0).decode(errors="replace")
        if difflib.SequenceMatcher(None, RECEIVED_HEAD, head).ratio() < 0.8:
            continue
        n += 1
        if n == i:
            rest = output[m.end():]
            end = min([x for x in (rest.find(b"\n") + 1, rest.find(b"[KESTO]")) if x > 0] or [len(rest)])
            return rest[:end]
    return None


def delivered(output, messages):
    """The messages that the server printed, in the order it printed them."""
    return [m for _, _, m in deliveries(output, messages)]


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
