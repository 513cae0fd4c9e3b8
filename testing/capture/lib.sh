# Shared by the capture-*.sh scripts (sourced, never run by itself): a
# scratch root per program, the loopback servers, fresh homes, and one
# `capture` per case into testing/fake-agents/fixtures/screens/PROGRAM/CASE.
#
# The calling script sets PROGRAM (and BIN, the program to run) before
# sourcing this file; its arguments are the cases to capture (all when none).

set -eu

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOP=$(cd "$HERE/../.." && pwd)
PY=${PYTHON:-python3}
# A fixed root, so that the folders the programs print stay the same from
# one capture to the next (they are part of the screens).
ROOT=${CAPTURE_ROOT:-/work/scratch/capture}/$PROGRAM
FIXTURES=${CAPTURE_FIXTURES:-$TOP/testing/fake-agents/fixtures/screens}/$PROGRAM
WORK=$ROOT/repo
HOME_DIR=$ROOT/home
LOGS=$ROOT/logs
ONLY=" $* "

# The environment every run gets (besides HOME), the program's arguments
# and the folder it runs in (the scratch repository unless a case says
# another, e.g. one of its worktrees); each case sets them.
RUN_ENV=()
RUN_ARGS=()
RUN_CWD=
# More options for capture.py, the same for every case (e.g. --hooks).
CAPTURE_ARGS=()
# Same-length replacements applied to the captured bytes (OLD=NEW), for
# what changes from run to run; the ports are added once the servers run.
SCRUB=()
# Regular expressions whose first group is a token that changes from run
# to run (ids, one-time codes): each is replaced by one of the same shape.
SCRUB_PATTERNS=()

mkdir -p "$ROOT" "$LOGS" "$FIXTURES"
command -v "$BIN" >/dev/null || { echo "$BIN is not on the PATH" >&2; exit 1; }

SERVERS=()
stop_servers() {
    for pid in "${SERVERS[@]}"; do kill "$pid" 2>/dev/null || true; done
    reap_home
}
trap stop_servers EXIT

# start_server MODE STABLE: a loopback server (deny_server.py; MODE "" answers
# 401 to everything, "hang" never answers, "gemini" answers Gemini); prints
# its port, scrubbed to STABLE in the fixtures.
start_server() {
    local file=$ROOT/server-${1:-deny}.port
    rm -f "$file"
    "$PY" "$HERE/deny_server.py" "$file" $1 2>"$LOGS/server-${1:-deny}.log" &
    SERVERS+=($!)
    for _ in $(seq 100); do
        [ -s "$file" ] && break
        sleep 0.1
    done
    # Ephemeral ports have five digits: the stable ones keep the length.
    SCRUB+=("$(cat "$file")=$2")
}

# Two loopback servers: DENY_PORT answers 401 to everything (a revoked
# key), HANG_PORT reads each request and never answers (a turn that works
# until it is interrupted).
start_servers() {
    start_server "" 40401
    start_server hang 40402
    DENY_PORT=$(cat "$ROOT/server-deny.port")
    HANG_PORT=$(cat "$ROOT/server-hang.port")
}

# Ends the processes the program left behind under the scratch home (Codex
# keeps a server running in the background), each by its own id.
reap_home() {
    REAP="$HOME_DIR/" "$PY" - <<'EOF'
import os, signal
mark = os.environ["REAP"].encode()
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            if mark in f.read():
                os.kill(int(pid), signal.SIGTERM)
    except OSError:
        pass
EOF
}

fresh_home() {
    reap_home
    rm -rf "$HOME_DIR"
    mkdir -p "$HOME_DIR"
}

fresh_repo() {
    rm -rf "$WORK"
    mkdir -p "$WORK"
    git -C "$WORK" init -q -b main
    echo "# demo" >"$WORK/README.md"
    git -C "$WORK" add README.md
    git -C "$WORK" -c user.name=capture -c user.email=capture@localhost commit -qm "First commit"
}

wanted() {
    [ "$ONLY" = "  " ] || case "$ONLY" in *" $1 "*) return 0 ;; *) return 1 ;; esac
}

run_capture() {
    local out=$1 log=$2
    shift 2
    local args=(--out "$out" --log "$log" --cwd "${RUN_CWD:-$WORK}" --env "HOME=$HOME_DIR" ${CAPTURE_ARGS[@]+"${CAPTURE_ARGS[@]}"})
    local e s
    for e in ${RUN_ENV[@]+"${RUN_ENV[@]}"}; do args+=(--env "$e"); done
    for s in "$@"; do args+=(--step "$s"); done
    "$PY" "$HERE/capture.py" "${args[@]}" -- "$BIN" ${RUN_ARGS[@]+"${RUN_ARGS[@]}"}
}

# capture CASE STEP...: runs the program with RUN_ENV and RUN_ARGS, plays
# the steps, and keeps each mark of the case among the fixtures, scrubbed.
# A step that fails (a text that never came) is reported and ends the case
# with what was marked so far.
capture() {
    local name=$1
    shift
    echo "== $PROGRAM $name" >&2
    rm -rf "${FIXTURES:?}/$name" "${LOGS:?}/$name"
    if ! run_capture "$FIXTURES/$name" "$LOGS/$name" "$@"; then
        echo "!! $PROGRAM $name: a step failed; see $LOGS/$name/steps.log" >&2
    fi
    reap_home
    local a=()
    for s in ${SCRUB[@]+"${SCRUB[@]}"}; do a+=(--replace "$s"); done
    for s in ${SCRUB_PATTERNS[@]+"${SCRUB_PATTERNS[@]}"}; do a+=(--pattern "$s"); done
    "$PY" "$HERE/scrub.py" "$FIXTURES/$name" ${a[@]+"${a[@]}"} || echo "!! $PROGRAM $name: scrub.py failed" >&2
}

# prepare NAME STEP...: the same run without fixtures, for what a case needs
# first (an earlier session to resume).
prepare() {
    local name=$1
    shift
    echo "-- $PROGRAM $name (preparing)" >&2
    rm -rf "${LOGS:?}/$name"
    run_capture "$LOGS/$name" "$LOGS/$name" "$@" || echo "!! $PROGRAM $name: a step failed" >&2
    reap_home
}
