#!/bin/bash
# Captures Claude Code's screens in a 120x36 terminal: see README.md.
#     capture-claude.sh [CASE]...
# An older version is kept apart: CLAUDE_TAG=2.1.346 gives claude@2.1.346.
PROGRAM=claude${CLAUDE_TAG:+@$CLAUDE_TAG}
BIN=${CLAUDE_BIN:-claude}
source "$(dirname "$0")/lib.sh"

start_servers
fresh_repo

# The loopback model server (testing/model-server): real turns, scripted
# by the words of the message ("[cmd:touch made.txt]", "[fail:529]").
MODEL_PORT_FILE=$ROOT/server-model.port
rm -f "$MODEL_PORT_FILE"
"$PY" "$TOP/testing/model-server/server.py" --port-file "$MODEL_PORT_FILE" \
    --log "$LOGS/model-requests.jsonl" 2>"$LOGS/server-model.log" &
SERVERS+=($!)
for _ in $(seq 100); do
    [ -s "$MODEL_PORT_FILE" ] && break
    sleep 0.1
done
MODEL_PORT=$(cat "$MODEL_PORT_FILE")
SCRUB+=("$MODEL_PORT=40500")
# What Claude's hooks were called with, one JSON object a line: steps.log
# tells when each came, and a `hook:N` step waits for the Nth, so that a
# segment is cut right where Claude called it.
HOOKS_LOG=$ROOT/hooks.jsonl
CAPTURE_ARGS=(--hooks "$HOOKS_LOG")

KEY=sk-ant-api03-capture-key-0000
SESSION=0f3c2a4e-1b5d-4c6e-8f70-9a1b2c3d4e5f
# Claude Code redraws its idle prompt for a moment after it appears.
IDLE=('wait:shift+tab to cycle@120' 'quiet:1')
# A message as the core types it: the text, then Enter in a write of its own.
SUBMIT=('send:Say hi' 'sleep:0.3' 'send:\r')

# config [onboarded] [trusted] [key] [deny|hang]: a scratch HOME with its
# .claude.json; "key" gives Claude an API key it already accepted, deny or
# hang points it at the loopback server.
config() {
    fresh_home
    local onboarded=false trusted=false key=false base= manual=false
    for a in "$@"; do
        case $a in
            onboarded) onboarded=true ;;
            trusted) trusted=true ;;
            key) key=true ;;
            asked-key) key=asked ;;
            deny) base=http://127.0.0.1:$DENY_PORT ;;
            hang) base=http://127.0.0.1:$HANG_PORT ;;
            model) base=http://127.0.0.1:$MODEL_PORT ;;
            manual) manual=true ;;
        esac
    done
    local approved=
    [ $key = true ] && approved="\"${KEY: -20}\""
    if [ $onboarded = true ]; then
        cat >"$HOME_DIR/.claude.json" <<EOF
{
  "hasCompletedOnboarding": true,
  "customApiKeyResponses": {"approved": [$approved], "rejected": []},
  "projects": {"$WORK": {"hasTrustDialogAccepted": $trusted}}
}
EOF
    fi
    # "manual": the user's own settings keep tools asking first (the mode
    # a user picks once, rather than Shift+Tab in every session).
    if [ $manual = true ]; then
        mkdir -p "$HOME_DIR/.claude"
        echo '{"permissions": {"defaultMode": "default"}}' >"$HOME_DIR/.claude/settings.json"
    fi
    # Every hook event the core listens to appends its payload to HOOKS_LOG.
    rm -f "$HOOKS_LOG"
    "$PY" - "$ROOT/settings.json" "$HOOKS_LOG" <<'PYEOF'
import json, sys
command = "cat >> %s; echo >> %s" % (sys.argv[2], sys.argv[2])
events = ["SessionStart", "UserPromptSubmit", "Notification", "Stop", "StopFailure", "SessionEnd"]
hooks = {e: [{"hooks": [{"type": "command", "command": command, "timeout": 10}]}] for e in events}
json.dump({"hooks": hooks}, open(sys.argv[1], "w"), indent=2)
PYEOF
    # An older version updates itself, into the system's global packages,
    # once it reaches the registry: never from a capture.
    RUN_ENV=(DISABLE_AUTOUPDATER=1)
    [ $key != false ] && RUN_ENV+=("ANTHROPIC_API_KEY=$KEY")
    [ -n "$base" ] && RUN_ENV+=("ANTHROPIC_BASE_URL=$base")
    # As the core starts it (its settings carry the core's hooks).
    RUN_ARGS=(--settings "$ROOT/settings.json" --session-id "$SESSION")
}

if wanted start; then
    config onboarded trusted key deny
    capture start "${IDLE[@]}" 'mark:01-idle'
fi

if wanted trust; then
    config onboarded key deny
    capture trust 'wait:Yes, I trust this folder@120' 'quiet:1' 'mark:01-trust' \
        'send:\x1b[B' 'quiet:1' 'mark:02-trust-yes-chosen' \
        'send:\r' "${IDLE[@]}" 'mark:03-idle'
fi

if wanted trust-declined; then
    config onboarded key deny
    capture trust-declined 'wait:Yes, I trust this folder@120' 'quiet:1' 'mark:01-trust' \
        'send:\r' 'exit@30' 'mark:02-exit'
fi

if wanted api-key; then
    config onboarded trusted asked-key deny
    capture api-key 'wait:Do you want to use this API key?@120' 'quiet:1' 'mark:01-api-key' \
        'send:\x1b[A' 'quiet:1' 'mark:02-yes-chosen' \
        'send:\r' "${IDLE[@]}" 'mark:03-idle'
fi

if wanted api-key-declined; then
    config onboarded trusted asked-key deny
    capture api-key-declined 'wait:Do you want to use this API key?@120' 'quiet:1' 'mark:01-api-key' \
        'send:\r' 'quiet:3' 'mark:02-declined'
fi

if wanted not-logged-in; then
    config onboarded trusted
    capture not-logged-in "${IDLE[@]}" 'mark:01-idle' \
        "${SUBMIT[@]}" 'sleep:5' 'mark:02-turn' \
        'send:/login' 'sleep:0.5' 'send:\r' 'quiet:3' 'mark:03-login' \
        'send:\x1b[B' 'quiet:1' 'mark:04-console-chosen' \
        'send:\r' 'quiet:3' 'mark:05-console' \
        'send:\x1b' 'quiet:3' 'mark:06-escaped'
fi

if wanted working; then
    config onboarded trusted key hang
    capture working "${IDLE[@]}" 'mark:01-idle' \
        "${SUBMIT[@]}" 'wait:esc to interrupt' 'mark:02-working' \
        'sleep:3' 'mark:03-working-3s' \
        'send:\x1b' 'gone:esc to interrupt' 'quiet:1' 'mark:04-interrupted'
fi

if wanted interrupt-ctrl-c; then
    config onboarded trusted key hang
    capture interrupt-ctrl-c "${IDLE[@]}" 'mark:01-idle' \
        "${SUBMIT[@]}" 'wait:esc to interrupt' 'mark:02-working' \
        'send:\x03' 'gone:esc to interrupt' 'quiet:1' 'mark:03-ctrl-c' \
        'send:\x03' 'quiet:1' 'mark:04-ctrl-c-again' \
        'send:\x03' 'sleep:0.3' 'mark:05-ctrl-c-third' \
        'send:\x03' 'exit@10' 'mark:06-exit'
fi

if wanted failed-401; then
    config onboarded trusted key deny
    capture failed-401 "${IDLE[@]}" 'mark:01-idle' \
        "${SUBMIT[@]}" 'wait:esc to interrupt' 'mark:02-working' \
        'wait:API Error@600' 'gone:esc to interrupt' 'quiet:1' 'mark:03-failed'
fi

if wanted offline; then
    # Offline it cannot check its permission modes and starts in manual mode.
    config onboarded trusted key
    capture offline 'wait:manual mode on@120' 'quiet:1' 'mark:01-idle' \
        "${SUBMIT[@]}" 'wait:esc to interrupt' 'mark:02-working' \
        'wait:retrying@120' 'mark:03-retrying' \
        'wait:API Error@1200' 'gone:esc to interrupt' 'quiet:1' 'mark:04-failed'
fi

if wanted resumed; then
    config onboarded trusted key deny
    prepare resumed-first "${IDLE[@]}" "${SUBMIT[@]}" 'wait:API Error@600' 'gone:esc to interrupt' \
        'quiet:1' 'send:/exit' 'sleep:0.5' 'send:\r' 'exit@20'
    RUN_ARGS=(--settings "$ROOT/settings.json" --resume "$SESSION")
    capture resumed "${IDLE[@]}" 'mark:01-idle'
fi

if wanted exit-offline; then
    # A first start (no onboarding yet) checks that it can reach its
    # service, and stops when it cannot.
    config
    capture exit-offline 'exit@120' 'mark:01-exit'
fi

# How each way of typing a message ends (see input.md).
if wanted input-one-write; then
    config onboarded trusted key deny
    capture input-one-write "${IDLE[@]}" 'mark:01-idle' 'send:Say hi\r' 'sleep:5' 'mark:02-sent'
fi
if wanted input-paste; then
    config onboarded trusted key deny
    capture input-paste "${IDLE[@]}" 'mark:01-idle' \
        'send:\x1b[200~Say hi\x1b[201~' 'sleep:0.05' 'send:\r' 'sleep:5' 'mark:02-sent'
fi
if wanted input-multi-line; then
    config onboarded trusted key deny
    capture input-multi-line "${IDLE[@]}" 'mark:01-idle' \
        'send:\x1b[200~line one\nline two\x1b[201~' 'sleep:0.05' 'send:\r' 'sleep:5' 'mark:02-sent'
fi

# ---- Real turns against the loopback model server --------------------------

# keep_hooks CASE: the hooks the case called, as the fixture `hooks` (one
# JSON object a line, only the fields the core reads, in the order called).
keep_hooks() {
    [ -d "$FIXTURES/$1" ] || return 0
    "$PY" - "$HOOKS_LOG" "$FIXTURES/$1/hooks" "$MODEL_PORT" <<'PYEOF'
import json, sys
keep = ["hook_event_name", "notification_type", "message", "title", "error", "error_details",
        "last_assistant_message", "source", "prompt", "reason"]
out = []
try:
    lines = open(sys.argv[1]).read().splitlines()
except OSError:
    lines = []
for line in lines:
    if not line.strip():
        continue
    doc = json.loads(line)
    out.append(json.dumps({k: doc[k] for k in keep if k in doc}).replace(sys.argv[3], "40500"))
open(sys.argv[2], "w").write("".join(l + "\n" for l in out))
PYEOF
}

# Manual mode (Shift+Tab once from auto mode), where tools ask first.
MANUAL=("${IDLE[@]}" 'send:\x1b[Z' 'wait:manual mode on' 'quiet:1')
# The wait until a turn is over.
DONE=('gone:esc to interrupt@600' 'quiet:1')

# A user whose settings keep manual mode is offered auto mode as the
# program starts (2.1.351), over the box: declined with the arrows and
# Enter, then a turn.
if wanted auto-mode-offer; then
    config onboarded trusted key model manual
    capture auto-mode-offer 'wait:Make auto mode your default@120' 'quiet:1' 'mark:01-offer' \
        'send:\x1b[B' 'quiet:1' 'mark:02-no-chosen' \
        'send:\r' 'wait:manual mode on' 'quiet:1' 'mark:03-idle' \
        'send:Say hi' 'sleep:0.3' 'send:\r' 'wait:This is the loopback model' "${DONE[@]}" 'mark:04-answered'
    keep_hooks auto-mode-offer
fi

if wanted answer; then
    config onboarded trusted key model
    capture answer "${IDLE[@]}" 'mark:01-idle' \
        'send:Say hi' 'sleep:0.3' 'send:\r' 'wait:This is the loopback model' "${DONE[@]}" 'mark:02-answered' \
        'send:[slow:6] Say more' 'sleep:0.3' 'send:\r' 'wait:esc to interrupt' 'wait:word3' 'mark:03-streaming' \
        "${DONE[@]}" 'mark:04-answered-again'
    keep_hooks answer
fi

if wanted idle-reminder; then
    # Claude reminds the user that it waits, a minute after a turn.
    config onboarded trusted key model
    capture idle-reminder "${IDLE[@]}" 'mark:01-idle' \
        'send:Say hi' 'sleep:0.3' 'send:\r' 'wait:This is the loopback model' "${DONE[@]}" 'mark:02-answered' \
        'sleep:70' 'quiet:1' 'mark:03-reminded'
    keep_hooks idle-reminder
fi

for how in allow deny esc; do
    wanted permission-$how || continue
    config onboarded trusted key model
    case $how in
        # Its notification of the dialog comes seconds after the dialog.
        allow) answer=('sleep:10' 'send:\r') ;;
        deny) answer=('send:\x1b[B' 'sleep:0.3' 'send:\x1b[B' 'sleep:0.3' 'send:\x1b[B' 'quiet:1' 'mark:03-no-chosen' 'send:\r') ;;
        esc) answer=('send:\x1b') ;;
    esac
    capture permission-$how "${MANUAL[@]}" 'mark:01-idle' \
        'send:[cmd:touch made.txt] go' 'sleep:0.3' 'send:\r' 'wait:Do you want to proceed?' 'quiet:1' 'mark:02-dialog' \
        "${answer[@]}" "${DONE[@]}" "mark:0$([ $how = deny ] && echo 4 || echo 3)-$how"
    keep_hooks permission-$how
done

if wanted write-allow; then
    config onboarded trusted key model
    capture write-allow "${MANUAL[@]}" 'mark:01-idle' \
        'send:[write] make a file' 'sleep:0.3' 'send:\r' 'wait:Do you want to' 'quiet:1' 'mark:02-dialog' \
        'send:\r' "${DONE[@]}" 'mark:03-written'
    keep_hooks write-allow
fi

if wanted queued; then
    config onboarded trusted key model
    capture queued "${IDLE[@]}" 'mark:01-idle' \
        'send:[slow:10] Say a lot' 'sleep:0.3' 'send:\r' 'wait:esc to interrupt' 'wait:word2' 'mark:02-streaming' \
        'send:Say hi' 'sleep:0.5' 'mark:03-typed' 'send:\r' 'sleep:1' 'mark:04-queued' \
        'wait:This is the loopback model@60' "${DONE[@]}" 'mark:05-both-answered'
    keep_hooks queued
fi

if wanted interrupt-stream; then
    config onboarded trusted key model
    capture interrupt-stream "${IDLE[@]}" 'mark:01-idle' \
        'send:[slow:30] Say a lot' 'sleep:0.3' 'send:\r' 'wait:esc to interrupt' 'wait:word3' 'mark:02-streaming' \
        'send:\x1b' 'gone:esc to interrupt' 'quiet:1' 'mark:03-interrupted'
    keep_hooks interrupt-stream
fi

for code in 429 500 529; do
    wanted failed-$code || continue
    config onboarded trusted key model
    capture failed-$code "${IDLE[@]}" 'mark:01-idle' \
        "send:Say hi [fail:$code]" 'sleep:0.3' 'send:\r' 'wait:esc to interrupt' 'wait:attempt' 'mark:02-retrying' \
        "${DONE[@]}" 'mark:03-failed' \
        'send:Say hi' 'sleep:0.3' 'send:\r' 'wait:This is the loopback model' "${DONE[@]}" 'mark:04-answered'
    keep_hooks failed-$code
done

if wanted resumed-prompt; then
    # A session started with a prompt, then resumed.
    config onboarded trusted key model
    RUN_ARGS=(--settings "$ROOT/settings.json" --session-id "$SESSION" -- 'Say hi')
    prepare resumed-prompt-first 'wait:This is the loopback model@120' "${DONE[@]}" \
        'send:/exit' 'sleep:0.5' 'send:\r' 'exit@20'
    RUN_ARGS=(--settings "$ROOT/settings.json" --resume "$SESSION")
    capture resumed-prompt "${IDLE[@]}" 'mark:01-idle' \
        'send:Say hi again' 'sleep:0.3' 'send:\r' 'wait:esc to interrupt' "${DONE[@]}" 'mark:02-answered'
    keep_hooks resumed-prompt
fi

if wanted permission-typed; then
    # A message typed while the dialog stands: the box comes back under the
    # dialog ("Send or clear your message to answer"), sent it waits queued
    # above the dialog, and runs once the dialog is declined.
    config onboarded trusted key model
    capture permission-typed "${MANUAL[@]}" 'mark:01-idle' \
        'send:[cmd:touch made.txt] go' 'sleep:0.3' 'send:\r' 'wait:Do you want to proceed?' 'quiet:1' 'mark:02-dialog' \
        'send:\x1b[200~yes please, and say hi\x1b[201~' 'quiet:1' 'mark:03-typed' \
        'send:\r' 'quiet:1' 'mark:04-queued' \
        'send:\x1b' 'wait:This is the loopback model@60' "${DONE[@]}" 'mark:05-answered'
    keep_hooks permission-typed
fi

# ---- Turns the core must tell right (stopped, failed, quoted) --------------

if wanted stopped-then-message; then
    # A turn stopped before any answer: Claude takes the message out of the
    # transcript and puts it back in its box (no Stop hook comes); Ctrl-C,
    # with text in the box, empties it, and the next message goes alone.
    config onboarded trusted key model
    capture stopped-then-message "${IDLE[@]}" 'mark:01-idle' \
        'send:[hang] Say hi' 'sleep:0.3' 'send:\r' 'wait:esc to interrupt' 'sleep:2' 'mark:02-working' \
        'send:\x1b' 'gone:esc to interrupt' 'quiet:1' 'mark:03-stopped' \
        'send:\x03' 'quiet:1' 'mark:04-cleared' \
        'send:Say hi' 'sleep:0.3' 'send:\r' 'wait:This is the loopback model' "${DONE[@]}" 'mark:05-answered' \
        'send:Say hi again' 'sleep:0.3' 'send:\r' 'wait:esc to interrupt' "${DONE[@]}" 'mark:06-answered-again'
    keep_hooks stopped-then-message
fi

if wanted prompt-failed; then
    # Started with a prompt whose turn fails: the banner is the first turn's.
    config onboarded trusted key model
    RUN_ARGS=(--settings "$ROOT/settings.json" --session-id "$SESSION" -- 'Say hi [fail:529]')
    capture prompt-failed 'wait:esc to interrupt@120' 'mark:01-working' "${DONE[@]}" 'mark:02-failed' \
        'send:Say hi' 'sleep:0.3' 'send:\r' 'wait:This is the loopback model' "${DONE[@]}" 'mark:03-answered'
    keep_hooks prompt-failed
fi

if wanted resumed-failed; then
    # A session whose last turn failed, resumed: its banner is shown again,
    # and it is old.
    config onboarded trusted key model
    prepare resumed-failed-first "${IDLE[@]}" 'send:Say hi [fail:529]' 'sleep:0.3' 'send:\r' 'wait:esc to interrupt' \
        "${DONE[@]}" 'send:/exit' 'sleep:0.5' 'send:\r' 'exit@20'
    RUN_ARGS=(--settings "$ROOT/settings.json" --resume "$SESSION")
    rm -f "$HOOKS_LOG"
    capture resumed-failed "${IDLE[@]}" 'mark:01-idle' \
        'send:Say hi' 'sleep:0.3' 'send:\r' 'wait:This is the loopback model' "${DONE[@]}" 'mark:02-answered'
    keep_hooks resumed-failed
fi

if wanted stream-broken; then
    # An overload after some text: the stream's error event mid-answer.
    config onboarded trusted key model
    capture stream-broken "${IDLE[@]}" 'mark:01-idle' \
        'send:[slow:6] [break:529] Say a lot' 'sleep:0.3' 'send:\r' 'wait:esc to interrupt' 'wait:word3' 'mark:02-streaming' \
        "${DONE[@]}" 'mark:03-broken' \
        'send:Say hi' 'sleep:0.3' 'send:\r' 'wait:This is the loopback model' "${DONE[@]}" 'mark:04-answered'
    keep_hooks stream-broken
fi

if wanted answer-quotes; then
    # Answers that end in rules, and that quote banners, dialogs and footers
    # (its own footer's words among them: the end is the answer's last word).
    config onboarded trusted key model
    capture answer-quotes "${IDLE[@]}" 'mark:01-idle' \
        'send:[rule] Say hi' 'sleep:0.3' 'send:\r' 'wait:Here is a rule' "${DONE[@]}" 'mark:02-rule' \
        'send:[banners] Say hi' 'sleep:0.3' 'send:\r' 'wait:That is all' 'quiet:2' 'mark:03-banners'
    keep_hooks answer-quotes
fi

if wanted two-dialogs; then
    # Manual mode, a turn that works first and then asks twice, working in
    # between ([slow] paces every answer of the turn): "Yes" to the first
    # command, Esc to the second.
    config onboarded trusted key model
    capture two-dialogs "${MANUAL[@]}" 'mark:01-idle' \
        'send:[slow:4] [cmd2] go' 'sleep:0.3' 'send:\r' 'wait:esc to interrupt' 'sleep:1' 'mark:02-working' \
        'wait:Do you want to proceed?' 'quiet:1' 'mark:03-dialog' \
        'send:\r' 'wait:Done' 'sleep:0.5' 'mark:04-working' \
        'wait:touch second.txt' 'wait:Do you want to proceed?' 'quiet:1' 'mark:05-second-dialog' \
        'send:\x1b' "${DONE[@]}" 'mark:06-declined'
    keep_hooks two-dialogs
fi

if wanted resize-mid-turn; then
    # A terminal made narrower while an answer streams under one that
    # quotes banners (its footer's words among them: the end is the
    # answer's last word).
    config onboarded trusted key model
    capture resize-mid-turn "${IDLE[@]}" 'mark:01-idle' \
        'send:[banners] Say hi' 'sleep:0.3' 'send:\r' 'wait:That is all' 'quiet:2' 'mark:02-quoted' \
        'send:[slow:8] Say a lot' 'sleep:0.3' 'send:\r' 'wait:esc to interrupt' 'wait:word2 ' 'resize:100x36:03-streaming' \
        'sleep:1' 'mark:04-redrawn' 'wait:word40.' 'quiet:2' 'mark:05-answered'
    keep_hooks resize-mid-turn
fi

# ---- Messages queued behind a turn, and dialogs answered "No" ---------------

# core_send TEXT: the steps of a message typed as the core types it: pasted
# (Claude turns bracketed paste on), then Enter in a write of its own.
core_send() {
    printf '%s\n' "send:\\x1b[200~$1\\x1b[201~" 'sleep:0.15' 'send:\r'
}

if wanted queued-two; then
    # Two messages sent 0.2 s apart while an answer streams: each is queued
    # (its prompt hook comes as it is), and once the answer ends Claude
    # answers both together in one turn.
    config onboarded trusted key model
    mapfile -t first < <(core_send '[slow:8] Say a lot')
    mapfile -t one < <(core_send 'Say hi')
    mapfile -t two < <(core_send 'Say bye')
    capture queued-two "${IDLE[@]}" 'mark:01-idle' \
        "${first[@]}" 'hook:2' 'mark:02-taken' 'wait:word2' 'mark:03-streaming' \
        "${one[@]}" 'sleep:0.05' 'mark:04-one-sent' "${two[@]}" 'hook:4' 'mark:05-both-queued' \
        'hook:5' 'mark:06-first-ended' 'hook:6' 'mark:07-both-answered' "${DONE[@]}" 'mark:08-idle'
    keep_hooks queued-two
fi

if wanted two-quick; then
    # Two messages sent 0.2 s apart at the prompt, as the core sends them:
    # the first's short answer ends, and its Stop comes, while the second
    # is pasted into the box and its Enter not typed yet; the second's
    # turn follows on its own.
    config onboarded trusted key model
    mapfile -t one < <(core_send 'Say hi')
    capture two-quick "${IDLE[@]}" 'mark:01-idle' \
        "${one[@]}" 'hook:2' 'mark:02-first-taken' 'sleep:0.05' 'send:\x1b[200~Say bye\x1b[201~' \
        'hook:3' 'mark:03-first-ended' 'sleep:0.1' 'send:\r' 'hook:4' 'mark:04-second-taken' \
        'hook:5' 'mark:05-second-answered' "${DONE[@]}" 'mark:06-idle'
    keep_hooks two-quick
fi

if wanted queued-then-esc; then
    # A message queued behind a streaming answer, then Esc: the answer stops
    # (no hook tells it) and Claude runs the queued message at once, as a
    # turn of its own, ended by the one Stop hook.
    config onboarded trusted key model
    mapfile -t first < <(core_send '[slow:10] Say a lot')
    mapfile -t one < <(core_send 'Say hi')
    capture queued-then-esc "${IDLE[@]}" 'mark:01-idle' \
        "${first[@]}" 'hook:2' 'mark:02-taken' 'wait:word2' 'mark:03-streaming' \
        "${one[@]}" 'hook:3' 'sleep:1' 'mark:04-queued' \
        'send:\x1b' 'hook:4' 'mark:05-queued-answered' "${DONE[@]}" 'mark:06-idle'
    keep_hooks queued-then-esc
fi

if wanted queued-esc-then-message; then
    # A message queued behind a streaming answer, Esc, and a message right
    # after: Claude runs the queued message at once and queues the new one
    # behind it (its prompt hook comes as it is); each ends with its own
    # Stop hook.
    config onboarded trusted key model
    mapfile -t first < <(core_send '[slow:10] Say a lot')
    mapfile -t one < <(core_send '[slow:4] Say hi')
    mapfile -t two < <(core_send 'Say bye')
    capture queued-esc-then-message "${IDLE[@]}" 'mark:01-idle' \
        "${first[@]}" 'hook:2' 'mark:02-taken' 'wait:word2' 'mark:03-streaming' \
        "${one[@]}" 'hook:3' 'sleep:1' 'mark:04-queued' \
        'send:\x1b' 'sleep:0.3' "${two[@]}" 'hook:4' 'mark:05-stopped-one-queued' \
        'hook:5' 'mark:06-queued-answered' 'hook:6' 'mark:07-last-answered' "${DONE[@]}" 'mark:08-idle'
    keep_hooks queued-esc-then-message
fi

if wanted queued-behind-failure; then
    # A message queued behind an answer whose stream breaks: the turn fails
    # (its failure hook), and Claude answers the queued message at once, as
    # a turn of its own that its Stop hook ends.
    config onboarded trusted key model
    mapfile -t first < <(core_send '[slow:6] [break:400] Say a lot')
    mapfile -t one < <(core_send 'Say hi')
    capture queued-behind-failure "${IDLE[@]}" 'mark:01-idle' \
        "${first[@]}" 'hook:2' 'sleep:0.5' 'mark:02-taken' \
        "${one[@]}" 'hook:3' 'mark:03-queued' \
        'hook:4' 'mark:04-failed' 'hook:5' 'mark:05-queued-answered' "${DONE[@]}" 'mark:06-idle'
    keep_hooks queued-behind-failure
fi

# A command's permission dialog in manual mode, declined, then the next
# message and its turn: "No" chosen with the arrows and Enter, or Esc;
# asked at once, or after the turn's first words streamed for 4 s.
for how in no esc; do
    for when in now after-work; do
        name=permission-$how-then-message
        [ $when = after-work ] && name=permission-$how-after-work
        wanted $name || continue
        config onboarded trusted key model
        if [ $when = now ]; then
            mapfile -t ask < <(core_send '[cmd:touch made.txt] go')
            asked=("${ask[@]}" 'hook:2' 'mark:02-taken')
        else
            mapfile -t ask < <(core_send '[slow:4] [cmd:touch made.txt] go')
            asked=("${ask[@]}" 'hook:2' 'mark:02-taken' 'wait:esc to interrupt' 'sleep:1' 'mark:03-working')
        fi
        case $how in
            no) answer=('send:\x1b[B' 'sleep:0.3' 'send:\x1b[B' 'sleep:0.3' 'send:\x1b[B' 'quiet:1' 'mark:no-chosen' 'send:\r') ;;
            esc) answer=('send:\x1b') ;;
        esac
        mapfile -t next < <(core_send 'Say hi')
        # The dialog is answered before Claude's notification of it (about
        # 6 s after it shows).
        steps=("${MANUAL[@]}" 'mark:idle' "${asked[@]}" 'wait:Do you want to proceed?' 'quiet:1' 'mark:dialog'
               "${answer[@]}" 'gone:Do you want to proceed?' "${DONE[@]}" "mark:declined"
               "${next[@]}" 'hook:3' 'mark:taken' 'hook:4' 'mark:answered' "${DONE[@]}" 'mark:idle')
        # Numbered in order.
        n=0
        for i in "${!steps[@]}"; do
            case ${steps[$i]} in
                mark:[0-9]*) n=$((10#${steps[$i]:5:2})) ;;
                mark:*) n=$((n + 1)); steps[$i]=$(printf 'mark:%02d-%s' $n "${steps[$i]#mark:}") ;;
            esac
        done
        capture $name "${steps[@]}"
        keep_hooks $name
    done
done

# The frame at narrower widths: the terminal made COLS wide at the idle
# prompt, then a message queued behind a streaming answer, a permission
# dialog declined with "No", and a turn that fails with its banner.
for cols in 60 80; do
    wanted narrow-$cols || continue
    config onboarded trusted key model
    mapfile -t slow < <(core_send '[slow:6] Say a lot')
    mapfile -t queued < <(core_send 'Say hi')
    mapfile -t ask < <(core_send '[slow:3] [cmd:touch made.txt] go')
    mapfile -t fail < <(core_send 'Say hi [fail:529]')
    capture narrow-$cols "${MANUAL[@]}" "resize:${cols}x36:01-idle" 'quiet:1' 'mark:02-idle' \
        "${slow[@]}" 'wait:word2' 'mark:03-streaming' \
        "${queued[@]}" 'sleep:1' 'mark:04-queued' \
        'wait:This is the loopback model@60' 'quiet:2' 'mark:05-answered' \
        "${ask[@]}" 'sleep:1.5' 'mark:06-working' 'wait:proceed?' 'quiet:1' 'mark:07-dialog' \
        'send:\x1b[B' 'sleep:0.3' 'send:\x1b[B' 'sleep:0.3' 'send:\x1b[B' 'quiet:1' 'mark:08-no-chosen' \
        'send:\r' 'quiet:2' 'mark:09-declined' \
        "${fail[@]}" 'wait:attempt@60' 'mark:10-retrying' 'wait:API Error@900' 'quiet:2' 'mark:11-failed'
    keep_hooks narrow-$cols
done

if wanted box-tall; then
    # Forty lines typed into the box (a backslash and Enter make a new
    # line), not sent: the box grows past 24 rows, then past the top of the
    # screen (its upper rule and first lines scrolled off).
    config onboarded trusted key model
    lines=()
    for i in $(seq 1 40); do lines+=("send:line $i\x5c" 'sleep:0.05' 'send:\r' 'sleep:0.05'); done
    capture box-tall "${IDLE[@]}" 'mark:01-idle' "${lines[@]:0:48}" 'quiet:1' 'mark:02-twelve' \
        "${lines[@]:48:64}" 'quiet:1' 'mark:03-twenty-eight' "${lines[@]:112:20}" 'quiet:1' 'mark:04-thirty-three' \
        "${lines[@]:132}" 'quiet:1' 'mark:05-forty'
fi

if wanted dialog-tall; then
    # A command of forty lines in manual mode: its permission dialog is
    # taller than the screen.
    config onboarded trusted key model
    cmd=
    for i in $(seq 1 40); do cmd+="touch made$i.txt\n"; done
    mapfile -t ask < <(core_send "[cmd:${cmd}true] go")
    capture dialog-tall "${MANUAL[@]}" 'mark:01-idle' "${ask[@]}" 'wait:proceed?' 'quiet:1' 'mark:02-dialog' \
        'send:\x1b' 'quiet:2' 'mark:03-declined'
fi
