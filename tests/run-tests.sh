#!/usr/bin/env bash
# Runs every test of a build directory. Expects a display and a session bus (make test runs it
# inside tools/with-display.sh). Prints ctest's summary; exits non-zero on any failure.
set -uo pipefail
build_dir=${1:?usage: run-tests.sh BUILD_DIR}
export QT_QPA_PLATFORM=offscreen
export G_DEBUG=fatal-criticals
# Tests never talk to a proxy, whatever the machine's environment says.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "${QM_TEST_JOBS:-1}"
