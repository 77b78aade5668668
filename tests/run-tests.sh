#!/usr/bin/env bash
# Runs every test of a build directory. Expects a display and a session bus (make test runs it
# inside tools/with-display.sh). Prints ctest's summaries; exits non-zero on any failure.
#
# The end-to-end tests run first and one at a time: they share the machine's package database,
# the tunnel's fixed paths and network state. The rest may run in parallel (QM_TEST_JOBS).
set -uo pipefail
build_dir=${1:?usage: run-tests.sh BUILD_DIR}
export G_DEBUG=fatal-criticals
# The AddressSanitizer build runs with its sanitizer settings and leak suppressions, exported
# to everything the tests start.
grep -q -- '-fsanitize=address' "$build_dir/CMakeCache.txt" 2>/dev/null && source "$(dirname "$0")/../tools/asan-env.sh"
# Tests never talk to a proxy, whatever the machine's environment says.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
status=0
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -L e2e || status=1
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -LE e2e -j "${QM_TEST_JOBS:-1}" || status=1
exit $status
