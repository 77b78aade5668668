// Everything of the coroutine runtime in one include.
#pragma once

#include "platform/async/async_event.h"
#include "platform/async/async_scope.h"
#include "platform/async/cancel_token.h"
#include "platform/async/gio_bridge.h"
#include "platform/async/sleep.h"
#include "platform/async/spawn.h"
#include "platform/async/task.h"
#include "platform/async/with_timeout.h"
#include "platform/async/completion.h"
