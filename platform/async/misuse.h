// Misuse of the coroutine runtime that would resume a frame in the wrong state, lose a
// waiter or read a result that is not there: in debug builds the process stops at once and
// says why, instead of going on into undefined behaviour far from the cause.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qm::detail {

inline void expectProperUse(bool ok, const char* misuse) noexcept {
#ifndef NDEBUG
  if (ok) return;
  std::fprintf(stderr, "qm async runtime misused: %s\n", misuse);
  std::abort();
#else
  (void)ok;
  (void)misuse;
#endif
}

}  // namespace qm::detail
