#!/bin/bash
# Captures OpenCode's screens in a 120x36 terminal: see README.md.
#     capture-opencode.sh [CASE]...
PROGRAM=opencode
BIN=${OPENCODE_BIN:-opencode}
source "$(dirname "$0")/lib.sh"

start_servers
fresh_repo

IDLE=('wait:Ask anything@240' 'quiet:2')
# Session ids and the times in their default titles.
SCRUB_PATTERNS=('ses_([A-Za-z0-9]{20,})' 'New session - ([0-9T:.-]{20,})Z')
SUBMIT=('send:Say hi' 'sleep:0.2' 'send:\r')

# config [deny|hang|bad]: a scratch HOME (and XDG folders) whose model is
# Anthropic's at the loopback server, or the built-in free model (no
# argument), which needs the network.
config() {
    fresh_home
    local dir=$HOME_DIR/.config/opencode port=
    mkdir -p "$dir"
    case ${1:-} in
        deny) port=$DENY_PORT ;;
        hang) port=$HANG_PORT ;;
        bad) echo '{"model": ' >"$dir/opencode.json" ;;
    esac
    if [ -n "$port" ]; then
        cat >"$dir/opencode.json" <<EOF
{
  "\$schema": "https://opencode.ai/config.json",
  "provider": {"anthropic": {"options": {"baseURL": "http://127.0.0.1:$port/v1", "apiKey": "sk-ant-capture"}}},
  "model": "anthropic/claude-sonnet-4-5"
}
EOF
    fi
    RUN_ENV=("XDG_CONFIG_HOME=$HOME_DIR/.config" "XDG_DATA_HOME=$HOME_DIR/.local/share"
        "XDG_CACHE_HOME=$HOME_DIR/.cache" "XDG_STATE_HOME=$HOME_DIR/.local/state")
    RUN_ARGS=()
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
