# Sanitizer settings for running the AddressSanitizer build's tests: tests/run-tests.sh sources
# this for that build, and so can a developer before running one of its programs by hand:
#   source tools/asan-env.sh
# The settings are exported, so every process a test starts (the program itself, the root
# helpers, the installed program an end-to-end script drives) runs with them. Options already
# in the environment come last and win.

qm_asan_src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# intercept_tls_get_addr=0: the runtime of g++ 12 mistakes some dynamic TLS blocks of
#   glibc >= 2.25 for an old layout and its leak check then dies with "Tracer caught signal 11"
#   (seen in every process that loads glib-networking's TLS module).
# fast_unwind_on_malloc=0: the system libraries have no frame pointers, so the fast unwinder
#   stops at their first frame; the suppressions need the whole allocation stack to tell a
#   library's own allocation from one made on our behalf.
export ASAN_OPTIONS="intercept_tls_get_addr=0:fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# The system libraries' one-time allocations (tools/lsan.supp says which and why). Our own
# leaks are never suppressed: a report names one.
export LSAN_OPTIONS="suppressions='$qm_asan_src/tools/lsan.supp':print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
unset qm_asan_src
