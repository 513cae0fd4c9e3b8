"""The gemini dialect of the loopback model server (see ../server.py).

handle(h, path, body, Scenario, done_text) answers the request and returns
True when the path is this dialect's, else returns False.

Gemini CLI (with `security.auth.selectedType = "gemini-api-key"`,
GEMINI_API_KEY and GOOGLE_GEMINI_BASE_URL) calls
`POST /v1beta/models/MODEL:ACTION`:

- `streamGenerateContent?alt=sse`: the turn itself, as server-sent events,
  each a `GenerateContentResponse` (a candidate with parts, the last one
  with `finishReason` "STOP" and the usage);
- `generateContent`: its side calls, which ask for a JSON object
  (`generationConfig.responseMimeType` "application/json" with a schema):
  its model router ("model_choice"), whether the model speaks next
  ("next_speaker"), a loop check; they get an object that fits the schema;
- `countTokens`: a count.

The scenario is the text of the last user content that holds text (a
function's response is the model's own turn going on): "[write]" gives a
`write_file` call (Gemini asks "Apply this change?" unless auto-approved),
"[cmd]" a `run_shell_command` call, and the request that carries the
function's response gets the final text. "[cmd2]" asks for a second
command once the first one's response comes (two confirmations in one
turn); "[break:CODE]" streams the answer's first words, then the error
object of CODE in place of the rest; with "[slow:S]" a tool call comes S
seconds after the text before it, so that the working frame shows before
the confirmation; "[quote]" answers with Gemini's own banner and notes as
paragraphs of the answer.
"""
import json
import re
import time

PATH = re.compile(r"^/(?:v1beta|v1|v1alpha)/models/([^:/]+):(\w+)$")

STATUS = {400: "INVALID_ARGUMENT", 401: "UNAUTHENTICATED", 403: "PERMISSION_DENIED",
          404: "NOT_FOUND", 429: "RESOURCE_EXHAUSTED", 500: "INTERNAL", 503: "UNAVAILABLE",
          529: "UNAVAILABLE"}
MESSAGES = {400: "Request contains an invalid argument.",
            429: "Resource has been exhausted (e.g. check quota).",
            500: "An internal error has occurred. Please retry or report in https://developers.generativeai.google/guide/troubleshooting",
            503: "The model is overloaded. Please try again later.",
            529: "The model is overloaded. Please try again later."}


def error_body(code):
    return {"error": {"code": code, "message": MESSAGES.get(code, "Error %d." % code),
                      "status": STATUS.get(code, "UNKNOWN")}}


def user_text(contents):
    """The text of the last user content that holds text."""
    for content in reversed(contents or []):
        if content.get("role", "user") != "user":
            continue
        texts = [p["text"] for p in content.get("parts") or [] if isinstance(p, dict) and "text" in p]
        if texts:
            return "\n".join(texts)
    return ""


def function_response(contents):
    """The response of the function the last content answers, or None."""
    if not contents:
        return None
    for part in contents[-1].get("parts") or []:
        if isinstance(part, dict) and "functionResponse" in part:
            return part["functionResponse"]
    return None


def result_text(response):
    inner = (response or {}).get("response")
    if isinstance(inner, dict):
        for key in ("output", "result", "error", "content"):
            if key in inner:
                value = inner[key]
                return value if isinstance(value, str) else json.dumps(value)
        return json.dumps(inner)
    return json.dumps(response)


USAGE = {"promptTokenCount": 10, "candidatesTokenCount": 10, "totalTokenCount": 20}


def chunk(parts, finish=False):
    candidate = {"content": {"role": "model", "parts": parts}, "index": 0}
    out = {"candidates": [candidate], "modelVersion": "loopback"}
    if finish:
        candidate["finishReason"] = "STOP"
        out["usageMetadata"] = USAGE
    return out


# "[quote]": an answer whose own paragraphs are Gemini's banner and notes,
# each drawn under the answer's "✦" at its indent.
QUOTE = "\n\n".join(["You may see these:", "\u2715 [API Error: 500 internal]", "\u2139 Request cancelled.",
                      "Queued (press \u2191 to edit):", "That is all."])


def responses_in(contents):
    """How many function responses the conversation's current turn holds."""
    count = 0
    for content in reversed(contents or []):
        parts = content.get("parts") or []
        if any(isinstance(p, dict) and "functionResponse" in p for p in parts):
            count += 1
        elif any(isinstance(p, dict) and "text" in p for p in parts) and content.get("role", "user") == "user":
            break
    return count


def tool_call(scenario):
    if scenario.tool == "write":
        return {"functionCall": {"name": "write_file", "args": {
            "file_path": scenario.tool_arg, "content": "Hello from the loopback model.\n"}}}
    if scenario.tool == "cmd":
        return {"functionCall": {"name": "run_shell_command", "args": {
            "command": scenario.tool_arg, "description": "Runs " + scenario.tool_arg}}}
    return None


def fill_schema(schema, name=""):
    """A value that fits a JSON schema (Gemini's side calls): the router
    picks the quick model, the user speaks next, nothing loops."""
    schema = schema or {}
    kind = str(schema.get("type", "object")).lower()
    if "enum" in schema and schema["enum"]:
        values = schema["enum"]
        for prefer in ("user", "flash"):
            if prefer in values:
                return prefer
        return values[0]
    if kind == "object":
        props = schema.get("properties") or {}
        return {k: fill_schema(v, k) for k, v in props.items()}
    if kind == "array":
        return []
    if kind == "boolean":
        return False
    if kind in ("number", "integer"):
        return 0
    if name == "model_choice":
        return "flash"
    if name == "next_speaker":
        return "user"
    return "loopback"


def side_call(h, body):
    config = (body or {}).get("generationConfig") or {}
    schema = config.get("responseJsonSchema") or config.get("responseSchema")
    if config.get("responseMimeType") == "application/json" or schema:
        text = json.dumps(fill_schema(schema))
    else:
        text = "Loopback title"
    h.send_json(200, chunk([{"text": text}], finish=True))


def stream_turn(h, body, Scenario, done_text):
    contents = (body or {}).get("contents") or []
    scenario = Scenario(user_text(contents))
    if scenario.hang:
        h.hang()
    if scenario.fail:
        h.send_json(scenario.fail, error_body(scenario.fail),
                    {"Retry-After": "1"} if scenario.fail in (429, 503, 529) else None)
        return
    answered = function_response(contents)
    call = None if answered is not None else tool_call(scenario)
    if scenario.second_cmd and answered is not None and responses_in(contents) == 1:
        call = {"functionCall": {"name": "run_shell_command", "args": {
            "command": scenario.second_cmd, "description": "Runs " + scenario.second_cmd}}}
    h.start_stream()
    if call is not None:
        h.sse(chunk([{"text": "I will do that now."}]))
        if scenario.slow:
            time.sleep(scenario.slow)
        h.sse(chunk([call], finish=True))
        return
    if answered is not None:
        text = done_text(result_text(answered))
    elif "quote" in scenario.words:
        text = QUOTE
    else:
        text = scenario.answer_text()
    words = text.split(" ")
    pieces = [" ".join(words[i:i + 4]) + (" " if i + 4 < len(words) else "") for i in range(0, len(words), 4)]
    if scenario.broken:
        # The first words, then the error in place of the rest, as the API
        # ends a stream that broke.
        for piece in pieces[:max(1, len(pieces) // 2)]:
            h.sse(chunk([{"text": piece}]))
            time.sleep(0.3)
        h.sse(error_body(scenario.broken))
        return
    for i, piece in enumerate(pieces):
        h.pace(scenario, len(pieces))
        h.sse(chunk([{"text": piece}], finish=i == len(pieces) - 1))


def handle(h, path, body, Scenario, done_text):
    m = PATH.match(path)
    if not m:
        return False
    action = m.group(2)
    if action == "streamGenerateContent":
        stream_turn(h, body, Scenario, done_text)
    elif action == "generateContent":
        side_call(h, body)
    elif action == "countTokens":
        h.send_json(200, {"totalTokens": 10})
    else:
        h.send_json(404, error_body(404))
    return True
