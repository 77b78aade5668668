// One request on the wire, as the HTTP client sees it: the connect time-out of its own, the
// refusal of a redirect that leaves https, and the translation of whatever went wrong into
// an HttpError with a readable message.
//
// libsoup has no connect time-out, and its single I/O time-out reports "timed out" alike while
// connecting and while waiting for the reply. What tells the two apart is the message's
// `starting` signal: soup emits it once the connection (TCP and TLS) is ready.
#pragma once

#include <libsoup/soup.h>

#include <string>

#include "platform/http/http_client.h"

namespace qm {

struct ExchangeLimits {
  unsigned connectMs = 0;       // 0: no connect time-out of its own
  unsigned receiveSeconds = 0;  // the session's I/O time-out; 0: none
};

// "host:port" of an address, the port filled in from the scheme when the address has none.
std::string hostAndPort(GUri* uri);

// Lives on the stack of the coroutine that sends `msg`, around the whole exchange. Its
// destructor disconnects everything it connected, so nothing reaches it once it is gone.
class SoupExchange {
 public:
  SoupExchange(SoupMessage* msg, GCancellable* external, ExchangeLimits limits);
  ~SoupExchange();
  SoupExchange(const SoupExchange&) = delete;
  SoupExchange& operator=(const SoupExchange&) = delete;

  // To be given to every asynchronous step of the exchange.
  GCancellable* cancellable() const noexcept { return _cancellable; }
  // The caller had cancelled already: nothing should be sent.
  bool abandoned() const noexcept { return _abort == Abort::Cancelled; }
  // The reply headers are in (or the exchange failed): the connect time-out no longer applies.
  void settle() noexcept { dropTimer(); }
  // The error to raise for `error` (nullptr: the exchange was cancelled before it began).
  HttpError failure(const GError* error) const;

 private:
  enum class Abort { None, Cancelled, ConnectTimeout, InsecureRedirect };
  void abort(Abort why) noexcept;
  void armTimer();
  void dropTimer() noexcept;
  static void onStarting(SoupMessage* msg, gpointer self) noexcept;
  static void onRestarted(SoupMessage* msg, gpointer self) noexcept;
  static gboolean onConnectTimer(gpointer self) noexcept;
  static void onExternalCancel(GCancellable* c, gpointer self) noexcept;

  SoupMessage* _msg;
  ExchangeLimits _limits;
  GCancellable* _cancellable;
  GCancellable* _external = nullptr;
  gulong _externalLink = 0;
  gulong _startingHandler = 0;
  gulong _restartedHandler = 0;
  GSource* _timer = nullptr;
  bool _started = false;
  bool _secure = false;
  std::string _origin;
  // The first reason this side cancelled for; later ones do not replace it.
  Abort _abort = Abort::None;
};

}  // namespace qm
