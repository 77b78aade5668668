# Sourced by the benchmarks that run in the network-namespace lab (answer_bench.sh,
# block_bench.sh). They need a build with test hooks (the lab moves the helper's paths) and
# root; without either they say so and measure nothing, so `make bench` goes on.

# lab_bench_build NAME BUILD_DIR: sets `build` to BUILD_DIR, or to build/debug when BUILD_DIR
# has no test hooks (a release build), as an absolute path; else ends the script.
lab_bench_build() {
  local name=$1 here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=$2
  if ! grep -q '^QM_TEST_HOOKS:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    build=$here/../build/debug
    grep -q '^QM_TEST_HOOKS:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null ||
      { echo "$name: needs a build with test hooks (cmake --preset debug && cmake --build build/debug); not measured"; exit 0; }
  fi
  [ "$(id -u)" -eq 0 ] || { echo "$name: needs root (network namespaces); not measured"; exit 0; }
  build=$(cd "$build" && pwd)
}
