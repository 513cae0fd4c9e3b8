#!/bin/bash
# Captures OpenCode's screens in a 120x36 terminal: see README.md.
#     capture-opencode.sh [CASE]...
# CAPTURE_PROGRAM names the fixtures' folder: opencode@1.18.33 for an older version.
PROGRAM=${CAPTURE_PROGRAM:-opencode}
BIN=${OPENCODE_BIN:-opencode}
source "$(dirname "$0")/lib.sh"

start_servers
fresh_repo

IDLE=('wait:Ask anything@240' 'quiet:2')
# Session ids and the times in their default titles.
SCRUB_PATTERNS=('ses_([A-Za-z0-9]{20,})' 'New session - ([0-9T:.-]{20,})Z')
SUBMIT=('send:Say hi' 'sleep:0.2' 'send:\r')

# The loopback model server (../model-server), for real turns: its port
# is scrubbed to 40403.
MODEL_PORT_FILE=$ROOT/server-model.port
rm -f "$MODEL_PORT_FILE"
"$PY" "$TOP/testing/model-server/server.py" --port-file "$MODEL_PORT_FILE" --log "$LOGS/model-requests.jsonl" \
    2>"$LOGS/server-model.log" &
SERVERS+=($!)
for _ in $(seq 100); do
    [ -s "$MODEL_PORT_FILE" ] && break
    sleep 0.1
done
MODEL_PORT=$(cat "$MODEL_PORT_FILE")
SCRUB+=("$MODEL_PORT=40403")

# config [deny|hang|bad|model]: a scratch HOME (and XDG folders) whose model
# is Anthropic's at a loopback server, or the built-in free model (no
# argument), which needs the network. With `model`, the model server
# answers and OpenCode asks before it runs a shell command.
config() {
    fresh_home
    local dir=$HOME_DIR/.config/opencode port= extra=
    mkdir -p "$dir"
    case ${1:-} in
        deny) port=$DENY_PORT ;;
        hang) port=$HANG_PORT ;;
        model) port=$MODEL_PORT extra=',
  "permission": {"bash": "ask"}' ;;
        bad) echo '{"model": ' >"$dir/opencode.json" ;;
    esac
    if [ -n "$port" ]; then
        cat >"$dir/opencode.json" <<EOF
{
  "\$schema": "https://opencode.ai/config.json",
  "provider": {"anthropic": {"options": {"baseURL": "http://127.0.0.1:$port/v1", "apiKey": "sk-ant-capture"}}},
  "model": "anthropic/claude-sonnet-4-5"$extra
}
EOF
    fi
    RUN_ENV=("XDG_CONFIG_HOME=$HOME_DIR/.config" "XDG_DATA_HOME=$HOME_DIR/.local/share"
        "XDG_CACHE_HOME=$HOME_DIR/.cache" "XDG_STATE_HOME=$HOME_DIR/.local/state")
    RUN_ARGS=()
    RUN_CWD=
}

if wanted start; then
    config deny
    capture start "${IDLE[@]}" 'mark:01-idle'
fi

if wanted working; then
    config hang
    capture working "${IDLE[@]}" 'mark:01-idle' \
        "${SUBMIT[@]}" 'wait:esc interrupt@60' 'mark:02-working' \
        'sleep:3' 'mark:03-working-3s' \
        'send:\x1b' 'sleep:0.5' 'mark:04-esc-once' \
        'send:\x1b' 'gone:esc interrupt@30' 'quiet:1' 'mark:05-interrupted'
fi

if wanted interrupt-ctrl-c; then
    # Ctrl-C while OpenCode works ends it (a second one while it closes
    # kills it with SIGINT before it prints how to continue).
    config hang
    capture interrupt-ctrl-c "${IDLE[@]}" 'mark:01-idle' \
        "${SUBMIT[@]}" 'wait:esc interrupt@60' 'mark:02-working' \
        'send:\x03' 'exit@30' 'mark:03-exit'
fi

if wanted failed-401; then
    config deny
    capture failed-401 "${IDLE[@]}" 'mark:01-idle' \
        "${SUBMIT[@]}" 'wait:esc interrupt@60' 'mark:02-working' \
        'wait:Incorrect API key@600' 'gone:esc interrupt' 'quiet:1' 'mark:03-failed'
fi

if wanted offline; then
    config
    capture offline "${IDLE[@]}" 'mark:01-idle' \
        "${SUBMIT[@]}" 'wait:esc interrupt@60' 'mark:02-working' \
        'wait:retrying in@300' 'mark:03-retrying' \
        'gone:esc interrupt@900' 'quiet:1' 'mark:04-failed'
fi

if wanted resumed; then
    config deny
    prepare resumed-first "${IDLE[@]}" "${SUBMIT[@]}" 'wait:Incorrect API key@600' 'gone:esc interrupt' \
        'quiet:1' 'send:/exit' 'sleep:0.5' 'send:\r' 'exit@30'
    RUN_ARGS=(--continue)
    # The session's own view: its messages, and no placeholder in the box.
    capture resumed 'wait:Incorrect API key@240' 'wait:tab agents' 'quiet:2' 'mark:01-idle'
fi

if wanted exit-bad-config; then
    config bad
    capture exit-bad-config 'exit@120' 'mark:01-exit'
fi

# How each way of typing a message ends (see input.md).
if wanted input-one-write; then
    config deny
    capture input-one-write "${IDLE[@]}" 'mark:01-idle' 'send:Say hi\r' 'sleep:3' 'mark:02-sent'
fi
if wanted input-paste; then
    config deny
    capture input-paste "${IDLE[@]}" 'mark:01-idle' \
        'send:\x1b[200~Say hi\x1b[201~' 'sleep:0.05' 'send:\r' 'sleep:3' 'mark:02-sent'
fi
if wanted input-multi-line; then
    config deny
    capture input-multi-line "${IDLE[@]}" 'mark:01-idle' \
        'send:\x1b[200~line one\nline two\x1b[201~' 'sleep:0.05' 'send:\r' 'sleep:3' 'mark:02-sent'
fi

# ---- Real work, against the loopback model server ------------------------------------
# type_message TEXT: the steps that type TEXT as a user does, then Enter.
type_message() {
    printf '%s\n' "send:$1" 'sleep:0.3' 'send:\r'
}
mapfile -t HI < <(type_message 'Say hi')
# An answer streamed over 3 s, so that its working screen is seen.
mapfile -t HI_SLOW < <(type_message '[slow:3] Say hi')
# ended MARK: the steps that wait for the turn's end (its work gone, the
# screen still), marked MARK.
ended() {
    printf '%s\n' 'gone:esc interrupt@60' 'quiet:1' "mark:$1"
}
# turn TEXT WORKING ENDED: TEXT typed, its work marked WORKING, its end ENDED.
turn() {
    type_message "$1"
    printf '%s\n' 'wait:esc interrupt@60' "mark:$2"
    ended "$3"
}
# stop [ASKED] STOPPED: Esc, and the second once OpenCode asks for it (the
# ask marked ASKED when given); the stopped turn marked STOPPED.
stop() {
    printf '%s\n' 'send:\x1b' 'wait:esc again@5'
    [ $# -gt 1 ] && printf '%s\n' "mark:$1" && shift
    printf '%s\n' 'send:\x1b' 'gone:esc again@30' 'quiet:1' "mark:$1"
}

if wanted answer; then
    # A streamed answer, and the turn after it.
    config model
    mapfile -t FIRST < <(turn '[slow:3] Say hi' 02-working 03-answered)
    mapfile -t SECOND < <(turn '[slow:3] Say hi again' 04-working-again 05-answered-again)
    capture answer "${IDLE[@]}" 'mark:01-idle' "${FIRST[@]}" "${SECOND[@]}"
fi

if wanted permission-allow; then
    config model
    mapfile -t CMD < <(type_message '[cmd] list the files')
    capture permission-allow "${IDLE[@]}" 'mark:01-idle' \
        "${CMD[@]}" 'wait:Permission required@60' 'quiet:1' 'mark:02-permission' \
        'send:\r' 'gone:Permission required@30' 'wait:Done: kelvo-cmd@60' 'gone:esc interrupt@60' 'quiet:1' \
        'mark:03-answered'
fi

if wanted permission-deny; then
    # Esc rejects the command, and the turn ends.
    config model
    mapfile -t CMD < <(type_message '[cmd] list the files')
    capture permission-deny "${IDLE[@]}" 'mark:01-idle' \
        "${CMD[@]}" 'wait:Permission required@60' 'quiet:1' 'mark:02-permission' \
        'send:\x1b' 'gone:Permission required@30' 'quiet:1' 'mark:03-rejected'
fi

if wanted permission-reject; then
    # "Reject" chosen with the arrow keys and Enter.
    config model
    mapfile -t CMD < <(type_message '[cmd] list the files')
    capture permission-reject "${IDLE[@]}" 'mark:01-idle' \
        "${CMD[@]}" 'wait:Permission required@60' 'quiet:1' 'mark:02-permission' \
        'send:\x1b[C' 'sleep:0.3' 'send:\x1b[C' 'quiet:1' 'mark:03-reject-selected' \
        'send:\r' 'quiet:2' 'mark:04-after'
fi

if wanted permission-message; then
    # A message typed while the dialog stands.
    config model
    mapfile -t CMD < <(type_message '[cmd] list the files')
    capture permission-message "${IDLE[@]}" 'mark:01-idle' \
        "${CMD[@]}" 'wait:Permission required@60' 'quiet:1' 'mark:02-permission' \
        'send:yes please' 'sleep:0.3' 'send:\r' 'quiet:2' 'mark:03-typed'
fi

if wanted queued; then
    # A message sent while a turn streams waits for it, then runs.
    config model
    mapfile -t SLOW < <(type_message '[slow:8] Say hi slowly')
    mapfile -t ANSWERED < <(ended 04-answered)
    capture queued "${IDLE[@]}" 'mark:01-idle' \
        "${SLOW[@]}" 'wait:word2@60' 'mark:02-streaming' \
        "${HI[@]}" 'sleep:1' 'mark:03-queued' \
        'wait:How can I help?@60' "${ANSWERED[@]}"
fi

if wanted interrupt; then
    # Esc mid-stream asks for a second one, which stops the turn.
    config model
    mapfile -t SLOW < <(type_message '[slow:60] Say hi slowly')
    mapfile -t STOP < <(stop 03-esc-once 04-interrupted)
    capture interrupt "${IDLE[@]}" 'mark:01-idle' "${SLOW[@]}" 'wait:word3@60' 'mark:02-streaming' "${STOP[@]}"
fi

if wanted stopped-before-text; then
    # A turn stopped before the model said anything. The fixtures' segment
    # 02-message was then cut by hand out of 02-working, where the message's
    # box and the turn's footer are drawn and the status row is not yet (a
    # moment the core may look at): rename 02-working and later to 03- and
    # on, and split it at the first byte after that frame's input box.
    config model
    mapfile -t HANG < <(type_message '[hang] Say hi')
    mapfile -t STOP < <(stop 03-esc-once 04-interrupted)
    capture stopped-before-text "${IDLE[@]}" 'mark:01-idle' \
        "${HANG[@]}" 'wait:esc interrupt@60' 'sleep:1' 'mark:02-working' "${STOP[@]}"
fi

for code in 429 500 529; do
    if wanted failed-$code; then
        # It retries these, then tells the failure. The fixtures' 429 case
        # has 04-ending cut by hand out of 04-failed, at the frame it draws
        # just before the error box (status row cleared, bare footer).
        config model
        mapfile -t FAIL < <(type_message "Say hi [fail:$code]")
        capture failed-$code "${IDLE[@]}" 'mark:01-idle' \
            "${FAIL[@]}" 'wait:esc interrupt@60' 'mark:02-working' \
            'wait:etrying@120' 'mark:03-retrying' \
            'gone:esc interrupt@900' 'quiet:1' 'mark:04-failed'
    fi
done

if wanted resumed-prompt; then
    # A session started with a prompt (as the core starts one: its first
    # screen shows the prompt in the box before it sends it), ended, and
    # taken up again with --continue. The fixtures' 02-sent was cut by hand
    # out of 02-working, after the frame it draws once it sent the prompt:
    # the first screen again, its box empty with the placeholder.
    config model
    RUN_ARGS=('--prompt=Say hi')
    capture started-with-prompt 'wait:Say hi@240' 'mark:01-prompt' 'wait:esc interrupt@60' 'mark:02-working' \
        'wait:How can I help?@240' 'gone:esc interrupt@60' 'quiet:1' 'mark:03-answered' \
        'send:/exit' 'sleep:0.5' 'send:\r' 'exit@30' 'mark:04-exit'
    RUN_ARGS=(--continue)
    mapfile -t AGAIN < <(turn '[slow:3] Say hi' 02-working 03-answered)
    capture resumed-prompt 'wait:How can I help?@240' 'wait:ctrl+p commands' 'quiet:2' 'mark:01-idle' "${AGAIN[@]}"
fi

if wanted stopped-while-loading; then
    # Started with a prompt and Esc pressed while it still loads: dropped,
    # the prompt's turn works on. Two Esc once its work shows stop it.
    config model
    RUN_ARGS=('--prompt=[slow:30] Count slowly to forty')
    mapfile -t STOP < <(stop 03-esc-once 04-interrupted)
    capture stopped-while-loading 'bytes:\x1b[?1049h@60' 'mark:01-loading' 'send:\x1b' \
        'wait:esc interrupt@240' 'sleep:1' 'mark:02-working' "${STOP[@]}"
fi

# ---- Turn endings the core must tell apart --------------------------------------------
if wanted prompt-failed; then
    # Started with a prompt whose first turn fails at once (a 400 is not
    # retried).
    config model
    RUN_ARGS=('--prompt=Say hi [fail:400]')
    capture prompt-failed 'wait:Say hi@240' 'mark:01-prompt' 'wait:esc interrupt@60' 'mark:02-working' \
        'gone:esc interrupt@120' 'quiet:1' 'mark:03-failed'
fi

if wanted esc-once; then
    # One Esc asks for a second one; without it the turn goes on and ends
    # answered. Then the next message. The 1.18.33 fixtures' 02-sent was
    # cut by hand out of 02-streaming, after the frame that draws the
    # message just sent right above the box, with no row between.
    config model
    mapfile -t SLOW < <(type_message '[slow:10] Say hi slowly')
    mapfile -t ANSWERED < <(ended 05-answered)
    mapfile -t NEXT < <(turn 'Say hi' 06-working 07-answered)
    capture esc-once "${IDLE[@]}" 'mark:01-idle' \
        "${SLOW[@]}" 'wait:word2@60' 'mark:02-streaming' \
        'send:\x1b' 'wait:esc again@5' 'mark:03-esc-once' \
        'gone:esc again@30' 'mark:04-hint-gone' "${ANSWERED[@]}" "${NEXT[@]}"
fi

if wanted stopped-then-message; then
    # A turn stopped before any answer, then the next message.
    config model
    mapfile -t HANG < <(type_message '[hang] Say hi')
    mapfile -t STOP < <(stop 03-interrupted)
    mapfile -t NEXT < <(turn 'Say hi' 04-working 05-answered)
    capture stopped-then-message "${IDLE[@]}" 'mark:01-idle' \
        "${HANG[@]}" 'wait:esc interrupt@60' 'sleep:1' 'mark:02-working' "${STOP[@]}" "${NEXT[@]}"
fi

if wanted queued-then-message; then
    # A message queued behind a streaming turn, both answered, then one more.
    config model
    mapfile -t SLOW < <(type_message '[slow:6] Say hi slowly')
    mapfile -t ANSWERED < <(ended 04-answered)
    mapfile -t NEXT < <(turn 'Say hi again' 05-working 06-answered)
    capture queued-then-message "${IDLE[@]}" 'mark:01-idle' \
        "${SLOW[@]}" 'wait:word2@60' 'mark:02-streaming' \
        "${HI[@]}" 'sleep:1' 'mark:03-queued' \
        'wait:How can I help?@60' "${ANSWERED[@]}" "${NEXT[@]}"
fi

if wanted stream-broken; then
    # An overload that breaks the stream after some text (it retries, each
    # try adding the text again); then /exit, and the session taken up
    # again: the failed turn is in what it replays. The fixtures'
    # 03-ending was cut by hand out of 03-failed, after the frame it draws
    # just before the error box (the failure in a toast, the turn's footer
    # under its text, no work shown). 1.18.31 shows none of the text
    # (BREAK_SEEN='sleep:8'). resumed-failed's 02-later (4 s
    # without output) was left out, and its 02-drawing cut by hand out of
    # 02-working, in the middle of a frame drawn with the cursor hidden
    # (the user's message box drawn, the footer above it half redrawn).
    config model
    mapfile -t BREAK < <(type_message '[break:529] Say hi')
    capture stream-broken "${IDLE[@]}" 'mark:01-idle' \
        "${BREAK[@]}" "${BREAK_SEEN:-wait:loopback@60}" 'mark:02-text' \
        'gone:esc interrupt@600' 'quiet:1' 'mark:03-failed' 'sleep:3' 'quiet:1' 'mark:04-later' \
        'send:/exit' 'sleep:0.5' 'send:\r' 'exit@30' 'mark:05-exit'
    RUN_ARGS=(--continue)
    mapfile -t NEXT < <(turn 'Say hi' 03-working 04-answered)
    capture resumed-failed 'wait:ctrl+p commands@240' 'quiet:2' 'mark:01-idle' 'sleep:4' 'quiet:1' 'mark:02-later' \
        "${NEXT[@]}"
fi

if wanted permission-after-work; then
    # The dialog comes after the turn's first words, so the working frame
    # stands before it; Enter allows the command.
    config model
    mapfile -t CMD < <(type_message '[slow:3] [cmd] list the files')
    capture permission-after-work "${IDLE[@]}" 'mark:01-idle' \
        "${CMD[@]}" 'wait:esc interrupt@60' 'mark:02-working' \
        'wait:Permission required@60' 'quiet:1' 'mark:03-permission' \
        'send:\r' 'gone:Permission required@30' 'wait:Done: kelvo-cmd@60' 'gone:esc interrupt@60' 'quiet:1' \
        'mark:04-answered'
fi

if wanted failed-then-message; then
    # A turn that fails at once (400), then the next message, answered.
    config model
    mapfile -t FAIL < <(type_message 'Say hi [fail:400]')
    mapfile -t FAILED < <(ended 02-failed)
    mapfile -t NEXT < <(turn 'Say hi' 03-working 04-answered)
    capture failed-then-message "${IDLE[@]}" 'mark:01-idle' \
        "${FAIL[@]}" 'wait:The request is invalid@60' "${FAILED[@]}" "${NEXT[@]}"
fi

if wanted failed-long; then
    # A turn that fails at once with an error of some 300 characters: the
    # conversation's error block and the toast drawn beside it both wrap
    # over several rows. Then the terminal made 70 columns wide, and the
    # same failure again.
    config model
    mapfile -t FAIL < <(type_message 'Say hi [fail:400:long]')
    mapfile -t AGAIN < <(type_message 'Again [fail:400:long]')
    capture failed-long "${IDLE[@]}" 'mark:01-idle' \
        "${FAIL[@]}" 'wait:esc interrupt@60' 'gone:esc interrupt@120' 'quiet:1' 'resize:70x36:02-failed' \
        'sleep:1' 'quiet:2' 'mark:03-narrow' \
        "${AGAIN[@]}" 'wait:esc interrupt@60' 'gone:esc interrupt@120' 'quiet:1' 'mark:04-failed-narrow'
fi

if wanted start-narrow; then
    # A terminal made 70 columns wide while OpenCode loads: its first
    # screen draws the box at the left, a tip under it and its folder and
    # version over two rows. Then a turn.
    config model
    mapfile -t NARROW_HI < <(turn '[slow:3] Say hi' 03-working 04-answered)
    capture start-narrow 'sleep:1' 'resize:70x30:01-loading' 'wait:Ask anything@240' 'quiet:2' 'mark:02-idle' \
        "${NARROW_HI[@]}"
fi

if wanted resize-mid-turn; then
    # A terminal made narrower while an answer streams, under an answer
    # that quotes other states' words (its footer's and status row's among
    # them): OpenCode draws the whole frame again at the new width.
    config model
    mapfile -t BANNERS < <(type_message '[banners] Say hi')
    mapfile -t LOT < <(type_message '[slow:8] Say a lot')
    capture resize-mid-turn "${IDLE[@]}" 'mark:01-idle' \
        "${BANNERS[@]}" 'wait:That is all@60' 'gone:esc interrupt@60' 'quiet:1' 'mark:02-quoted' \
        "${LOT[@]}" 'wait:esc interrupt@60' 'wait:word2 @60' 'resize:100x36:03-streaming' \
        'sleep:1' 'mark:04-redrawn' 'wait:word40.@60' 'gone:esc interrupt@60' 'quiet:1' 'mark:05-answered'
fi

if wanted box-lines; then
    # What the box shows, after a first turn, of a message of two lines
    # typed into it, and of its first line with an empty one under it
    # (Ctrl-U empties the line the cursor is on).
    config model
    capture box-lines "${IDLE[@]}" 'mark:01-idle' \
        "${HI[@]}" 'wait:How can I help?@60' 'gone:esc interrupt@60' 'quiet:1' 'mark:02-answered' \
        'send:\x1b[200~line one\nline two\x1b[201~' 'sleep:1' 'quiet:1' 'mark:03-two-lines' \
        'send:\x15' 'sleep:1' 'quiet:1' 'mark:04-empty-last-line'
fi

# ---- Whose conversation a resumed session takes ---------------------------------------
# worktree NAME: a worktree of the scratch repository on its own branch, as
# the core gives each session one; prints its folder.
worktree() {
    local dir=$ROOT/wt-$1
    git -C "$WORK" worktree remove --force "$dir" 2>/dev/null || rm -rf "$dir"
    git -C "$WORK" branch -D "$1" -q 2>/dev/null || true
    git -C "$WORK" worktree add -q -b "$1" "$dir"
    echo "$dir"
}
# goodbye_id CASE: the conversation id OpenCode printed as it exited in a
# case ("opencode -s ses_…"), as captured, before scrubbing.
goodbye_id() {
    grep -ao 'opencode -s ses_[A-Za-z0-9]*' "$LOGS/$1/all.ansi" | tail -1 | cut -d' ' -f3
}

if wanted own-conversation; then
    # Sessions A and B in two worktrees of one repository each make a file,
    # A first, and exit with /exit (which prints the conversation's id);
    # then A is taken up again by that id: its own conversation, its file
    # in its own folder. `continue-takes-latest` is what --continue gives A
    # instead: B's conversation, the latest of the repository, whose
    # folder B's is.
    config model
    A=$(worktree a)
    B=$(worktree b)
    mapfile -t WRITE_A < <(turn '[write:made-by-a.txt] Make a file' 02-working 03-answered)
    RUN_CWD=$A
    capture own-conversation "${IDLE[@]}" 'mark:01-idle' "${WRITE_A[@]}" \
        'send:/exit' 'sleep:0.5' 'send:\r' 'exit@30' 'mark:04-exit'
    mapfile -t WRITE_B < <(turn '[write:made-by-b.txt] Make a file' 02-working 03-answered)
    RUN_CWD=$B
    prepare own-conversation-b "${IDLE[@]}" "${WRITE_B[@]}" 'send:/exit' 'sleep:0.5' 'send:\r' 'exit@30'
    RUN_CWD=$A
    RUN_ARGS=(--continue)
    capture continue-takes-latest 'wait:made-by-b.txt@240' 'wait:ctrl+p commands' 'quiet:2' 'mark:01-idle'
    RUN_ARGS=(-s "$(goodbye_id own-conversation)")
    mapfile -t AGAIN < <(turn '[write:again-by-a.txt] Make another file' 02-working 03-answered)
    capture own-conversation-resumed 'wait:made-by-a.txt@240' 'wait:ctrl+p commands' 'quiet:2' 'mark:01-idle' \
        "${AGAIN[@]}" 'send:/exit' 'sleep:0.5' 'send:\r' 'exit@30' 'mark:04-exit'
    ls "$A" "$B" >"$LOGS/own-conversation-files"
fi

# ---- Stopping a turn that keeps working ---------------------------------------------
# stop_watched ASKED TWICE STOPPED: Esc, and the second once OpenCode asks
# for it (ASKED); a second later (TWICE), and once its work is gone
# (STOPPED): how long the turn still shows it after the second.
stop_watched() {
    printf '%s\n' 'send:\x1b' 'wait:esc again@5' "mark:$1" \
        'send:\x1b' 'gone:esc again@30' 'sleep:1' "mark:$2" 'gone:esc interrupt@90' 'quiet:1' "mark:$3"
}

if wanted stop-long-command; then
    # The interrupt's two Esc while a shell command runs for 25 s, then the
    # next turn. The 1.19.5 fixtures' 05-esc-twice was cut by hand at its
    # eighth read, where the frame shows the command's box, its spinner
    # still turning, over a bare footer with no work in the status row: the
    # rest is 06-output, and the later segments are numbered one up.
    config model
    mapfile -t CMD < <(type_message '[cmd:sleep 25] Wait a while')
    mapfile -t STOP < <(stop_watched 04-esc-once 05-esc-twice 06-stopped)
    mapfile -t NEXT < <(turn 'Say hi' 07-working 08-answered)
    capture stop-long-command "${IDLE[@]}" 'mark:01-idle' \
        "${CMD[@]}" 'wait:Permission required@60' 'quiet:1' 'mark:02-permission' \
        'send:\r' 'gone:Permission required@30' 'sleep:2' 'mark:03-command-running' \
        "${STOP[@]}" "${NEXT[@]}"
fi

if wanted stop-with-queued; then
    # The interrupt's two Esc while an answer streams with a message queued
    # behind it: whether the queued message's turn starts at the stop.
    config model
    mapfile -t SLOW < <(type_message '[slow:20] Say hi slowly')
    mapfile -t QUEUE < <(type_message '[slow:10] Say hi after that')
    mapfile -t STOP < <(stop_watched 04-esc-once 05-esc-twice 06-answered)
    capture stop-with-queued "${IDLE[@]}" 'mark:01-idle' \
        "${SLOW[@]}" 'wait:word2@60' 'mark:02-streaming' \
        "${QUEUE[@]}" 'wait:QUEUED@30' 'mark:03-queued' "${STOP[@]}"
fi

if wanted two-escs-one-write; then
    # Two Esc in one write while an answer streams: read as one key or
    # none, never as the two a stop takes. Then the second press alone.
    config model
    mapfile -t SLOW < <(type_message '[slow:20] Say hi slowly')
    mapfile -t ANSWERED < <(ended 05-answered)
    capture two-escs-one-write "${IDLE[@]}" 'mark:01-idle' \
        "${SLOW[@]}" 'wait:word2@60' 'mark:02-streaming' \
        'send:\x1b\x1b' 'sleep:1.5' 'quiet:0.5' 'mark:03-two-escs' \
        'sleep:4' 'mark:04-later' "${ANSWERED[@]}"
fi

if wanted sizes; then
    # A terminal 60 columns wide and 20 rows high, then 90 wide and 60 high:
    # idle, a turn, a permission dialog, at each size.
    config model
    mapfile -t NARROW < <(turn '[slow:3] Say hi' 03-working 04-answered)
    mapfile -t CMD < <(type_message '[cmd] list the files')
    mapfile -t TALL < <(turn '[slow:3] Say hi again' 08-working 09-answered)
    capture sizes "${IDLE[@]}" 'resize:60x20:01-idle' 'sleep:1' 'quiet:2' 'mark:02-idle-narrow' \
        "${NARROW[@]}" "${CMD[@]}" 'wait:Permission required@60' 'quiet:1' 'mark:05-permission' \
        'send:\r' 'gone:Permission required@30' 'wait:Done: kelvo-cmd@60' 'gone:esc interrupt@60' 'quiet:1' \
        'resize:90x60:06-answered' 'sleep:1' 'quiet:2' 'mark:07-idle-tall' "${TALL[@]}"
fi

if wanted sizes-short-wide; then
    # A terminal 12 rows high (the conversation squeezed to a few rows over
    # the box), then 200 columns wide: idle and a turn at each size.
    config model
    mapfile -t SHORT < <(turn '[slow:3] Say hi' 03-working 04-answered)
    mapfile -t WIDE < <(turn '[slow:3] Say hi again' 07-working 08-answered)
    capture sizes-short-wide "${IDLE[@]}" 'resize:80x12:01-idle' 'sleep:1' 'quiet:2' 'mark:02-idle-short' \
        "${SHORT[@]}" 'resize:200x40:05-resized' 'sleep:1' 'quiet:2' 'mark:06-idle-wide' "${WIDE[@]}"
fi

if wanted second-before-turn; then
    # A second message sent while the first is taken (its box emptied) but
    # its turn not begun (nothing of it drawn yet): whether OpenCode keeps
    # the second, and how its turn shows.
    config model
    mapfile -t SECOND < <(type_message 'Say hi again')
    capture second-before-turn "${IDLE[@]}" 'mark:01-idle' \
        "${HI[@]}" 'wait:Ask anything@30' 'mark:02-taken' "${SECOND[@]}" 'sleep:0.5' 'mark:03-second-sent' \
        'wait:esc interrupt@120' 'mark:04-working' 'gone:esc interrupt@120' 'quiet:3' 'mark:05-answered'
fi
