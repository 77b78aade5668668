// The machine's news that the tunnel follows, each watch there only while it has something to
// say: the tunnel's interface (always), the default route outside the tunnel (from a connect
// with bypass ranges until its tunnel goes, and while a tunnel is lost), the resolver file and whether the server answers
// (while a tunnel is up; the answer is asked again after every wake from sleep). One owner
// creates them as the tunnel comes and drops them all when it goes, so no watch outlives the
// tunnel it was made for.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/services/answer_check.h"
#include "platform/files/file_watch.h"
#include "platform/net/link_watch.h"
#include "platform/net/route_watch.h"
#include "platform/system/sleep_watch.h"

namespace qm {

class TunnelWatches {
 public:
  struct Where {
    std::string device;       // the tunnel's interface
    std::string resolvConf;   // the machine's resolver file
    std::string netClassDir;  // the kernel's interfaces: <dir>/<device>/statistics/rx_bytes
    AnswerCheck::Timing answerTiming;
  };
  // Each runs on the main loop, never inside a call to this object.
  struct Listeners {
    std::function<void(bool exists)> link;
    std::function<void(const RouteWatch::News&)> routes;
    std::function<void()> resolverChanged;
    std::function<void(bool answers)> verdict;
    std::function<void()> wake;  // the machine woke from sleep while a tunnel is up
  };

  TunnelWatches(Where where, Listeners listeners);
  TunnelWatches(const TunnelWatches&) = delete;
  TunnelWatches& operator=(const TunnelWatches&) = delete;

  bool interfaceExists() const { return _link.exists(); }

  void watchRoutes();
  void dropRoutes() { _routes.reset(); }
  bool watchingRoutes() const { return _routes != nullptr; }
  // The resolver file as it is now is the tunnel's (after the tunnel came up, or the helper
  // put its servers back).
  void watchResolver();
  // The resolver file differs from what it was when last seen as the tunnel's (its own writes,
  // the helper's or resolvconf's, leave it as it was).
  bool resolverRewritten() const;
  // A new check of whether the tunnel answers, probing the configuration's name server (meant
  // to be reached through the tunnel) or the internet probe's address.
  void checkAnswers(const std::optional<std::string>& config);
  bool checkingAnswers() const { return _answerCheck != nullptr; }
  // The tunnel's own packets may take a new way: ask again.
  void checkAnswersAgain();
  // The tunnel is gone: only the interface's watch stays, and the routes' until dropRoutes (a
  // lost tunnel still follows the way out).
  void tunnelGone();

 private:
  Where _where;
  Listeners _listeners;
  LinkWatch _link;
  std::unique_ptr<RouteWatch> _routes;
  std::unique_ptr<FileWatch> _resolver;
  std::optional<std::string> _resolverSeen;
  std::unique_ptr<AnswerCheck> _answerCheck;
  std::unique_ptr<SleepWatch> _sleep;
};

}  // namespace qm
