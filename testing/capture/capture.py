#!/usr/bin/env python3
"""Runs a real agent program in a pseudo-terminal, plays a user at its
screen, and keeps what it printed as fixtures for the fakes.

The screen is rendered with libvterm (Debian's libvterm0, through ctypes),
the library the core renders agent terminals with, and the program gets the
answers a terminal gives (cursor position, device attributes) as it would
from the browser's terminal.

    capture.py --out DIR [--log DIR] [--cols 120] [--rows 36] [--cwd DIR]
               [--env K=V]... [--no-answers]
               --step STEP [--step STEP]... -- PROGRAM [ARG]...

The program gets PATH, USER, LOGNAME and SHELL from the caller, TERM
xterm-256color, COLORTERM truecolor, LANG C.UTF-8, and the --env pairs.

Steps, in order:
    wait:TEXT[@SECONDS]  until the rendered screen shows TEXT (default 60 s;
                         a timeout prints the screen and fails)
    gone:TEXT[@SECONDS]  until it no longer shows TEXT
    bytes:TEXT[@SECONDS] until the bytes printed since the last mark hold
                         TEXT (escapes as for send:), e.g. a mode switch
    quiet:SECONDS        until the program printed nothing for SECONDS
    sleep:SECONDS        waits
    send:BYTES           writes BYTES (\\r, \\n, \\x1b, \\xNN escapes)
    type:TEXT            writes TEXT one key at a time, 30 ms apart
    mark:NAME            keeps what was printed since the last mark as
                         NAME.ansi, the screen as NAME.screen, and when
                         each piece of it came as NAME.timing: one line
                         per read, "DELAY_MS BYTES", the delay counted
                         from the read before, or from the mark or the
                         keys sent before it when those came later (the
                         fakes replay a segment so)
    resize:COLSxROWS:NAME  marks NAME as mark: does, then gives the terminal
                         that size (the program gets SIGWINCH); NAME.size
                         holds "COLS ROWS", the size every later segment
                         renders at
    hook:N[@SECONDS]     until the hooks log (--hooks) holds its Nth hook,
                         so that the next mark cuts the output where the
                         program called it (default 60 s)
    exit[@SECONDS]       waits for the program's end; keeps its code as
                         exit-code
    kill                 ends the program (SIGTERM, then SIGKILL)
    silent               from here on the terminal answers none of the
                         program's queries, as a client attached to the
                         core's terminal socket that answers none (the
                         core leaves them to the client)

Everything printed also goes to all.ansi, a log of steps and of the
answers given to the program's queries, with times, to steps.log, and the
screen at the end to last.screen, in the --log folder (default --out).
With --hooks FILE (one JSON object a line, appended by the program's
hooks), steps.log also tells when each hook came, with its event's name.
"""
import argparse
import ctypes
import ctypes.util
import fcntl
import json
import os
import pty
import re
import select
import signal
import struct
import sys
import termios
import time


class VTermPos(ctypes.Structure):
    _fields_ = [("row", ctypes.c_int), ("col", ctypes.c_int)]


class VTermRect(ctypes.Structure):
    _fields_ = [("start_row", ctypes.c_int), ("end_row", ctypes.c_int),
                ("start_col", ctypes.c_int), ("end_col", ctypes.c_int)]


OUTPUT_CB = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)


class Screen:
    def __init__(self, rows, cols):
        lib = ctypes.CDLL(ctypes.util.find_library("vterm") or "libvterm.so.0")
        lib.vterm_new.restype = ctypes.c_void_p
        lib.vterm_new.argtypes = [ctypes.c_int, ctypes.c_int]
        lib.vterm_set_utf8.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.vterm_obtain_screen.restype = ctypes.c_void_p
        lib.vterm_obtain_screen.argtypes = [ctypes.c_void_p]
        lib.vterm_screen_reset.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.vterm_screen_enable_altscreen.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.vterm_input_write.restype = ctypes.c_size_t
        lib.vterm_input_write.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.vterm_screen_get_text.restype = ctypes.c_size_t
        lib.vterm_screen_get_text.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, VTermRect]
        lib.vterm_output_set_callback.argtypes = [ctypes.c_void_p, OUTPUT_CB, ctypes.c_void_p]
        self.lib, self.rows, self.cols = lib, rows, cols
        self.vt = lib.vterm_new(rows, cols)
        lib.vterm_set_utf8(self.vt, 1)
        self.screen = lib.vterm_obtain_screen(self.vt)
        lib.vterm_screen_enable_altscreen(self.screen, 1)
        lib.vterm_screen_reset(self.screen, 1)
        self.replies = b""

        def on_output(data, length, _user):
            self.replies += ctypes.string_at(data, length)

        self._cb = OUTPUT_CB(on_output)
        lib.vterm_output_set_callback(self.vt, self._cb, None)

    def feed(self, data):
        # In reads of a terminal's size: libvterm 0.1.4 crashed on a single
        # write of ten megabytes.
        for i in range(0, len(data), 65536):
            self.lib.vterm_input_write(self.vt, data[i:i + 65536], len(data[i:i + 65536]))
        replies, self.replies = self.replies, b""
        return replies

    def resize(self, rows, cols):
        self.lib.vterm_set_size.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.lib.vterm_set_size(self.vt, rows, cols)
        self.rows, self.cols = rows, cols

    def text(self):
        lines = []
        buf = ctypes.create_string_buffer(self.cols * 8)
        for row in range(self.rows):
            n = self.lib.vterm_screen_get_text(self.screen, buf, len(buf), VTermRect(row, row + 1, 0, self.cols))
            lines.append(buf.raw[:n].decode("utf-8", "replace").rstrip())
        return "\n".join(lines)


class Answers:
    """The queries libvterm leaves unanswered and a browser terminal
    answers: the default colours (OSC 10 and 11) and palette entries (OSC 4),
    as a dark terminal. The terminal's name (XTVERSION) and its size in
    pixels stay unanswered, as most terminals leave them: an answer made
    Claude Code send a graphics query that libvterm 0.1.4 prints as text."""

    OSC = re.compile(rb"\x1b\](10|11|4;\d+);\?(\x07|\x1b\\)")

    def __init__(self, enabled):
        self.enabled = enabled
        self.tail = b""

    def feed(self, data):
        if not self.enabled:
            return b""
        text = self.tail + data
        # A query cut at the end of this read is answered with the next one.
        cut = text.rfind(b"\x1b")
        self.tail = text[cut:] if cut >= 0 and len(text) - cut < 32 else b""
        scan = text[:cut] if self.tail else text
        out = b""
        for m in self.OSC.finditer(scan):
            what, end = m.group(1), m.group(2)
            if what == b"10":
                colour = b"rgb:e5e5/e5e5/e5e5"
            elif what == b"11":
                colour = b"rgb:0000/0000/0000"
            else:
                colour = b"rgb:8080/8080/8080"
            out += b"\x1b]" + what + b";" + colour + end
        return out


def unescape(text):
    return text.encode("utf-8").decode("unicode_escape").encode("latin-1")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--log", help="where all.ansi, steps.log and last.screen go (default: --out)")
    ap.add_argument("--cols", type=int, default=120)
    ap.add_argument("--rows", type=int, default=36)
    ap.add_argument("--cwd")
    ap.add_argument("--env", action="append", default=[])
    ap.add_argument("--hooks", help="the log the program's hooks append to, one JSON object a line")
    ap.add_argument("--no-answers", action="store_true",
                    help="leave the colour queries unanswered")
    ap.add_argument("--step", action="append", default=[])
    ap.add_argument("command", nargs="+")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    logdir = args.log or args.out
    os.makedirs(logdir, exist_ok=True)

    # A plain environment, the same from one capture to the next: the
    # caller's own variables (a CI flag, a proxy) change what programs draw.
    env = {k: os.environ[k] for k in ("PATH", "USER", "LOGNAME", "SHELL") if k in os.environ}
    env.update({"TERM": "xterm-256color", "COLORTERM": "truecolor", "LANG": "C.UTF-8"})
    for pair in args.env:
        k, _, v = pair.partition("=")
        env[k] = v
    pid, fd = pty.fork()
    if pid == 0:
        if args.cwd:
            os.chdir(args.cwd)
        os.execvpe(args.command[0], args.command, env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", args.rows, args.cols, 0, 0))

    screen = Screen(args.rows, args.cols)
    answers = Answers(not args.no_answers)
    everything = open(os.path.join(logdir, "all.ansi"), "wb")
    log = open(os.path.join(logdir, "steps.log"), "w")
    since_mark = bytearray()
    # Each read since the last mark: (delay after what came before, bytes).
    timing = []
    start = time.monotonic()
    # What the next read's delay counts from: the read before, the last
    # mark, or the last keys sent, whichever came last.
    state_anchor = {"at": start}
    state = {"last_output": time.monotonic(), "eof": False, "hooks": 0, "silent": False}

    def hooks_seen():
        """The hooks logged so far; each new one is noted as it is seen."""
        if not args.hooks:
            return 0
        try:
            with open(args.hooks) as f:
                lines = [line for line in f.read().split("\n")[:-1] if line.strip()]
        except OSError:
            lines = []
        for line in lines[state["hooks"]:]:
            try:
                name = json.loads(line).get("hook_event_name", "?")
            except ValueError:
                name = "?"
            state["hooks"] += 1
            note("hook %d %s" % (state["hooks"], name))
        return state["hooks"]

    def pump(timeout):
        hooks_seen()
        if state["eof"]:
            time.sleep(timeout)
            return
        r, _, _ = select.select([fd], [], [], timeout)
        if not r:
            return
        try:
            data = os.read(fd, 65536)
        except OSError:
            data = b""
        if not data:
            state["eof"] = True
            return
        now = time.monotonic()
        state["last_output"] = now
        timing.append((now - state_anchor["at"], len(data)))
        state_anchor["at"] = now
        everything.write(data)
        since_mark.extend(data)
        replies = screen.feed(data) + answers.feed(data)
        if replies and state["silent"]:
            note("unanswered %r" % replies)
        elif replies:
            note("reply %r" % replies)
            os.write(fd, replies)

    def note(text):
        log.write("%8.3f %s\n" % (time.monotonic() - start, text))
        log.flush()

    def wait_for(seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            pump(min(0.05, max(0.0, deadline - time.monotonic())))

    def until(cond, seconds, what):
        deadline = time.monotonic() + seconds
        while not cond():
            if time.monotonic() > deadline:
                sys.stderr.write("timed out: %s\n--- screen ---\n%s\n" % (what, screen.text()))
                return False
            pump(0.05)
        return True

    ok = True
    for step in args.step:
        verb, _, arg = step.partition(":")
        if verb.startswith("exit@"):
            verb, _, arg = verb.partition("@")
        note(step)
        if verb in ("wait", "gone"):
            text, _, secs = arg.rpartition("@") if "@" in arg else (arg, "", "60")
            want = verb == "wait"
            ok = until(lambda: (text in screen.text()) == want, float(secs), step)
        elif verb == "bytes":
            text, _, secs = arg.rpartition("@") if "@" in arg else (arg, "", "60")
            want = unescape(text)
            ok = until(lambda: want in since_mark, float(secs), step)
        elif verb == "quiet":
            state["last_output"] = max(state["last_output"], time.monotonic() - 0.001)
            ok = until(lambda: time.monotonic() - state["last_output"] >= float(arg), 600, step)
        elif verb == "sleep":
            wait_for(float(arg))
        elif verb == "silent":
            state["silent"] = True
        elif verb == "hook":
            n, _, secs = arg.partition("@")
            ok = until(lambda: hooks_seen() >= int(n), float(secs or 60), step)
        elif verb == "send":
            os.write(fd, unescape(arg))
            state_anchor["at"] = time.monotonic()
        elif verb == "type":
            for ch in arg:
                os.write(fd, ch.encode("utf-8"))
                state_anchor["at"] = time.monotonic()
                wait_for(0.03)
        elif verb in ("mark", "resize"):
            name = arg
            if verb == "resize":
                size, _, name = arg.partition(":")
                cols, _, rows = size.partition("x")
            with open(os.path.join(args.out, name + ".ansi"), "wb") as f:
                f.write(bytes(since_mark))
            with open(os.path.join(args.out, name + ".screen"), "w") as f:
                f.write(screen.text() + "\n")
            with open(os.path.join(args.out, name + ".timing"), "w") as f:
                for delay, size in timing:
                    f.write("%d %d\n" % (round(delay * 1000), size))
            since_mark.clear()
            timing.clear()
            state_anchor["at"] = time.monotonic()
            if verb == "resize":
                # Cut right before the new size, so that a segment renders
                # at one size only.
                with open(os.path.join(args.out, name + ".size"), "w") as f:
                    f.write("%s %s\n" % (cols, rows))
                screen.resize(int(rows), int(cols))
                fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", int(rows), int(cols), 0, 0))
        elif verb == "exit":
            secs = float(arg or 30)
            deadline = time.monotonic() + secs
            code = None
            while time.monotonic() < deadline:
                pump(0.05)
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    code = os.waitstatus_to_exitcode(status)
                    break
            while not state["eof"] and code is not None:
                pump(0.05)
            if code is not None:
                with open(os.path.join(args.out, "exit-code"), "w") as f:
                    f.write("%s\n" % code)
            ok = code is not None
        elif verb == "kill":
            os.kill(pid, signal.SIGTERM)
            until(lambda: state["eof"], 3, step)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        else:
            sys.stderr.write("unknown step %s\n" % step)
            ok = False
        if not ok:
            break
    note("end ok=%s" % ok)
    with open(os.path.join(logdir, "last.screen"), "w") as f:
        f.write(screen.text() + "\n")
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
