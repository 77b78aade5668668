// The client's own work on the connect path against the cost nobody can avoid.
//
// Client: VpnService's rewrite (probes, both route scripts, chmod) and the configuration write,
// as connect runs them. Baseline, in the same run: `ip -4 -force -batch` installing the very
// routes of the PostUp script (its here-document body, read from a file) in a scratch network
// namespace (needs root). Both for 1,000, 10,000 and 100,000 bypass entries; the figures are
// medians of several runs, and the ratio is client / route installation.
//
// The "in-process" column is the same work without the child processes (text building and
// file writes only): the child processes cost the same for every list size.
#include <fcntl.h>
#include <glib.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/services/config_rewrite.h"
#include "app/services/vpn_service.h"
#include "platform/files/own_files.h"
#include "platform/process/process.h"
#include "tests/support/vpn_service_access.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRuns = 7;
const char* kGateway = "10.200.0.1";
const char* kDevice = "qmbench0";

const std::string kConfig =
    "[Interface]\n"
    "PrivateKey = cHJpdmF0ZSBrZXkgb2YgdGhlIGJlbmNobWFyayB0dW5uZWw=\n"
    "Address = 10.8.0.2/32\n"
    "DNS = 10.8.0.1\n"
    "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n"
    "\n"
    "[Peer]\n"
    "PublicKey = cHVibGljIGtleSBvZiB0aGUgYmVuY2htYXJrIHBlZXI=\n"
    "AllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n"
    "Endpoint = 203.0.113.5:51820\n"
    "PersistentKeepalive = 25\n";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::string> bypassList(int n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i)
    out.push_back("10." + std::to_string(128 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." +
                  std::to_string(i & 255) + "/32");
  return out;
}

template <typename T>
T runToEnd(qm::Task<T> task) {
  task.start();
  while (!task.done()) g_main_context_iteration(nullptr, TRUE);
  return task.result();
}

int sh(const std::string& command) { return std::system(command.c_str()); }

// The body of a route script's here-document: what `ip -batch` reads.
std::string batchBody(const std::string& script) {
  const std::string open = "<<'BATCH'\n";
  auto b = script.find(open);
  auto e = script.rfind("BATCH\n");
  if (b == std::string::npos || e == std::string::npos) return {};
  b += open.size();
  return script.substr(b, e - b);
}

int runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Wall time of `ip -4 -force -batch` reading `batchFile`.
double timeBatch(const std::string& ip, const std::string& batchFile) {
  auto t0 = Clock::now();
  int rc = runProgram({ip, "-4", "-force", "-batch", batchFile});
  auto t1 = Clock::now();
  if (rc != 0) std::fprintf(stderr, "warning: ip -batch %s ended with %d\n", batchFile.c_str(), rc);
  return ms(t1 - t0);
}

size_t routeCount(const std::string& ip) {
  std::string out = std::string(g_get_tmp_dir()) + "/qmbench_routes_" + std::to_string(getpid());
  sh(ip + " -4 route show | wc -l >" + out);
  std::ifstream in(out);
  size_t n = 0;
  in >> n;
  fs::remove(out);
  return n;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qmbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  gchar* realIp = g_find_program_in_path("ip");
  const std::string ip = realIp ? realIp : "/usr/sbin/ip";
  g_free(realIp);

  // As root the whole benchmark moves into a scratch namespace whose default route is the one
  // the scripts name, so the client runs the real `ip` and `chmod` and the baseline installs
  // exactly the routes the client wrote. Elsewhere a stand-in `ip` names that route.
  const std::string ns = "qmbench_" + std::to_string(getpid());
  bool inNs = false, made = false;
  if (geteuid() == 0) {
    made = sh(ip + " netns add " + ns) == 0;
    inNs = made &&
           sh(ip + " -n " + ns + " link add " + kDevice + " type veth peer name qmbench1") == 0 &&
           sh(ip + " -n " + ns + " addr add 10.200.0.2/24 dev " + kDevice) == 0 &&
           sh(ip + " -n " + ns + " link set " + kDevice + " up") == 0 &&
           sh(ip + " -n " + ns + " link set qmbench1 up") == 0 && sh(ip + " -n " + ns + " link set lo up") == 0 &&
           sh(ip + " -n " + ns + " route add default via " + kGateway) == 0;
    int fd = inNs ? open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    inNs = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  if (!inNs) {
    std::fprintf(stderr, "not root or no scratch namespace: route installation not measured, stand-in ip\n");
    fs::create_directories(dir + "/bin");
    {
      std::ofstream fake(dir + "/bin/ip");
      fake << "#!/bin/sh\necho 'default via " << kGateway << " dev " << kDevice << " proto static metric 100'\n";
    }
    fs::permissions(dir + "/bin/ip", fs::perms(0755));
    const std::string path = dir + "/bin:" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
  }

  qm::VpnService::Paths paths;
  paths.configFile = dir + "/conf/quenmarrow_vpn.conf";
  paths.postUpScript = dir + "/vpn_postup.sh";
  paths.preDownScript = dir + "/vpn_predown.sh";
  paths.policyDir = dir + "/actions/";
  paths.policyCopyDir = dir;
  paths.helpersDir = dir + "/helpers";
  auto vpn = qm::VpnService::createForTesting(paths);

  std::printf("client: rewrite + scripts + configuration write, with its 5 child processes (2 ip, 3 chmod)\n");
  std::printf("in-process: the same without the child processes; route install: ip -4 -force -batch\n\n");
  std::printf("%8s %11s %11s %11s %13s %12s %12s %14s\n", "entries", "client ms", "in-proc ms", "children ms",
              "routes ms", "client/rt", "in-proc/rt", "client us/entry");
  for (int n : {1000, 10000, 100000}) {
    const std::vector<std::string> bypass = bypassList(n);
    const int runs = n >= 100000 ? 3 : kRuns;

    std::vector<double> client, inProcess, install;
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      std::string text = runToEnd(qm::VpnServiceTestAccess::rewriteConfigForLinux(*vpn, kConfig, bypass));
      std::string written = runToEnd(qm::VpnServiceTestAccess::writeTempConfig(*vpn, text));
      client.push_back(ms(Clock::now() - t0));

      auto t1 = Clock::now();
      const std::string route = std::string("default via ") + kGateway + " dev " + kDevice + " \n";
      auto scripts = qm::config_rewrite::buildRouteScripts(bypass, qm::net::firstDefaultRoute(route));
      qm::writeOwnFile(paths.postUpScript, scripts.postUp, 0700);
      qm::writeOwnFile(paths.preDownScript, scripts.preDown, 0700);
      std::string again = qm::config_rewrite::rewriteConfigText(kConfig, true, paths.postUpScript, paths.preDownScript);
      qm::writeOwnFile(paths.configFile, again, 0600);
      inProcess.push_back(ms(Clock::now() - t1));
      if (again != text || written != paths.configFile || batchBody(scripts.postUp).empty()) {
        std::fprintf(stderr, "the client's output is not what the benchmark expects\n");
        return 1;
      }

      if (inNs) {
        const std::string add = dir + "/add.batch", del = dir + "/del.batch";
        qm::writeOwnFile(add, batchBody(scripts.postUp), 0600);
        qm::writeOwnFile(del, batchBody(scripts.preDown), 0600);
        install.push_back(timeBatch(ip, add));
        size_t routes = routeCount(ip);
        if (routes < static_cast<size_t>(n)) {
          std::fprintf(stderr, "only %zu routes installed for %d entries\n", routes, n);
          return 1;
        }
        timeBatch(ip, del);
      }
    }
    const double c = median(client), p = median(inProcess);
    if (inNs) {
      const double i = median(install);
      std::printf("%8d %11.1f %11.1f %11.1f %13.1f %11.1f%% %11.1f%% %14.3f\n", n, c, p, c - p, i, 100.0 * c / i,
                  100.0 * p / i, 1000.0 * c / n);
    } else {
      std::printf("%8d %11.1f %11.1f %11.1f %13s %12s %12s %14.3f\n", n, c, p, c - p, "-", "-", "-", 1000.0 * c / n);
    }
    std::fflush(stdout);
  }

  if (made) sh(ip + " netns del " + ns);
  fs::remove_all(dir);
  return 0;
}
