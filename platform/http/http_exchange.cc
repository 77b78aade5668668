/*
 * Bounds one libsoup request and turns its failure into an HttpError. The constructor hooks the
 * message's signals and the caller's cancellable, then starts the connect timer. That timer, a
 * redirect away from https and the caller's cancel all end in abort(), which records the first
 * reason and cancels the exchange's own cancellable. A step that was given this cancellable then
 * fails with G_IO_ERROR_CANCELLED, and failure() uses the recorded reason to tell the three apart.
 */
#include "platform/http/http_exchange.h"

namespace qm {
namespace {

using Kind = HttpError::Kind;

// %g drops trailing zeros: a limit of 300 ms arrives as 0.3 and reads "0.3 s", while 30 reads "30
// s".
std::string secondsText(double seconds) {
  char buf[G_ASCII_DTOSTR_BUF_SIZE];
  // Not printf: the user's locale would write "0,3".
  return std::string(g_ascii_formatd(buf, sizeof buf, "%g", seconds)) + " s";
}

bool isHttps(GUri* uri) { return g_ascii_strcasecmp(g_uri_get_scheme(uri), "https") == 0; }

// Joins the reasons of the set flags in table order, so EXPIRED with UNKNOWN_CA gives "issued by
// an unknown certificate authority, expired". When no listed flag is set the result is empty, and
// failure() falls back to the GError's own text.
std::string certificateProblems(GTlsCertificateFlags flags) {
  struct Reason {
    GTlsCertificateFlags flag;
    const char* text;
  };
  static const Reason reasons[] = {
      {G_TLS_CERTIFICATE_UNKNOWN_CA, "issued by an unknown certificate authority"},
      {G_TLS_CERTIFICATE_BAD_IDENTITY, "issued for another host name"},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, "not valid yet"},
      {G_TLS_CERTIFICATE_EXPIRED, "expired"},
      {G_TLS_CERTIFICATE_REVOKED, "revoked"},
      {G_TLS_CERTIFICATE_INSECURE, "using an insecure algorithm"},
      {G_TLS_CERTIFICATE_GENERIC_ERROR, "invalid"},
  };
  std::string text;
  for (const auto& r : reasons) {
    if (!(flags & r.flag)) continue;
    if (!text.empty()) text += ", ";
    text += r.text;
  }
  return text;
}

}  // namespace

std::string hostAndPort(GUri* uri) {
  const char* rawHost = g_uri_get_host(uri);
  std::string host = rawHost ? rawHost : "";
  // GUri returns an IPv6 host without its brackets, so ::1 over https with no port becomes
  // "[::1]:443" and the port stays distinguishable.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  int port = g_uri_get_port(uri);
  if (port < 0) port = isHttps(uri) ? 443 : 80;
  return host + ":" + std::to_string(port);
}

SoupExchange::SoupExchange(SoupMessage* msg, GCancellable* external, ExchangeLimits limits)
    : _msg(SOUP_MESSAGE(g_object_ref(msg))), _limits(limits), _cancellable(g_cancellable_new()) {
  GUri* uri = soup_message_get_uri(_msg);
  // Both values are taken now because a redirect replaces the message's URI: onRestarted() checks
  // against the first scheme, and failure() names the first host.
  _secure = isHttps(uri);
  _origin = hostAndPort(uri);
  _startingHandler = g_signal_connect(_msg, "starting", G_CALLBACK(&SoupExchange::onStarting), this);
  _restartedHandler = g_signal_connect(_msg, "restarted", G_CALLBACK(&SoupExchange::onRestarted), this);
  if (external) {
    _external = G_CANCELLABLE(g_object_ref(external));
    // Runs at once when `external` is cancelled already.
    _externalLink = g_cancellable_connect(_external, G_CALLBACK(&SoupExchange::onExternalCancel), this, nullptr);
  }
  // Comes last so that a cancel delivered during the connect above has already set _abort, and no
  // timer is started.
  armTimer();
}

SoupExchange::~SoupExchange() {
  dropTimer();
  g_signal_handler_disconnect(_msg, _startingHandler);
  g_signal_handler_disconnect(_msg, _restartedHandler);
  if (_external) {
    // Waits for a callback still running in another thread, so none can touch this object
    // afterwards. The link is 0 when `external` was cancelled before the constructor ran, and 0 is
    // ignored.
    g_cancellable_disconnect(_external, _externalLink);
    g_object_unref(_external);
  }
  g_object_unref(_cancellable);
  g_object_unref(_msg);
}

void SoupExchange::abort(Abort why) noexcept {
  if (_abort == Abort::None) _abort = why;
  dropTimer();
  g_cancellable_cancel(_cancellable);
}

void SoupExchange::armTimer() {
  dropTimer();
  if (_limits.connectMs == 0 || _abort != Abort::None) return;
  _timer = g_timeout_source_new(_limits.connectMs);
  g_source_set_callback(_timer, &SoupExchange::onConnectTimer, this, nullptr);
  g_source_attach(_timer, g_main_context_get_thread_default());
}

void SoupExchange::dropTimer() noexcept {
  if (!_timer) return;
  // Unref alone would leave the source attached, since the context holds its own reference, and it
  // could still fire with a dangling pointer.
  g_source_destroy(_timer);
  g_source_unref(_timer);
  _timer = nullptr;
}

void SoupExchange::onStarting(SoupMessage*, gpointer data) noexcept {
  auto* self = static_cast<SoupExchange*>(data);
  self->_started = true;
  self->dropTimer();
}

// Emitted before a redirect (and an authentication retry) is sent again; the address is the
// new one already, and nothing has been sent to it yet.
void SoupExchange::onRestarted(SoupMessage* msg, gpointer data) noexcept {
  auto* self = static_cast<SoupExchange*>(data);
  if (self->_secure && !isHttps(soup_message_get_uri(msg))) {
    self->abort(Abort::InsecureRedirect);
    return;
  }
  // The next address may need a connection of its own, under the same limit.
  self->_started = false;
  self->armTimer();
}

gboolean SoupExchange::onConnectTimer(gpointer data) noexcept {
  auto* self = static_cast<SoupExchange*>(data);
  // GLib holds its own reference while the source runs, so ours can go here. Clearing _timer first
  // makes the dropTimer() inside abort() do nothing, and G_SOURCE_REMOVE detaches the source.
  g_source_unref(self->_timer);
  self->_timer = nullptr;
  self->abort(Abort::ConnectTimeout);
  return G_SOURCE_REMOVE;
}

void SoupExchange::onExternalCancel(GCancellable*, gpointer data) noexcept {
  static_cast<SoupExchange*>(data)->abort(Abort::Cancelled);
}

HttpError SoupExchange::failure(const GError* error) const {
  // This is the message's current URI, so after a redirect the texts name the address that failed,
  // not the first one.
  const std::string where = hostAndPort(soup_message_get_uri(_msg));
  // Every abort() surfaces as the same CANCELLED error, so the kind has to come from _abort. With
  // no reason recorded, it is reported as a plain cancel.
  if (!error || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    switch (_abort) {
      case Abort::ConnectTimeout:
        return HttpError(Kind::ConnectTimeout,
                         "Connection to " + where + " timed out after " + secondsText(_limits.connectMs / 1000.0));
      case Abort::InsecureRedirect:
        return HttpError(Kind::Connection, "Redirect from " + _origin + " to a non-https address refused");
      case Abort::Cancelled:
      case Abort::None:
        break;
    }
    return HttpError(Kind::Cancelled, "Request to " + where + " cancelled");
  }
  // The session's I/O time-out covers the connection too; before `starting` it was that.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    if (!_started)
      return HttpError(Kind::ConnectTimeout,
                       "Connection to " + where + " timed out after " + secondsText(_limits.receiveSeconds));
    return HttpError(Kind::ReceiveTimeout,
                     "No reply data from " + where + " for " + secondsText(_limits.receiveSeconds));
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
        return HttpError(Kind::Connection, "Could not connect to " + where + ": Connection refused");
      case G_IO_ERROR_HOST_UNREACHABLE:
        return HttpError(Kind::Connection, "Could not connect to " + where + ": Host unreachable");
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        return HttpError(Kind::Connection, "Could not connect to " + where + ": Network unreachable");
      case G_IO_ERROR_PARTIAL_INPUT:
      case G_IO_ERROR_BROKEN_PIPE:
        return HttpError(Kind::Connection, "Connection to " + where + " broken: " + error->message);
      // Other I/O codes match none of the domain checks below and reach the general message at the
      // end.
      default:
        break;
    }
  }
  if (error->domain == G_RESOLVER_ERROR)
    return HttpError(Kind::Connection, "Could not connect to " + where + ": " + error->message);
  if (g_error_matches(error, G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE)) {
    std::string problems = certificateProblems(soup_message_get_tls_peer_certificate_errors(_msg));
    if (problems.empty()) problems = error->message;
    return HttpError(Kind::Connection, "TLS certificate of " + where + " not accepted: " + problems);
  }
  if (error->domain == G_TLS_ERROR)
    return HttpError(Kind::Connection, "TLS handshake with " + where + " failed: " + error->message);
  return HttpError(Kind::Connection, "Request to " + where + " failed: " + error->message);
}

}  // namespace qm
