#!/bin/bash
# Captures Gemini CLI's screens in a 120x36 terminal: see README.md.
#     capture-gemini.sh [CASE]...
PROGRAM=gemini
BIN=${GEMINI_BIN:-gemini}
source "$(dirname "$0")/lib.sh"

start_servers
# A server that answers "Hi": Gemini resumes only a session with an answer.
start_server gemini 40403
REPLY_PORT=$(cat "$ROOT/server-gemini.port")
# The loopback model server (../model-server): real turns, scripted by the
# words in the message ("[write]", "[slow:8]", "[fail:429]").
MODEL_LOG=$ROOT/model-requests.log
rm -f "$ROOT/model.port" "$MODEL_LOG"
"$PY" "$TOP/testing/model-server/server.py" --port-file "$ROOT/model.port" --log "$MODEL_LOG" \
    2>"$ROOT/model-server.log" &
SERVERS+=($!)
for _ in $(seq 100); do [ -s "$ROOT/model.port" ] && break; sleep 0.1; done
MODEL_PORT=$(cat "$ROOT/model.port")
SCRUB+=("$MODEL_PORT=40404")
# GEMINI_TAG=0.60.0 keeps an older version's screens beside the newest's,
# in screens/gemini@0.60.0/.
if [ -n "${GEMINI_TAG:-}" ]; then
    FIXTURES=$FIXTURES@$GEMINI_TAG
    mkdir -p "$FIXTURES"
fi
fresh_repo

# The prompt appears while Gemini still loads: keys typed then are lost or
# queued. Once loaded it prints its banner and tips above the prompt.
IDLE=('wait:Type your message@180' 'bytes:Tips for getting started@180' 'quiet:2')
# The one-time values of the Google sign-in link, and session ids.
SCRUB_PATTERNS=('code_challenge=([A-Za-z0-9_-]{20,})' '&state=([a-f0-9]{20,})' 'resume ([0-9a-f-]{36})')
# A message as Gemini takes it: Enter more than 30 ms after the last key.
SUBMIT=('send:Say hi' 'sleep:0.2' 'send:\r')

# config [trusted] [key] [deny|hang|reply]: a scratch HOME whose settings choose
# the API key sign-in ("key"), with the folder trusted or not.
config() {
    fresh_home
    mkdir -p "$HOME_DIR/.gemini"
    local trusted=false key=false base=
    for a in "$@"; do
        case $a in
            trusted) trusted=true ;;
            key) key=true ;;
            deny) base=http://127.0.0.1:$DENY_PORT ;;
            hang) base=http://127.0.0.1:$HANG_PORT ;;
            reply) base=http://127.0.0.1:$REPLY_PORT ;;
            model) base=http://127.0.0.1:$MODEL_PORT; fresh_repo ;;
        esac
    done
    # Never updated behind our back: an older Gemini that sees a newer one
    # installs it globally with npm (and says so on its screen).
    local general='"general": {"enableAutoUpdate": false, "enableAutoUpdateNotification": false}'
    if [ $key = true ]; then
        echo "{\"security\": {\"auth\": {\"selectedType\": \"gemini-api-key\"}}, $general}" >"$HOME_DIR/.gemini/settings.json"
    else
        echo "{$general}" >"$HOME_DIR/.gemini/settings.json"
    fi
    if [ $trusted = true ]; then
        printf '{"%s": "TRUST_FOLDER"}\n' "$WORK" >"$HOME_DIR/.gemini/trustedFolders.json"
    fi
    RUN_ENV=()
    if [ $key = true ]; then RUN_ENV+=("GEMINI_API_KEY=capture-key-0000"); fi
    if [ -n "$base" ]; then RUN_ENV+=("GOOGLE_GEMINI_BASE_URL=$base"); fi
    RUN_ARGS=()
}

TRUST=('wait:Do you trust the files in this folder?@180' 'quiet:1' 'mark:01-trust')

if wanted start; then
    config trusted key deny
    capture start 'wait:Type your message@180' 'mark:01-prompt' \
        'bytes:Tips for getting started@180' 'quiet:2' 'mark:02-idle'
fi

if wanted trust; then
    config key deny
    capture trust "${TRUST[@]}" \
        'send:\r' 'wait:restarting@60' 'mark:02-restarting' \
        "${IDLE[@]}" 'mark:03-idle'
fi

if wanted trust-esc; then
    config key deny
    capture trust-esc "${TRUST[@]}" 'send:\x1b' 'exit@30' 'mark:02-exit'
fi

if wanted trust-then-working; then
    config key hang
    capture trust-then-working "${TRUST[@]}" \
        'send:\r' "${IDLE[@]}" 'mark:02-idle' \
        "${SUBMIT[@]}" 'wait:Thinking@60' 'mark:03-working' \
        'sleep:10' 'mark:04-working-10s'
fi

AUTH=('wait:How would you like to authenticate@180' 'quiet:1' 'mark:01-auth')

if wanted sign-in-google; then
    # Without a browser Gemini restarts into a console prompt for the code;
    # an empty code twice ends it.
    config trusted
    capture sign-in-google "${AUTH[@]}" \
        'send:\r' 'wait:Logging in with Google@60' 'mark:02-logging-in' \
        'wait:Enter the authorization code@120' 'quiet:1' 'mark:03-code' \
        'send:\r' 'wait:Authorization code is required' 'quiet:1' 'mark:04-code-again' \
        'send:\r' 'exit@60' 'mark:05-exit'
fi

if wanted sign-in-vertex; then
    config trusted
    capture sign-in-vertex "${AUTH[@]}" \
        'send:\x1b[B' 'quiet:0.5' 'send:\x1b[B' 'quiet:1' 'mark:02-vertex-chosen' \
        'send:\r' 'quiet:3' 'mark:03-vertex'
fi

if wanted api-key; then
    config trusted
    RUN_ENV+=("GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:$DENY_PORT")
    capture api-key "${AUTH[@]}" \
        'send:\x1b[B' 'quiet:1' 'mark:02-api-key-chosen' \
        'send:\r' 'wait:Enter Gemini API Key' 'quiet:1' 'mark:03-api-key' \
        'send:\x1b[200~capture-key-0000\x1b[201~' 'quiet:1' 'mark:04-api-key-typed' \
        'send:\r' 'wait:Type your message@180' 'quiet:5' 'mark:05-idle'
fi

if wanted working; then
    config trusted key hang
    capture working "${IDLE[@]}" 'mark:01-idle' \
        "${SUBMIT[@]}" 'wait:Thinking@60' 'mark:02-working' \
        'sleep:5' 'mark:03-working-5s' \
        'send:\x1b' 'wait:Request cancelled' 'quiet:1' 'mark:04-interrupted'
fi

if wanted interrupt-ctrl-c; then
    config trusted key hang
    capture interrupt-ctrl-c "${IDLE[@]}" 'mark:01-idle' \
        "${SUBMIT[@]}" 'wait:Thinking@60' 'mark:02-working' \
        'send:\x03' 'sleep:1' 'mark:03-ctrl-c' \
        'send:\x03' 'exit@20' 'mark:04-exit'
fi

if wanted failed-401; then
    config trusted key deny
    capture failed-401 "${IDLE[@]}" 'mark:01-idle' \
        "${SUBMIT[@]}" 'wait:Thinking@60' 'mark:02-working' \
        'wait:API Error@600' 'quiet:1' 'mark:03-failed'
fi

if wanted offline; then
    config trusted key
    capture offline "${IDLE[@]}" 'mark:01-idle' \
        "${SUBMIT[@]}" 'wait:Thinking@60' 'mark:02-working' \
        'sleep:10' 'mark:03-working-10s' \
        'wait:✕@1200' 'quiet:1' 'mark:04-failed'
fi

if wanted resumed; then
    # Gemini resumes only a session that got an answer ("latest" skips one
    # that only failed, and its id gives "Error resuming session").
    config trusted key reply
    prepare resumed-first "${IDLE[@]}" "${SUBMIT[@]}" 'wait:✦ Hi@120' 'quiet:2' \
        'send:/quit' 'sleep:0.5' 'send:\r' 'exit@30'
    RUN_ARGS=(--resume latest)
    capture resumed "${IDLE[@]}" 'mark:01-idle'
fi

if wanted resume-none; then
    # Nothing to resume: a warning, and the prompt.
    config trusted key deny
    RUN_ARGS=(--resume latest)
    capture resume-none "${IDLE[@]}" 'mark:01-idle'
fi

# How each way of typing a message ends (see input.md).
if wanted input-one-write; then
    config trusted key deny
    capture input-one-write "${IDLE[@]}" 'mark:01-idle' 'send:Say hi\r' 'sleep:3' 'mark:02-sent'
fi
if wanted input-paste; then
    config trusted key deny
    capture input-paste "${IDLE[@]}" 'mark:01-idle' \
        'send:\x1b[200~Say hi\x1b[201~' 'sleep:0.2' 'send:\r' 'wait:API Error@600' 'quiet:1' 'mark:02-sent'
fi
if wanted input-multi-line; then
    config trusted key deny
    capture input-multi-line "${IDLE[@]}" 'mark:01-idle' \
        'send:\x1b[200~line one\nline two\x1b[201~' 'sleep:1' 'send:\r' 'wait:API Error@600' 'quiet:1' 'mark:02-sent'
fi

# ---- Real turns through the loopback model server ---------------------------

# say TEXT: the steps that type TEXT and submit it as Gemini takes a message:
# the Enter once the box shows the text (a busy Gemini that handles the
# text and the Enter together takes the Enter for a new line).
say() { printf '%s\n' "send:$1" "wait:> $1@30" 'sleep:0.3' 'send:\r'; }
# The same, into a dialog that shows nothing of what is typed.
say_blind() { printf '%s\n' "send:$1" 'sleep:0.2' 'send:\r'; }
# A streamed answer on screen: its words, and the working line and footer
# of the frame redrawn under them.
STREAMING=('wait:word4@60' 'wait:esc to cancel@10' 'wait:no sandbox@10')
# The confirmation dialog of a file write, drawn and settled.
CONFIRM=('wait:Apply this change?@60' 'quiet:1')
# The write asked for two seconds after the turn starts, so that the
# working frame is drawn (and marked) before the confirmation.
mapfile -t SAY_WRITE < <(say 'Write the file [write] [slow:2]')
WORKING=('wait:esc to cancel@60' 'mark:02-working')
# A message as the core types it: a bracketed paste, the Enter 150 ms later.
core_says() { printf '%s\n' "send:\x1b[200~$1\x1b[201~" 'sleep:0.15' 'send:\r'; }

if wanted answer; then
    # A streamed answer, and the turn after it.
    config trusted key model
    mapfile -t FIRST < <(say 'Say hi [slow:6]')
    mapfile -t SECOND < <(say 'And again [slow:6]')
    capture answer "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" 'wait:esc to cancel@60' 'mark:02-working' \
        'wait:word20@60' 'mark:03-streaming' \
        'wait:word40.@60' 'gone:esc to cancel@60' 'quiet:2' 'mark:04-answered' \
        "${SECOND[@]}" 'wait:esc to cancel@60' 'mark:05-working' \
        'gone:esc to cancel@60' 'quiet:2' 'mark:06-answered'
fi

if wanted write-allow; then
    config trusted key model
    capture write-allow "${IDLE[@]}" 'mark:01-idle' \
        "${SAY_WRITE[@]}" "${WORKING[@]}" "${CONFIRM[@]}" 'mark:03-confirm' \
        'send:\r' 'wait:Done:@60' 'quiet:2' 'mark:04-written'
fi

if wanted write-deny; then
    config trusted key model
    capture write-deny "${IDLE[@]}" 'mark:01-idle' \
        "${SAY_WRITE[@]}" "${WORKING[@]}" "${CONFIRM[@]}" 'mark:03-confirm' \
        'send:\x1b' 'gone:Apply this change?@30' 'quiet:2' 'mark:04-denied'
fi

if wanted write-deny-arrows; then
    # "No, suggest changes" chosen with the arrow keys, then Enter: the
    # write is declined as Esc declines it.
    config trusted key model
    capture write-deny-arrows "${IDLE[@]}" 'mark:01-idle' \
        "${SAY_WRITE[@]}" "${WORKING[@]}" "${CONFIRM[@]}" 'mark:03-confirm' \
        'send:\x1b[B' 'sleep:0.3' 'send:\x1b[B' 'sleep:0.3' 'send:\x1b[B' 'wait:● 4. No@10' 'quiet:1' 'mark:04-no' \
        'send:\r' 'gone:Apply this change?@30' 'quiet:2' 'mark:05-denied'
fi

if wanted write-typed; then
    # A message typed while the dialog is up, as the core typed it: the
    # text in one write, Enter 200 ms later.
    config trusted key model
    mapfile -t TYPED < <(say_blind 'no, do not write it; say hi instead')
    capture write-typed "${IDLE[@]}" 'mark:01-idle' \
        "${SAY_WRITE[@]}" "${WORKING[@]}" "${CONFIRM[@]}" 'mark:03-confirm' \
        "${TYPED[@]}" 'quiet:3' 'mark:04-typed'
fi

if wanted queued; then
    # A second message sent while the first turn streams.
    config trusted key model
    mapfile -t FIRST < <(say 'First [slow:8]')
    mapfile -t SECOND < <(say 'Second')
    capture queued "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" "${STREAMING[@]}" 'mark:02-streaming' \
        "${SECOND[@]}" 'sleep:1' "${STREAMING[@]}" 'mark:03-queued' \
        'wait:How can I help?@60' 'gone:esc to cancel@60' 'quiet:2' 'mark:04-answered'
fi

if wanted interrupt; then
    config trusted key model
    mapfile -t FIRST < <(say 'Say hi [slow:30]')
    capture interrupt "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" "${STREAMING[@]}" 'mark:02-streaming' \
        'send:\x1b' 'gone:esc to cancel@30' 'quiet:2' 'mark:03-interrupted'
fi

if wanted failed-400; then
    config trusted key model
    mapfile -t FIRST < <(say "Say hi [fail:400]")
    capture failed-400 "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" 'wait:✕@60' 'gone:esc to cancel@30' 'quiet:2' 'mark:02-failed'
fi

# Gemini retries a 429 or a 500 for many minutes (ten tries over some
# 220 s, then again; still "Thinking" after 8 min), with nothing on screen
# but the working line: Esc ends it.
for code in 429 500; do
    if wanted failed-$code; then
        config trusted key model
        mapfile -t FIRST < <(say "Say hi [fail:$code]")
        capture failed-$code "${IDLE[@]}" 'mark:01-idle' \
            "${FIRST[@]}" 'wait:esc to cancel@60' 'mark:02-working' \
            'sleep:40' 'mark:03-retrying' \
            'send:\x1b' 'gone:esc to cancel@30' 'quiet:2' 'mark:04-cancelled'
    fi
done

if wanted cmd-allow; then
    # The confirmation of a shell command (one it does not run unasked:
    # "echo" it does), allowed.
    config trusted key model
    mapfile -t FIRST < <(say 'Run it [cmd:touch ran.txt] [slow:2]')
    capture cmd-allow "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" "${WORKING[@]}" 'wait:Allow execution@60' 'quiet:1' 'mark:03-confirm' \
        'send:\r' 'wait:Done:@60' 'quiet:2' 'mark:04-done'
fi

if wanted prompt-untrusted-write; then
    # Started with a prompt that writes a file, in a folder not trusted
    # yet: the confirmation comes first, then the trust question under it;
    # the confirmation takes the first Enter. Trusted, it starts again and
    # runs the prompt again.
    config key model
    RUN_ARGS=("--prompt-interactive=Write the file [write]")
    capture prompt-untrusted-write 'wait:Apply this change?@180' 'wait:Do you trust the files@60' 'quiet:1' \
        'mark:01-both' \
        'send:\r' 'wait:Done:@60' 'quiet:2' 'mark:02-trust' \
        'send:\r' 'wait:restarting@60' 'mark:03-restarting' \
        'wait:Tips for getting started@180' 'wait:Apply this change?@60' 'quiet:1' 'mark:04-confirm-again'
fi

if wanted resumed-prompt; then
    # A session started with a prompt, as the core starts one, resumed.
    config trusted key model
    RUN_ARGS=(--prompt-interactive=Say\ hi)
    prepare resumed-prompt-first 'wait:How can I help?@180' 'gone:esc to cancel@60' 'quiet:2' \
        'send:/quit' 'sleep:0.5' 'send:\r' 'exit@30'
    RUN_ARGS=(--resume latest)
    capture resumed-prompt "${IDLE[@]}" 'mark:01-idle' \
        "${SAY_WRITE[@]}" "${CONFIRM[@]}" 'mark:02-confirm' \
        'send:\r' 'wait:Done:@60' 'quiet:2' 'mark:03-written'
fi

# ---- What the turn logic must handle ----------------------------------------

if wanted prompt-failed; then
    # Started with a prompt whose turn fails at once: the banner is this
    # turn's, and the next message is answered under it.
    config trusted key model
    RUN_ARGS=("--prompt-interactive=Say hi [fail:400]")
    mapfile -t NEXT < <(say 'Say hi')
    capture prompt-failed 'wait:✕@180' 'gone:esc to cancel@30' 'quiet:2' 'mark:01-failed' \
        "${NEXT[@]}" 'wait:How can I help?@60' 'gone:esc to cancel@60' 'quiet:2' 'mark:02-answered'
fi

if wanted prompt-failed-then-message; then
    # Started with a prompt whose turn fails at once, then a message typed as
    # the core types one: the box empties under the old banner a moment
    # before the message and its work are drawn.
    config trusted key model
    RUN_ARGS=("--prompt-interactive=Say hi [fail:400]")
    capture prompt-failed-then-message 'wait:✕@180' 'gone:esc to cancel@30' 'quiet:2' 'mark:01-failed' \
        'send:\x1b[200~After the failure\x1b[201~' 'wait:> After the failure@30' 'sleep:0.15' 'mark:02-typed' \
        'send:\r' 'gone:> After the failure@10' 'mark:03-taken' \
        'wait:How can I help?@60' 'gone:esc to cancel@60' 'quiet:2' 'mark:04-answered'
fi

if wanted slash-exit; then
    # "/exit" typed as the core types a message, once a turn was answered:
    # the command menu that opens on "/", the Enter 150 ms after the box
    # shows the text, and what the Enter did.
    config trusted key model
    mapfile -t FIRST < <(say 'Say hi')
    capture slash-exit "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" 'wait:How can I help?@60' 'gone:esc to cancel@60' 'quiet:2' 'mark:02-answered' \
        'send:\x1b[200~/exit\x1b[201~' 'wait:> /exit@10' 'sleep:0.15' 'mark:03-typed' \
        'send:\r' 'sleep:1' 'mark:04-entered' 'quiet:3' 'mark:05-after' 'exit@10' 'mark:06-exit'
fi

if wanted slash-exit-esc; then
    # "/exit" typed as the core types a message; once its command menu shows,
    # Esc, then Enter: the menu closed, and the typed command run.
    config trusted key model
    capture slash-exit-esc "${IDLE[@]}" 'mark:01-idle' \
        'send:\x1b[200~/exit\x1b[201~' 'wait:> /exit@10' 'wait:Exit the cli@10' 'quiet:1' 'mark:02-menu' \
        'send:\x1b' 'sleep:0.5' 'quiet:1' 'mark:03-esc' \
        'send:\r' 'sleep:1' 'mark:04-entered' 'quiet:3' 'mark:05-after' 'exit@10' 'mark:06-exit'
fi

if wanted slash-unknown-esc; then
    # A slash text no command matches, typed as the core types a message:
    # no menu; Esc, then Enter.
    config trusted key model
    capture slash-unknown-esc "${IDLE[@]}" 'mark:01-idle' \
        'send:\x1b[200~/zzqq now\x1b[201~' 'wait:> /zzqq now@10' 'quiet:1' 'mark:02-typed' \
        'send:\x1b' 'sleep:0.5' 'quiet:1' 'mark:03-esc' \
        'send:\r' 'sleep:1' 'quiet:2' 'mark:04-entered'
fi

if wanted stopped-then-message; then
    # A turn stopped before any answer, and a message typed as the core
    # types one right after the stop is shown.
    config trusted key model
    mapfile -t FIRST < <(say 'Wait [hang]')
    mapfile -t NEXT < <(core_says 'Say hi')
    capture stopped-then-message "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" 'wait:esc to cancel@60' 'mark:02-working' \
        'send:\x1b' 'wait:Request cancelled@30' 'mark:03-stopped' \
        "${NEXT[@]}" 'sleep:3' 'mark:04-message' \
        'quiet:3' 'mark:05-after'
fi

if wanted queued-then-message; then
    # Two messages, the second queued during the first's answer, and a
    # third typed as the core types one once the prompt is back.
    config trusted key model
    mapfile -t FIRST < <(say 'First [slow:6]')
    mapfile -t SECOND < <(say 'Second')
    mapfile -t THIRD < <(core_says 'Third')
    capture queued-then-message "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" "${STREAMING[@]}" 'mark:02-streaming' \
        "${SECOND[@]}" 'sleep:1' 'wait:Queued@10' 'mark:03-queued' \
        'wait:How can I help?@60' 'gone:esc to cancel@60' 'mark:04-answered' \
        "${THIRD[@]}" 'sleep:3' 'mark:05-message' 'quiet:3' 'mark:06-after'
fi

if wanted stream-broken; then
    # The answer's stream broken by an overload after its first words:
    # what it shows 15 s on (a retry, a banner), then Esc.
    config trusted key model
    mapfile -t FIRST < <(say 'Say hi [slow:4] [break:503]')
    capture stream-broken "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" 'wait:word4@60' 'mark:02-streaming' \
        'sleep:15' 'mark:03-broken' \
        'send:\x1b' 'quiet:2' 'mark:04-esc'
fi

if wanted resumed-failed; then
    # A session whose last turn failed, resumed: the banner it replays is
    # an old one.
    config trusted key model
    mapfile -t FIRST < <(say 'Say hi')
    mapfile -t SECOND < <(say 'Again [fail:400]')
    prepare resumed-failed-first "${IDLE[@]}" "${FIRST[@]}" 'wait:How can I help?@60' 'gone:esc to cancel@60' \
        'quiet:2' "${SECOND[@]}" 'wait:✕@60' 'quiet:2' 'send:/quit' 'sleep:0.5' 'send:\r' 'exit@30'
    RUN_ARGS=(--resume latest)
    mapfile -t NEXT < <(say 'Say hi')
    capture resumed-failed "${IDLE[@]}" 'mark:01-idle' \
        "${NEXT[@]}" 'wait:esc to cancel@60' 'gone:esc to cancel@60' 'quiet:2' 'mark:02-answered'
fi

if wanted resume-load; then
    # A session with an answer and a failure, resumed: once loaded, Gemini
    # clears its screen and draws the conversation again from the top,
    # then "Resuming session...", then its box. Marked at each of those.
    config trusted key model
    mapfile -t FIRST < <(say 'Say hi')
    mapfile -t SECOND < <(say 'Again [fail:400]')
    prepare resume-load-first "${IDLE[@]}" "${FIRST[@]}" 'wait:How can I help?@60' 'gone:esc to cancel@60' \
        'quiet:2' "${SECOND[@]}" 'wait:✕@60' 'quiet:2' 'send:/quit' 'sleep:0.5' 'send:\r' 'exit@30'
    RUN_ARGS=(--resume latest)
    capture resume-load 'wait:Type your message@180' 'mark:01-prompt' 'bytes:Tips for getting started@180' \
        'mark:02-tips' 'bytes:\x1b[2J@60' 'mark:03-cleared' 'wait:Resuming session@60' 'mark:04-resuming' \
        'gone:Resuming session@60' 'quiet:2' 'mark:05-idle'
fi

if wanted slash-menu; then
    # "/" typed key by key at the prompt, as on the terminal: the menu of all
    # commands under the box; then "e" narrows it; Esc closes it.
    config trusted key model
    capture slash-menu "${IDLE[@]}" 'mark:01-idle' \
        'send:/' 'wait:> /@10' 'quiet:1' 'mark:02-menu' \
        'send:e' 'wait:> /e@10' 'quiet:1' 'mark:03-narrowed' \
        'send:\x1b' 'sleep:0.5' 'quiet:1' 'mark:04-esc'
fi

if wanted rule-then-confirm; then
    # An answer ending in a rule, then a turn whose confirmation stands
    # under the message's box right below that rule.
    config trusted key model
    mapfile -t FIRST < <(say 'Sum up [rule]')
    capture rule-then-confirm "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" 'wait:Here is a rule@60' 'gone:esc to cancel@60' 'quiet:2' 'mark:02-answered' \
        "${SAY_WRITE[@]}" 'wait:esc to cancel@60' 'mark:03-working' "${CONFIRM[@]}" 'mark:04-confirm' \
        'send:\r' 'wait:Done:@60' 'quiet:2' 'mark:05-written'
fi

if wanted banners; then
    # An answer quoting banners and dialog titles in its own text (its
    # working line's words among them: its end is told by quiet).
    config trusted key model
    mapfile -t FIRST < <(say 'Quote them [banners]')
    capture banners "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" 'wait:That is all.@60' 'quiet:3' 'mark:02-answered'
fi

if wanted two-dialogs; then
    # Two shell commands in one turn, each confirmed.
    config trusted key model
    mapfile -t FIRST < <(say 'Run both [cmd2] [slow:2]')
    capture two-dialogs "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" "${WORKING[@]}" 'wait:Allow execution@60' 'quiet:1' 'mark:03-confirm' \
        'send:\r' 'wait:touch second.txt@60' 'wait:Allow execution@60' 'quiet:1' 'mark:04-confirm-again' \
        'send:\r' 'wait:Done:@60' 'gone:esc to cancel@60' 'quiet:2' 'mark:05-done'
fi

if wanted quoted-banner; then
    # An answer whose paragraphs are Gemini's own banner and notes.
    config trusted key model
    mapfile -t FIRST < <(say 'Quote yours [quote]')
    capture quoted-banner "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" 'wait:That is all.@60' 'quiet:3' 'mark:02-answered'
fi

if wanted resize-mid-turn; then
    # A terminal made narrower while an answer streams under one that
    # quotes banners and dialog titles: Gemini redraws its whole history at
    # the new width, the quoted words included (0.59.0 leaves the working
    # line it drew before the resize standing in the transcript).
    config trusted key model
    mapfile -t FIRST < <(say 'Quote them [banners]')
    mapfile -t SECOND < <(say 'Say a lot [slow:8]')
    capture resize-mid-turn "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" 'wait:That is all.@60' 'quiet:3' 'mark:02-quoted' \
        "${SECOND[@]}" "${STREAMING[@]}" 'resize:100x36:03-streaming' \
        'sleep:1' 'mark:04-redrawn' 'wait:word40.@60' 'quiet:2' 'mark:05-answered'
fi

if wanted newline-retyped; then
    # A message whose Enter Gemini took as a new line (text and Enter in one
    # write, as a busy Gemini handles a paste and an Enter sent soon after
    # it), then Backspace and Enter again, as the core sends them.
    config trusted key model
    capture newline-retyped "${IDLE[@]}" 'mark:01-idle' \
        'send:Say hi\r' 'sleep:3' 'mark:02-newline' \
        'send:\x7f' 'sleep:0.3' 'send:\r' 'wait:esc to cancel@30' 'mark:03-working' \
        'wait:How can I help?@60' 'quiet:2' 'mark:04-answered'
fi

if wanted queued-then-stop; then
    # A message queued while a turn streams, then Esc: what Gemini does with
    # the queued message at the cancel, looked at every 0.2 s. The queued
    # message's own turn takes a few seconds, so that its work is drawn.
    config trusted key model
    mapfile -t FIRST < <(say 'First [slow:20]')
    mapfile -t SECOND < <(say 'Second [slow:3]')
    capture queued-then-stop "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" "${STREAMING[@]}" 'mark:02-streaming' \
        "${SECOND[@]}" 'sleep:1' 'wait:Queued@10' 'mark:03-queued' \
        'send:\x1b' 'sleep:0.2' 'mark:04-stop' 'sleep:0.2' 'mark:05-stop' 'sleep:0.2' 'mark:06-stop' \
        'sleep:0.2' 'mark:07-stop' 'sleep:0.4' 'mark:08-stop' 'sleep:1' 'mark:09-stop' \
        'quiet:4' 'mark:10-after'
fi

if wanted queued-then-stop-quick; then
    # The same, the queued message's own turn quick (its answer comes at
    # once): at the Esc, the note, the queued message's turn and its answer
    # drawn within a moment (`04-answered`).
    config trusted key model
    mapfile -t FIRST < <(say 'First [slow:20]')
    mapfile -t SECOND < <(say 'Second')
    capture queued-then-stop-quick "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" "${STREAMING[@]}" 'mark:02-streaming' \
        "${SECOND[@]}" 'sleep:1' 'wait:Queued@10' 'mark:03-queued' \
        'send:\x1b' 'wait:How can I help?@30' 'mark:04-answered' 'quiet:4' 'mark:05-after'
fi

if wanted newline-at-work; then
    # A message typed while a turn streams whose Enter Gemini took as a new
    # line (text and Enter in one write): it stands in the box under the
    # working frame; then Backspace and Enter in one write, as the core
    # sends them, and the turn and the message's own run to their end.
    config trusted key model
    mapfile -t FIRST < <(say 'First [slow:8]')
    capture newline-at-work "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" "${STREAMING[@]}" 'mark:02-streaming' \
        'send:Second\r' 'sleep:1.5' 'mark:03-newline' \
        'send:\x7f\r' 'sleep:1.5' 'mark:04-retyped' \
        'gone:esc to cancel@60' 'quiet:3' 'mark:05-answered'
fi

if wanted newline-then-stop; then
    # The same message left in the box at work, then Esc: what stays in the
    # box once the turn stopped; then Backspace and Enter at the prompt.
    config trusted key model
    mapfile -t FIRST < <(say 'First [slow:8]')
    capture newline-then-stop "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" "${STREAMING[@]}" 'mark:02-streaming' \
        'send:Second\r' 'sleep:1.5' 'mark:03-newline' \
        'send:\x1b' 'sleep:0.5' 'mark:04-stop' 'quiet:2' 'mark:05-stopped' \
        'send:\x7f\r' 'sleep:1.5' 'mark:06-retyped' \
        'gone:esc to cancel@60' 'quiet:3' 'mark:07-answered'
fi

if wanted failed-then-left; then
    # A failed turn, then a message whose Enter Gemini took as a new line
    # (text and Enter in one write): it stands in the box under the banner;
    # then Backspace and Enter again, as the core sends them.
    config trusted key model
    mapfile -t FIRST < <(say 'Say hi [fail:400]')
    capture failed-then-left "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" 'wait:API Error@60' 'quiet:2' 'mark:02-failed' \
        'send:Again\r' 'sleep:2' 'mark:03-left' \
        'send:\x7f' 'sleep:0.3' 'send:\r' 'sleep:1' 'quiet:3' 'mark:04-sent'
fi

if wanted stop-in-retry; then
    # A stream broken after its first words, stopped while Gemini waits to
    # send it again (the break comes a moment after the last word), and a message typed as the core types one right after
    # the stop is shown: what Gemini draws of that message's turn.
    config trusted key model
    mapfile -t FIRST < <(say 'Wait [slow:2] [break:400]')
    mapfile -t NEXT < <(core_says 'Right after')
    capture stop-in-retry "${IDLE[@]}" 'mark:01-idle' \
        "${FIRST[@]}" 'wait:word20@60' 'sleep:0.8' 'mark:02-broken' \
        'send:\x1b' 'wait:Request cancelled@30' 'mark:03-stopped' \
        'sleep:0.2' "${NEXT[@]}" 'sleep:0.5' 'mark:04-message' \
        'sleep:1.5' 'mark:05-streaming' 'quiet:4' 'mark:06-after'
fi

# A terminal narrower than 80 columns, as a browser pane gives one: the
# core starts the program at 120 columns and the browser sizes it to its
# pane right away. Its start, its prompt, a turn at work and its end, a
# failed turn (its banner wrapped), and a file write's confirmation (its
# frame wrapped), allowed, at each width.
for width in 78 75 70 60; do
    if wanted narrow-$width; then
        config trusted key model
        mapfile -t FIRST < <(say 'Say hi [slow:4]')
        mapfile -t SECOND < <(say 'Again [fail:400]')
        mapfile -t THIRD < <(say 'Write it [write]')
        capture narrow-$width "resize:${width}x36:00-start" \
            'wait:Type your message@180' 'mark:01-prompt' \
            'bytes:Tips for getting started@180' 'quiet:2' 'mark:02-idle' \
            "${FIRST[@]}" 'wait:esc to cancel@60' 'mark:03-working' \
            'gone:esc to cancel@60' 'quiet:2' 'mark:04-answered' \
            "${SECOND[@]}" 'wait:✕@60' 'gone:esc to cancel@30' 'quiet:2' 'mark:05-failed' \
            "${THIRD[@]}" "${CONFIRM[@]}" 'mark:06-confirm' \
            'send:\r' 'wait:Done:@60' 'gone:esc to cancel@30' 'quiet:2' 'mark:07-written'
    fi
done

if wanted untrusted-typed; then
    # Started without a prompt in a folder it does not trust yet: the trust
    # question alone, nothing run. Trusted, it starts again: the process
    # that asked prints its restart note and a log line as it quits, and
    # turns paste mode off (`03-quit`; keys typed from then on are echoed by
    # the terminal and lost); the new one draws its box under them and turns
    # paste mode on (`04-keys`; a message typed now keeps its text in the
    # box and loses its Enter: `untrusted-early`), then its banner and tips
    # (`05-idle`); a message typed then is taken (a file write, confirmed).
    config key model
    capture untrusted-typed "${TRUST[@]}" \
        'send:\r' 'wait:restarting@60' 'mark:02-restarting' \
        'bytes:\x1b[?2004l@60' 'mark:03-quit' 'bytes:\x1b[?2004h@180' 'mark:04-keys' \
        'bytes:Tips for getting started@180' 'quiet:2' 'mark:05-idle' \
        'send:\x1b[200~Write the file [write]\x1b[201~' 'wait:> Write the file@30' 'sleep:0.3' 'send:\r' \
        "${CONFIRM[@]}" 'mark:06-confirm' \
        'send:\r' 'wait:Done:@60' 'gone:esc to cancel@30' 'quiet:2' 'mark:07-written'
fi

if wanted untrusted-early; then
    # As `untrusted-typed`, the message typed as the core types one the
    # moment the new process turned paste mode on (`04-keys`), before it drew
    # its banner: whether it takes it.
    config key model
    mapfile -t PROMPT < <(core_says 'Write the file [write]')
    capture untrusted-early "${TRUST[@]}" \
        'send:\r' 'wait:restarting@60' 'mark:02-restarting' \
        'bytes:\x1b[?2004l@60' 'mark:03-quit' 'bytes:\x1b[?2004h@180' 'mark:04-keys' \
        "${PROMPT[@]}" 'sleep:1' 'mark:05-typed' \
        'bytes:Tips for getting started@180' 'quiet:3' 'mark:06-idle' 'quiet:5' 'mark:07-after'
fi

if wanted untrusted-quitting; then
    # As `untrusted-early`, the message typed as the core types one the
    # moment a prompt shows after the answer. The process that asked may
    # draw its own prompt again (its banner, tips and box, under the note
    # "Skipping project agents due to untrusted folder") before it quits
    # (`03-old-prompt`): a message typed into it is lost with it, and the
    # new process starts with an empty box (`06-idle`). A run where the
    # first prompt is the new process's fails at `04-quit` (its paste mode
    # went off before): run the case again.
    config key model
    mapfile -t PROMPT < <(core_says 'Write the file [write]')
    capture untrusted-quitting "${TRUST[@]}" \
        'send:\r' 'wait:restarting@60' 'mark:02-restarting' \
        'wait:Type your message@60' 'mark:03-old-prompt' \
        "${PROMPT[@]}" 'bytes:\x1b[?2004l@20' 'mark:04-quit' 'bytes:\x1b[?2004h@180' 'mark:05-keys' \
        'bytes:Tips for getting started@180' 'quiet:3' 'mark:06-idle' 'quiet:5' 'mark:07-after'
fi

# A session with a long answer (3000 lines) and a failure, resumed: its
# prompt drawn for seconds before it has loaded the conversation, then the
# conversation drawn again under "Resuming session...", then its box
# (RESUME_LOAD=N keeps N loops spinning beside it, as on a busy machine:
# run the script on one CPU, `taskset -c 7`). `resume-slow`: a message
# typed as the core types one once it has loaded, and its turn;
# `resume-slow-typed`: the same message typed while it still loads (the
# text stays in its box, the Enter is lost); `resume-slow-early`: typed as
# soon as "Resuming session..." is gone.
resume_slow() {
    local name=$1
    shift
    config trusted key model
    mapfile -t FIRST < <(say 'Say hi [long:3000]')
    mapfile -t SECOND < <(say 'Again [fail:400]')
    prepare "$name-first" "${IDLE[@]}" "${FIRST[@]}" 'wait:Line 3000 of a long answer.@120' 'gone:esc to cancel@60' \
        'quiet:2' "${SECOND[@]}" 'wait:✕@60' 'quiet:2' 'send:/quit' 'sleep:0.5' 'send:\r' 'exit@30'
    RUN_ARGS=(--resume latest)
    local loaders=() pid
    for _ in $(seq "${RESUME_LOAD:-0}"); do
        "$PY" -c 'while True: pass' &
        loaders+=($!)
    done
    capture "$name" 'wait:Type your message@180' 'mark:01-prompt' "$@"
    for pid in ${loaders[@]+"${loaders[@]}"}; do kill "$pid"; done
}
mapfile -t AFTER_RESUME < <(core_says 'After the resume')
if wanted resume-slow; then
    # (The Enter once the box shows the text: the busy machine's Gemini
    # takes an Enter close behind a paste for a new line.)
    resume_slow resume-slow 'sleep:2' 'mark:02-loading' \
        'wait:Resuming session@120' 'mark:03-resuming' 'gone:Resuming session@120' 'quiet:3' 'mark:04-loaded' \
        'send:\x1b[200~After the resume\x1b[201~' 'wait:> After the resume@30' 'sleep:0.3' 'send:\r' \
        'wait:esc to cancel@60' 'mark:05-working' \
        'gone:esc to cancel@60' 'quiet:2' 'mark:06-answered'
fi
if wanted resume-slow-early; then
    # The message pasted the moment "Resuming session..." is gone, as the
    # conversation is drawn again, and its Enter once the box holds it:
    # 0.56.0, 0.61.0 and 0.72.0 take it (the fakes' `loaded`). Not kept
    # among the fixtures: the tests play `resume-slow`.
    resume_slow resume-slow-early 'sleep:2' 'mark:02-loading' \
        'wait:Resuming session@120' 'mark:03-resuming' 'gone:Resuming session@120' 'mark:04-box' \
        'send:\x1b[200~After the resume\x1b[201~' 'wait:> After the resume@30' 'mark:05-typed' 'sleep:0.3' 'send:\r' \
        'wait:esc to cancel@20' 'mark:06-working' \
        'gone:esc to cancel@60' 'quiet:2' 'mark:07-answered'
fi
if wanted resume-slow-typed; then
    resume_slow resume-slow-typed 'sleep:2' 'mark:02-loading' "${AFTER_RESUME[@]}" 'sleep:1' 'mark:03-typed' \
        'wait:Resuming session@120' 'mark:04-resuming' 'gone:Resuming session@120' 'quiet:3' 'mark:05-loaded' \
        'quiet:5' 'mark:06-after'
fi
