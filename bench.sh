#!/usr/bin/env bash
# ./bench.sh NAME: builds and runs benchmark NAME from bench/. The benchmark's
# last line is "NAME: ratio=R ours=X reference=Y".
set -euo pipefail
cd "$(dirname "$0")"
name="${1:?usage: ./bench.sh NAME}"
./tools/setup-deps.sh --test --bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOX_BUILD_TESTS=OFF -DQOX_BUILD_BENCH=ON >/dev/null
if [[ -x "bench/$name.sh" ]]; then
  exec "bench/$name.sh" build-bench
fi
cmake --build build-bench --target "bench_$name"
exec "./build-bench/bench/bench_$name"
