#!/bin/bash
# A recording stand-in for a system program. Installed under the program's name (a link to
# this file) in a directory put first on PATH by the test.
#
# Every call appends one line to $QM_FAKE_DIR/calls.log: the program name and its arguments,
# separated by the unit separator (0x1f). The answer comes from files in $QM_FAKE_DIR:
#   NAME.script  bash code sourced with the call's arguments (it decides everything itself)
#   NAME.sleep   seconds to wait before answering
#   NAME.stdout  / NAME.stderr  text to print
#   NAME.exit    exit code (default 0)
# Without any of these, pkexec runs its arguments as the command (the test is the admin).
name=$(basename "$0")
dir=${QM_FAKE_DIR:?QM_FAKE_DIR is not set}
{
  printf '%s' "$name"
  for a in "$@"; do printf '\037%s' "$a"; done
  printf '\n'
} >>"$dir/calls.log"

if [ -f "$dir/$name.script" ]; then
  # shellcheck disable=SC1090
  . "$dir/$name.script"
  exit $?
fi
[ -f "$dir/$name.sleep" ] && sleep "$(cat "$dir/$name.sleep")"
[ -f "$dir/$name.stdout" ] && cat "$dir/$name.stdout"
[ -f "$dir/$name.stderr" ] && cat "$dir/$name.stderr" >&2
if [ -f "$dir/$name.exit" ]; then
  exit "$(cat "$dir/$name.exit")"
fi
if [ "$name" = pkexec ] && [ $# -gt 0 ]; then


  exec "$@"
fi
exit 0
