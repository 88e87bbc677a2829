#!/bin/sh
# A stand-in for Antigravity's agy (not published) speaking its formats:
# "models" prints $FAKE_AGY_MODELS; "mcp ..." calls are recorded in
# $FAKE_AGY_LOG as [arg][arg]...; anything else is a chat turn that records
# its arguments and standard input and answers in stream-json, as scripted
# by $FAKE_AGY_TURN (default: a text answer, a command, a denied edit).
record() {
  [ -n "${FAKE_AGY_LOG:-}" ] || return 0
  { for a in "$@"; do printf '[%s]' "$a"; done; printf '\n'; } >> "$FAKE_AGY_LOG"
}
case "${1:-}" in
  models)
    [ -n "${FAKE_AGY_MODELS+x}" ] && printf '%s\n' "$FAKE_AGY_MODELS"
    exit 0 ;;
  mcp)
    record "$@"
    exit 0 ;;
esac
record "$@"
if [ -n "${FAKE_AGY_STDIN:-}" ]; then cat > "$FAKE_AGY_STDIN"; else cat > /dev/null; fi
case "${FAKE_AGY_TURN:-answer}" in
  answer)
    echo '{"event":"init","conversation_id":"conv-1"}'
    echo '{"event":"step_update","step_update":{"state":"ACTIVE","step_index":0,"step_type":"agent_response","text_delta":"Olá, "}}'
    echo 'aviso: texto solto do agy'
    echo '{"event":"step_update","step_update":{"state":"DONE","step_index":0,"step_type":"agent_response","text_delta":"mundo"}}'
    echo '{"event":"step_update","step_update":{"state":"ACTIVE","step_index":1,"step_type":"tool","conversation_id":"conv-1","tool_name":"run_command","tool_info":{"parameters":{"CommandLine":"ls"}}}}'
    echo '{"event":"step_update","step_update":{"state":"DONE","step_index":1,"step_type":"tool","conversation_id":"conv-1","tool_name":"run_command","tool_info":{"parameters":{"CommandLine":"ls"},"output":"a.txt"}}}'
    printf '\n   \n'
    printf 'bytes \377 inválidos\r\n'
    echo 'erro no stderr' >&2
    printf '%s' '{"event":"result","result":{"status":"SUCCESS","response":"Olá, mundo","duration_seconds":1.5,"denied_actions":[{"action":"write_file"}]}}'
    exit 3 ;;
  fail)
    echo '{"event":"init","conversation_id":"conv-2"}'
    echo '{"event":"result","result":{"status":"ERROR","error":"cota esgotada"}}'
    exit 1 ;;
esac
