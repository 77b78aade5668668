/*
 * Makes, cancels and queries the one GCancellable that a token's copies share.
 */
#include "platform/async/cancel_token.h"

namespace qm {

CancelToken::CancelToken() : _cancellable(g_cancellable_new(), [](GCancellable* c) { g_object_unref(c); }) {}

// Connected handlers run inside the first call.
void CancelToken::cancel() const { g_cancellable_cancel(_cancellable.get()); }

bool CancelToken::isCancelled() const { return g_cancellable_is_cancelled(_cancellable.get()); }

}  // namespace qm
