#!/usr/bin/env bash
# ./bench.sh search: the conversation search over 1 GB of generated chat logs
# against grep -cF (bench/search.cpp), on two processors (taskset -c 0,1) and
# then on all of them. The data folder is generated once and kept.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
cmake --build "$build" --target bench_search >/dev/null
data="$build/bench/search-data"
mkdir -p "$build/bench"
echo "== dois processadores (taskset -c 0,1)"
taskset -c 0,1 "./$build/bench/bench_search" "$data" | sed 's/^search:/search (2 processadores):/'
echo "== todos os processadores ($(nproc))"
exec "./$build/bench/bench_search" "$data"
