#!/usr/bin/env python3
"""Replaces what changes from one capture to the next (ports, one-time
codes, ids) in a case's segments by stable text of the same length, shrinks
segments that only animate for minutes, and checks that the segments still
render the screens that were captured.

    scrub.py CASE_DIR [--replace OLD=NEW]... [--pattern REGEX]... [--shrink BYTES]

CASE_DIR holds NN-name.ansi segments, in the order the program printed
them, each with the NN-name.screen rendered after it. A token may be cut by
the program's own cursor moves and colours (a long line drawn in pieces,
a link wrapped over rows): it is replaced character by character around
them. A --pattern's first group names tokens found in the printed text;
each distinct token gets a stable one of the same length (letters and
digits become one repeated digit, other characters stay).

A segment longer than --shrink (default 32 KiB; a spinner redrawn for
minutes makes megabytes) loses the frames in its middle: it keeps its first
and last 8 KiB or so, cut where a frame starts (a run of line erasures, or
the end of a synchronized update), if the segments then still render every
captured screen; else it stays whole. Its timing (NN-name.timing) is cut
to match: the reads of the frames cut out give their bytes up but keep
their delays, so the segment still takes as long to play as the program
took to print it, and its last frame still comes at the end.

After replacing, the segments are rendered again from the start; if a
screen no longer matches the captured one with the same replacements, the
case is left as captured and a warning says so. A case whose segments do
not render their own screens at all is reported too.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from capture import Screen  # noqa: E402

# What may stand between two characters of a token in the printed bytes:
# control sequences, and the line breaks of a wrapped row.
BETWEEN = rb"(?:\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\r|\n)*"
ESCAPES = re.compile(rb"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[=>78]")


def spread(old):
    return re.compile(BETWEEN.join(re.escape(bytes([c])) for c in old))


def replace_spread(data, old, new):
    """data with every occurrence of old, cut or not, made new."""
    pattern = spread(old)

    def one(m):
        text = m.group(0)
        out = bytearray()
        k = 0
        i = 0
        while i < len(text):
            if k < len(old) and text[i] == old[k]:
                out.append(new[k])
                k += 1
                i += 1
                continue
            gap = re.match(BETWEEN, text[i:])
            step = gap.end() if gap and gap.end() else 1
            out += text[i:i + step]
            i += step
        return bytes(out)

    return pattern.sub(one, data)


def shape(token, fill):
    """A stable token of the same length: each letter and digit the fill
    digit (the same whatever the token held), anything else kept."""
    return bytes(fill if chr(c).isalnum() else c for c in token)


def segments(folder):
    names = sorted(n[:-5] for n in os.listdir(folder) if n.endswith(".ansi"))
    return names


def render(folder, names, data):
    """The screens the segments render, in order."""
    rows = cols = None
    first = open(os.path.join(folder, names[0] + ".screen")).read().split("\n")
    rows = len(first) - 1
    cols = 120
    screen = Screen(rows, cols)
    out = []
    for n in names:
        screen.feed(data[n])
        out.append(screen.text() + "\n")
        size = os.path.join(folder, n + ".size")
        if os.path.exists(size):
            c, r = open(size).read().split()
            screen.resize(int(r), int(c))
    return out


# Where a redraw starts: a run of line erasures (ink's "erase the lines I
# drew"), or right after the end of a synchronized update.
FRAME = re.compile(rb"(?:\x1b\[2K\x1b\[1A){2,}|(?<=\x1b\[\?2026l)")


def retime(reads, a, b):
    """A segment's reads (delay ms, bytes) once its bytes [a, b) are cut
    out: each read keeps the bytes it printed outside the cut, and a read
    left with none gives its delay to the next one that has some."""
    out, at, carry = [], 0, 0
    for delay, size in reads:
        kept = max(0, min(at + size, a) - at) + max(0, at + size - max(at, b))
        at += size
        carry += delay
        if kept:
            out.append((carry, kept))
            carry = 0
    return out


def read_timing(path):
    try:
        with open(path) as f:
            return [tuple(int(x) for x in line.split()) for line in f if line.strip()]
    except OSError:
        return None


def write_timing(path, reads):
    with open(path, "w") as f:
        for delay, size in reads:
            f.write("%d %d\n" % (delay, size))


def shrink(folder, names, data, screens, limit):
    """data with each segment over `limit` bytes cut in its middle, where
    every screen still renders as captured, and the cut ([a, b)) of each
    segment cut."""
    want = [screens[n] for n in names]
    out = dict(data)
    cut = {}
    for n in names:
        seg = out[n]
        if len(seg) <= limit:
            continue
        cuts = [m.start() for m in FRAME.finditer(seg)]
        heads = [c for c in cuts if c >= limit // 4][:3]
        tails = [c for c in reversed(cuts) if c <= len(seg) - limit // 4][:20]
        done = False
        for a in heads:
            for b in tails:
                if b <= a:
                    continue
                trial = dict(out)
                trial[n] = seg[:a] + seg[b:]
                if render(folder, names, trial) == want:
                    out = trial
                    cut[n] = (a, b)
                    done = True
                    break
            if done:
                break
        if not done:
            print("scrub: %s: %s kept whole (%d bytes)" % (folder, n, len(seg)), file=sys.stderr)
    return out, cut


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("--replace", action="append", default=[])
    ap.add_argument("--pattern", action="append", default=[])
    ap.add_argument("--shrink", type=int, default=32768)
    args = ap.parse_args()
    names = segments(args.folder)
    if not names:
        return 0
    data = {n: open(os.path.join(args.folder, n + ".ansi"), "rb").read() for n in names}
    screens = {n: open(os.path.join(args.folder, n + ".screen")).read() for n in names}

    if render(args.folder, names, data) != [screens[n] for n in names]:
        print("scrub: %s: the segments do not render their screens" % args.folder, file=sys.stderr)
        return 0
    shrunk, cut = shrink(args.folder, names, data, screens, args.shrink)
    if shrunk != data:
        data = shrunk
        for n in names:
            with open(os.path.join(args.folder, n + ".ansi"), "wb") as f:
                f.write(data[n])
        for n, (a, b) in cut.items():
            timing = os.path.join(args.folder, n + ".timing")
            reads = read_timing(timing)
            if reads is not None:
                write_timing(timing, retime(reads, a, b))

    pairs = []
    for r in args.replace:
        old, _, new = r.partition("=")
        if len(old) != len(new):
            raise SystemExit("scrub: %s and %s differ in length" % (old, new))
        pairs.append((old.encode(), new.encode()))
    printed = ESCAPES.sub(b"", b"".join(data[n] for n in names))
    fill = ord("1")
    for p in args.pattern:
        for token in dict.fromkeys(m.group(1) for m in re.finditer(p.encode(), printed)):
            if len(token) >= 4:
                pairs.append((token, shape(token, fill)))
                fill = fill + 1 if fill < ord("9") else ord("1")
    pairs = [(o, n) for o, n in pairs if o != n]
    if not pairs:
        return 0

    new_data = dict(data)
    new_screens = dict(screens)
    for old, new in pairs:
        for n in names:
            new_data[n] = replace_spread(new_data[n], old, new)
            new_screens[n] = replace_spread(new_screens[n].encode(), old, new).decode()
    if render(args.folder, names, new_data) != [new_screens[n] for n in names]:
        print("scrub: %s: left as captured, the replacements would change the screens: %s"
              % (args.folder, ", ".join(o.decode() for o, _ in pairs)), file=sys.stderr)
        return 0
    for n in names:
        with open(os.path.join(args.folder, n + ".ansi"), "wb") as f:
            f.write(new_data[n])
        with open(os.path.join(args.folder, n + ".screen"), "w") as f:
            f.write(new_screens[n])
    return 0


if __name__ == "__main__":
    sys.exit(main())
