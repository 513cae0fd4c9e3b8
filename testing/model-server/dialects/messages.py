"""The messages dialect of the loopback model server (see ../server.py).

handle(h, path, body, Scenario, done_text) answers the request and returns
True when the path is this dialect's, else returns False.

The Messages API as Claude Code and OpenCode call it:

- POST /v1/messages, streamed (server-sent events: message_start, the
  content blocks with their deltas, message_delta, message_stop) or not;
- POST /v1/messages/count_tokens: a rough count;
- HEAD or GET /api/hello: the reachability check Claude Code makes at start.

The turn is chosen by the last user message that holds text (Scenario).
When the request's last message is a tool's result, the answer is the final
text. A tool call names the tool as the request's `tools` list spells it
("Bash" or "bash", "Write" or "write"), and fills the input fields that
tool's schema has (file_path or filePath).

A request without tools is a program's side call (a title, a topic, a
check of its quota): it gets a short text, and only [fail] and [hang] of the
user's words apply to it, so that a slow turn is slow only once.
"""
import itertools
import json
import os
import re
import time
import uuid

IDS = itertools.count(1)


def _text_of(content):
    if isinstance(content, str):
        return content
    out = []
    for block in content or []:
        if isinstance(block, dict) and block.get("type") == "text":
            out.append(block.get("text") or "")
    return "\n".join(out)


def _is_tool_result(message):
    content = message.get("content")
    return isinstance(content, list) and any(
        isinstance(b, dict) and b.get("type") == "tool_result" for b in content)


def _tool_result_text(message):
    for block in message.get("content") or []:
        if isinstance(block, dict) and block.get("type") == "tool_result":
            c = block.get("content")
            return c if isinstance(c, str) else _text_of(c)
    return ""


def _words(message):
    """The user's own words in a message: its last text without the reminders
    a program adds (a message that failed, and the one sent after it, may
    come as two texts of one message)."""
    content = message.get("content")
    texts = [content] if isinstance(content, str) else [
        b.get("text") or "" for b in content or [] if isinstance(b, dict) and b.get("type") == "text"]
    for text in reversed(texts):
        text = re.sub(r"<system-reminder>.*?</system-reminder>", "", text, flags=re.S).strip()
        if text:
            return text
    return ""


def _user_text(messages):
    """The text of the last user message that holds some (the user's words)."""
    for message in reversed(messages or []):
        if message.get("role") == "user" and _words(message):
            return _words(message)
    return ""


def _last_user(messages):
    for message in reversed(messages or []):
        if message.get("role") == "user":
            return message
    return {}


def _find_tool(body, name):
    for tool in body.get("tools") or []:
        if (tool.get("name") or "").lower() == name:
            return tool
    return None


def _strings(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for v in value.values():
            yield from _strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from _strings(v)


def _working_dir(body):
    """The folder the program works in, as its prompt tells the model."""
    for text in _strings(body):
        m = re.search(r"[Ww]orking directory:\s*(/\S+)", text)
        if m:
            return m.group(1)
    return None


def _tool_call(body, scenario):
    """(name, input) of the tool the scenario calls, or None."""
    if scenario.tool == "cmd":
        tool = _find_tool(body, "bash")
        if not tool:
            return None
        return tool["name"], {"command": scenario.tool_arg, "description": "Run the command the user asked for"}
    if scenario.tool == "write":
        tool = _find_tool(body, "write")
        if not tool:
            return None
        props = (tool.get("input_schema") or {}).get("properties") or {}
        key = "filePath" if "filePath" in props else "file_path"
        path = scenario.tool_arg
        if not os.path.isabs(path) and _working_dir(body):
            path = os.path.join(_working_dir(body), path)
        return tool["name"], {key: path, "content": "hello from the loopback model\n"}
    return None


def _message(body, content, stop_reason):
    return {"id": "msg_loopback_%06d" % next(IDS), "type": "message", "role": "assistant",
            "model": body.get("model") or "claude-loopback", "content": content,
            "stop_reason": stop_reason, "stop_sequence": None,
            "usage": {"input_tokens": 10, "output_tokens": 10, "cache_creation_input_tokens": 0,
                      "cache_read_input_tokens": 0}}


def _plan(body, Scenario, done_text):
    """(scenario, text, tool) of the answer; scenario None for a side call."""
    messages = body.get("messages") or []
    scenario = Scenario(_user_text(messages))
    side = not body.get("tools")
    if side:
        return scenario, True, "Loopback title", None
    # A tool's result ends the tool's turn, unless the user's next message
    # came with it (a program sends both in one message after a denial).
    last = _last_user(messages)
    if _is_tool_result(last) and not _words(last):
        # This turn's results only: those after the user's last own words
        # (earlier turns' commands are in the conversation too).
        results = 0
        for m in reversed(messages):
            if m.get("role") != "user":
                continue
            if _words(m):
                break
            results += _is_tool_result(m)
        if scenario.second_cmd and results == 1 and _find_tool(body, "bash"):
            args = {"command": scenario.second_cmd, "description": "Run the second command"}
            return scenario, False, "And one more.", (_find_tool(body, "bash")["name"], args)
        return scenario, False, done_text(_tool_result_text(last)), None
    call = _tool_call(body, scenario)
    if call:
        return scenario, False, "I will do that now.", call
    return scenario, False, scenario.answer_text(), None


def _stream(h, body, scenario, side, text, call):
    slow = scenario.slow and not side
    message = _message(body, [], None)
    h.start_stream()
    h.sse({"type": "message_start", "message": message}, "message_start")
    h.sse({"type": "ping"}, "ping")
    words = re.findall(r"\S+\s*", text) or [text]
    h.sse({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
          "content_block_start")
    # A stream broken mid-way (an overload after some text) sends its first
    # words, then the error event the API sends in place of the rest.
    broken = scenario.broken and not side
    if broken:
        words = words[:max(1, len(words) // 2)]
    for word in words:
        if slow:
            h.pace(scenario, len(words))
        elif broken:
            time.sleep(0.3)
        h.sse({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": word}},
              "content_block_delta")
    if broken:
        h.sse(h.error_body(scenario.broken), "error")
        return
    h.sse({"type": "content_block_stop", "index": 0}, "content_block_stop")
    if call:
        name, args = call
        h.sse({"type": "content_block_start", "index": 1,
               "content_block": {"type": "tool_use", "id": "toolu_loopback_%s" % uuid.uuid4().hex[:16],
                                 "name": name, "input": {}}}, "content_block_start")
        h.sse({"type": "content_block_delta", "index": 1,
               "delta": {"type": "input_json_delta", "partial_json": json.dumps(args)}}, "content_block_delta")
        h.sse({"type": "content_block_stop", "index": 1}, "content_block_stop")
    h.sse({"type": "message_delta", "delta": {"stop_reason": "tool_use" if call else "end_turn",
                                              "stop_sequence": None},
           "usage": {"output_tokens": len(words)}}, "message_delta")
    h.sse({"type": "message_stop"}, "message_stop")


def handle(h, path, body, Scenario, done_text):
    if path == "/api/hello":
        h.send_json(200, {"message": "hello"})
        return True
    if path == "/v1/messages/count_tokens":
        h.send_json(200, {"input_tokens": len(json.dumps(body or {})) // 4})
        return True
    if path != "/v1/messages" or h.command != "POST":
        return False
    body = body or {}
    scenario, side, text, call = _plan(body, Scenario, done_text)
    if scenario.hang:
        h.hang()
    if scenario.fail:
        h.send_error_json(scenario.fail)
        return True
    if body.get("stream"):
        _stream(h, body, scenario, side, text, call)
        return True
    # A program that takes the answer again without a stream once the
    # stream broke meets the same overload.
    if scenario.broken and not side:
        h.send_error_json(scenario.broken)
        return True
    content = [{"type": "text", "text": text}]
    if call:
        content.append({"type": "tool_use", "id": "toolu_loopback_%s" % uuid.uuid4().hex[:16],
                        "name": call[0], "input": call[1]})
    h.send_json(200, _message(body, content, "tool_use" if call else "end_turn"))
    return True
