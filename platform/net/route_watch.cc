#include "platform/net/route_watch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <glib-unix.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/glib_handles.h"

namespace qm {
namespace {

// Keeps every route with a prefix out of the socket, in the kernel: bringing the tunnel up or
// moving its bypass routes adds or removes one route per range (100,000 of them for a long
// list), and none of them says anything about the way out. What passes is a default route, or
// a link or address message.
bool attachDefaultRoutesOnlyFilter(int fd) {
  // Absolute loads read network byte order, so the 16-bit type is compared in that order.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, offsetof(nlmsghdr, nlmsg_type)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_NEWROUTE), 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_DELROUTE), 0, 3),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, NLMSG_LENGTH(0) + offsetof(rtmsg, rtm_dst_len)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

std::string nameOfIndex(unsigned index) {
  char name[IF_NAMESIZE] = {};
  return if_indextoname(index, name) ? std::string(name) : std::string();
}

// The string attribute `type` among the attributes that follow a message's fixed part.
template <typename Fixed>
std::string stringAttribute(const nlmsghdr& h, unsigned short type) {
  int left = static_cast<int>(h.nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(Fixed)));
  auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(NLMSG_DATA(&h)) + NLMSG_ALIGN(sizeof(Fixed)));
  for (; left > 0 && RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type != type) continue;
    const char* text = static_cast<const char*>(RTA_DATA(a));
    return std::string(text, strnlen(text, RTA_PAYLOAD(a)));
  }
  return {};
}

}  // namespace

RouteWatch::RouteWatch(std::string ignored, std::function<void(const News&)> onNews, unsigned quietMs)
    : _ignored(std::move(ignored)), _onNews(std::move(onNews)), _quietMs(quietMs) {
  _context = g_main_context_get_thread_default();
  _fd.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!_fd) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (!attachDefaultRoutesOnlyFilter(_fd.get()) ||
      bind(_fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    _fd.reset();
    return;
  }
  _source = g_unix_fd_source_new(_fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP));
  g_source_set_callback(_source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&RouteWatch::onReadable)),
                        this, nullptr);
  g_source_attach(_source, _context);
}

RouteWatch::~RouteWatch() {
  dropSource(_timer);
  dropSource(_source);
}

gboolean RouteWatch::onReadable(gint, GIOCondition, gpointer self) {
  static_cast<RouteWatch*>(self)->drain();
  return G_SOURCE_CONTINUE;
}

gboolean RouteWatch::onQuiet(gpointer self) {
  auto* watch = static_cast<RouteWatch*>(self);
  // GLib holds the source while it runs; the listener may destroy this watch.
  g_source_unref(watch->_timer);
  watch->_timer = nullptr;
  News news = std::exchange(watch->_pending, News{});
  std::function<void(const News&)> onNews = watch->_onNews;
  if (onNews) onNews(news);
  return G_SOURCE_REMOVE;
}

void RouteWatch::drain() {
  const unsigned before = _pending.notifications;
  const bool unsureBefore = _pending.unsure;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t n = recv(_fd.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // ENOBUFS: the kernel dropped messages. Anything else: the socket cannot say more.
      _pending.unsure = true;
      if (errno == ENOBUFS) continue;
      break;
    }
    if (n == 0) break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) note(*h);
  }
  if (_pending.notifications == before && _pending.unsure == unsureBefore) return;
  // Quiet is counted from the last notification of the burst.
  dropSource(_timer);
  _timer = g_timeout_source_new(_quietMs);
  g_source_set_callback(_timer, &RouteWatch::onQuiet, this, nullptr);
  g_source_attach(_timer, _context);
}

void RouteWatch::note(const nlmsghdr& h) {
  switch (h.nlmsg_type) {
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
      const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(&h));
      if (r->rtm_family != AF_INET || r->rtm_dst_len != 0) return;
      unsigned table = r->rtm_table;
      unsigned outIndex = 0;
      int left = static_cast<int>(RTM_PAYLOAD(&h));
      for (auto* a = RTM_RTA(r); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(unsigned)) table = *static_cast<const unsigned*>(RTA_DATA(a));
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(unsigned)) outIndex = *static_cast<const unsigned*>(RTA_DATA(a));
      }
      if (table != RT_TABLE_MAIN) return;
      if (outIndex != 0 && nameOfIndex(outIndex) == _ignored) return;
      ++_pending.notifications;
      return;
    }
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      if (h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
      const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
      // A link coming up brings no route by itself; its routes are announced as they come.
      if (h.nlmsg_type == RTM_NEWLINK && (link->ifi_flags & IFF_UP)) return;
      std::string name = stringAttribute<ifinfomsg>(h, IFLA_IFNAME);
      if (name.empty()) name = nameOfIndex(static_cast<unsigned>(link->ifi_index));
      lose(std::move(name));
      return;
    }
    case RTM_DELADDR: {
      if (h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
      const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
      if (address->ifa_family != AF_INET) return;
      // The label is the interface's name, or "name:alias".
      std::string name = stringAttribute<ifaddrmsg>(h, IFA_LABEL);
      name = name.substr(0, name.find(':'));
      if (name.empty()) name = nameOfIndex(address->ifa_index);
      lose(std::move(name));
      return;
    }
    default:
      return;
  }
}

void RouteWatch::lose(std::string name) {
  if (name == _ignored) return;
  ++_pending.notifications;
  if (name.empty()) {
    _pending.unsure = true;
    return;
  }
  if (std::find(_pending.lost.begin(), _pending.lost.end(), name) == _pending.lost.end())
    _pending.lost.push_back(std::move(name));
}

}  // namespace qm
