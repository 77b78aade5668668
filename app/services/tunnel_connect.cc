/*
 * Runs one connection attempt as a coroutine in up to two stages: the issued configuration, then
 * the stored one if the first stage threw and the failure allows it. Exceptions of both stages are
 * kept, turned into text and returned in the outcome, while an attempt no longer wanted returns
 * without an error. Saves and the boot unit's refresh are handed to the VPN service, so the
 * attempt does not wait for them.
 */
#include "app/services/tunnel_connect.h"

#include <glib.h>

#include <exception>
#include <utility>
#include <vector>

#include "app/services/autostart_service.h"
#include "app/services/vpn_service.h"
#include "core/services/api_service.h"

namespace qm {
namespace {

std::string failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Неизвестная ошибка";
  }
}

// Without a callback the attempt counts as wanted to its end.
bool wanted(const TunnelConnectDeps& deps) { return !deps.stillWanted || deps.stillWanted(); }

// `work` of `owner`'s, kept alive by it for as long as it runs.
template <typename Owner>
Task<void> keptBy(std::shared_ptr<Owner>, Task<void> work) {
  // The unnamed pointer is a by-value parameter, so it lives in this coroutine's frame until the
  // work is done, even after the attempt's own `deps` are gone.
  co_await std::move(work);
}

}  // namespace

// Looks for fragments anywhere in the lowercased text, so a new fragment must be lowercase too.
// "HTTP 401" matches; "Timeout" does not and leaves the fallback open.
bool isKnownApiError(const std::string& failureText) {
  gchar* lowered = g_utf8_strdown(failureText.c_str(), -1);
  const std::string text = lowered ? lowered : "";
  g_free(lowered);
  for (const char* known :
       {"подписк", "нет активной", "сервер недоступен", "422", "unauthorized", "unauthenticated", "401"})
    if (text.find(known) != std::string::npos) return true;
  return false;
}

Task<TunnelConnectOutcome> connectToServer(TunnelConnectDeps deps, int64_t id, TunnelConnectOptions options) {
  TunnelConnectOutcome outcome;
  std::exception_ptr failure;
  try {
    ConnectResult issued = co_await deps.api->connect(id);
    if (!wanted(deps)) co_return outcome;
    if (options.storeIssued) {
      // Started before the tunnel is: a later read sees them at once.
      deps.vpn->runOwned(keptBy(deps.api, deps.api->setWgConfig(id, issued.config)));
      deps.vpn->runOwned(keptBy(deps.api, deps.api->setBypassCidrs(id, issued.bypassCidrs)));
    }
    co_await deps.vpn->connect(issued.config, issued.bypassCidrs);
    if (options.refreshBootService)
      deps.vpn->runOwned(keptBy(deps.autostart, deps.autostart->updateSystemConfigIfNeeded(issued.config)));
  } catch (...) {
    // A handler cannot contain co_await, so the failure is only kept here and dealt with below.
    failure = std::current_exception();
  }
  if (!failure || !wanted(deps)) co_return outcome;

  const std::string text = failureText(failure);
  if (!options.fallBackToStored || isKnownApiError(text)) {
    outcome.error = text;
    co_return outcome;
  }
  const bool online = co_await deps.internetAvailable();
  if (!wanted(deps)) co_return outcome;
  if (!online) {
    outcome.error = "Нет соединения. Проверьте интернет.";
    co_return outcome;
  }
  std::optional<std::string> stored;
  try {
    stored = co_await deps.api->getWgConfig(id);
  } catch (...) {
    // An unreadable store offers nothing to fall back on.
  }
  if (!wanted(deps)) co_return outcome;
  if (!stored) {
    outcome.error = "Нет соединения с сервером управления. Проверьте интернет.";
    co_return outcome;
  }
  // Set before the try, so it stays true even when the stored configuration fails as well.
  outcome.usedStored = true;
  if (deps.onFallback) deps.onFallback();
  std::exception_ptr fallbackFailure;
  try {
    // Shares the try with the connect: if the bypass list cannot be read, the attempt ends with
    // that error and no tunnel is started without the list.
    std::vector<std::string> bypass = co_await deps.api->getBypassCidrs(id);
    if (!wanted(deps)) co_return outcome;
    co_await deps.vpn->connect(*stored, bypass);
    if (options.refreshBootService)
      deps.vpn->runOwned(keptBy(deps.autostart, deps.autostart->updateSystemConfigIfNeeded(*stored)));
  } catch (...) {
    fallbackFailure = std::current_exception();
  }
  if (fallbackFailure && wanted(deps)) outcome.error = failureText(fallbackFailure);
  co_return outcome;
}

}  // namespace qm
