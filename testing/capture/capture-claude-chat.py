#!/usr/bin/env python3
"""Captures what Claude Code prints as a chat process (stream-JSON on its
pipes, as the core starts it) when a second message comes during a turn,
against the loopback model server (../model-server). By hand only.

    capture-claude-chat.py CLAUDE_BIN OUT_FIXTURES_DIR [SUFFIX [CASE...]]

Three cases (or the CASEs named), each written to
OUT/claude-chat-CASE[SUFFIX]/stdout.jsonl:

- `queued`: the first message's answer streams slowly ("[slow:6]"); a
  second one is sent a second into the stream. The program takes it once
  the first turn has ended: a `result` per message.
- `queued-tool`: the first message runs a shell command ("[cmd:...]"); the
  second is sent while the command runs. The program folds it into the
  running turn with the command's result: one `result` for both.
- `queued-two`: the first message's answer streams slowly ("[slow:8]");
  two more are sent 0.2 s apart a second into the stream.

Every message the program takes is echoed (`--replay-user-messages`), which
is where it took it. What is written is every line the program printed
from the first message to its exit, unchanged, and beside it
`stdout.timing`: for each line, the milliseconds it came after the line
before, or after the message sent before it when that came later (the fake
replays the lines with these delays).
"""
import json
import os
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "model-server", "server.py")
ROOT = os.environ.get("CAPTURE_ROOT", "/work/scratch/capture") + "/claude-chat"
KEY = "sk-ant-api03-capture-key-0000"
SESSION = "11111111-2222-3333-4444-555555555558"

# The first message, what shows its turn works, the messages sent after it
# (seconds after the one before, text), and the `result`s that end them all.
CASES = {
    "queued": ("first [slow:6]", '"content_block_delta"', [(1, "second [slow:3]")], 2),
    "queued-tool": ("first [cmd:sleep 4; echo hi]", '"tool_use"', [(1, "second [slow:3]")], 1),
    "queued-two": ("first [slow:8]", '"content_block_delta"', [(1, "second"), (0.2, "third")], 3),
}


def run(claude, case, out_dir):
    first, started, later, results_wanted = CASES[case]
    shutil.rmtree(ROOT, ignore_errors=True)
    home, repo = ROOT + "/home", ROOT + "/repo"
    os.makedirs(home)
    os.makedirs(repo)
    subprocess.run(["git", "init", "-q", repo], check=True)
    port_file = ROOT + "/port"
    server = subprocess.Popen([sys.executable, SERVER, "--port-file", port_file, "--log", ROOT + "/server.log"])
    try:
        while not os.path.exists(port_file):
            time.sleep(0.05)
        port = open(port_file).read().strip()
        with open(home + "/.claude.json", "w") as f:
            json.dump({"hasCompletedOnboarding": True,
                       "customApiKeyResponses": {"approved": [KEY[-20:]], "rejected": []},
                       "projects": {repo: {"hasTrustDialogAccepted": True}}}, f)
        env = dict(os.environ, HOME=home, ANTHROPIC_API_KEY=KEY,
                   ANTHROPIC_BASE_URL="http://127.0.0.1:" + port)
        env.pop("CLAUDE_CONFIG_DIR", None)
        args = [claude, "-p", "--input-format", "stream-json", "--output-format", "stream-json",
                "--verbose", "--include-partial-messages", "--replay-user-messages",
                "--permission-prompt-tool", "stdio", "--permission-mode", "acceptEdits",
                "--session-id", SESSION]
        proc = subprocess.Popen(args, cwd=repo, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=open(ROOT + "/stderr", "wb"))
        lines = []
        results = [0]
        # When each line came, and when the last message went out.
        came = []
        sent_at = []

        def reader():
            for raw in proc.stdout:
                came.append(time.monotonic())
                lines.append(raw)
                try:
                    if json.loads(raw).get("type") == "result":
                        results[0] += 1
                except ValueError:
                    pass

        threading.Thread(target=reader, daemon=True).start()

        def user(text):
            message = {"type": "user", "message": {"role": "user", "content": [{"type": "text", "text": text}]},
                       "parent_tool_use_id": None, "session_id": ""}
            sent_at.append(time.monotonic())
            proc.stdin.write((json.dumps(message) + "\n").encode())
            proc.stdin.flush()

        user(first)
        while not any(started.encode() in line for line in lines):
            time.sleep(0.05)
        for gap, text in later:
            time.sleep(gap)
            user(text)
        deadline = time.time() + 60
        while results[0] < results_wanted and time.time() < deadline:
            time.sleep(0.1)
        time.sleep(2)  # nothing more comes
        proc.stdin.close()
        code = proc.wait(timeout=90)
    finally:
        server.kill()
    folder = os.path.join(out_dir, "claude-chat-" + case + (sys.argv[3] if len(sys.argv) > 3 else ""))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "stdout.jsonl"), "wb") as f:
        f.write(b"".join(lines))
    with open(os.path.join(folder, "stdout.timing"), "w") as f:
        before = sent_at[0]
        for at in came:
            before = max([before] + [s for s in sent_at if s <= at])
            f.write("%d\n" % round((at - before) * 1000))
            before = at
    if code:
        with open(os.path.join(folder, "exit"), "w") as f:
            f.write("%d\n" % code)
    print(case, "results:", results[0], "exit:", code)


def main():
    for case in sys.argv[4:] or CASES:
        run(sys.argv[1], case, sys.argv[2])


if __name__ == "__main__":
    main()
