#!/usr/bin/env python3
"""A loopback model server: the real agent programs do real turns against it
on a machine with no network. Used by the capture scripts and by hand; never
by the test suite or CI.

    server.py --port-file F [--log F] [--port N] [--delay S]

Listens on 127.0.0.1 (a free port unless --port), writes the port to the
port file, logs every request as one JSON line to --log (method, path,
headers without secrets' values, body), and answers each API a program
calls through its dialect (`dialects/`):

- `messages`: the Messages API (Claude Code, OpenCode): POST /v1/messages
  (streaming or not), /v1/messages/count_tokens, HEAD /api/hello.
- `responses`: the Responses API (Codex): POST /v1/responses, /responses.
- `gemini`: generateContent / streamGenerateContent / countTokens.

What it answers is scripted by the last user message (`scenario`): words
in square brackets choose the turn, e.g. "[cmd] list the files" or
"please [fail:529]":

| word            | the turn                                                   |
|-----------------|------------------------------------------------------------|
| (none)          | a short text answer ("Hi! ...")                            |
| [cmd] / [cmd:X] | a shell command tool call (X, default `echo kelvo-cmd`), then a final text once its result comes back |
| [write] / [write:NAME] | a file write tool call (NAME, default `hello.txt`), then a final text |
| [patch]         | Codex: an apply_patch call adding `patched.txt`            |
| [slow] / [slow:S] | the answer streamed over S seconds (default 30)          |
| [fail:CODE]     | the status CODE (400, 429, 500, 529) with an error body    |
| [fail:CODE:long] | the same with a message of some 300 characters (an error that wraps on any terminal) |
| [break:CODE]    | Messages API: the answer's first words streamed, then the stream's error event of CODE (a stream broken mid-way); the same request without a stream gets CODE |
| [hang]          | the request is read and never answered                     |
| [rule]          | an answer whose last lines are rules: a markdown "---", then a row of "─" |
| [banners]       | an answer quoting other states' words (error banners, a dialog's title, a working footer), at indents 0, 2 and 4 |
| [cmd2] / [cmd2:X] | Messages API: two shell command calls in one turn (the first `touch made.txt`, then X, default `touch second.txt`), then the final text |
| [long] / [long:N] | an answer of N lines (default 1000): a conversation that takes its program long to draw again when resumed |

A request whose last message is a tool's result gets the final text
("Done: <the first line of the result>"), streamed slowly when the user's
message said [slow].
"""
import argparse
import http.server
import json
import os
import re
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from dialects import gemini, messages, responses  # noqa: E402

DIALECTS = [messages, responses, gemini]
LOG_LOCK = threading.Lock()
LOG_FILE = None
SECRET_HEADERS = {"authorization", "x-api-key", "x-goog-api-key", "api-key"}


class Scenario:
    """What the last user message asks of the server."""

    def __init__(self, text):
        self.text = text or ""
        self.words = {}
        for m in re.finditer(r"\[(\w+)(?::([^\]]*))?\]", self.text):
            self.words[m.group(1).lower()] = m.group(2)
        self.slow = None
        if "slow" in self.words:
            self.slow = float(self.words["slow"] or 30)
        self.fail = None
        if "fail" in self.words:
            code, _, how = (self.words["fail"] or "500").partition(":")
            self.fail = Failure(int(code), LONG_ERROR if how == "long" else None)
        self.hang = "hang" in self.words
        self.broken = None
        if "break" in self.words:
            self.broken = int(self.words["break"] or 529)
        # A second command once the first one's result came back (two
        # permission dialogs in one turn).
        self.second_cmd = None
        if "cmd2" in self.words:
            self.words.setdefault("cmd", "touch made.txt")
            self.second_cmd = self.words["cmd2"] or "touch second.txt"
        if "cmd" in self.words:
            self.tool = "cmd"
            self.tool_arg = self.words["cmd"] or "echo kelvo-cmd"
        elif "write" in self.words:
            self.tool = "write"
            self.tool_arg = self.words["write"] or "hello.txt"
        elif "patch" in self.words:
            self.tool = "patch"
            self.tool_arg = self.words["patch"] or "patched.txt"
        else:
            self.tool = None
            self.tool_arg = None

    def answer_text(self):
        if "rule" in self.words:
            return "Hi! This is the loopback model. Here is a rule:\n\n---\n\n" + "\u2500" * 40
        if "banners" in self.words:
            return BANNERS
        if "long" in self.words:
            return "\n".join("Line %d of a long answer." % i
                             for i in range(1, int(self.words["long"] or 1000) + 1))
        if self.slow:
            return " ".join("word%d" % i for i in range(1, 41)) + "."
        return "Hi! This is the loopback model. How can I help?"


# Words that mean another state on some program's screen, quoted by the
# model: the first lines as paragraphs at the left edge, the rest in a
# code block that keeps their indents.
BANNERS = "\n\n".join([
    "Quoting what programs print:",
    "\u2237 API Error: 529 Overloaded",
    "\u273b Cooking\u2026 (3s \u00b7 esc to interrupt)",
    "\u23bf  Not logged in \u00b7 Please run /login",
    "```\n"
    "  \u2715 [API Error: 500 internal]\n"
    "    \u25a0 unexpected status 401\n"
    "  \u276f Resend your message to try again\n"
    "    Do you want to proceed?\n"
    "  \u2139 Request cancelled.\n"
    "    esc to interrupt\n"
    "```",
    "That is all."])


def done_text(result):
    first = (result or "").strip().splitlines()[:1]
    return "Done: " + (first[0][:80] if first else "(no output)")


class Failure(int):
    """A status code that may carry its own error message (the dialects pass
    the code along as they always did)."""

    def __new__(cls, code, message=None):
        self = super().__new__(cls, code)
        self.message = message
        return self


LONG_ERROR = ("The request is invalid: the conversation holds a tool result whose "
              "matching tool call is missing from the message before it, so the "
              "model cannot tell which call it answers; remove the orphaned "
              "result or send the call again, then retry the request once the "
              "conversation is consistent again.")


def error_body(code):
    """An error body in the shape all three APIs understand well enough."""
    kinds = {400: ("invalid_request_error", "INVALID_ARGUMENT", "The request is invalid."),
             429: ("rate_limit_error", "RESOURCE_EXHAUSTED", "Rate limit reached. Please try again later."),
             500: ("api_error", "INTERNAL", "Internal server error."),
             529: ("overloaded_error", "UNAVAILABLE", "Overloaded.")}
    kind, status, message = kinds.get(code, ("api_error", "INTERNAL", "Error %d." % code))
    message = getattr(code, "message", None) or message
    return {"type": "error", "error": {"type": kind, "message": message, "code": kind,
                                       "status": status}}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    # ---- what the dialects use ----------------------------------------------------
    def send_json(self, status, obj, headers=None):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def error_body(self, code):
        return error_body(code)

    def send_error_json(self, code, obj=None):
        headers = {"Retry-After": "1"} if code in (429, 529) else None
        self.send_json(code, obj or error_body(code), headers)

    def start_stream(self, kind="text/event-stream"):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def sse(self, data, event=None):
        """One server-sent event; `data` is an object (sent as JSON) or text."""
        chunk = ""
        if event:
            chunk += "event: %s\n" % event
        chunk += "data: %s\n\n" % (data if isinstance(data, str) else json.dumps(data))
        try:
            self.wfile.write(chunk.encode())
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            raise StreamGone()

    def pace(self, scenario, pieces):
        """The pause between two streamed pieces of an answer of `pieces`."""
        if scenario.slow:
            time.sleep(scenario.slow / max(pieces, 1))

    def hang(self):
        sys.stderr.write("hang: %s %s\n" % (self.command, self.path))
        while True:
            time.sleep(3600)

    # ---- requests -------------------------------------------------------------------
    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        log_request(self, raw, body)
        path = self.path.split("?", 1)[0]
        try:
            for dialect in DIALECTS:
                if dialect.handle(self, path, body, Scenario, done_text):
                    return
        except StreamGone:
            return
        self.send_json(404, {"error": {"message": "no such path here: %s" % path}})

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any

    def log_message(self, fmt, *args):
        pass


class StreamGone(Exception):
    pass


def log_request(handler, raw, body):
    if LOG_FILE is None:
        return
    headers = {k: ("(set)" if k.lower() in SECRET_HEADERS else v) for k, v in handler.headers.items()}
    record = {"time": time.time(), "method": handler.command, "path": handler.path, "headers": headers,
              "body": body if body is not None else raw.decode("utf-8", "replace")}
    with LOG_LOCK:
        with open(LOG_FILE, "a") as f:
            f.write(json.dumps(record) + "\n")


def main():
    global LOG_FILE
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log")
    args = parser.parse_args()
    LOG_FILE = args.log
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
