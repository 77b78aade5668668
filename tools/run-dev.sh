#!/usr/bin/env bash
# Starts the client from a build directory. Without QUENMARROW_API_URL it first starts the
# local control server on a free loopback port and points the client at it.
set -euo pipefail
build_dir=${1:-build/debug}

if [ -z "${QUENMARROW_API_URL:-}" ]; then
  log=$(mktemp)
  "$build_dir/tools/quenmarrow_control_server" --port 0 </dev/null >"$log" 2>&1 &
  server_pid=$!
  trap 'kill $server_pid 2>/dev/null || true; rm -f "$log"' EXIT
  for _ in $(seq 1 100); do
    grep -q '^listening on ' "$log" && break
    sleep 0.05
  done
  url=$(sed -n 's/^listening on //p' "$log" | head -n1)
  [ -n "$url" ] || { echo "run-dev: the local control server did not start" >&2; cat "$log" >&2; exit 1; }
  export QUENMARROW_API_URL="$url"
  echo "Local control server at $url — sign in as demo / demo"
fi
"$build_dir/quenmarrow_vpn" "$@"
