#!/bin/sh
# Requests per second of GET /api/v1/health with a token, under wrk, against
# the built kelvo-core on a free port with a private data directory.
#   bench/http/health_wrk.sh [seconds] [connections] [wrk threads]
set -eu
cd "$(dirname "$0")/../.."
secs=${1:-10}
conns=${2:-64}
threads=${3:-4}
bin=build/core-bin/kelvo-core
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps)" >&2; exit 1; }
[ -x "$bin" ] || { echo "build first: scripts/build" >&2; exit 1; }

data=$(mktemp -d)
out=$(mktemp)
KELVO_LOG=warn "$bin" serve --port 0 --data-dir "$data" >"$out" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$data" "$out"' EXIT
port=""
for _ in $(seq 1 100); do
    port=$(sed -n 's|^kelvo-core listening on http://127.0.0.1:||p' "$out")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "the core did not start" >&2; exit 1; }
token=$(cat "$data/core.token")

for path in /api/v1/health /api/v1/version; do
    echo "== GET $path (bearer token, $conns connections, $threads threads, ${secs}s)"
    wrk -t "$threads" -c "$conns" -d "${secs}s" -H "Authorization: Bearer $token" "http://127.0.0.1:$port$path"
done
