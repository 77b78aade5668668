// Whether the internet is reachable at all: a TCP connection to a well-known address. Used to
// tell "the control server is down" from "this machine is offline" before falling back to a
// stored configuration.
#pragma once

#include <cstdint>
#include <string>

#include "platform/async/task.h"

namespace qm::app {

// True when a connection to host:port opens within `timeoutMs` (it is closed at once); false
// on any failure. Never fails.
Task<bool> tcpReachable(std::string host, uint16_t port, unsigned timeoutMs);

class InternetProbe {
 public:
  InternetProbe(std::string host, uint16_t port, unsigned timeoutMs)
      : _host(std::move(host)), _port(port), _timeoutMs(timeoutMs) {}

  Task<bool> reachable() const { return tcpReachable(_host, _port, _timeoutMs); }

 private:
  std::string _host;
  uint16_t _port;
  unsigned _timeoutMs;
};

}  // namespace qm::app
