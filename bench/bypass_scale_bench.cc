// Large bypass lists: the client's rewrite and the root helper's parse-and-write, each against
// the cost nobody can avoid, `ip -4 -force -batch` installing the same routes, measured in the
// same run in a scratch network namespace (needs root; elsewhere only the first two columns).
//
//   client   buildRouteScripts + both scripts written + rewriteConfigText + configuration written
//   helper   what tunnel_helper up does with them: both scripts and the configuration read,
//            parsed, written anew for root (route lines canonical, host bits cleared)
//   routes   ip -4 -force -batch of the PostUp script's routes (and the PreDown batch after it,
//            not timed, to leave the table empty for the next run)
//
// Each step also runs once in a child process of its own, whose peak resident size is reported:
// time and memory per entry at 100,000 and at 1,000,000 entries show that both grow linearly.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/services/config_rewrite.h"
#include "base/route_script.h"
#include "base/tunnel_paths.h"
#include "helpers/privileged_io.h"
#include "helpers/tunnel_config_check.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace helpers = qm::helpers;

const char* kGateway = "10.200.0.1";
const char* kDevice = "qmbench0";
const std::string kConfig =
    "[Interface]\n"
    "PrivateKey = cHJpdmF0ZSBrZXkgb2YgdGhlIGJlbmNobWFyayB0dW5uZWw=\n"
    "Address = 10.8.0.2/32\nDNS = 10.8.0.1\nJc = 4\nJmin = 40\nJmax = 70\n\n"
    "[Peer]\n"
    "PublicKey = cHVibGljIGtleSBvZiB0aGUgYmVuY2htYXJrIHBlZXI=\n"
    "AllowedIPs = 0.0.0.0/1, 128.0.0.0/1\nEndpoint = 203.0.113.5:51820\n";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int sh(const std::string& command) { return std::system(command.c_str()); }

std::vector<std::string> bypassList(int n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i)
    out.push_back(std::to_string(11 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." +
                  std::to_string(i & 255) + ".0/24");
  return out;
}

struct Files {
  std::string dir, postUp, preDown, config, rootDir;
};

// Writes `text` as `name` in `dir`, replacing it whole.
void writeIn(const std::string& dir, const std::string& name, const std::string& text, mode_t mode) {
  qm::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  helpers::writeFileAtomically(fd.get(), name, text, mode, dir + "/" + name);
}

void clientStep(const std::vector<std::string>& bypass, const Files& f) {
  auto via = qm::net::firstDefaultRoute(std::string("default via ") + kGateway + " dev " + kDevice + "\n");
  qm::config_rewrite::RouteScripts scripts = qm::config_rewrite::buildRouteScripts(bypass, via);
  writeIn(f.dir, "vpn_postup.sh", scripts.postUp, 0700);
  writeIn(f.dir, "vpn_predown.sh", scripts.preDown, 0700);
  // The hook lines name the client's fixed paths, the only ones the helper takes.
  std::string config = qm::config_rewrite::rewriteConfigText(kConfig, true, qm::tunnel_paths::kPostUpScript,
                                                             qm::tunnel_paths::kPreDownScript);
  writeIn(f.dir, "quenmarrow_vpn.conf", config, 0600);
}

std::string rootScript(const std::string& path, qm::net::RouteVerb verb) {
  auto routes = qm::net::parseRouteScript(
      helpers::readOwnedFile(AT_FDCWD, path, geteuid(), std::size_t{1} << 30, path, "a route script"), verb);
  for (auto& network : routes.networks) {
    network = qm::net::networkOf(network);
    network.lengthGiven = true;
  }
  return qm::net::routeScriptText(routes, verb);
}

void helperStep(const Files& f) {
  std::string config = helpers::readOwnedFile(AT_FDCWD, f.config, geteuid(), 16 << 20, f.config, "a configuration");
  std::string postUp = rootScript(f.postUp, qm::net::RouteVerb::Add);
  std::string preDown = rootScript(f.preDown, qm::net::RouteVerb::Del);
  helpers::HookTargets targets{f.rootDir + "/vpn_postup.sh", f.rootDir + "/vpn_predown.sh"};
  std::string checked = helpers::checkTunnelConfig(config, helpers::HookLines::RouteScriptsOnly, targets);
  qm::UniqueFd dir(::open(f.rootDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  helpers::StagedFile a(dir.get(), "vpn_postup.sh", postUp, 0700, targets.postUp);
  helpers::StagedFile b(dir.get(), "vpn_predown.sh", preDown, 0700, targets.preDown);
  helpers::StagedFile c(dir.get(), "quenmarrow_vpn.conf", checked, 0600, f.rootDir + "/quenmarrow_vpn.conf");
  a.commit();
  b.commit();
  c.commit();
}

// Peak resident size, in MiB, of this program started afresh to run one step alone (a forked
// child would count the parent's pages it shares).
double peakMiB(const char* step, int n, const std::string& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string count = std::to_string(n);
    execl("/proc/self/exe", "bypass_scale_bench", step, count.c_str(), dir.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "warning: step %s failed\n", step);
  return usage.ru_maxrss / 1024.0;
}

// The body of a route script's here-document, written where `ip -batch` reads it.
std::string writeBatch(const std::string& script, const std::string& dir, const std::string& name) {
  const std::string open = "<<'BATCH'\n";
  auto b = script.find(open) + open.size();
  auto e = script.rfind("BATCH\n");
  writeIn(dir, name, script.substr(b, e - b), 0600);
  return dir + "/" + name;
}

double timeBatch(const std::string& ip, const std::string& file) {
  auto t0 = Clock::now();
  int rc = helpers::runProgram({ip, "-4", "-force", "-batch", file});
  double took = ms(Clock::now() - t0);
  if (rc != 0) std::fprintf(stderr, "warning: ip -batch %s ended with %d\n", file.c_str(), rc);
  return took;
}

}  // namespace

Files filesIn(const std::string& dir) {
  Files f;
  f.dir = dir;
  f.postUp = f.dir + "/vpn_postup.sh";
  f.preDown = f.dir + "/vpn_predown.sh";
  f.config = f.dir + "/quenmarrow_vpn.conf";
  f.rootDir = f.dir + "/root";
  return f;
}

int main(int argc, char** argv) {
  // One step alone, for its peak memory: "client N DIR" or "helper N DIR".
  if (argc == 4) {
    const Files f = filesIn(argv[3]);
    if (std::string(argv[1]) == "client") clientStep(bypassList(std::atoi(argv[2])), f);
    if (std::string(argv[1]) == "helper") helperStep(f);
    return 0;
  }
  char tmpl[] = "/tmp/qmbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const Files f = filesIn(tmpl);
  fs::create_directory(f.rootDir);
  const std::string ip = fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";

  const std::string ns = "qmbench_" + std::to_string(getpid());
  bool inNs = false, made = false;
  if (geteuid() == 0) {
    made = sh(ip + " netns add " + ns) == 0;
    inNs = made && sh(ip + " -n " + ns + " link add " + kDevice + " type veth peer name qmbench1") == 0 &&
           sh(ip + " -n " + ns + " addr add 10.200.0.2/24 dev " + kDevice) == 0 &&
           sh(ip + " -n " + ns + " link set " + kDevice + " up") == 0 &&
           sh(ip + " -n " + ns + " link set qmbench1 up") == 0;
    int fd = inNs ? open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    inNs = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  if (!inNs) std::fprintf(stderr, "not root or no scratch namespace: route installation not measured\n");

  std::printf("%9s %10s %10s %10s %9s %9s %12s %12s %10s %10s\n", "entries", "client ms", "helper ms", "routes ms",
              "client/rt", "helper/rt", "client us/e", "helper us/e", "client MiB", "helper MiB");
  for (int n : {100000, 1000000}) {
    const std::vector<std::string> bypass = bypassList(n);
    const int runs = n >= 1000000 ? 3 : 5;
    std::vector<double> client, helper, routes;
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      clientStep(bypass, f);
      client.push_back(ms(Clock::now() - t0));
      t0 = Clock::now();
      helperStep(f);
      helper.push_back(ms(Clock::now() - t0));
      if (inNs) {
        const std::string postUp = helpers::readOwnedFile(AT_FDCWD, f.rootDir + "/vpn_postup.sh", geteuid(),
                                                          std::size_t{1} << 30, "postup", "a route script");
        const std::string preDown = helpers::readOwnedFile(AT_FDCWD, f.rootDir + "/vpn_predown.sh", geteuid(),
                                                           std::size_t{1} << 30, "predown", "a route script");
        routes.push_back(timeBatch(ip, writeBatch(postUp, f.dir, "add.batch")));
        timeBatch(ip, writeBatch(preDown, f.dir, "del.batch"));
      }
    }
    const double c = median(client), h = median(helper);
    const double cm = peakMiB("client", n, f.dir);
    const double hm = peakMiB("helper", n, f.dir);
    if (inNs) {
      const double rt = median(routes);
      std::printf("%9d %10.1f %10.1f %10.1f %8.1f%% %8.1f%% %12.3f %12.3f %10.1f %10.1f\n", n, c, h, rt,
                  100.0 * c / rt, 100.0 * h / rt, 1000.0 * c / n, 1000.0 * h / n, cm, hm);
    } else {
      std::printf("%9d %10.1f %10.1f %10s %9s %9s %12.3f %12.3f %10.1f %10.1f\n", n, c, h, "-", "-", "-",
                  1000.0 * c / n, 1000.0 * h / n, cm, hm);
    }
    std::fflush(stdout);
  }
  if (made) sh(ip + " netns del " + ns);
  fs::remove_all(f.dir);
  return 0;
}
