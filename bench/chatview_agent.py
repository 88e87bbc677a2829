#!/usr/bin/python3
# The stand-in agent of ./bench.sh chatview: answers like Claude Code's
# stream output, each message with one long answer of QOX_BENCH_LINES lines
# (paragraphs, now and then a table and a one-line bash block), one text
# delta per answer line, then the whole answer and the result. It appends
# "first MS" and "last MS" (wall clock) around the answer's lines to the
# file QOX_BENCH_STAMP, and between them "mid MS" after the deltas and
# "dumped MS" once the whole answer is serialised. "auth status" answers
# signed in.
import json
import os
import sys
import time

LINES = int(os.environ.get("QOX_BENCH_LINES", "200000"))


def answer_lines():
    out = []
    i = 0
    while len(out) < LINES:
        if i % 2000 == 1999:
            out += ["\n", "| passo | porta | estado |\n", "|---|---|---|\n", f"| {i} | 3000 | ok |\n", "\n",
                    "```bash\n", "npm run dev\n", "```\n", "\n"]
        elif i % 40 == 39:
            out.append("\n")
        else:
            out.append(f"Linha {i}: o agente explica o passo {i} com `src/app.js` e **um destaque**.\n")
        i += 1
    return out[:LINES]


def main():
    if sys.argv[1:3] == ["auth", "status"]:
        print(json.dumps({"loggedIn": True, "authMethod": "claude.ai"}))
        return
    if "--version" in sys.argv[1:]:
        print("2.0.0 (Claude Code)")
        return
    texts = answer_lines()
    deltas = []
    for t in texts:
        deltas.append(json.dumps({"type": "stream_event", "event": {"type": "content_block_delta", "index": 0,
                                  "delta": {"type": "text_delta", "text": t}},
                                  "parent_tool_use_id": None, "session_id": "bench"}) + "\n")
    whole = "".join(texts)
    stamp = os.environ.get("QOX_BENCH_STAMP", "/dev/null")
    out = sys.stdout
    n = 0
    for raw in sys.stdin:
        if not raw.strip():
            continue
        if n == 0:
            out.write(json.dumps({"type": "system", "subtype": "init", "session_id": "bench"}) + "\n")
            out.flush()
        n += 1
        first = time.time()
        for k in range(0, len(deltas), 500):
            out.write("".join(deltas[k:k + 500]))
            out.flush()
        mid = time.time()
        answer = json.dumps({"type": "assistant", "message": {"role": "assistant", "content": [
            {"type": "text", "text": whole}]}, "parent_tool_use_id": None, "session_id": "bench"}) + "\n"
        dumped = time.time()
        out.write(answer)
        out.write(json.dumps({"type": "result", "subtype": "success", "is_error": False, "duration_ms": 1,
                              "result": "ok", "session_id": "bench"}) + "\n")
        out.flush()
        last = time.time()
        with open(stamp, "a") as f:
            f.write(f"first {first * 1000:.1f}\nmid {mid * 1000:.1f}\ndumped {dumped * 1000:.1f}\nlast {last * 1000:.1f}\n")


if __name__ == "__main__":
    main()
