#!/bin/bash
# Captures Claude Code's screens in a 120x36 terminal: see README.md.
#     capture-claude.sh [CASE]...
PROGRAM=claude
BIN=${CLAUDE_BIN:-claude}
source "$(dirname "$0")/lib.sh"

start_servers
fresh_repo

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
    local onboarded=false trusted=false key=false base=
    for a in "$@"; do
        case $a in
            onboarded) onboarded=true ;;
            trusted) trusted=true ;;
            key) key=true ;;
            asked-key) key=asked ;;
            deny) base=http://127.0.0.1:$DENY_PORT ;;
            hang) base=http://127.0.0.1:$HANG_PORT ;;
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
    echo '{}' >"$ROOT/settings.json"
    RUN_ENV=()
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
