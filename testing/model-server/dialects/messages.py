"""The messages dialect of the loopback model server (see ../server.py).

handle(h, path, body, Scenario, done_text) answers the request and returns
True when the path is this dialect's, else returns False.

What it answers (enough for OpenCode and Claude Code):

- `HEAD|GET /api/hello`, `/v1/models...`: 200 with an empty list.
- `POST /v1/messages/count_tokens`: `{"input_tokens": <chars / 4>}`.
- `POST /v1/messages`: the turn the last user message scripts
  (`Scenario`), streamed as server-sent events when the request says
  `"stream": true`, else one JSON message:
  - a text answer: message_start, one content block of text deltas
    (paced over [slow]'s seconds), message_delta with `end_turn`,
    message_stop;
  - [cmd]: a `tool_use` block calling the request's shell tool, found by
    name in its `tools` (`bash` or `Bash`, any case), with the command in
    `command` (and a `description` some programs require), and
    `stop_reason: "tool_use"`; [write] likewise with a `write`/`Write`
    tool (`filePath`/`file_path` and `content`);
  - a request whose last message holds a `tool_result` gets
    `done_text(result)`, paced when the user's message said [slow];
  - [fail:CODE]: that status with an error body (`Retry-After: 1` on
    429/529); [hang]: never answered.
  A request without the tool the scenario names gets a text answer saying
  so, rather than a call the program cannot run.
- Side requests a program makes with no user turn of its own (a title for
  the session: a system prompt asking for one) get a short text.
"""
import json
import uuid

MODEL = "claude-sonnet-4-5"


def handle(h, path, body, Scenario, done_text):
    if path in ("/api/hello", "/v1/api/hello") or path.startswith("/v1/models"):
        h.send_json(200, {"data": [], "has_more": False})
        return True
    if path == "/v1/messages/count_tokens":
        h.send_json(200, {"input_tokens": max(1, len(json.dumps(body or {})) // 4)})
        return True
    if path != "/v1/messages":
        return False
    body = body or {}
    messages = body.get("messages") or []
    user_text = last_user_text(messages)
    scenario = Scenario(user_text)
    result = last_tool_result(messages)
    if result is None and is_title_request(body):
        reply(h, body, scenario, [text_block("Loopback chat")], "end_turn", pace=False)
        return True
    if scenario.hang:
        h.hang()
    if scenario.fail and result is None:
        h.send_error_json(scenario.fail)
        return True
    if result is not None:
        reply(h, body, scenario, [text_block(done_text(result))], "end_turn")
        return True
    if scenario.tool in ("cmd", "write"):
        call = tool_call(body, scenario)
        if call is not None:
            reply(h, body, scenario, [text_block("Running it now."), call], "tool_use")
            return True
        reply(h, body, scenario, [text_block("No %s tool was offered." % scenario.tool)], "end_turn")
        return True
    reply(h, body, scenario, [text_block(scenario.answer_text())], "end_turn")
    return True


# ---- reading the request -------------------------------------------------------------

def content_blocks(message):
    content = message.get("content")
    if isinstance(content, str):
        return [{"type": "text", "text": content}]
    return [b for b in (content or []) if isinstance(b, dict)]


def typed_texts(message):
    """The texts a user typed in a message: programs add reminders of their
    own as text blocks ("<system-reminder>..."), which are not the user's."""
    return [b.get("text", "") for b in content_blocks(message)
            if b.get("type") == "text" and b.get("text", "").strip()
            and not b.get("text", "").lstrip().startswith("<system-reminder>")]


def last_user_text(messages):
    """The text the user last typed (scenario words live there). A program
    may send a new message in the same user turn as the result of a tool
    the user rejected, or after a message whose turn was stopped before any
    answer: the last text block is the newest."""
    for message in reversed(messages):
        if message.get("role") == "user" and typed_texts(message):
            return typed_texts(message)[-1]
    return ""


def last_tool_result(messages):
    """The text of the tool result the last message carries, or None when
    there is none or the user typed something new with it."""
    if not messages or messages[-1].get("role") != "user" or typed_texts(messages[-1]):
        return None
    for block in content_blocks(messages[-1]):
        if block.get("type") == "tool_result":
            content = block.get("content")
            if isinstance(content, list):
                content = "\n".join(c.get("text", "") for c in content if isinstance(c, dict))
            return content if isinstance(content, str) else ""
    return None


def system_text(body):
    system = body.get("system")
    if isinstance(system, list):
        return "\n".join(b.get("text", "") for b in system if isinstance(b, dict))
    return system or ""


def is_title_request(body):
    return not body.get("tools") and "title" in system_text(body).lower()


def find_tool(body, names):
    for tool in body.get("tools") or []:
        if str(tool.get("name", "")).lower() in names:
            return tool
    return None


def tool_call(body, scenario):
    if scenario.tool == "cmd":
        tool = find_tool(body, {"bash"})
        args = {"command": scenario.tool_arg, "description": "Runs the command the user asked for"}
    else:
        tool = find_tool(body, {"write"})
        props = ((tool or {}).get("input_schema") or {}).get("properties") or {}
        key = "filePath" if "filePath" in props else "file_path"
        args = {key: scenario.tool_arg, "content": "hello from the loopback model\n"}
    if tool is None:
        return None
    return {"type": "tool_use", "id": "toolu_" + uuid.uuid4().hex[:24], "name": tool["name"], "input": args}


def text_block(text):
    return {"type": "text", "text": text}


# ---- answering ----------------------------------------------------------------------

def usage():
    return {"input_tokens": 10, "output_tokens": 10, "cache_creation_input_tokens": 0,
            "cache_read_input_tokens": 0}


def reply(h, body, scenario, blocks, stop_reason, pace=True):
    message_id = "msg_" + uuid.uuid4().hex[:24]
    model = body.get("model") or MODEL
    if not body.get("stream"):
        h.send_json(200, {"id": message_id, "type": "message", "role": "assistant", "model": model,
                          "content": blocks, "stop_reason": stop_reason, "stop_sequence": None,
                          "usage": usage()})
        return
    h.start_stream()
    h.sse({"type": "message_start",
           "message": {"id": message_id, "type": "message", "role": "assistant", "model": model,
                       "content": [], "stop_reason": None, "stop_sequence": None, "usage": usage()}},
          event="message_start")
    for index, block in enumerate(blocks):
        if block["type"] == "text":
            h.sse({"type": "content_block_start", "index": index, "content_block": {"type": "text", "text": ""}},
                  event="content_block_start")
            words = block["text"].split(" ")
            for i, word in enumerate(words):
                if pace:
                    h.pace(scenario, len(words))
                h.sse({"type": "content_block_delta", "index": index,
                       "delta": {"type": "text_delta", "text": word if i == 0 else " " + word}},
                      event="content_block_delta")
        else:
            h.sse({"type": "content_block_start", "index": index,
                   "content_block": {"type": "tool_use", "id": block["id"], "name": block["name"], "input": {}}},
                  event="content_block_start")
            h.sse({"type": "content_block_delta", "index": index,
                   "delta": {"type": "input_json_delta", "partial_json": json.dumps(block["input"])}},
                  event="content_block_delta")
        h.sse({"type": "content_block_stop", "index": index}, event="content_block_stop")
    h.sse({"type": "message_delta", "delta": {"stop_reason": stop_reason, "stop_sequence": None},
           "usage": {"output_tokens": 10}}, event="message_delta")
    h.sse({"type": "message_stop"}, event="message_stop")
