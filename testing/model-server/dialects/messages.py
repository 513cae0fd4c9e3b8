"""The messages dialect of the loopback model server (see ../server.py).

handle(h, path, body, Scenario, done_text) answers the request and returns
True when the path is this dialect's, else returns False.

A minimal streaming Messages API: text answers (slow ones too), failures,
hangs and a `Bash` tool call ([cmd]) with its final text.
"""
import itertools
import json
import time

_ids = itertools.count(1)


def _last_user_text(body):
    """The text of the last user message, and whether its last block is a
    tool's result."""
    messages = (body or {}).get("messages") or []
    for message in reversed(messages):
        if message.get("role") != "user":
            continue
        content = message.get("content")
        if isinstance(content, str):
            return content, False
        texts = []
        tool_result = False
        for block in content or []:
            if not isinstance(block, dict):
                continue
            if block.get("type") == "text":
                text = block.get("text") or ""
                # Reminders the program adds are not the user's words.
                if not text.lstrip().startswith("<system-reminder>"):
                    texts.append(text)
            elif block.get("type") == "tool_result":
                tool_result = True
        return "\n".join(texts), tool_result and not texts
    return "", False


def _stream_text(h, scenario, model, text):
    msg_id = "msg_loop_%d" % next(_ids)
    h.start_stream()
    h.sse({"type": "message_start", "message": {
        "id": msg_id, "type": "message", "role": "assistant", "model": model,
        "content": [], "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": 10, "output_tokens": 1}}}, "message_start")
    h.sse({"type": "content_block_start", "index": 0,
           "content_block": {"type": "text", "text": ""}}, "content_block_start")
    pieces = [w + " " for w in text.split(" ")]
    pieces[-1] = pieces[-1].rstrip()
    for piece in pieces:
        h.pace(scenario, len(pieces))
        h.sse({"type": "content_block_delta", "index": 0,
               "delta": {"type": "text_delta", "text": piece}}, "content_block_delta")
    h.sse({"type": "content_block_stop", "index": 0}, "content_block_stop")
    h.sse({"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
           "usage": {"output_tokens": len(pieces)}}, "message_delta")
    h.sse({"type": "message_stop"}, "message_stop")


def _stream_tool(h, model, command):
    msg_id = "msg_loop_%d" % next(_ids)
    h.start_stream()
    h.sse({"type": "message_start", "message": {
        "id": msg_id, "type": "message", "role": "assistant", "model": model,
        "content": [], "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": 10, "output_tokens": 1}}}, "message_start")
    h.sse({"type": "content_block_start", "index": 0, "content_block": {
        "type": "tool_use", "id": "toolu_loop_%d" % next(_ids), "name": "Bash", "input": {}}},
        "content_block_start")
    h.sse({"type": "content_block_delta", "index": 0, "delta": {
        "type": "input_json_delta",
        "partial_json": json.dumps({"command": command, "description": "Run a command"})}},
        "content_block_delta")
    h.sse({"type": "content_block_stop", "index": 0}, "content_block_stop")
    h.sse({"type": "message_delta", "delta": {"stop_reason": "tool_use", "stop_sequence": None},
           "usage": {"output_tokens": 5}}, "message_delta")
    h.sse({"type": "message_stop"}, "message_stop")


def _tool_result_text(body):
    messages = (body or {}).get("messages") or []
    for block in (messages[-1].get("content") if messages else None) or []:
        if isinstance(block, dict) and block.get("type") == "tool_result":
            content = block.get("content")
            if isinstance(content, list):
                return "\n".join(b.get("text", "") for b in content if isinstance(b, dict))
            return str(content or "")
    return ""


def _user_scenario_text(body):
    """The text of the last user message that is not only a tool's result."""
    messages = (body or {}).get("messages") or []
    for i in range(len(messages), 0, -1):
        text, only_result = _last_user_text({"messages": messages[:i]})
        if text and not only_result:
            return text
    return ""


def handle(h, path, body, Scenario, done_text):
    if path == "/api/hello":
        h.send_json(200, {"ok": True})
        return True
    if path == "/v1/messages/count_tokens":
        h.send_json(200, {"input_tokens": 10})
        return True
    if path != "/v1/messages":
        return False
    text, only_result = _last_user_text(body)
    scenario = Scenario(_user_scenario_text(body) if only_result else text)
    if scenario.hang:
        h.hang()
    if scenario.fail:
        h.send_error_json(scenario.fail)
        return True
    model = (body or {}).get("model") or "claude-loopback"
    answer = scenario.answer_text()
    if only_result:
        answer = done_text(_tool_result_text(body))
    elif scenario.tool == "cmd" and (body or {}).get("stream"):
        _stream_tool(h, model, scenario.tool_arg)
        return True
    if not (body or {}).get("stream"):
        h.send_json(200, {"id": "msg_loop_%d" % next(_ids), "type": "message", "role": "assistant",
                          "model": model, "content": [{"type": "text", "text": answer}],
                          "stop_reason": "end_turn", "stop_sequence": None,
                          "usage": {"input_tokens": 10, "output_tokens": 5}})
        return True
    _stream_text(h, scenario, model, answer)
    time.sleep(0)
    return True
