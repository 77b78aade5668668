#!/usr/bin/env bash
# Runs every benchmark against a (release) build directory and prints their tables.
set -euo pipefail
build_dir=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
echo "== start-up: first frame and memory, with and without the accessibility bridge"
bash "$here/../tools/with-display.sh" /usr/bin/python3 "$here/startup_bench.py" --at-bridge "$build_dir" 10
for b in "$build_dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
# The lab benchmarks need a build with test hooks; they fall back to build/debug themselves.
for s in "$here"/*_bench.sh; do
  [ -f "$s" ] || continue
  echo "== $(basename "$s" .sh)"
  bash "$s" "$build_dir"
done
