# Sourced by the end-to-end tests that start the program with QUENMARROW_READY_FD.
# wait_first_frame READY_FILE: sets xid to the window named by the first "first-frame <xid>"
# line the program wrote there, waiting up to 15 s; returns 1 when none came.
wait_first_frame() {
  xid=
  for _ in $(seq 150); do
    xid=$(sed -n 's/^first-frame \([0-9]*\).*/\1/p' "$1" | head -1)
    [ -n "$xid" ] && return 0
    sleep 0.1
  done
  return 1
}
