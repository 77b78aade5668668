#!/usr/bin/env bash
# Runs each fuzz target for FUZZ_SECONDS (default 600) from its committed seed corpus, one after
# the other, and prints per target the executions per second and the coverage of libFuzzer's
# last stats line. Fails when any target crashed, reported a sanitizer error or a broken
# invariant, or timed out.
#
#   bash fuzz/run.sh <fuzz build dir> [target...]
#
# The committed corpus stays as it is: each run starts from a fresh copy under the build dir
# (<build>/runs/<target>/corpus), where libFuzzer adds what it finds; a failing input lands in
# <build>/runs/<target>/artifacts.
set -uo pipefail

build=${1:?usage: fuzz/run.sh <fuzz build dir> [target...]}
shift
seconds=${FUZZ_SECONDS:-600}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bin

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(config_rewrite helper_parse differential server_json update_answer instance_input default_route)
fi

# A per-input limit far above any real input's time; a slower input is a finding.
per_input_timeout=${FUZZ_INPUT_TIMEOUT:-10}
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:allocator_may_return_null=0${symbolizer:+:external_symbolizer_path=$symbolizer}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

options_for() {
  case $1 in
    config_rewrite | helper_parse | differential) echo "-dict=$here/dict/config.dict" ;;
    # Replies of any size: a deep enough nesting once overflowed the stack (~20 KB under ASan).
    server_json | update_answer) echo "-dict=$here/dict/json.dict -max_len=65536" ;;
    # Long `ip route` output: a recursive reader once overflowed the stack on ~44,000 bytes.
    default_route) echo "-dict=$here/dict/default_route.dict -max_len=65536" ;;
    *) echo "" ;;
  esac
}

# The last "#<runs> <event> cov: N ft: N corp: N/size ..." line of a log, as one field.
stat_of() {  # <log> <key>
  grep -E '^#[0-9]+[[:space:]]+[A-Z]+' "$1" | tail -n 1 | sed -nE "s/.*[[:space:]]$2:[[:space:]]*([^[:space:]]+).*/\1/p"
}

failed=0
rows=()
for target in "${targets[@]}"; do
  if [ ! -x "$bin/$target" ] || [ ! -d "$here/corpus/$target" ]; then
    echo "fuzz: no target or no seed corpus named $target" >&2
    failed=1
    rows+=("$target|-|-|-|-|-|MISSING")
    continue
  fi
  work=$build/runs/$target
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -R "$here/corpus/$target/." "$work/corpus/"
  log=$work/fuzz.log
  echo "fuzz: $target for ${seconds}s (log: $log)"
  # shellcheck disable=SC2046  # the options are words by design
  timeout -k 30 $((seconds + 300)) nice -n 10 "$bin/$target" \
    -max_total_time="$seconds" -timeout="$per_input_timeout" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" $(options_for "$target") "$work/corpus" >"$log" 2>&1
  rc=$?

  result=ok
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    result="TIMEOUT"
  elif [ $rc -ne 0 ]; then
    result="FAILED (exit $rc)"
  fi
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|invariant does not hold|ALARM: working on the last Unit' "$log"; then
    [ "$result" = ok ] && result="FAILED (report in log)"
  fi
  findings=$(find "$work/artifacts" -type f | wc -l)
  if [ "$findings" -gt 0 ] && [ "$result" = ok ]; then result="FAILED ($findings artifacts)"; fi
  if [ "$result" != ok ]; then
    failed=1
    echo "fuzz: $target: $result; the end of its log:" >&2
    tail -n 40 "$log" >&2
    find "$work/artifacts" -type f -printf '  input kept: %p\n' >&2
  fi

  execs=$(sed -nE 's/^stat::average_exec_per_sec:[[:space:]]*([0-9]+).*/\1/p' "$log" | tail -n 1)
  runs=$(sed -nE 's/^stat::number_of_executed_units:[[:space:]]*([0-9]+).*/\1/p' "$log" | tail -n 1)
  rows+=("$target|${runs:--}|${execs:--}|$(stat_of "$log" cov)|$(stat_of "$log" ft)|$(stat_of "$log" corp)|$result")
done

echo
printf '%-16s %12s %9s %7s %8s %14s  %s\n' target runs exec/s cov ft corpus result
for row in "${rows[@]}"; do
  IFS='|' read -r t r e c f p s <<<"$row"
  printf '%-16s %12s %9s %7s %8s %14s  %s\n' "$t" "$r" "$e" "${c:--}" "${f:--}" "${p:--}" "$s"
done
exit $failed
