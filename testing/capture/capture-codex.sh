#!/bin/bash
# Captures Codex's screens in a 120x36 terminal: see README.md.
#     capture-codex.sh [CASE]...
PROGRAM=codex
BIN=${CODEX_BIN:-codex}
source "$(dirname "$0")/lib.sh"

start_servers
fresh_repo

# Codex's stream of states (an OSC 7501 sequence it prints as it goes).
IDLE='bytes:\x1b]7501;state=idle@180'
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
        *) port= ;;
    esac
    {
        if [ -n "$port" ]; then
            cat <<EOF
model_provider = "loopback"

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

if wanted start; then
    config deny trusted
    capture start "${LOADING[@]}" "$IDLE" 'wait:for agents' 'mark:02-idle'
fi

if wanted trust; then
    config deny
    capture trust "${LOADING[@]}" \
        'wait:Trust this folder?@180' 'bytes:kind=permission' 'mark:02-trust' \
        'send:\r' "$IDLE" 'wait:for agents' 'mark:03-idle'
fi

if wanted trust-back; then
    config deny
    capture trust-back "${LOADING[@]}" \
        'wait:Trust this folder?@180' 'bytes:kind=permission' 'mark:02-trust' \
        'send:\x1b' 'quiet:3' 'mark:03-back' \
        'send:\x03' 'quiet:3' 'mark:04-ctrl-c' 'exit@10' 'mark:05-exit'
fi

if wanted working; then
    config hang trusted
    capture working "${LOADING[@]}" "$IDLE" 'wait:for agents' 'mark:02-idle' \
        "${SUBMIT[@]}" 'wait:esc to interrupt' 'mark:03-working' \
        'sleep:3' 'mark:04-working-3s' \
        'send:\x1b' 'wait:Conversation interrupted' "$IDLE" 'mark:05-interrupted'
fi

if wanted interrupt-ctrl-c; then
    # Started as the core starts it (with a notify program), Codex takes
    # Ctrl-C while it works as an interrupt.
    config hang trusted
    capture interrupt-ctrl-c "${LOADING[@]}" "$IDLE" 'wait:for agents' 'mark:02-idle' \
        "${SUBMIT[@]}" 'wait:esc to interrupt' 'sleep:3' 'mark:03-working' \
        'send:\x03' 'wait:Conversation interrupted' "$IDLE" 'quiet:1' 'mark:04-interrupted' \
        'send:\x03' 'quiet:2' 'mark:05-ctrl-c-idle' \
        'send:\x03' 'exit@10' 'mark:06-exit'
fi

if wanted ctrl-c-task-dialog; then
    # Without a notify program, Ctrl-C while Codex works asks what to do
    # with the task instead.
    config hang trusted
    RUN_ARGS=()
    capture ctrl-c-task-dialog "${LOADING[@]}" "$IDLE" 'wait:for agents' 'mark:02-idle' \
        "${SUBMIT[@]}" 'wait:esc to interrupt' 'sleep:3' 'mark:03-working' \
        'send:\x03' 'wait:Task is still running' 'sleep:1' 'mark:04-task-dialog' \
        'send:\r' 'wait:Conversation interrupted' "$IDLE" 'quiet:1' 'mark:05-cancelled'
fi

if wanted failed-401; then
    config deny trusted
    capture failed-401 "${LOADING[@]}" "$IDLE" 'wait:for agents' 'mark:02-idle' \
        "${SUBMIT[@]}" 'wait:401 Unauthorized' 'bytes:state=error' 'quiet:1' 'mark:03-failed'
fi

if wanted offline; then
    # Signed in with a key, the built-in provider and no network.
    config none trusted
    printf 'sk-test-0000' | CODEX_HOME=$HOME_DIR/.codex HOME=$HOME_DIR "$BIN" login --with-api-key >/dev/null 2>&1 || true
    reap_home
    capture offline "${LOADING[@]}" "$IDLE" 'wait:for agents' 'mark:02-idle' \
        "${SUBMIT[@]}" 'wait:esc to interrupt' 'mark:03-working' \
        'wait:Reconnecting@120' 'mark:04-reconnecting' \
        'sleep:30' 'mark:05-reconnecting-30s' \
        'send:\x1b' 'wait:Conversation interrupted' "$IDLE" 'mark:06-interrupted'
fi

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
        'send:\r' "$IDLE" 'wait:for agents' 'mark:10-idle'
fi

if wanted resumed; then
    config deny trusted
    prepare resumed-first "${LOADING[@]}" "$IDLE" 'wait:for agents' \
        "${SUBMIT[@]}" 'wait:401 Unauthorized' 'quiet:1' \
        'send:\x03' 'quiet:1' 'send:\x03' 'exit@20'
    RUN_ARGS=(resume --last -c 'notify=["true"]')
    capture resumed "${LOADING[@]}" "$IDLE" 'wait:for agents' 'mark:02-idle'
fi

if wanted input-not-submitted; then
    # Text and Enter in one write: Codex takes the Enter as a new line.
    config deny trusted
    capture input-not-submitted "${LOADING[@]}" "$IDLE" 'wait:for agents' 'mark:02-idle' \
        'quiet:1' 'send:Say hi\r' 'quiet:2' 'mark:03-not-submitted'
fi

if wanted exit-bad-config; then
    config deny trusted
    printf 'model_provider = "missing"\n' >"$HOME_DIR/.codex/config.toml"
    capture exit-bad-config 'exit@60' 'mark:01-exit'
fi
