#include "platform/net/link_watch.h"

#include <errno.h>
#include <glib-unix.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "platform/glib_handles.h"

namespace qm {

LinkWatch::LinkWatch(std::string name, std::function<void(bool)> onChange)
    : _name(std::move(name)), _onChange(std::move(onChange)) {
  _fd.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (_fd) {
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (bind(_fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      _fd.reset();
    }
  }
  // Read after the socket exists: a change between the two is then reported, not missed.
  _last = exists();
  if (!_fd) return;
  _source = g_unix_fd_source_new(_fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP));
  g_source_set_callback(_source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&LinkWatch::onReadable)),
                        this, nullptr);
  g_source_attach(_source, g_main_context_get_thread_default());
}

LinkWatch::~LinkWatch() {
  dropSource(_source);
}

bool LinkWatch::exists() const { return if_nametoindex(_name.c_str()) != 0; }

gboolean LinkWatch::onReadable(gint, GIOCondition, gpointer self) {
  static_cast<LinkWatch*>(self)->drain();
  return G_SOURCE_CONTINUE;
}

void LinkWatch::drain() {
  // Which link a message names is not read: a rename or a lost burst (ENOBUFS) would make
  // that bookkeeping wrong, while asking the kernel for the name after any link message is
  // always right and costs one system call.
  bool linkNews = false;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t n = recv(_fd.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) linkNews = true;  // the kernel dropped messages: ask afresh
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) break;
      linkNews = true;
      break;
    }
    if (n == 0) break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
      if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) linkNews = true;
  }
  if (!linkNews) return;
  const bool now = exists();
  if (now == _last) return;
  _last = now;
  if (_onChange) _onChange(now);
}

}  // namespace qm
