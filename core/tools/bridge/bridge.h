// The stdio tools bridge a chat agent starts as its tool server: JSON-RPC
// 2.0, one message a line, on an input and an output descriptor (standard
// input and output in `kelvo-core mcp`).
//
// It answers "initialize", "ping", "tools/list" (the catalogue) and
// "tools/call", which becomes one POST to "{hook URL}/tools/{name}" on a
// new connection; every other method gets error -32601 "unknown method {}".
// "initialize" answers the protocol version asked for when the bridge
// speaks it (2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25), the newest
// otherwise, and 2025-06-18 when none is asked. An `id` that is not a
// string or a number is refused with error -32600 and id null.
// A line is read with its strings repaired (`json::ReadOptions`): bytes
// that are not UTF-8 and a lone surrogate escape read as U+FFFD, a raw
// control byte in a string as itself, so the message is answered. Lines
// that are not one JSON value (nested at most 127 levels), values that are
// not objects and messages without `id` get no reply. Replies are compact
// JSON with sorted keys and a "\n", written whole, in input order;
// one tool call runs at a time. The bridge keeps no state between messages,
// knows nothing of sessions (the hook token in the URL is its only
// identity) and never logs.
//
// Hook URL, read once at start: `KELVO_HOOK_URL` as it is; when that is
// unset, the whole text of the file named by `KELVO_HOOK_URL_FILE` without
// one trailing "\n"; else empty (then every tool call answers "Kelvo is not
// reachable: …").
//
// A tool call never fails the bridge: its outcome is a result with
// `isError` set: "Kelvo is not reachable: {cause}" when no status came
// (bad URL, connection failure, the time limit), "Kelvo answered {code}
// {reason}" for a status outside 200-299, the failure alone when the body
// cannot be read or is not JSON; else the answer's `text` and `is_error`.
//
// Failures: reading the input ("cannot read standard input: …") or writing
// the output ("cannot write standard output: …") end the bridge with that
// error; end of input ends it with success.
//
// Thread: runs on the caller's executor. A pipe or socket is read and
// written there without blocking (its descriptor is switched to
// non-blocking mode for the run and restored after); any other input or
// output (a file, a terminal) is served on the runtime's blocking pool.
// Writing to a closed pipe must not raise SIGPIPE (the program ignores it).
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace kelvo::mcp {

boost::asio::awaitable<Result<void>> serve_mcp_stdio(int input, int output, std::chrono::milliseconds tool_call_limit);

}  // namespace kelvo::mcp
