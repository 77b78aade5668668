#include "platform/async/cancel_token.h"

namespace qm {

CancelToken::CancelToken()
    : cancellable_(g_cancellable_new(), [](GCancellable* c) { g_object_unref(c); }) {}

void CancelToken::cancel() const { g_cancellable_cancel(cancellable_.get()); }

bool CancelToken::isCancelled() const { return g_cancellable_is_cancelled(cancellable_.get()); }

}  // namespace qm
