#!/usr/bin/env bash
# Runs every test of a build directory. Expects a display and a session bus (make test runs it
# inside tools/with-display.sh). Prints ctest's summaries; exits non-zero on any failure.
#
# The end-to-end tests run first, on a display that no other test has used yet: after the
# UI tests the home flow's clicks were seen not to arrive (see the closing note of the home
# screen; the cause is still open).
set -uo pipefail
build_dir=${1:?usage: run-tests.sh BUILD_DIR}
export G_DEBUG=fatal-criticals
# Tests never talk to a proxy, whatever the machine's environment says.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
status=0
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -L e2e || status=1
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -LE e2e -j "${QM_TEST_JOBS:-1}" || status=1
exit $status
