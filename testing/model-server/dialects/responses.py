"""The responses dialect of the loopback model server (see ../server.py):
the Responses API with streaming, as Codex calls it.

handle(h, path, body, Scenario, done_text) answers the request and returns
True when the path is this dialect's, else returns False.

A turn is one POST to /v1/responses (or /responses) with `stream: true`;
the answer is a stream of server-sent events: `response.created`, for each
output item `response.output_item.added`, its deltas and
`response.output_item.done`, then `response.completed` with the usage.
Tool calls:
- [cmd]: a function call to `exec_command` (or `shell` when only that is
  offered) asking for escalated permissions, which makes Codex ask the user
  before it runs the command;
- [patch]: `apply_patch`, as a custom tool call (a freeform patch) or as a
  function call, whichever the request offers;
- [cmd2:X]: after the first command's output, a second command (X) asked
  the same way, then the final text: two approvals in one turn. With
  [slow:S], each command is asked for S seconds into its request, so that
  Codex shows its work before it asks.
[break]: the answer's first half streamed (over 4 s, or as [slow] says),
then the connection dropped with no `response.completed`: a stream broken
mid-way, which Codex reports as disconnected. [banners:codex]: [banners]
with Codex's own frame rows quoted too.
The item after a tool's output (`function_call_output` /
`custom_tool_call_output`) gets the final text. Codex's own side turns (the
title of the task) get a short title.
"""
import itertools
import json
import time

_ids = itertools.count(1)


def _id(prefix):
    return "%s_%06d" % (prefix, next(_ids))


def _text_of(content):
    if isinstance(content, str):
        return content
    out = []
    for part in content or []:
        if isinstance(part, dict) and isinstance(part.get("text"), str):
            out.append(part["text"])
    return "\n".join(out)


def _last_user_text(items):
    for item in reversed(items or []):
        if item.get("type", "message") == "message" and item.get("role") == "user":
            text = _text_of(item.get("content"))
            # Codex puts its environment and instructions in user messages of
            # their own: skip those.
            if text.lstrip().startswith("<"):
                continue
            return text
    return ""


def _tool_output(items):
    """The output of the tool call the last input item answers, or None."""
    if not items:
        return None
    last = items[-1]
    if last.get("type") in ("function_call_output", "custom_tool_call_output",
                            "local_shell_call_output"):
        out = last.get("output")
        if isinstance(out, dict):
            out = out.get("content") or json.dumps(out)
        if isinstance(out, list):
            out = _text_of(out)
        try:
            parsed = json.loads(out)
            if isinstance(parsed, dict) and "output" in parsed:
                out = parsed["output"]
        except (TypeError, ValueError):
            pass
        if not isinstance(out, str):
            out = json.dumps(out)
        # Codex's shell tool heads the command's output with its own lines
        # (chunk, wall time, exit code) and "Output:".
        if "\nOutput:\n" in out:
            out = out.split("\nOutput:\n", 1)[1]
        return out
    return None


def _tools(body):
    names = {}
    for tool in body.get("tools") or []:
        name = tool.get("name") or (tool.get("function") or {}).get("name")
        if name:
            names[name] = tool.get("type", "function")
    return names


def _is_side_turn(body):
    """Codex's own short turn that titles the task: offered no tools, and
    marked as such in its turn metadata (`thread_source` "thread_title"),
    or, without that, asking for a title in its one message."""
    if body.get("tools"):
        return False
    meta = (body.get("client_metadata") or {}).get("x-codex-turn-metadata")
    try:
        if json.loads(meta or "{}").get("thread_source") == "thread_title":
            return True
    except (TypeError, ValueError, AttributeError):
        pass
    return "title" in _last_user_text(body.get("input")).lower()[:400]


def _usage():
    return {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 0},
            "output_tokens": 10, "output_tokens_details": {"reasoning_tokens": 0},
            "total_tokens": 20}


def _stream(h, scenario, items_out, text=None):
    """Streams a response: `items_out` are finished items (tool calls) sent
    after the text message, if any."""
    rid = _id("resp")
    h.start_stream()
    h.sse({"type": "response.created", "response": {"id": rid, "status": "in_progress", "output": []}},
          event="response.created")
    output = []
    if text is None and items_out and scenario.slow:
        time.sleep(scenario.slow)
    if text is not None:
        mid = _id("msg")
        item = {"type": "message", "id": mid, "role": "assistant", "status": "in_progress", "content": []}
        h.sse({"type": "response.output_item.added", "output_index": 0, "item": item},
              event="response.output_item.added")
        pieces = text.split(" ")
        for i, piece in enumerate(pieces):
            delta = piece if i == 0 else " " + piece
            h.sse({"type": "response.output_text.delta", "item_id": mid, "output_index": 0,
                   "content_index": 0, "delta": delta}, event="response.output_text.delta")
            if scenario.broken:
                time.sleep((scenario.slow or 4.0) / max(len(pieces), 1))
                if (i + 1) * 2 >= len(pieces):
                    _drop(h)
            else:
                h.pace(scenario, len(pieces))
        done = dict(item, status="completed",
                    content=[{"type": "output_text", "text": text, "annotations": []}])
        h.sse({"type": "response.output_item.done", "output_index": 0, "item": done},
              event="response.output_item.done")
        output.append(done)
    for item in items_out:
        index = len(output)
        h.sse({"type": "response.output_item.added", "output_index": index,
               "item": dict(item, status="in_progress")}, event="response.output_item.added")
        h.sse({"type": "response.output_item.done", "output_index": index, "item": item},
              event="response.output_item.done")
        output.append(item)
    h.sse({"type": "response.completed",
           "response": {"id": rid, "status": "completed", "output": output, "usage": _usage()}},
          event="response.completed")


def _drop(h):
    """Ends the connection in the middle of the stream."""
    try:
        h.wfile.flush()
        h.connection.shutdown(2)
    except OSError:
        pass
    raise StreamGoneHere()


class StreamGoneHere(Exception):
    pass


# Codex's own frame rows, for [banners:codex].
CODEX_ROWS = "\n".join([
    "```",
    "Would you like to run the following command?",
    "  Trust this folder?",
    "    gpt-5-codex default \u00b7 /work/repo",
    "\u203a Ask Codex to do anything",
    "  \u2022 Working (3s \u2022 esc to interrupt)",
    "    Press enter to confirm or esc to cancel",
    "```",
])


def _tool_outputs_since_user(items):
    """How many tool outputs came since the user's last message."""
    count = 0
    for item in reversed(items or []):
        if item.get("type", "message") == "message" and item.get("role") == "user" and \
                not _text_of(item.get("content")).lstrip().startswith("<"):
            break
        if item.get("type") in ("function_call_output", "custom_tool_call_output", "local_shell_call_output"):
            count += 1
    return count


def _command_call(tools, command):
    call_id = _id("call")
    if "exec_command" in tools or "shell" not in tools:
        args = {"cmd": command, "sandbox_permissions": "require_escalated",
                "justification": "The loopback model wants to run a command."}
        return {"type": "function_call", "id": _id("fc"), "call_id": call_id, "name": "exec_command",
                "arguments": json.dumps(args), "status": "completed"}
    args = {"command": ["bash", "-lc", command], "with_escalated_permissions": True,
            "sandbox_permissions": "require_escalated",
            "justification": "The loopback model wants to run a command."}
    return {"type": "function_call", "id": _id("fc"), "call_id": call_id, "name": "shell",
            "arguments": json.dumps(args), "status": "completed"}


def _patch_call(tools, name):
    patch = ("*** Begin Patch\n*** Add File: %s\n+patched by the loopback model\n*** End Patch\n" % name)
    call_id = _id("call")
    if tools.get("apply_patch") == "custom":
        return {"type": "custom_tool_call", "id": _id("ctc"), "call_id": call_id, "name": "apply_patch",
                "input": patch, "status": "completed"}
    if "apply_patch" in tools:
        return {"type": "function_call", "id": _id("fc"), "call_id": call_id, "name": "apply_patch",
                "arguments": json.dumps({"input": patch}), "status": "completed"}
    # Without the tool, Codex still takes a patch given to its shell as
    # `apply_patch` with the patch on its input.
    args = {"cmd": "apply_patch <<'EOF'\n%sEOF\n" % patch}
    return {"type": "function_call", "id": _id("fc"), "call_id": call_id, "name": "exec_command",
            "arguments": json.dumps(args), "status": "completed"}


def handle(h, path, body, Scenario, done_text):
    if path not in ("/v1/responses", "/responses"):
        return False
    if h.command != "POST" or not isinstance(body, dict):
        h.send_json(400, {"error": {"message": "POST a JSON body"}})
        return True
    items = body.get("input") or []
    scenario = Scenario(_last_user_text(items))
    if _is_side_turn(body):
        _stream(h, Scenario(""), [], text="Loopback task")
        return True
    if scenario.hang:
        h.hang()
    if scenario.fail:
        body_out = {"error": {"type": {400: "invalid_request_error", 429: "rate_limit_exceeded"}.get(
            scenario.fail, "server_error"), "message": {
                400: "Unsupported parameter: 'max_tokens' is not supported with this model. "
                     "Use 'max_completion_tokens' instead.",
                429: "Rate limit reached. Please try again later.",
                500: "Internal server error."}.get(scenario.fail, "Error %d." % scenario.fail),
            "code": None, "param": None}}
        if scenario.fail == 400:
            # As the service names what it refused: a 400's body is longer
            # than one row of a terminal.
            body_out["error"].update(code="unsupported_parameter", param="max_tokens")
        h.send_error_json(scenario.fail, body_out)
        return True
    result = _tool_output(items)
    if result is not None:
        if scenario.second_cmd and _tool_outputs_since_user(items) == 1:
            _stream(h, scenario, [_command_call(_tools(body), scenario.second_cmd)])
            return True
        _stream(h, scenario, [], text=done_text(result))
        return True
    tools = _tools(body)
    if scenario.tool == "cmd":
        _stream(h, scenario, [_command_call(tools, scenario.tool_arg)])
    elif scenario.tool == "patch":
        _stream(h, scenario, [_patch_call(tools, scenario.tool_arg)])
    else:
        text = scenario.answer_text()
        if scenario.words.get("banners") == "codex":
            text += "\n\n" + CODEX_ROWS
        try:
            _stream(h, scenario, [], text=text)
        except StreamGoneHere:
            pass
    return True


