#!/usr/bin/env python3
"""A loopback server that refuses every request with 401, as an account
whose key was revoked: the agents' own error paths, without any network.

    deny_server.py PORT_FILE [hang|gemini]

Listens on 127.0.0.1 at a free port, writes the port to PORT_FILE, and
answers every request (any method, any path, streaming or not) with 401 and
a JSON error body in the shape the OpenAI, Anthropic and Google APIs use.
With `hang`, it reads each request and never answers: a turn that works
until it is interrupted. With `gemini`, it answers Gemini's generate calls
with the one-word reply "Hi" (streamed or not), so that a session has a
finished turn to resume; anything else still gets 401.
"""
import http.server
import json
import sys
import time

MODE = sys.argv[2] if len(sys.argv) > 2 else ""
HANG = MODE == "hang"
REPLY = {"candidates": [{"content": {"parts": [{"text": "Hi"}], "role": "model"},
                         "finishReason": "STOP", "index": 0}],
         "usageMetadata": {"promptTokenCount": 1, "candidatesTokenCount": 1, "totalTokenCount": 2}}


class Deny(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def refuse(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        if HANG:
            sys.stderr.write("hang: %s %s\n" % (self.command, self.path))
            while True:
                time.sleep(3600)
        if MODE == "gemini" and ":streamGenerateContent" in self.path:
            self.answer(200, "text/event-stream", b"data: " + json.dumps(REPLY).encode() + b"\r\n\r\n")
            return
        if MODE == "gemini" and ":generateContent" in self.path:
            self.answer(200, "application/json", json.dumps(REPLY).encode())
            return
        body = json.dumps({
            "error": {
                "message": "Incorrect API key provided.",
                "type": "authentication_error",
                "code": "invalid_api_key",
                "status": "UNAUTHENTICATED",
            },
            "type": "error",
        }).encode()
        self.answer(401, "application/json", body)

    def answer(self, status, kind, body):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = refuse

    def log_message(self, fmt, *args):
        sys.stderr.write("deny: %s %s\n" % (self.command, self.path))


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Deny)
    with open(sys.argv[1], "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
