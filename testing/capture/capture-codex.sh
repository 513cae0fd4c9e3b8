#!/bin/bash
# Captures Codex's screens in a 120x36 terminal: see README.md.
#     capture-codex.sh [CASE]...
PROGRAM=codex
BIN=${CODEX_BIN:-codex}
source "$(dirname "$0")/lib.sh"
# Another version's screens go beside the newest's, under codex@VERSION
# (CODEX_FIXTURES=codex@0.171.0); the root, and so the folders the program
# prints, stay the same.
FIXTURES=$(dirname "$FIXTURES")/${CODEX_FIXTURES:-codex}
mkdir -p "$FIXTURES"

start_servers
fresh_repo

# The loopback model server (../model-server): real turns, scripted by the
# words in the message ("[cmd] ...", "[slow:8] ...", "[fail:429] ...").
MODEL_FILE=$ROOT/server-model.port
rm -f "$MODEL_FILE"
"$PY" "$TOP/testing/model-server/server.py" --port-file "$MODEL_FILE" --log "$LOGS/model-requests.log" \
    2>"$LOGS/server-model.log" &
SERVERS+=($!)
for _ in $(seq 100); do
    [ -s "$MODEL_FILE" ] && break
    sleep 0.1
done
MODEL_PORT=$(cat "$MODEL_FILE")
SCRUB+=("$MODEL_PORT=40404")

# Codex's stream of states (an OSC 7501 sequence it prints as it goes).
IDLE='bytes:\x1b]7501;state=idle@180'
# Loaded: the model and folder row under the box (older versions show no
# "for agents" hint there).
READY='wait:default · /'
# A message as Codex takes it: a bracketed paste, then Enter on its own.
SUBMIT=('send:\x1b[200~Say hi\x1b[201~' 'sleep:0.05' 'send:\r')
# The one-time values of the sign-in link, and session ids.
SCRUB_PATTERNS=('code_challenge=([A-Za-z0-9_-]{20,})' '&state=([A-Za-z0-9_-]{20,})' 'resume ([0-9a-f-]{36})')
# The first screen while Codex loads ("command center"); keys are lost here.
LOADING=('wait:Ask Codex to do anything@180' 'mark:01-loading')

# config PROVIDER [trusted]: a scratch CODEX_HOME whose model provider is
# the loopback server answering 401 (deny), the one that never answers
# (hang), or none (the built-in one, which needs a sign-in).
config() {
    fresh_home
    mkdir -p "$HOME_DIR/.codex"
    local port
    case $1 in
        deny) port=$DENY_PORT ;;
        hang) port=$HANG_PORT ;;
        model) port=$MODEL_PORT ;;
        *) port= ;;
    esac
    {
        if [ -n "$port" ]; then
            cat <<EOF
model_provider = "loopback"
model = "gpt-5-codex"

[model_providers.loopback]
name = "loopback"
base_url = "http://127.0.0.1:$port/v1"
env_key = "OPENAI_API_KEY"
wire_api = "responses"
request_max_retries = 0
stream_max_retries = 0
EOF
        fi
        if [ "${2:-}" = trusted ]; then
            printf '\n[projects."%s"]\ntrust_level = "trusted"\n' "$WORK"
        fi
    } >"$HOME_DIR/.codex/config.toml"
    RUN_ENV=("CODEX_HOME=$HOME_DIR/.codex" "OPENAI_API_KEY=sk-test")
    [ -n "$port" ] || RUN_ENV=("CODEX_HOME=$HOME_DIR/.codex")
    # As the core starts it: a notify program for finished turns.
    RUN_ARGS=(-c 'notify=["true"]')
}

# The steps of a case, in STEPS: those given, with "say:TEXT" standing for
# the keys that submit TEXT as Codex takes a message (a bracketed paste,
# then Enter on its own).
steps() {
    STEPS=()
    local s
    for s in "$@"; do
        case $s in
            say:*) STEPS+=("send:\x1b[200~${s#say:}\x1b[201~" 'sleep:0.05' 'send:\r') ;;
            *) STEPS+=("$s") ;;
        esac
    done
}

# at_prompt CASE PROVIDER STEP...: Codex in a trusted folder with that
# model provider (see config), from its loading screen to its first prompt
# (02-idle), then the steps. With the model server, the prompt is kept once
# Codex stops drawing: its first requests redraw the footer.
at_prompt() {
    local name=$1 provider=$2
    shift 2
    wanted "$name" || return 0
    config "$provider" trusted
    [ -z "${NO_NOTIFY:-}" ] || RUN_ARGS=()
    [ -z "${BEFORE:-}" ] || $BEFORE
    local ready=("$IDLE" "$READY")
    [ "$provider" != model ] || ready+=('quiet:1')
    steps "$@"
    capture "$name" $(narrow) "${LOADING[@]}" "${ready[@]}" 'mark:02-idle' "${STEPS[@]}"
}

# With WIDTH set, the terminal is made that many columns wide before Codex
# draws anything (as a browser's pane resizes a session's terminal right
# after its start): `00-start` holds what it printed before that, with
# `00-start.size`.
narrow() {
    [ -z "${WIDTH:-}" ] || echo "resize:${WIDTH}x36:00-start"
}

# prompted CASE PROMPT STEP...: Codex started with a prompt, as the core
# starts a session with one, against the model server.
prompted() {
    local name=$1 prompt=$2
    shift 2
    wanted "$name" || return 0
    config model trusted
    RUN_ARGS=(-c 'notify=["true"]' "$prompt")
    steps "$@"
    capture "$name" "${STEPS[@]}"
}

# first_message CASE STEP...: as at_prompt against the model server, but
# the steps begin the moment Codex is idle, while its first requests still
# run.
first_message() {
    local name=$1
    shift
    wanted "$name" || return 0
    config model trusted
    steps "$@"
    capture "$name" "${LOADING[@]}" "$IDLE" "$READY" 'mark:02-idle' "${STEPS[@]}"
}

# untrusted CASE STEP...: Codex in a folder it does not trust yet: it asks.
untrusted() {
    local name=$1
    shift
    wanted "$name" || return 0
    config deny
    capture "$name" "${LOADING[@]}" 'wait:Trust this folder?@180' 'bytes:kind=permission' 'mark:02-trust' "$@"
}

# resume_by_id CASE PROMPT FIRST_STEP... -- STEP...: a session started with
# PROMPT and quit once the first steps are played, then resumed by its
# conversation's id (which Codex prints as it quits), from its loading
# screen to its prompt (02-resumed), then the steps.
resume_by_id() {
    local name=$1 prompt=$2
    shift 2
    wanted "$name" || return 0
    local first=()
    while [ "$1" != -- ]; do
        first+=("$1")
        shift
    done
    shift
    config model trusted
    RUN_ARGS=(-c 'notify=["true"]' "$prompt")
    prepare "$name-first" "${first[@]}" 'quiet:2' 'send:\x03' 'quiet:1' 'send:\x03' 'exit@20'
    local id
    id=$(grep -aoE 'codex resume [0-9a-f-]{36}' "$LOGS/$name-first/all.ansi" | tail -1 | cut -d' ' -f3)
    RUN_ARGS=(resume "$id" -c 'notify=["true"]')
    SCRUB+=("$id=01234567-89ab-7cde-8f01-23456789abcd")
    steps "$@"
    capture "$name" "${LOADING[@]}" "${STEPS[@]}"
}

# Signed in with a key, the built-in provider and no network.
sign_in_with_key() {
    printf 'sk-test-0000' | CODEX_HOME=$HOME_DIR/.codex HOME=$HOME_DIR "$BIN" login --with-api-key >/dev/null 2>&1 || true
    reap_home
}

at_prompt start deny

untrusted trust 'send:\r' "$IDLE" "$READY" 'mark:03-idle'

untrusted trust-back 'send:\x1b' 'quiet:3' 'mark:03-back' \
    'send:\x03' 'quiet:3' 'mark:04-ctrl-c' 'exit@10' 'mark:05-exit'

at_prompt working hang "${SUBMIT[@]}" 'wait:esc to interrupt' 'mark:03-working' \
    'sleep:3' 'mark:04-working-3s' \
    'send:\x1b' 'wait:Conversation interrupted' "$IDLE" 'mark:05-interrupted'

# Started as the core starts it (with a notify program), Codex takes Ctrl-C
# while it works as an interrupt.
at_prompt interrupt-ctrl-c hang "${SUBMIT[@]}" 'wait:esc to interrupt' 'sleep:3' 'mark:03-working' \
    'send:\x03' 'wait:Conversation interrupted' "$IDLE" 'quiet:1' 'mark:04-interrupted' \
    'send:\x03' 'quiet:2' 'mark:05-ctrl-c-idle' \
    'send:\x03' 'exit@10' 'mark:06-exit'

# Without a notify program, Ctrl-C while Codex works asks what to do with
# the task instead.
NO_NOTIFY=1 at_prompt ctrl-c-task-dialog hang "${SUBMIT[@]}" 'wait:esc to interrupt' 'sleep:3' 'mark:03-working' \
    'send:\x03' 'wait:Task is still running' 'sleep:1' 'mark:04-task-dialog' \
    'send:\r' 'wait:Conversation interrupted' "$IDLE" 'quiet:1' 'mark:05-cancelled'

at_prompt failed-401 deny "${SUBMIT[@]}" 'wait:401 Unauthorized' 'bytes:state=error' 'quiet:1' 'mark:03-failed'

BEFORE=sign_in_with_key at_prompt offline none "${SUBMIT[@]}" 'wait:esc to interrupt' 'mark:03-working' \
    'wait:Reconnecting@120' 'mark:04-reconnecting' \
    'sleep:30' 'mark:05-reconnecting-30s' \
    'send:\x1b' 'wait:Conversation interrupted' "$IDLE" 'mark:06-interrupted'

if wanted sign-in; then
    # Two sign-ins at once cancel each other (one port for the browser's
    # answer): this case runs alone.
    config none trusted
    capture sign-in 'wait:Sign in with ChatGPT@180' 'quiet:1' 'mark:01-sign-in' \
        'send:\r' 'wait:Finish signing in via your browser' 'quiet:1' 'mark:02-browser' \
        'send:\x1b' 'wait:Choose how you want to use Codex' 'quiet:1' 'mark:03-sign-in' \
        'send:\x1b[B' 'quiet:1' 'mark:04-device-code-chosen' \
        'send:\r' 'wait:failed to request device code@60' 'quiet:1' 'mark:05-device-code-failed' \
        'send:\x1b[B' 'quiet:1' 'mark:06-another-way-chosen' \
        'send:\r' 'wait:Use an OpenAI API key' 'quiet:1' 'mark:07-another-way' \
        'send:\r' 'wait:Paste or type your API key' 'quiet:1' 'mark:08-api-key' \
        'send:\x1b[200~sk-test-0000\x1b[201~' 'wait:sk-test-0000' 'quiet:1' 'mark:09-api-key-typed' \
        'send:\r' "$IDLE" "$READY" 'mark:10-idle'
fi

if wanted resumed; then
    config deny trusted
    prepare resumed-first "${LOADING[@]}" "$IDLE" "$READY" \
        "${SUBMIT[@]}" 'wait:401 Unauthorized' 'quiet:1' \
        'send:\x03' 'quiet:1' 'send:\x03' 'exit@20'
    RUN_ARGS=(resume --last -c 'notify=["true"]')
    capture resumed "${LOADING[@]}" "$IDLE" "$READY" 'mark:02-idle'
fi

# Text and Enter in one write: Codex takes the Enter as a new line.
at_prompt input-not-submitted deny 'quiet:1' 'send:Say hi\r' 'quiet:2' 'mark:03-not-submitted'

if wanted exit-bad-config; then
    config deny trusted
    printf 'model_provider = "missing"\n' >"$HOME_DIR/.codex/config.toml"
    capture exit-bad-config 'exit@60' 'mark:01-exit'
fi

# ---- Real turns against the loopback model server ----------------------------

# A streamed answer, then the turn after it (streamed slowly).
at_prompt answer model 'say:Say hi' 'wait:How can I help?' 'quiet:1' 'mark:03-answered' \
    'say:[slow:4] Tell me more' 'wait:esc to interrupt' 'wait:word2 ' 'mark:04-streaming' \
    'wait:word40.' 'quiet:1' 'mark:05-answered'

# A command the model wants run with escalated permissions: Codex asks.
at_prompt approval model 'say:[cmd] Run it' 'wait:Would you like to run the following command?' 'sleep:1' 'mark:03-approval' \
    'send:y' 'wait:Done: kelvo-cmd' 'quiet:1' 'mark:04-approved'

at_prompt approval-deny model 'say:[cmd] Run it' 'wait:Would you like to run the following command?' 'sleep:1' \
    'mark:03-approval' \
    'send:\x1b' 'gone:Would you like to run' 'quiet:2' 'mark:04-denied' \
    'say:Say hi instead' 'wait:How can I help?' 'quiet:1' 'mark:05-answered'

# The same dialog declined with its keys for choosing: the arrows down to
# its "No" (`04-no-chosen`), then Enter on it.
at_prompt approval-deny-arrows model 'say:[cmd] Run it' 'wait:Would you like to run the following command?' 'sleep:1' \
    'mark:03-approval' \
    'send:\x1b[B' 'sleep:0.3' 'send:\x1b[B' 'wait:› 3. No' 'quiet:0.5' 'mark:04-no-chosen' \
    'send:\r' 'gone:Would you like to run' 'quiet:2' 'mark:05-denied' \
    'say:Say hi instead' 'wait:How can I help?' 'quiet:1' 'mark:06-answered'

# Started with a prompt (as the core starts a session with one): the dialog
# comes before the first turn ends, and Codex's title turn ends meanwhile.
prompted prompt-approval '[cmd] Run it' 'wait:Would you like to run the following command?@180' 'sleep:1' \
    'mark:01-approval' 'send:y' 'wait:Done: kelvo-cmd' 'quiet:1' 'mark:02-approved'

at_prompt patch model 'say:[patch] Add a file' 'wait:Done:' 'quiet:1' 'mark:03-patched'

# A message sent while a turn streams: Codex takes it into the turn under
# way (the stream so far is dropped, the answer is to the message).
at_prompt queued model 'say:[slow:10] Tell me a long story' 'wait:esc to interrupt' 'wait:word2 ' 'mark:03-streaming' \
    'say:Say hi' 'wait:How can I help?' 'quiet:1' 'mark:04-queued'

at_prompt interrupt model 'say:[slow:30] Tell me a long story' 'wait:esc to interrupt' 'wait:word3 ' 'mark:03-streaming' \
    'send:\x1b' 'wait:Conversation interrupted' 'quiet:1' 'mark:04-interrupted'

# A failed turn, then "/quit" typed under its banner: the slash menu.
for code in 429 500; do
    at_prompt failed-$code model "say:[fail:$code] Say hi" "bytes:state=error@60" 'quiet:2' 'mark:03-failed' \
        'type:/quit' 'quiet:1' 'mark:04-slash-menu' \
        'send:\r' 'exit@20' 'mark:05-exit'
done

# A session whose last turn failed, resumed: its banner comes back with the
# conversation, and the next turn answers below it.
resume_by_id resume-failed '[fail:500] Say hi' 'bytes:state=error@120' -- \
    "$IDLE" "$READY" 'quiet:1' 'mark:02-resumed' \
    "${SUBMIT[@]}" 'bytes:state=done@60' 'mark:03-working' 'quiet:2' 'mark:04-answered'

# A session started with a prompt, quit, then resumed.
resume_by_id resume-prompt 'Say hi' 'wait:How can I help?@180' -- \
    "$IDLE" 'wait:How can I help?' "$READY" 'quiet:1' 'mark:02-resumed'

# ---- The turns a session's state follows: failures, stops, dialogs, redraws ----

# Started with a prompt (as the board starts a session) whose turn fails:
# the banner is this first turn's, then a message that works.
prompted prompt-failed '[fail:500] Say hi' "${LOADING[@]}" 'wait:■@120' 'quiet:2' 'mark:02-failed' \
    'say:Say hi' 'wait:How can I help?' 'quiet:1' 'mark:03-answered'

# Esc while the model has not answered yet, then the next message.
at_prompt stop-before-answer model 'say:[hang] Say hi' 'wait:esc to interrupt' 'sleep:2' 'mark:03-working' \
    'send:\x1b' 'wait:Conversation interrupted' 'quiet:1' 'mark:04-stopped' \
    'say:Say hi again' 'wait:How can I help?' 'quiet:1' 'mark:05-answered'

# A message pasted while an answer streams, as the core types one: the box
# holds it (the newest version then shows its work only in the footer's
# hints, "tab to queue message · esc to interrupt"), then its Enter.
at_prompt typed-while-streaming model 'say:[slow:10] Tell me a long story' 'wait:esc to interrupt' 'wait:word2 ' \
    'mark:03-streaming' \
    'send:\x1b[200~Say hi\x1b[201~' 'wait:tab to queue' 'sleep:0.2' 'mark:04-typed' \
    'send:\r' 'wait:How can I help?' 'quiet:1' 'mark:05-answered'

# The first message, sent while Codex's first requests still run: older
# versions hold it ("• Queued follow-up inputs", `03-queued`), then draw it
# above the box with the prompt's hints (`04-taken`) before the work.
first_message queued-first 'say:[slow:4] Tell me a story' 'bytes:state=working' 'mark:03-queued' \
    'wait:› [slow:4] Tell' 'mark:04-taken' 'wait:esc to interrupt' 'mark:05-working' 'quiet:2' 'mark:06-answered'

# Keys typed one at a time while an answer streams: the newest version
# draws each key with the hints row empty (`04-key`), then "tab to queue
# message" (`05-typed`); the Enter holds the message for the turn under way,
# drawn above the box with the prompt's hints ("Messages to be submitted
# after next tool call", `06-held`), until the turn takes it.
at_prompt typed-keys model 'say:[slow:10] Tell me a long story' 'wait:esc to interrupt' 'wait:word2 ' \
    'mark:03-streaming' 'send:S' 'wait:› S' 'mark:04-key' 'wait:tab to queue' 'mark:05-typed' \
    'type:ay hi' 'sleep:0.3' 'send:\r' 'wait:↳ Say hi' 'mark:06-held' \
    'wait:How can I help?' 'quiet:1' 'mark:07-answered'

# A message taken into a streaming turn, then one more after that turn.
at_prompt after-queued model 'say:[slow:10] Tell me a long story' 'wait:esc to interrupt' 'wait:word2 ' \
    'mark:03-streaming' \
    'say:Say hi' 'wait:How can I help?' 'quiet:1' 'mark:04-queued' \
    'say:Say hi once more' 'sleep:2' 'quiet:1' 'mark:05-answered'

# The connection drops after some text, with no end of the stream.
at_prompt stream-broken model 'say:[break] [slow:4] Tell me a story' 'wait:word2 ' 'mark:03-streaming' \
    'wait:■@120' 'quiet:2' 'mark:04-failed'

# A stream broken after some text, then "/exit" sent as the core sends a
# message (a bracketed paste, then Enter): the command's menu is drawn
# between the banner and the box, then the banner stands above "Shutting
# down..." until Codex quits.
at_prompt failed-exit model 'say:[break:500] [slow:4] Tell me a story' 'wait:■@120' 'quiet:2' 'mark:03-failed' \
    'send:\x1b[200~/exit\x1b[201~' 'wait:exit Codex' 'sleep:0.2' 'mark:04-typed' \
    'send:\r' 'wait:Shutting down' 'mark:05-shutting-down' 'exit@20' 'mark:06-exit'

# Two commands in one turn, each asked for, the work shown before each; the
# message's second row names a folder as the box's footer does.
at_prompt two-approvals model \
    'say:[cmd] [cmd2:echo kelvo-cmd2] [slow:3] Run both\nfor gpt-5-codex default · /work/scratch/capture/codex/repo' \
    'wait:esc to interrupt' 'sleep:1' 'mark:03-working' \
    'wait:Would you like to run the following command?' 'sleep:1' 'mark:04-approval' \
    'send:y' 'gone:Would you like to run' 'wait:esc to interrupt' 'mark:05-working' \
    'wait:Would you like to run the following command?' 'sleep:1' 'mark:06-approval' \
    'send:y' 'wait:Done: kelvo-cmd2' 'quiet:2' 'mark:07-answered'

# Text typed (not sent) while the first command runs, then the second
# approval comes up over it: Codex keeps the text in its box under the
# dialog and shows it again once the dialog is answered; Ctrl-U and
# Backspace then empty the box while the turn goes on.
at_prompt left-under-dialog model 'say:[cmd] [cmd2:echo kelvo-cmd2] [slow:4] Run both' \
    'wait:Would you like to run the following command?' 'sleep:1' 'mark:03-approval' \
    'send:y' 'gone:Would you like to run' 'wait:esc to interrupt' 'sleep:0.3' 'mark:04-working' \
    'send:\x1b[200~Say hi after the commands\x1b[201~' 'wait:Say hi after the commands' 'sleep:0.3' 'mark:05-typed' \
    'wait:Would you like to run the following command?' 'sleep:1' 'mark:06-approval' \
    'send:y' 'gone:Would you like to run' 'sleep:0.3' 'mark:07-answered' \
    'send:\x15\x7f\x15\x7f\x15' 'gone:Say hi after the commands' 'sleep:0.3' 'mark:08-cleared' \
    'wait:Done: kelvo-cmd2' 'quiet:2' 'mark:09-done'

# An answer quoting banners and dialogs' words, one ending in a rule, then
# a terminal resized while the next answer streams: Codex draws its history
# again at the new width.
at_prompt banners-resize model 'say:[banners:codex] What does the log say?' 'wait:That is all.' 'wait:esc to cancel' \
    'quiet:1' 'mark:03-quoted' \
    'say:[rule] Sum it up' 'wait:Here is a rule' 'quiet:1' 'mark:04-rule' \
    'say:[slow:8] Tell me a long story' 'wait:esc to interrupt' 'wait:word2 ' 'resize:100x36:05-streaming' \
    'sleep:1' 'mark:06-redrawn' 'wait:word40.' 'quiet:1' 'mark:07-answered'

# Started with a prompt that fails, as the core starts a session, in a
# folder as deep as the core's worktrees: the model and folder row under
# the box, with the task's title after them, is wider than the screen and
# carries on in the rows below it.
if wanted long-folder; then
    (
        WORK=$ROOT/worktrees/repo-6A5RCH/fail-500-say-hi-in-a-worktree-of-the-core
        fresh_repo
        prompted long-folder '[fail:500] Say hi' "${LOADING[@]}" 'wait:■@120' 'quiet:2' 'mark:02-failed' \
            'say:Say hi' 'wait:How can I help?' 'quiet:1' 'mark:03-answered'
    )
fi

# ---- Failures drawn over more than one row, and a dialog redrawn -------------

# A 400 with a JSON body (as most real API errors come): the banner is wider
# than the screen and carries on in the next row, at the first column; then
# a message that works. At 120 columns and at 70.
at_prompt failed-400 model 'say:[fail:400] Say hi' 'bytes:state=error@60' 'quiet:2' 'mark:03-failed' \
    'say:Say hi' 'wait:How can I help?' 'quiet:1' 'mark:04-answered'
WIDTH=70 at_prompt failed-400-narrow model 'say:[fail:400] Say hi' 'bytes:state=error@60' 'quiet:2' \
    'mark:03-failed' 'say:Say hi' 'wait:How can I help?' 'quiet:1' 'mark:04-answered'

# A stream broken after some text, 70 columns wide: "stream disconnected
# before completion..." takes two rows.
WIDTH=70 at_prompt stream-broken-narrow model 'say:[break] [slow:4] Tell me a story' 'wait:word2 ' \
    'mark:03-streaming' 'wait:■@120' 'quiet:2' 'mark:04-failed' \
    'say:Say hi' 'wait:How can I help?' 'quiet:1' 'mark:05-answered'

# Started with a prompt whose turn fails at once with a 400 in a trusted
# folder: the two-row banner drawn within a second of the start.
prompted prompt-failed-400 '[fail:400] Say hi' "${LOADING[@]}" 'wait:■@120' 'quiet:2' 'mark:02-failed' \
    'say:Say hi' 'wait:How can I help?' 'quiet:1' 'mark:03-answered'

# The terminal made narrower than the dialog's rows while the approval of a
# command stands: Codex draws its history again at the new width, then the
# dialog (`04-redrawn`, cut once it stops drawing but for the running
# command's timer); `y` then answers it.
at_prompt approval-resize model 'say:[cmd] Run it' 'wait:Would you like to run the following command?' 'sleep:1' \
    'resize:70x36:03-approval' 'wait:Would you like to run the following command?' 'quiet:0.5' 'mark:04-redrawn' \
    'send:y' 'wait:Done: kelvo-cmd' 'quiet:1' 'mark:05-approved'

# The same, the terminal made shorter and narrower at once (100x30), as a
# browser's pane resized both ways: the terminal cuts the dialog's last
# rows until Codex draws it again, after asking where the cursor is
# (`04-redrawn` was then cut by hand after that query, `04-asked`).
at_prompt approval-resize-rows model 'say:[cmd] Run it' 'wait:Would you like to run the following command?' \
    'sleep:1' 'resize:100x30:03-approval' 'wait:Would you like to run the following command?' 'quiet:0.5' \
    'mark:04-redrawn' 'send:y' 'wait:Done: kelvo-cmd' 'quiet:1' 'mark:05-approved'

# Two messages 0.2 s apart, as the core sends them: the second waits behind
# the first's turn and runs as a turn of its own. Its notify program
# appends each finished turn to a log, so that each segment is cut right
# where Codex called it (`04-first-done`, `05-second-done`; the second
# call is the title's side turn, after the first).
NOTIFY_LOG=$ROOT/notify.jsonl
notify_to_log() {
    rm -f "$NOTIFY_LOG"
    RUN_ARGS=(-c "notify=[\"/bin/sh\",\"-c\",\"printf '%s\\\\n' \\\"\$1\\\" >>$NOTIFY_LOG\",\"notify\"]")
}
if wanted two-quick; then
    CAPTURE_ARGS=(--hooks "$NOTIFY_LOG")
    BEFORE=notify_to_log at_prompt two-quick model 'say:First hi' 'sleep:0.15' 'mark:03-first-sent' \
        'say:Second hi' 'hook:1@60' 'mark:04-first-done' 'hook:3@60' 'mark:05-second-done' 'quiet:1' 'mark:06-idle'
    CAPTURE_ARGS=()
fi

# A message sent while a turn works: Codex sends it to the model at once,
# with the turn's own (the answer under way is dropped), and answers both in
# that one turn: one call of its notify program, whose "input-messages" name
# both (the other call is the title's side turn). It draws its working row
# again a moment after that call.
if wanted while-working; then
    CAPTURE_ARGS=(--hooks "$NOTIFY_LOG")
    BEFORE=notify_to_log at_prompt while-working model 'say:[slow:6] Tell me a long story' 'wait:word2 ' \
        'mark:03-working' 'say:Say hi' 'wait:How can I help' 'mark:04-answered' 'hook:3@60' 'mark:05-notified' \
        'quiet:2' 'mark:06-idle'
    CAPTURE_ARGS=()
fi

# A short message with a long answer (over 128 KiB): Codex hands its notify
# program the answer too, with the ids and the folder, in one argument; too
# long, the program never starts, while the screen draws the turn's end as
# always (`03-answered`, the notify log still empty). The next short turn
# runs it again (`04-notified`), handed both messages: its payload holds
# every message of the conversation (kept as
# testing/agent-output/codex-0.177.3-notify.json). Its screens, the answer
# drawn whole (over 1 MB), are not kept: the fakes replay `answer`'s.
if wanted long-answer; then
    CAPTURE_ARGS=(--hooks "$NOTIFY_LOG")
    BEFORE=notify_to_log at_prompt long-answer model 'say:[long:5000] Say hi' \
        'wait:Line 5000 of a long answer@120' 'quiet:3' 'mark:03-answered' 'say:Say hi' 'hook:1@60' \
        'mark:04-notified' 'quiet:2' 'mark:05-idle'
    CAPTURE_ARGS=()
fi

# ---- Narrower terminals ------------------------------------------------------

# The idle prompt, then the terminal made narrower and shorter (70x30) as a
# browser's pane is, by a client that answers none of Codex's queries:
# Codex asks where its cursor is (`04-asked`: the terminal has cut its last
# frame, the box below the new bottom edge) and, unanswered, draws its
# screen again at the new size 2 s later (`05-redrawn`).
at_prompt narrowed-idle model 'sleep:1' 'silent' 'resize:70x30:03-idle' 'bytes:\x1b[6n' 'mark:04-asked' \
    'wait:Ask Codex to do anything@30' 'quiet:1' 'mark:05-redrawn'

# A message left in the box (pasted, no Enter) in a terminal 80, 70 and 50
# columns wide: while the box holds text, the footer's hints give way and
# only its note at the right edge ("⚠ 2 warnings · f2 to view") stays,
# reaching into the screen's left half at 50.
for width in 80 70 50; do
    WIDTH=$width at_prompt left-in-box-$width model 'send:\x1b[200~Say hi\x1b[201~' 'wait:› Say hi' 'quiet:1' \
        'mark:03-left'
done
