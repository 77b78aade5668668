// The root-run tunnel helper, run as the real program against a fake awg-quick, with its
// root-side directories moved into a scratch directory, in a network namespace of each test's
// own where the fake makes and removes the tunnel's interface. The client's input paths under
// /tmp are fixed, so every test clears them before and after.
#include <net/if.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/async.h"
#include "platform/process/process.h"
#include "tests/support/fake_programs.h"
#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

const std::string kConfDir = "/tmp/quenmarrow_conf";
const std::string kConf = "/tmp/quenmarrow_conf/quenmarrow_vpn.conf";
const std::string kPostUp = "/tmp/vpn_postup.sh";
const std::string kPreDown = "/tmp/vpn_predown.sh";
const std::string kSystemConf = "/etc/amnezia/amneziawg/quenmarrow_vpn.conf";
constexpr uid_t kNobody = 65534;
// The private key; no error text may ever show it.
const std::string kSecret = "c2VjcmV0S2V5Rm9yVGhlVHVubmVsSGVscGVyVGVzdHM=";

// What the client writes: the issued text (here with CRLF line ends, an IPv6 endpoint and
// AmneziaWG's keys) with the two hook lines after [Interface].
std::string clientConfig(const std::string& interfaceExtra = "", const std::string& peerExtra = "") {
  return "# issued by the control server\r\n"
         "[Interface]\r\n"
         "PostUp = /tmp/vpn_postup.sh\n"
         "PreDown = /tmp/vpn_predown.sh\n"
         "PrivateKey = " + kSecret + "\r\n"
         "Address = 10.8.0.2/32, fd00:8::2/128\r\n"
         "DNS = 1.1.1.1, 2606:4700:4700::1111\r\n"
         "MTU = 1380\r\n"
         "Jc = 4\r\nJmin = 40\r\nJmax = 70\r\nS1 = 15\r\nS2 = 68\r\n"
         "H1 = 1235436-1235500\r\nH2 = 3241\r\nH3 = 99\r\nH4 = 7\r\n"
         "I1 = <b 0xc2000000011f><r 16><c><t>\r\n"
         "I2 =\r\n" +
         interfaceExtra +
         "\r\n"
         "[Peer]\r\n"
         "PublicKey = bm90QVJlYWxQdWJsaWNLZXlCdXRCYXNlNjRTaGFwZWQ=\r\n"
         "PresharedKey = cHJlc2hhcmVkS2V5Tm90UmVhbEJ1dEJhc2U2NEZvcm0=\r\n"
         "\tAllowedIPs = 0.0.0.0/0\r\n"
         "Endpoint = [2001:db8::10]:51820\r\n"
         "PersistentKeepalive = 25\r\n" +
         peerExtra + "\r\n# end";
}

std::string script(const std::string& verb, const std::vector<std::string>& ranges) {
  std::string s = "#!/bin/bash\n";
  if (!ranges.empty()) {
    s += "ip -4 -force -batch - <<'BATCH'\n";
    for (const auto& r : ranges) s += "route " + verb + " " + r + " via 192.168.1.1 dev enp0s31f6\n";
    s += "BATCH\n";
  }
  return s + "exit 0\n";
}

// Scripts without routes, for tests whose machine has no `ip` among root's programs.
const std::string kNoRoutes = script("add", {});
const std::string kNoRoutesDel = script("del", {});

const std::vector<std::string> kRanges = {"10.0.0.0/8", "0.0.0.0/0", "255.255.255.255/32", "192.168.7.7",
                                          "192.168.1.77/24"};

std::string helperPath() { return std::string(QM_BINARY_DIR) + "/helpers/tunnel_helper"; }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class TunnelHelperTest : public test::LoopTest {
 protected:
  void SetUp() override {
    if (!QM_TEST_HOOKS) GTEST_SKIP() << "the helpers keep their folders in place only in builds for tests";
    LoopTest::SetUp();
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs a private network namespace";
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (::access(candidate, X_OK) == 0) _realIp = candidate;
    ASSERT_FALSE(_realIp.empty());
    removeInputs();
    _root.emplace();
    fs::create_directory(_root->path() + "/run");
    fs::create_directory(_root->path() + "/etc");
    test::writeFile(resolvConf(), kMachineResolvConf);
    ::chmod(resolvConf().c_str(), 0644);
    setenv("QUENMARROW_HELPER_ROOT", _root->path().c_str(), 1);
    setenv("PKEXEC_UID", std::to_string(::getuid()).c_str(), 1);
    _fakes.emplace(std::vector<std::string>{});
    installAwgQuick("/usr/local/bin");
    _fakes->script("awg-quick", tunnelScript());
    // The helper adds and removes the bypass routes itself; `ip` keeps every batch it is fed.
    installProgram("/usr/sbin", "ip");
    _fakes->script("ip", "cat >>\"$QM_FAKE_DIR/ip.in\"");
  }

  // Every batch fed to `ip` since the last call, once.
  std::string ipFed() {
    const std::string path = _fakes->dir() + "/ip.in";
    std::string text = fs::exists(path) ? test::readFile(path) : "";
    fs::remove(path);
    return text;
  }
  std::string staged() const { return copies() + "/staged/quenmarrow_vpn.conf"; }

  // What the fake awg-quick does unless a test says otherwise: "up" makes the tunnel's
  // interface (a tun device), "down" removes it.
  std::string tunnelScript() const {
    return "case \"$1\" in up) " + _realIp + " tuntap add dev quenmarrow_vpn mode tun ;; down) " + _realIp +
           " link del quenmarrow_vpn ;; esac\n";
  }
  // Asked of the kernel (/sys shows the namespace that mounted it, not this one).
  bool tunnelExists() const { return ::if_nametoindex("quenmarrow_vpn") != 0; }
  void makeTunnel() const { ASSERT_EQ(std::system((_realIp + " tuntap add dev quenmarrow_vpn mode tun").c_str()), 0); }

  std::string resolvConf() const { return _root->path() + "/etc/resolv.conf"; }
  std::string stateDir() const { return _root->path() + "/var/lib/quenmarrow_vpn"; }

  // The recording stand-in, copied (a link would be judged by its target) into one of the
  // system's program folders under the test's root, where the helper looks for it.
  void installAwgQuick(const std::string& dir, mode_t dirMode = 0755) {
    const std::string folder = _root->path() + dir;
    fs::create_directories(folder);
    ::chmod(folder.c_str(), dirMode);
    fs::copy_file(std::string(QM_FAKES_DIR) + "/fake.sh", folder + "/awg-quick", fs::copy_options::overwrite_existing);
    ::chmod((folder + "/awg-quick").c_str(), 0755);
  }

  // A recording stand-in for another system program, where the helper looks for it.
  void installProgram(const std::string& dir, const std::string& name) {
    const std::string folder = _root->path() + dir;
    fs::create_directories(folder);
    fs::copy_file(std::string(QM_FAKES_DIR) + "/fake.sh", folder + "/" + name, fs::copy_options::overwrite_existing);
    ::chmod((folder + "/" + name).c_str(), 0755);
  }

  // nft among root's programs, keeping each input it is fed; fed() gives them in order, once.
  void recordNft() {
    installProgram("/usr/sbin", "nft");
    _fakes->script("nft", "cat >\"$QM_FAKE_DIR/fed.$(date +%s%N)\"");
  }
  std::vector<std::string> fed() {
    std::vector<std::string> inputs;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(_fakes->dir()))
      if (e.path().filename().string().rfind("fed.", 0) == 0) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      inputs.push_back(test::readFile(f));
      fs::remove(f);
    }
    return inputs;
  }

  void TearDown() override {
    _fakes.reset();
    unsetenv("QUENMARROW_HELPER_ROOT");
    unsetenv("PKEXEC_UID");
    removeInputs();
    _root.reset();
    LoopTest::TearDown();
  }

  static void removeInputs() {
    std::error_code ec;
    fs::remove_all(kConfDir, ec);
    fs::remove(kPostUp, ec);
    fs::remove(kPreDown, ec);
  }

  static void writeInputs(const std::string& config, const std::string& postUp = script("add", kRanges),
                          const std::string& preDown = script("del", kRanges)) {
    removeInputs();
    fs::create_directory(kConfDir);
    ::chmod(kConfDir.c_str(), 0700);
    test::writeFile(kConf, config);
    ::chmod(kConf.c_str(), 0600);
    test::writeFile(kPostUp, postUp);
    test::writeFile(kPreDown, preDown);
    ::chmod(kPostUp.c_str(), 0700);
    ::chmod(kPreDown.c_str(), 0700);
  }

  // `ms` only bounds a helper that hangs; a loaded machine may need long for big inputs.
  ProcessResult helper(std::vector<std::string> args, unsigned ms = 10000) {
    args.insert(args.begin(), helperPath());
    auto r = run(qm::run(args), ms);
    EXPECT_TRUE(r);
    return r ? *r : ProcessResult{-1, "", ""};
  }

  std::string copies() const { return _root->path() + "/run/quenmarrow_vpn"; }

  // Refused: a non-zero exit, one line of reason, nothing of the files shown, awg-quick not run
  // and nothing copied.
  void expectRefused(const ProcessResult& r, const std::string& mustNotShow = "") {
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.stderrText.rfind("tunnel_helper: ", 0), 0u) << r.stderrText;
    EXPECT_EQ(std::count(r.stderrText.begin(), r.stderrText.end(), '\n'), 1) << r.stderrText;
    EXPECT_EQ(r.stderrText.find(kSecret), std::string::npos) << r.stderrText;
    if (!mustNotShow.empty()) {
      EXPECT_EQ(r.stderrText.find(mustNotShow), std::string::npos) << r.stderrText;
    }
    EXPECT_TRUE(_fakes->callsOf("awg-quick").empty());
    EXPECT_FALSE(fs::exists(copies() + "/quenmarrow_vpn.conf"));
    _fakes->clearCalls();
  }

  std::optional<test::TempDir> _root;
  std::optional<test::FakePrograms> _fakes;
  std::string _realIp;
  static inline const std::string kMachineResolvConf = "# from the network\nnameserver 192.168.1.1\nsearch lan\n";
};

TEST_F(TunnelHelperTest, UpCopiesTheCheckedFilesForRootAndRunsAwgQuickOnTheCopy) {
  writeInputs(clientConfig());
  // awg-quick must find the copies complete when it starts.
  _fakes->script("awg-quick", "test -s \"$2\" && test -x \"${2%/*}/vpn_postup.sh\" || exit 9\n" + tunnelScript());
  auto r = helper({"up", kConf});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.stderrText, "");
  // awg-quick brings up the staged copy; the routes follow, fed to one `ip` run.
  EXPECT_EQ(_fakes->calls(), (Calls{{"awg-quick", "up", staged()}, {"ip", "-4", "-force", "-batch", "-"}}));
  EXPECT_EQ(ipFed(),
            "route add 10.0.0.0/8 via 192.168.1.1 dev enp0s31f6\nroute add 0.0.0.0/0 via 192.168.1.1 dev enp0s31f6\n"
            "route add 255.255.255.255/32 via 192.168.1.1 dev enp0s31f6\n"
            "route add 192.168.7.7/32 via 192.168.1.1 dev enp0s31f6\n"
            "route add 192.168.1.0/24 via 192.168.1.1 dev enp0s31f6\n");

  // Root's copy is written anew from what was read: one spelling, no comments, LF line ends, and
  // no hook line (the helper runs the routes itself).
  EXPECT_EQ(test::readFile(copies() + "/quenmarrow_vpn.conf"),
            "[Interface]\n"
            "PrivateKey = " + kSecret + "\n"
            "Address = 10.8.0.2/32, fd00:8::2/128\n"
            "MTU = 1380\n"
            "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 68\n"
            "H1 = 1235436-1235500\nH2 = 3241\nH3 = 99\nH4 = 7\n"
            "I1 = <b 0xc2000000011f><r 16><c><t>\n"
            "I2 =\n"
            "\n"
            "[Peer]\n"
            "PublicKey = bm90QVJlYWxQdWJsaWNLZXlCdXRCYXNlNjRTaGFwZWQ=\n"
            "PresharedKey = cHJlc2hhcmVkS2V5Tm90UmVhbEJ1dEJhc2U2NEZvcm0=\n"
            "AllowedIPs = 0.0.0.0/0\n"
            "Endpoint = [2001:db8::10]:51820\n"
            "PersistentKeepalive = 25\n");
  // The scripts too: every network with its length, as the kernel will hold it.
  // The kernel refuses a route with host bits: 192.168.1.77/24 is written as its network.
  const std::vector<std::string> canonical = {"10.0.0.0/8", "0.0.0.0/0", "255.255.255.255/32", "192.168.7.7/32",
                                              "192.168.1.0/24"};
  EXPECT_EQ(test::readFile(copies() + "/vpn_postup.sh"), script("add", canonical));
  EXPECT_EQ(test::readFile(copies() + "/vpn_predown.sh"), script("del", canonical));
  EXPECT_EQ(modeOf(copies()), 0700u);
  EXPECT_EQ(modeOf(copies() + "/quenmarrow_vpn.conf"), 0600u);
  EXPECT_EQ(modeOf(copies() + "/vpn_postup.sh"), 0700u);
  EXPECT_EQ(modeOf(copies() + "/vpn_predown.sh"), 0700u);
  // The DNS line stays with root: awg-quick would hand it to a resolvconf the machine may lack.
  EXPECT_EQ(test::readFile(copies() + "/dns"), "1.1.1.1, 2606:4700:4700::1111");
  // No temporary file or staging folder left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(copies()), fs::directory_iterator()), 4);

  // The down removes exactly those routes before the interface goes.
  _fakes->clearCalls();
  ASSERT_EQ(helper({"down", kConf}).exitCode, 0);
  EXPECT_EQ(_fakes->calls(), (Calls{{"ip", "-4", "-force", "-batch", "-"},
                                    {"awg-quick", "down", copies() + "/quenmarrow_vpn.conf"}}));
  std::string removed;
  for (const auto& n : canonical) removed += "route del " + n + " via 192.168.1.1 dev enp0s31f6\n";
  EXPECT_EQ(ipFed(), removed);
}

// pkexec's PATH has no /usr/local: the helper searches the system's program folders itself, in
// systemd's order, and takes only a program and a folder that no one but root can change.
TEST_F(TunnelHelperTest, AwgQuickIsFoundInTheSystemsProgramFoldersOrNamedAsMissing) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, mode_t>> installed;  // folder and its mode
    std::string chosen;                                     // empty: not found
  };
  const std::vector<Case> cases = {
      {"only under /usr/local/sbin", {{"/usr/local/sbin", 0755}}, "/usr/local/sbin"},
      {"/usr/local before /usr", {{"/usr/bin", 0755}, {"/usr/local/bin", 0755}}, "/usr/local/bin"},
      {"sbin before bin", {{"/usr/bin", 0755}, {"/usr/sbin", 0755}}, "/usr/sbin"},
      {"/bin last", {{"/bin", 0755}}, "/bin"},
      {"a folder others can write is passed over", {{"/usr/local/bin", 0777}, {"/usr/bin", 0755}}, "/usr/bin"},
      {"a folder its group can write is passed over", {{"/usr/local/sbin", 0775}}, ""},
      {"nowhere", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(_root->path() + "/usr");
    fs::remove_all(_root->path() + "/sbin");
    fs::remove_all(_root->path() + "/bin");
    fs::remove_all(copies());
    for (const auto& [dir, mode] : c.installed) installAwgQuick(dir, mode);
    _fakes->script("awg-quick", "printf '%s' \"$0\" >\"$QM_FAKE_DIR/which\"");
    _fakes->clearCalls();
    fs::remove(_fakes->dir() + "/which");
    writeInputs(clientConfig(), kNoRoutes, kNoRoutesDel);
    auto r = helper({"up", kConf});
    if (!c.chosen.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.stderrText;
      EXPECT_EQ(test::readFile(_fakes->dir() + "/which"), _root->path() + c.chosen + "/awg-quick");
    } else {
      EXPECT_EQ(r.stderrText,
                "tunnel_helper: awg-quick was not found in /usr/local/sbin, /usr/local/bin, /usr/sbin, /usr/bin, "
                "/sbin or /bin; it comes with the amneziawg-tools package\n");
      expectRefused(r);
    }
  }
  // A program of another owner is passed over as well.
  installAwgQuick("/usr/sbin");
  ASSERT_EQ(::chown((_root->path() + "/usr/sbin/awg-quick").c_str(), kNobody, kNobody), 0);
  writeInputs(clientConfig(), kNoRoutes, kNoRoutesDel);
  expectRefused(helper({"up", kConf}));
  // A down needs it only for an interface that is there, and says so after every other step.
  makeTunnel();
  auto down = helper({"down", kConf});
  EXPECT_NE(down.exitCode, 0);
  EXPECT_EQ(down.stderrText.rfind("tunnel_helper: awg-quick was not found in ", 0), 0u) << down.stderrText;
  EXPECT_TRUE(_fakes->callsOf("awg-quick").empty());
}

// A failed up reads as one line: the tool's transcript goes first (for the journal), the last
// line says what failed, and nothing of the attempt stays behind.
TEST_F(TunnelHelperTest, AFailedUpEndsWithTheToolsOwnErrorLineAndLeavesNothing) {
  installProgram("/usr/sbin", "nft");
  _fakes->script("nft", "cat >>\"$QM_FAKE_DIR/nft.in\"");
  struct Case {
    const char* name;
    std::string transcript;
    int status;
    std::string line;
  };
  const std::string banner =
      "\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x80\xE2\x94\x90\n\xE2\x94\x82   Running amneziawg-go is not required   \xE2\x94\x82\n"
      "\xE2\x94\x82   WARNING WARNING WARNING   \xE2\x94\x82\n\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80\xE2\x94\x98\n";
  const std::vector<Case> cases = {
      {"the userspace banner and echoed commands around the cause",
       "[#] ip link add quenmarrow_vpn type amneziawg\nRTNETLINK answers: Not supported\n"
       "Missing AmneziaWG kernel module. Falling back to slow userspace implementation.\n"
       "[#] amneziawg-go quenmarrow_vpn\n" + banner +
       "[#] awg setconf quenmarrow_vpn /dev/fd/63\nLine unrecognized: `Jc=4'\nConfiguration parsing error\n"
       "[#] ip link delete dev quenmarrow_vpn\n",
       1, "Configuration parsing error"},
      {"one line of its own", "awg-quick: `quenmarrow_vpn' already exists\n", 1,
       "awg-quick: `quenmarrow_vpn' already exists"},
      {"nothing said", "", 3, "awg-quick ended with status 3"},
      {"only commands", "[#] ip link add quenmarrow_vpn type amneziawg\n", 2, "awg-quick ended with status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeInputs(clientConfig());
    test::writeFile(_fakes->dir() + "/transcript", c.transcript);
    _fakes->script("awg-quick", "cat \"$QM_FAKE_DIR/transcript\" >&2; exit " + std::to_string(c.status));
    auto r = helper({"up", kConf});
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.stderrText, c.transcript + "tunnel_helper: " + c.line + "\n");
    EXPECT_EQ(test::readFile(resolvConf()), kMachineResolvConf);
    EXPECT_FALSE(fs::exists(_root->path() + "/run/quenmarrow_vpn.guard"));
    EXPECT_FALSE(fs::exists(stateDir() + "/resolv.conf.ours"));
  }
  // The guard went in before the tool ran and went again after it failed.
  const std::string fed = test::readFile(_fakes->dir() + "/nft.in");
  EXPECT_NE(fed.find("reject with icmpv6 type admin-prohibited"), std::string::npos) << fed;
  EXPECT_TRUE(fed.ends_with("table inet quenmarrow_vpn {}\ndelete table inet quenmarrow_vpn\n")) << fed;
}

// No silent limit: a bypass list of a million ranges goes to root whole (the route install
// itself is the cost).
TEST_F(TunnelHelperTest, AMillionBypassRoutesAreTaken) {
  auto million = [](const std::string& verb) {
    std::string text = "#!/bin/bash\nip -4 -force -batch - <<'BATCH'\n";
    text.reserve(60 * 1000000);
    for (int i = 0; i < 1000000; ++i)
      text += "route " + verb + " " + std::to_string(1 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." +
              std::to_string(i & 255) + ".0/24 via 192.168.1.1 dev enp0s31f6\n";
    return text + "BATCH\nexit 0\n";
  };
  const std::string postUp = million("add");
  writeInputs(clientConfig(), postUp, million("del"));
  auto r = helper({"up", kConf}, 120000);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(_fakes->callsOf("awg-quick").size(), 1u);
  EXPECT_TRUE(test::readFile(copies() + "/vpn_postup.sh") == postUp) << "root's copy differs from the client's script";
}

TEST_F(TunnelHelperTest, AnExistingCopyDirectoryOfRootIsTightenedAndItsFilesReplaced) {
  fs::create_directory(copies());
  ::chmod(copies().c_str(), 0755);
  test::writeFile(copies() + "/vpn_postup.sh", "#!/bin/bash\nold\n");
  writeInputs(clientConfig(), script("add", {}), script("del", {}));
  auto r = helper({"up", kConf});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(modeOf(copies()), 0700u);
  EXPECT_EQ(test::readFile(copies() + "/vpn_postup.sh"), "#!/bin/bash\nexit 0\n");
}

TEST_F(TunnelHelperTest, OtherShapesTheClientCanWriteAreAccepted) {
  struct Case {
    const char* name;
    std::string config, postUp, preDown;
  };
  const std::vector<Case> cases = {
      {"scripts without a route block", clientConfig(), script("add", {}), script("del", {})},
      {"a 15-character device name", clientConfig(),
       "#!/bin/bash\nip -4 -force -batch - <<'BATCH'\nroute add 1.2.3.0/24 via 10.0.0.1 dev abcdefghijklmno\nBATCH\nexit 0\n",
       "#!/bin/bash\nip -4 -force -batch - <<'BATCH'\nroute del 1.2.3.0/24 via 10.0.0.1 dev abcdefghijklmno\nBATCH\nexit 0\n"},
      {"no hook lines (no [Interface] line in the issued text would do the same)",
       "[Interface]\nPrivateKey = " + kSecret + "\n[Peer]\nPublicKey = x=\nAllowedIPs = 0.0.0.0/0", script("add", {}),
       script("del", {})},
      // What awg-quick itself accepts: it reads names in any letter case, ends a line at "#",
      // takes CRLF, and hands keys it does not know to the tunnel's setup.
      {"keys and headers in other letter case, inline comments, CRLF, a byte-order mark",
       "\xEF\xBB\xBF[interface] # client\r\npostup = /tmp/vpn_postup.sh\r\nPREDOWN=/tmp/vpn_predown.sh # routes\r\n"
       "privatekey = " + kSecret + "\r\naddress=10.8.0.2/32#tunnel address\r\nmtu = 1380 # small\r\n"
       "jc = 4\r\n\r\n[PEER]\r\npublickey = a=\r\nallowedips = 0.0.0.0/0 # all\r\n",
       script("add", kRanges), script("del", kRanges)},
      {"a key awg-quick does not know", clientConfig("Qmz = 1\r\nNewOption = <b 0x01>\r\n", "Qmz_2 = a,b\r\n"),
       script("add", kRanges), script("del", kRanges)},
      {"a configuration over 64 KiB (long tag values)",
       clientConfig("I3 = <b 0x" + std::string(100000, 'a') + ">\r\n# " + std::string(70000, '#') + "\r\n"),
       script("add", kRanges), script("del", kRanges)},
      {"host bits in a route, a bare address", clientConfig(), script("add", {"10.1.2.3/8", "192.168.1.77/24", "1.2.3.4"}),
       script("del", {"10.1.2.3/8", "192.168.1.77/24", "1.2.3.4"})},
      {"comments in any language, indentation, two peers, AmneziaWG 1.5 keys",
       "# Сервер: Амстердам\n  [Interface]  \nPostUp = /tmp/vpn_postup.sh\nPreDown = /tmp/vpn_predown.sh\n"
       "  PrivateKey=" + kSecret + "\nS3 = 1\nS4 = 2\nJ1 = <b 0xff> <rd 4>\nItime = 120\nTable = off\nFwMark = 0x1f\n"
       "ListenPort = 51820\n[Peer]\nPublicKey = a=\nEndpoint = vpn-1.example.net:443\n[Peer]\nPublicKey = b=\n",
       script("add", kRanges), script("del", kRanges)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeInputs(c.config, c.postUp, c.preDown);
    _fakes->clearCalls();
    auto r = helper({"up", kConf});
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(_fakes->callsOf("awg-quick").size(), 1u);
    EXPECT_EQ(helper({"down", kConf}).exitCode, 0);
  }
}

TEST_F(TunnelHelperTest, ConfigurationsOutsideTheClientsShapeAreRefused) {
  struct Case {
    const char* name;
    std::string config;
    std::string mustNotShow;
  };
  const std::vector<Case> cases = {
      {"PreUp", clientConfig("PreUp = touch /qmz\r\n"), "qmz"},
      {"PostDown", clientConfig("PostDown = touch /qmz\r\n"), "qmz"},
      {"SaveConfig", clientConfig("SaveConfig = true\r\n"), ""},
      {"PostUp naming another script", clientConfig("PostUp = /tmp/qmz.sh\r\n"), "qmz"},
      {"PostUp with a command after the script", clientConfig("PostUp = /tmp/vpn_postup.sh; qmz\r\n"), "qmz"},
      {"PreDown naming another script", clientConfig("PreDown = /tmp/qmz.sh\r\n"), "qmz"},
      {"a second PostUp line in other letter case", clientConfig("postup = /tmp/vpn_postup.sh\r\n"), ""},
      {"PreUp in other letter case", clientConfig("preup = touch /qmz\r\n"), "qmz"},
      {"PostDown in capitals", clientConfig("POSTDOWN=touch /qmz\r\n"), "qmz"},
      {"SaveConfig in other letter case", clientConfig("saveconfig = true\r\n"), ""},
      {"PostUp in other letter case naming another script", clientConfig("pOsTuP = /tmp/qmz.sh # x\r\n"), "qmz"},
      {"a hook line before the first section", "PostUp = /tmp/vpn_postup.sh\n" + clientConfig(), ""},
      {"a hook line in [peer] in other letter case", clientConfig("", "predown = touch /qmz\r\n"), "qmz"},
      {"a semicolon before an inline comment", clientConfig("DNS = 1.1.1.1 ; touch /qmz # x\r\n"), "qmz"},
      {"a line feed inside a value (a carriage return alone)", clientConfig("MTU = 1380\rPostUp = /qmz\r\n"), "qmz"},
      {"a dollar sign in an unknown key's value", clientConfig("Qmz = $(touch /x)\r\n"), "touch"},
      {"an unknown key that is not a plain word", clientConfig("Q mz = 1\r\n"), ""},
      {"a second PostUp line", clientConfig("PostUp = /tmp/vpn_postup.sh\r\n"), ""},
      {"a hook line in [Peer]", clientConfig("", "PreDown = /tmp/vpn_predown.sh\r\n"), ""},
      {"a key before the first section", "Qmz = 1\n" + clientConfig(), "Qmz"},
      {"an unknown section", clientConfig("[Qmz]\r\n"), "Qmz"},
      {"a peer key in [Interface]", clientConfig("Endpoint = 1.2.3.4:5\r\n"), ""},
      {"a line without =", clientConfig("qmz\r\n"), "qmz"},
      {"a semicolon", clientConfig("Address = 10.0.0.2/32;qmz\r\n"), "qmz"},
      {"command substitution", clientConfig("DNS = $(qmz)\r\n"), "qmz"},
      {"a backquote", clientConfig("MTU = `qmz`\r\n"), "qmz"},
      {"a glob in an address the shell expands", clientConfig("Address = 10.0.0.*\r\n"), ""},
      {"brackets outside Endpoint", clientConfig("Address = [fd00::2]/128\r\n"), ""},
      {"angle brackets outside the tag keys", clientConfig("Jc = <b 0x1>\r\n"), ""},
      {"a tag with a command", clientConfig("I3 = <b $(qmz)>\r\n"), "qmz"},
      {"a tag with a long name", clientConfig("I3 = <qmzz 1>\r\n"), "qmz"},
      {"a tag without its value", clientConfig("I3 = <b 0x>\r\n"), ""},
      {"plain text in a tag key", clientConfig("I3 = qmz\r\n"), "qmz"},
      {"a carriage return inside a line", clientConfig("MTU = 13\r80\r\n"), ""},
      {"a NUL byte", clientConfig(std::string("MTU = 1380") + '\0' + "qmz\r\n"), "qmz"},
      {"no [Interface] section", "[Peer]\nPublicKey = a=\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeInputs(c.config);
    expectRefused(helper({"up", kConf}), c.mustNotShow);
  }
}

TEST_F(TunnelHelperTest, RouteScriptsOutsideTheClientsShapeAreRefused) {
  struct Case {
    const char* name;
    std::string postUp;  // the PreDown script is a valid one with the same body, verb del
  };
  auto withRoute = [](const std::string& line) {
    return "#!/bin/bash\nip -4 -force -batch - <<'BATCH'\nroute add 10.0.0.0/8 via 192.168.1.1 dev eth0\n" + line +
           "\nBATCH\nexit 0\n";
  };
  const std::vector<Case> cases = {
      {"a semicolon", withRoute("route add 10.1.0.0/16 via 192.168.1.1 dev eth0; qmz")},
      {"command substitution", withRoute("route add $(qmz) via 192.168.1.1 dev eth0")},
      {"an extra word", withRoute("route add 10.1.0.0/16 via 192.168.1.1 dev eth0 metric 5")},
      {"a 16-character device name", withRoute("route add 10.1.0.0/16 via 192.168.1.1 dev abcdefghijklmnop")},
      {"a prefix length of 33", withRoute("route add 10.1.0.0/33 via 192.168.1.1 dev eth0")},
      {"an empty prefix length", withRoute("route add 10.1.0.0/ via 192.168.1.1 dev eth0")},
      {"an octet of 256", withRoute("route add 256.1.1.1 via 192.168.1.1 dev eth0")},
      {"a plus sign", withRoute("route add +1.1.1.1 via 192.168.1.1 dev eth0")},
      {"an empty octet", withRoute("route add 1..1.1 via 192.168.1.1 dev eth0")},
      {"five octets", withRoute("route add 1.1.1.1.1 via 192.168.1.1 dev eth0")},
      {"a gateway with a prefix length", withRoute("route add 1.1.1.1 via 192.168.1.1/24 dev eth0")},
      {"two spaces", withRoute("route add 1.1.1.1  via 192.168.1.1 dev eth0")},
      {"the other verb", withRoute("route del 1.1.1.1 via 192.168.1.1 dev eth0")},
      {"a blank line", withRoute("")},
      {"a command outside the block", "#!/bin/bash\nqmz\nexit 0\n"},
      {"a command after the block",
       "#!/bin/bash\nip -4 -force -batch - <<'BATCH'\nroute add 1.1.1.1 via 1.1.1.2 dev eth0\nBATCH\nqmz\nexit 0\n"},
      {"an unquoted here-document marker",
       "#!/bin/bash\nip -4 -force -batch - <<BATCH\nroute add 1.1.1.1 via 1.1.1.2 dev eth0\nBATCH\nexit 0\n"},
      {"a block without routes", "#!/bin/bash\nip -4 -force -batch - <<'BATCH'\nBATCH\nexit 0\n"},
      {"another interpreter", "#!/bin/sh\nexit 0\n"},
      {"no final line feed", "#!/bin/bash\nexit 0"},
      {"a line after exit 0", "#!/bin/bash\nexit 0\nqmz\n"},
      {"carriage returns", "#!/bin/bash\r\nexit 0\r\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeInputs(clientConfig(), c.postUp, script("del", kRanges));
    expectRefused(helper({"up", kConf}), "qmz");
  }
  // The PreDown script is held to the same form, with its own verb.
  writeInputs(clientConfig(), script("add", kRanges), script("add", kRanges));
  expectRefused(helper({"up", kConf}));
  writeInputs(clientConfig(), script("add", kRanges), "#!/bin/bash\nqmz\nexit 0\n");
  expectRefused(helper({"up", kConf}), "qmz");
}

// Each input path in turn: a link there is not followed, and what it points to stays as it was.
TEST_F(TunnelHelperTest, ALinkAtAnyInputPathIsRefusedAndItsTargetUntouched) {
  const std::vector<std::string> paths = {kConf, kConfDir, kPostUp, kPreDown};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    writeInputs(clientConfig());
    test::TempDir elsewhere;
    std::string target = elsewhere / "target";
    fs::rename(path, target);
    fs::create_symlink(target, path);
    std::string file = path == kConfDir ? target + "/quenmarrow_vpn.conf" : target;
    std::string contentBefore = test::readFile(file);
    mode_t modeBefore = modeOf(file);
    expectRefused(helper({"up", kConf}));
    EXPECT_EQ(test::readFile(file), contentBefore);
    EXPECT_EQ(modeOf(file), modeBefore);
  }
}

TEST_F(TunnelHelperTest, AnInputOfAnotherUserIsRefused) {
  const std::vector<std::string> paths = {kConf, kConfDir, kPostUp, kPreDown};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    writeInputs(clientConfig());
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    expectRefused(helper({"up", kConf}));
  }
  // And the caller's own files count only for the caller.
  writeInputs(clientConfig());
  setenv("PKEXEC_UID", std::to_string(kNobody).c_str(), 1);
  expectRefused(helper({"up", kConf}));
}

TEST_F(TunnelHelperTest, NonRegularInputsAreRefusedWithoutBlocking) {
  writeInputs(clientConfig());
  fs::remove(kConf);
  ASSERT_EQ(::mkfifo(kConf.c_str(), 0600), 0);
  expectRefused(helper({"up", kConf}));

  writeInputs(clientConfig());
  fs::remove(kPostUp);
  fs::create_directory(kPostUp);
  expectRefused(helper({"up", kConf}));
}

TEST_F(TunnelHelperTest, RootsCopyDirectoryMustBeRootsOwnRealDirectory) {
  writeInputs(clientConfig());
  test::TempDir elsewhere;
  fs::create_symlink(elsewhere.path(), copies());
  expectRefused(helper({"up", kConf}));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  fs::remove(copies());
  fs::create_directory(copies());
  ASSERT_EQ(::chown(copies().c_str(), kNobody, kNobody), 0);
  expectRefused(helper({"up", kConf}));
}

TEST_F(TunnelHelperTest, OnlyTheFixedCommandLinesAreAccepted) {
  writeInputs(clientConfig());
  const std::vector<std::vector<std::string>> refused = {
      {"up", "/tmp/other.conf"},
      {"up", "/tmp/quenmarrow_conf/../quenmarrow_conf/quenmarrow_vpn.conf"},
      {"up", "/tmp//quenmarrow_conf/quenmarrow_vpn.conf"},
      {"up"},
      {"up", kConf, "extra"},
      {"start", kConf},
      {},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0] + " " + (args.size() > 1 ? args[1] : ""));
    expectRefused(helper(args));
  }
  setenv("PKEXEC_UID", "0x0", 1);
  expectRefused(helper({"up", kConf}));
}

// Whatever name the client gives, the tunnel goes down with the configuration it came up with:
// root's copy, else the boot unit's, else awg-quick's own lookup by name.
TEST_F(TunnelHelperTest, DownRunsAwgQuickOnlyForTheTunnelsOwnNames) {
  const std::string copy = copies() + "/quenmarrow_vpn.conf";
  const std::string system = _root->path() + kSystemConf;
  struct Case {
    std::string arg;
    bool copyExists;
    bool systemExists;
    std::vector<std::string> expected;  // empty: refused
  };
  const std::vector<Case> cases = {
      {kConf, true, true, {"awg-quick", "down", copy}},
      {kConf, false, false, {"awg-quick", "down", "quenmarrow_vpn"}},
      {kConf, false, true, {"awg-quick", "down", system}},
      {kSystemConf, false, true, {"awg-quick", "down", system}},
      // The boot unit was disabled while its tunnel was up: its configuration was kept.
      {kSystemConf, true, false, {"awg-quick", "down", copy}},
      {kSystemConf, false, false, {"awg-quick", "down", "quenmarrow_vpn"}},
      {"quenmarrow_vpn", true, false, {"awg-quick", "down", copy}},
      {"quenmarrow_vpn", false, false, {"awg-quick", "down", "quenmarrow_vpn"}},
      {"/etc/passwd", true, true, {}},
      {"../x", true, true, {}},
      {"quenmarrow_vpn.conf", true, true, {}},
      {"/tmp/quenmarrow_conf/../quenmarrow_conf/quenmarrow_vpn.conf", true, true, {}},
      {copy, true, true, {}},
      {"quenmarrow_vpn2", true, true, {}},
      {"", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg + (c.copyExists ? " copy" : "") + (c.systemExists ? " system" : ""));
    std::error_code ec;
    fs::remove_all(copies(), ec);
    fs::remove(system, ec);
    if (c.copyExists) {
      fs::create_directory(copies());
      test::writeFile(copy, "[Interface]\n");
    }
    if (c.systemExists) {
      fs::create_directories(fs::path(system).parent_path());
      test::writeFile(system, "[Interface]\n");
    }
    if (!tunnelExists()) makeTunnel();
    _fakes->clearCalls();
    auto r = helper({"down", c.arg});
    if (c.expected.empty()) {
      EXPECT_NE(r.exitCode, 0);
      EXPECT_EQ(r.stderrText.rfind("tunnel_helper: ", 0), 0u) << r.stderrText;
      EXPECT_TRUE(_fakes->calls().empty());
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.stderrText;
      EXPECT_EQ(_fakes->calls(), Calls{c.expected});
    }
  }
}

TEST_F(TunnelHelperTest, DownIgnoresALinkPlantedAsRootsCopy) {
  test::TempDir elsewhere;
  test::writeFile(elsewhere / "quenmarrow_vpn.conf", "[Interface]\nPreDown = qmz\n");
  fs::create_directory(copies());
  fs::create_symlink(elsewhere / "quenmarrow_vpn.conf", copies() + "/quenmarrow_vpn.conf");
  makeTunnel();
  auto r = helper({"down", kConf});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(_fakes->calls(), (Calls{{"awg-quick", "down", "quenmarrow_vpn"}}));
}

// The configuration's name servers reach whatever this machine resolves with, and the down
// leaves the resolver exactly as it was.
TEST_F(TunnelHelperTest, NameServersReachTheResolverThisMachineHasAndGoWithTheDown) {
  const std::string stub = _root->path() + "/run/systemd/resolve/stub-resolv.conf";
  const std::string managed = _root->path() + "/run/NetworkManager/resolv.conf";
  struct Case {
    const char* name;
    std::function<void()> machine;  // what the machine has besides a plain /etc/resolv.conf
    std::string dnsLine;            // the configuration's
    std::string resolvConfFile;     // the file /etc/resolv.conf is, links followed
    std::string written;            // what it holds while the tunnel is up (empty: untouched)
    Calls calls;                    // every program but awg-quick, up then down
    std::string fed;                // what resolvconf was fed
  };
  const std::string kDns = "DNS = 10.99.0.1, 2001:db8::53\r\n";
  const std::string kOurs = "# Written by Quenmarrow VPN while its tunnel is up; the previous file comes back when it "
                            "goes down.\nnameserver 10.99.0.1\nnameserver 2001:db8::53\n";
  auto resolvconf = [&] {
    installProgram("/usr/sbin", "resolvconf");
    _fakes->script("resolvconf", "[ \"$1\" = -a ] && cat >\"$QM_FAKE_DIR/resolvconf.in\"; true");
  };
  auto resolved = [&] {
    installProgram("/usr/bin", "resolvectl");
    fs::create_directories(fs::path(stub).parent_path());
    test::writeFile(stub, "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
    fs::remove(resolvConf());
    fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", resolvConf());
  };
  const std::vector<Case> cases = {
      {"a plain file", [] {}, kDns, resolvConf(), kOurs, {}, ""},
      {"a link to NetworkManager's file",
       [&] {
         fs::create_directories(fs::path(managed).parent_path());
         test::writeFile(managed, kMachineResolvConf);
         fs::remove(resolvConf());
         fs::create_symlink(managed, resolvConf());
       },
       kDns, managed, kOurs, {}, ""},
      {"search domains beside the servers", [] {}, "DNS = 10.99.0.1,corp.example  lab.example\r\n", resolvConf(),
       "# Written by Quenmarrow VPN while its tunnel is up; the previous file comes back when it goes down.\n"
       "nameserver 10.99.0.1\nsearch corp.example lab.example\n",
       {}, ""},
      {"resolvconf", resolvconf, kDns, resolvConf(), "",
       {{"resolvconf", "-a", "quenmarrow_vpn", "-m", "0", "-x"}, {"resolvconf", "-d", "quenmarrow_vpn", "-f"}},
       "nameserver 10.99.0.1\nnameserver 2001:db8::53\n"},
      {"resolvconf ordering interfaces by a prefix",
       [&] {
         resolvconf();
         fs::create_directories(_root->path() + "/etc/resolvconf");
         test::writeFile(_root->path() + "/etc/resolvconf/interface-order", "lo.inet*\ntun*\neth*\n");
       },
       kDns, resolvConf(), "",
       {{"resolvconf", "-a", "tun.quenmarrow_vpn", "-m", "0", "-x"}, {"resolvconf", "-d", "tun.quenmarrow_vpn", "-f"}},
       "nameserver 10.99.0.1\nnameserver 2001:db8::53\n"},
      {"systemd-resolved (its resolvconf is passed over)",
       [&] {
         resolvconf();
         resolved();
       },
       kDns, stub, "",
       {{"resolvectl", "dns", "quenmarrow_vpn", "10.99.0.1", "2001:db8::53"},
        {"resolvectl", "domain", "quenmarrow_vpn", "~."},
        {"resolvectl", "default-route", "quenmarrow_vpn", "true"}},
       ""},
      {"no DNS line", [] {}, "", resolvConf(), "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* dir : {"/usr", "/run/systemd", "/run/NetworkManager", "/etc/resolvconf"})
      fs::remove_all(_root->path() + dir);
    fs::remove(resolvConf());
    test::writeFile(resolvConf(), kMachineResolvConf);
    installAwgQuick("/usr/local/bin");
    c.machine();
    const std::string before = test::readFile(c.resolvConfFile);
    writeInputs(clientConfig(c.dnsLine), kNoRoutes, kNoRoutesDel);
    // The client's configuration carries one DNS line of its own.
    std::string config = test::readFile(kConf);
    const std::string issuedDns = "DNS = 1.1.1.1, 2606:4700:4700::1111\r\n";
    config.replace(config.find(issuedDns), issuedDns.size(), "");
    test::writeFile(kConf, config);
    _fakes->clearCalls();

    auto up = helper({"up", kConf});
    ASSERT_EQ(up.exitCode, 0) << up.stderrText;
    EXPECT_TRUE(tunnelExists());
    EXPECT_EQ(test::readFile(c.resolvConfFile), c.written.empty() ? before : c.written);
    if (c.resolvConfFile != resolvConf()) {
      EXPECT_TRUE(fs::is_symlink(resolvConf()));
    }
    if (!c.fed.empty()) {
      EXPECT_EQ(test::readFile(_fakes->dir() + "/resolvconf.in"), c.fed);
    }

    auto down = helper({"down", kConf});
    ASSERT_EQ(down.exitCode, 0) << down.stderrText;
    EXPECT_FALSE(tunnelExists());
    EXPECT_EQ(test::readFile(c.resolvConfFile), before);
    if (c.resolvConfFile != resolvConf()) {
      EXPECT_TRUE(fs::is_symlink(resolvConf()));
    }
    EXPECT_FALSE(fs::exists(stateDir() + "/resolv.conf.ours"));
    EXPECT_FALSE(fs::exists(stateDir() + "/resolv.conf.saved"));
    Calls others;
    for (const auto& call : _fakes->calls())
      if (call[0] != "awg-quick" && call[0] != "ip") others.push_back(call);
    EXPECT_EQ(others, c.calls);
  }
}

// Name servers a tunnel could not honour are refused before anything changes; a resolver that
// refuses them takes the tunnel down again.
TEST_F(TunnelHelperTest, NameServersThatCannotBeHonouredKeepTheTunnelDown) {
  for (const std::string line : {"DNS = 10.99.0.300\r\n", "DNS = -x\r\n", "DNS = 1.2.3\r\n"}) {
    SCOPED_TRACE(line);
    writeInputs(clientConfig(line));
    expectRefused(helper({"up", kConf}));
  }
  installProgram("/usr/sbin", "resolvconf");
  _fakes->script("resolvconf", "echo 'resolvconf: cannot write /run/resolvconf' >&2; exit 1");
  writeInputs(clientConfig());
  auto r = helper({"up", kConf});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.stderrText,
            "tunnel_helper: resolvconf did not take the tunnel's name servers: resolvconf ended with status 1 "
            "(resolvconf: cannot write /run/resolvconf)\n");
  EXPECT_FALSE(tunnelExists());
  EXPECT_EQ(_fakes->callsOf("awg-quick"), (Calls{{"awg-quick", "up", staged()}, {"awg-quick", "down", staged()}}));
  // Its routes went with it, and root's copies never took its place.
  EXPECT_EQ(_fakes->callsOf("ip").size(), 2u);
  EXPECT_FALSE(fs::exists(copies() + "/quenmarrow_vpn.conf"));
}

// NetworkManager rewrites the file on a DHCP renewal: "dns" puts the tunnel's servers back, and
// the rewritten file, not the one from before the up, is what the down restores.
TEST_F(TunnelHelperTest, ARewriteWhileUpIsUndoneAndBecomesTheFileToRestore) {
  writeInputs(clientConfig());
  ASSERT_EQ(helper({"up", kConf}).exitCode, 0);
  const std::string ours = test::readFile(resolvConf());
  ASSERT_NE(ours.find("nameserver 1.1.1.1\n"), std::string::npos) << ours;

  EXPECT_EQ(helper({"dns"}).exitCode, 0);  // nothing to do
  EXPECT_EQ(test::readFile(resolvConf()), ours);
  const std::string renewed = "# renewed\nnameserver 192.168.7.1\n";
  test::writeFile(resolvConf(), renewed);
  auto r = helper({"dns"});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(test::readFile(resolvConf()), ours);

  ASSERT_EQ(helper({"down", kConf}).exitCode, 0);
  EXPECT_EQ(test::readFile(resolvConf()), renewed);
  // Without a tunnel there is nothing to keep up.
  EXPECT_EQ(helper({"dns"}).exitCode, 0);
  EXPECT_EQ(test::readFile(resolvConf()), renewed);
}

// The client killed, or the power lost, with the tunnel's servers in the file: the next down
// or up puts the original back first, once, and never over a file someone wrote since.
TEST_F(TunnelHelperTest, ALeftoverOriginalIsRestoredOnceAndNeverOverANewerFile) {
  struct Case {
    const char* name;
    std::vector<std::string> verb;
    bool newerFile;
  };
  const std::vector<Case> cases = {
      {"the next down", {"down", "quenmarrow_vpn"}, false},
      {"the next up", {"up", kConf}, false},
      {"a newer file at the next down", {"down", "quenmarrow_vpn"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeInputs(clientConfig());
    test::writeFile(resolvConf(), kMachineResolvConf);
    ASSERT_EQ(helper({"up", kConf}).exitCode, 0);
    const std::string ours = test::readFile(resolvConf());
    // The tunnel goes without the helper (a crash, the power).
    ASSERT_EQ(std::system((_realIp + " link del quenmarrow_vpn").c_str()), 0);
    const std::string newer = "# written at start-up\nnameserver 192.168.9.1\n";
    if (c.newerFile) test::writeFile(resolvConf(), newer);

    auto r = helper(c.verb);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    if (c.verb[0] == "up") {
      // Restored first, then taken over again: the saved original is the machine's, not ours.
      EXPECT_EQ(test::readFile(resolvConf()), ours);
      EXPECT_EQ(test::readFile(stateDir() + "/resolv.conf.saved"), kMachineResolvConf);
      ASSERT_EQ(helper({"down", kConf}).exitCode, 0);
    }
    EXPECT_EQ(test::readFile(resolvConf()), c.newerFile ? newer : kMachineResolvConf);
    EXPECT_FALSE(fs::exists(stateDir() + "/resolv.conf.ours"));
    // Nothing left to restore a second time.
    test::writeFile(resolvConf(), ours);
    EXPECT_EQ(helper({"down", "quenmarrow_vpn"}).exitCode, 0);
    EXPECT_EQ(test::readFile(resolvConf()), ours);
  }
}

// IPv6 leaves through the tunnel or not at all: the guard is in place before awg-quick runs,
// unless the tunnel carries every IPv6 address itself, and goes with the down.
TEST_F(TunnelHelperTest, TheGuardKeepsIpv6InsideUnlessTheTunnelCarriesIt) {
  recordNft();
  const std::string marker = _root->path() + "/run/quenmarrow_vpn.guard";
  _fakes->script("awg-quick",
                 "[ -e \"" + marker + "\" ] && ls \"$QM_FAKE_DIR\" | grep -q '^fed\\.' && touch \"$QM_FAKE_DIR/guarded\"\n" +
                     tunnelScript());
  writeInputs(clientConfig());
  ASSERT_EQ(helper({"up", kConf}).exitCode, 0);
  EXPECT_TRUE(fs::exists(_fakes->dir() + "/guarded")) << "awg-quick ran before the guard was in place";
  std::vector<std::string> inputs = fed();
  ASSERT_EQ(inputs.size(), 1u);
  const std::string& table = inputs[0];
  EXPECT_TRUE(table.starts_with("table inet quenmarrow_vpn {}\ndelete table inet quenmarrow_vpn\n")) << table;
  EXPECT_NE(table.find("oifname \"quenmarrow_vpn\" accept"), std::string::npos);
  EXPECT_NE(table.find("meta nfproto ipv6 jump ipv6_guard"), std::string::npos);
  // The endpoint of the configuration is an IPv6 address: the tunnel's own packets go there.
  EXPECT_NE(table.find("elements = { 2001:db8::10 . 51820 }"), std::string::npos) << table;
  EXPECT_TRUE(fs::exists(marker));

  ASSERT_EQ(helper({"down", kConf}).exitCode, 0);
  EXPECT_EQ(fed(), (std::vector<std::string>{"table inet quenmarrow_vpn {}\ndelete table inet quenmarrow_vpn\n"}));
  EXPECT_FALSE(fs::exists(marker));

  // A tunnel that carries all of IPv6 needs no guard.
  std::string config = clientConfig();
  config.replace(config.find("AllowedIPs = 0.0.0.0/0"), 22, "AllowedIPs = 0.0.0.0/0, ::/0");
  writeInputs(config);
  ASSERT_EQ(helper({"up", kConf}).exitCode, 0);
  EXPECT_TRUE(fed().empty());
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_EQ(helper({"down", kConf}).exitCode, 0);
  EXPECT_TRUE(fed().empty());
}

// A down whose awg-quick fails still runs every other step: the guard and the resolver go, and
// the one line says what failed.
TEST_F(TunnelHelperTest, ADownWhoseToolFailsStillRunsEveryOtherStep) {
  installProgram("/usr/sbin", "nft");
  writeInputs(clientConfig());
  ASSERT_EQ(helper({"up", kConf}).exitCode, 0);
  ASSERT_TRUE(fs::exists(_root->path() + "/run/quenmarrow_vpn.guard"));
  _fakes->script("awg-quick", "echo '[#] ip link delete dev quenmarrow_vpn' >&2; echo 'RTNETLINK answers: Busy' >&2; exit 2");
  _fakes->clearCalls();
  auto r = helper({"down", kConf});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.stderrText.ends_with("\ntunnel_helper: RTNETLINK answers: Busy\n")) << r.stderrText;
  EXPECT_TRUE(tunnelExists());
  EXPECT_EQ(_fakes->callsOf("ip").size(), 1u);
  EXPECT_EQ(test::readFile(resolvConf()), kMachineResolvConf);
  EXPECT_FALSE(fs::exists(_root->path() + "/run/quenmarrow_vpn.guard"));
}

// The kill switch's block: one table that lets out only the tunnel, its endpoint, the bypass
// ranges and the LAN, built from root's copies. It goes in before the tunnel and stays when the
// up fails; unblock leaves a tunnel its IPv6 guard, and the down takes it all.
TEST_F(TunnelHelperTest, TheBlockIsBuiltFromRootsCopiesAndHoldsUntilTheDown) {
  recordNft();
  const std::string marker = _root->path() + "/run/quenmarrow_vpn.guard";
  const std::string removal = "table inet quenmarrow_vpn {}\ndelete table inet quenmarrow_vpn\n";
  std::string config = clientConfig();
  config.replace(config.find("Endpoint = [2001:db8::10]:51820"), 31, "Endpoint = 192.0.2.10:51820");
  writeInputs(config);

  auto up = helper({"up", kConf, "block"});
  ASSERT_EQ(up.exitCode, 0) << up.stderrText;
  std::vector<std::string> inputs = fed();
  ASSERT_EQ(inputs.size(), 1u);
  for (const char* rule : {"meta nfproto ipv4 jump ipv4_block", "meta nfproto ipv6 jump ipv6_guard",
                           "elements = { 192.0.2.10 . 51820 }", "ip daddr . udp dport @endpoint4 accept",
                           "ip daddr @bypass4 accept", "ip daddr @lan4 accept", "udp sport 68 udp dport 67 accept",
                           "reject with icmp type admin-prohibited"})
    EXPECT_NE(inputs[0].find(rule), std::string::npos) << rule << "\n" << inputs[0];
  // Root's copy of the bypass ranges, as one interval set.
  EXPECT_NE(inputs[0].find("elements = { 10.0.0.0/8, 0.0.0.0/0, 255.255.255.255/32, 192.168.7.7/32, 192.168.1.0/24 }"),
            std::string::npos)
      << inputs[0];
  EXPECT_EQ(test::readFile(marker), "block\n");

  // Off: the tunnel keeps its IPv6 guard, and back on.
  ASSERT_EQ(helper({"unblock"}).exitCode, 0);
  inputs = fed();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].find("ipv4_block"), std::string::npos) << inputs[0];
  EXPECT_NE(inputs[0].find("ipv6_guard"), std::string::npos) << inputs[0];
  EXPECT_EQ(test::readFile(marker), "ipv6\n");
  ASSERT_EQ(helper({"block"}).exitCode, 0);
  EXPECT_NE(fed().at(0).find("ipv4_block"), std::string::npos);

  // The tunnel dies and cannot come back: the block stays through the failed up.
  ASSERT_EQ(std::system((_realIp + " link del quenmarrow_vpn").c_str()), 0);
  _fakes->script("awg-quick", "echo 'RTNETLINK answers: Operation not permitted' >&2; exit 1");
  EXPECT_EQ(helper({"up", kConf, "block"}).exitCode, 1);
  inputs = fed();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_NE(inputs[0].find("ipv4_block"), std::string::npos);
  EXPECT_EQ(test::readFile(marker), "block\n");

  // The user's down: nothing stays.
  ASSERT_EQ(helper({"down", "quenmarrow_vpn"}).exitCode, 0);
  EXPECT_EQ(fed(), std::vector<std::string>{removal});
  EXPECT_FALSE(fs::exists(marker));
  // Unblock without a tunnel: nothing to keep.
  _fakes->script("awg-quick", tunnelScript());
  ASSERT_EQ(helper({"up", kConf, "block"}).exitCode, 0);
  ASSERT_EQ(std::system((_realIp + " link del quenmarrow_vpn").c_str()), 0);
  fed();
  ASSERT_EQ(helper({"unblock"}).exitCode, 0);
  EXPECT_EQ(fed(), std::vector<std::string>{removal});
}

// A bypass list longer than one set's share: the block goes in first with no range open, then
// each share as a new set of its own with its accept, one transaction each. A share that fails
// leaves the block in place and reports nft's line; the down still takes the whole table.
TEST_F(TunnelHelperTest, ALongBypassListLoadsShareByShareBehindTheBlock) {
  recordNft();
  const std::string marker = _root->path() + "/run/quenmarrow_vpn.guard";
  constexpr std::size_t kShare = 100000;  // the helper's share per set
  std::vector<std::string> ranges;
  for (std::size_t i = 0; i < kShare + 1; ++i)
    ranges.push_back(std::to_string(1 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) +
                     ".0/24");
  writeInputs(clientConfig(), script("add", ranges), script("del", ranges));

  auto up = helper({"up", kConf, "block"}, 120000);
  ASSERT_EQ(up.exitCode, 0) << up.stderrText;
  std::vector<std::string> inputs = fed();
  ASSERT_EQ(inputs.size(), 3u);
  const std::string& table = inputs[0];
  EXPECT_TRUE(table.starts_with("table inet quenmarrow_vpn {}\ndelete table inet quenmarrow_vpn\n")) << table.substr(0, 200);
  EXPECT_NE(table.find("\tset bypass4 { type ipv4_addr; flags interval; auto-merge; }\n"), std::string::npos) << table;
  EXPECT_NE(table.find("\tchain ipv4_block {\n\t\tip daddr @bypass4 accept\n\t\tjump bypass4_sets\n\t\tip daddr @lan4 accept\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("\tchain bypass4_sets {\n\t}\n"), std::string::npos) << table;
  EXPECT_EQ(table.find("1.0.0.0/24"), std::string::npos) << "a range opened before its share";
  EXPECT_TRUE(inputs[1].starts_with("add set inet quenmarrow_vpn bypass4_1 { type ipv4_addr; flags interval; auto-merge; "
                                    "elements = { 1.0.0.0/24, 1.0.1.0/24, "))
      << inputs[1].substr(0, 200);
  const std::string lastOfFirst = ranges[kShare - 1];
  EXPECT_TRUE(inputs[1].ends_with(", " + lastOfFirst + " }; }\nadd rule inet quenmarrow_vpn bypass4_sets ip daddr @bypass4_1 accept\n"))
      << inputs[1].substr(inputs[1].size() - 200);
  EXPECT_EQ(inputs[2], "add set inet quenmarrow_vpn bypass4_2 { type ipv4_addr; flags interval; auto-merge; elements = { " +
                           ranges.back() + " }; }\nadd rule inet quenmarrow_vpn bypass4_sets ip daddr @bypass4_2 accept\n");
  EXPECT_EQ(test::readFile(marker), "block\n");

  // nft refuses a share: the block stays whole, with nft's own line.
  _fakes->script("nft", "input=$(cat); case \"$input\" in 'add set'*) echo 'Error: Could not process rule: No space left "
                        "on device' >&2; exit 1 ;; esac; printf %s \"$input\" >\"$QM_FAKE_DIR/fed.$(date +%s%N)\"");
  auto failed = helper({"block"}, 120000);
  EXPECT_NE(failed.exitCode, 0);
  EXPECT_EQ(failed.stderrText.find('\n'), failed.stderrText.size() - 1) << failed.stderrText;
  EXPECT_NE(failed.stderrText.find("No space left on device"), std::string::npos) << failed.stderrText;
  inputs = fed();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_NE(inputs[0].find("jump bypass4_sets"), std::string::npos);
  EXPECT_EQ(test::readFile(marker), "block\n");

  recordNft();
  ASSERT_EQ(helper({"down", "quenmarrow_vpn"}).exitCode, 0);
  EXPECT_EQ(fed(), std::vector<std::string>{"table inet quenmarrow_vpn {}\ndelete table inet quenmarrow_vpn\n"});
  EXPECT_FALSE(fs::exists(marker));
}

// block and unblock read nothing from the client: root's own copies, or nothing is done.
TEST_F(TunnelHelperTest, TheBlockRefusesWhatIsNotRootsOwnCopy) {
  installProgram("/usr/sbin", "nft");
  const std::string copy = copies() + "/quenmarrow_vpn.conf";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"no copy at all", [] {}},
      {"a link in the copy's place",
       [&] {
         test::TempDir elsewhere;
         test::writeFile(elsewhere / "c.conf", "[Interface]\n");
         fs::create_symlink(elsewhere / "c.conf", copy);
       }},
      {"a copy of another owner", [&] { ASSERT_EQ(::chown(copy.c_str(), kNobody, kNobody), 0); }},
      {"an endpoint that is not an address and a port",
       [&] { test::writeFile(copy, "[Interface]\nPrivateKey = a=\n[Peer]\nPublicKey = b=\nEndpoint = nowhere\n"); }},
      {"a PostUp copy that is not a route script",
       [&] { test::writeFile(copies() + "/vpn_postup.sh", "#!/bin/bash\nqmz\nexit 0\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(copies());
    writeInputs(clientConfig());
    if (std::string(c.name) != "no copy at all") {
      ASSERT_EQ(helper({"up", kConf}).exitCode, 0);
      ASSERT_EQ(helper({"down", kConf}).exitCode, 0);
      fs::remove(copy);
      test::writeFile(copy, "[Interface]\nPrivateKey = a=\n[Peer]\nPublicKey = b=\nEndpoint = 192.0.2.10:51820\n");
      ::chmod(copy.c_str(), 0600);
      if (std::string(c.name) == "a link in the copy's place") fs::remove(copy);
    }
    c.make();
    _fakes->clearCalls();
    auto r = helper({"block"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.stderrText.rfind("tunnel_helper: ", 0), 0u) << r.stderrText;
    EXPECT_EQ(std::count(r.stderrText.begin(), r.stderrText.end(), '\n'), 1) << r.stderrText;
    EXPECT_EQ(r.stderrText.find("qmz"), std::string::npos) << r.stderrText;
    EXPECT_TRUE(_fakes->callsOf("nft").empty());
    EXPECT_FALSE(fs::exists(_root->path() + "/run/quenmarrow_vpn.guard"));
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{"block", "now"}, {"unblock", "x"}, {"bootblock", "x"},
                                               {"up", kConf, "blocked"}}) {
    auto r = helper(args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.stderrText.rfind("tunnel_helper: usage:", 0), 0u) << r.stderrText;
  }
}

// The boot unit runs the helper as root on its own configuration, which no user may name.
TEST_F(TunnelHelperTest, TheBootUnitBringsItsOwnConfigurationUpWithItsNameServers) {
  const std::string system = _root->path() + kSystemConf;
  fs::create_directories(fs::path(system).parent_path());
  test::writeFile(system, "[Interface]\nPrivateKey = " + kSecret +
                              "\nAddress = 10.8.0.2/32\nDNS = 10.99.0.1\n\n[Peer]\nPublicKey = a=\n"
                              "AllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.10:51820\n");
  ::chmod(system.c_str(), 0600);
  setenv("PKEXEC_UID", std::to_string(kNobody).c_str(), 1);
  expectRefused(helper({"up", kSystemConf}));

  unsetenv("PKEXEC_UID");
  auto r = helper({"up", kSystemConf});
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(_fakes->calls(), (Calls{{"awg-quick", "up", staged()}}));
  EXPECT_EQ(test::readFile(copies() + "/quenmarrow_vpn.conf"),
            "[Interface]\nPrivateKey = " + kSecret +
                "\nAddress = 10.8.0.2/32\n\n[Peer]\nPublicKey = a=\nAllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.10:51820\n");
  // Root's record of routes says "none", whatever an earlier client session left.
  EXPECT_EQ(test::readFile(copies() + "/vpn_predown.sh"), "#!/bin/bash\nexit 0\n");
  EXPECT_NE(test::readFile(resolvConf()).find("nameserver 10.99.0.1\n"), std::string::npos);
  ASSERT_EQ(helper({"down", kSystemConf}).exitCode, 0);
  EXPECT_EQ(test::readFile(resolvConf()), kMachineResolvConf);
}

// What a hostile local user can hand a verb, and what that verb must leave as it was. Each row
// starts from a clean machine, prepares the files, runs the verb, which fails with one line
// naming why, and the parts of the machine it names are byte for byte as before; afterwards a
// normal up and down still work.
TEST_F(TunnelHelperTest, HostileInputsLeaveTheMachineAsItWas) {
  installProgram("/usr/sbin", "nft");
  const std::string marker = _root->path() + "/run/quenmarrow_vpn.guard";
  // The way a reroute may go: an existing interface that reaches 10.2.0.1 directly.
  ASSERT_EQ(std::system((_realIp + " tuntap add dev wlan0 mode tun && " + _realIp +
                         " address add 10.2.0.2/24 dev wlan0 && " + _realIp + " link set wlan0 up")
                            .c_str()),
            0);
  // Everything a verb could change: the resolver's file and root's records of it, root's
  // copies, the tunnel, the guard's mark and the routes fed to `ip`.
  struct Machine {
    std::string resolvConf;
    std::map<std::string, std::string> copies;
    std::map<std::string, std::string> state;
    bool tunnel = false;
    bool guard = false;
  };
  auto files = [](const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      out[e.path().string().substr(dir.size())] =
          e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string() : e.is_regular_file() ? test::readFile(e.path()) : "/";
    return out;
  };
  auto machine = [&] {
    return Machine{test::readFile(resolvConf()), files(copies()), files(stateDir()), tunnelExists(), fs::exists(marker)};
  };
  enum Part : unsigned { kResolver = 1, kCopies = 2, kState = 4, kTunnel = 8, kGuard = 16, kAll = 31 };
  auto up = [&] {
    writeInputs(clientConfig());
    ASSERT_EQ(helper({"up", kConf}).exitCode, 0);
    ipFed();
  };
  std::string dnsTooLong = "DNS = 10.0.0.1, 10.0.0.2, 10.0.0.3";
  for (int i = 0; i < 60000; ++i) dnsTooLong += ", 10." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + ".9";
  const std::string oneRange = script("add", {"10.0.0.0/8"});
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> verb;
    std::string reason;  // what the last line says
    unsigned unchanged;
  };
  const std::vector<Case> cases = {
      {"60,000 name servers", [&] { writeInputs(clientConfig(dnsTooLong + "\r\n")); }, {"up", kConf},
       "line 20: more than 3 name servers in DNS: the resolver uses only the first 3", kAll},
      {"a fourth name server on a second DNS line", [&] { writeInputs(clientConfig("DNS = 10.0.0.1, fd00::53\r\n")); },
       {"up", kConf}, "line 20: more than 3 name servers in DNS", kAll},
      {"seven search domains",
       [&] { writeInputs(clientConfig("DNS = a.example b.example c.example d.example e.example f.example g.example\r\n")); },
       {"up", kConf}, "line 20: more than 6 search domains in DNS: the resolver uses only the first 6", kAll},
      {"a second up over the live tunnel, PreDown and DNS rewritten",
       [&] {
         up();
         writeInputs(clientConfig("DNS = 203.0.113.53\r\n"), oneRange,
                     "#!/bin/bash\nip -4 -force -batch - <<'BATCH'\nroute del 0.0.0.0/0 via 192.168.1.1 dev eth0\nBATCH\nexit 0\n");
       },
       {"up", kConf}, "the tunnel quenmarrow_vpn is already up; it has to go down first", kAll},
      {"a PreDown that deletes the default route",
       [&] { writeInputs(clientConfig(), oneRange, script("del", {"10.0.0.0/8", "0.0.0.0/0"})); }, {"up", kConf},
       "/tmp/vpn_predown.sh does not remove exactly the routes /tmp/vpn_postup.sh adds", kAll},
      {"a PreDown through another gateway",
       [&] {
         std::string other = script("del", {"10.0.0.0/8"});
         other.replace(other.find("192.168.1.1"), 11, "192.168.1.2");
         writeInputs(clientConfig(), oneRange, other);
       },
       {"up", kConf}, "does not remove exactly the routes", kAll},
      {"a PreDown that leaves a route",
       [&] { writeInputs(clientConfig(), script("add", kRanges), script("del", {"10.0.0.0/8"})); },
       {"up", kConf}, "does not remove exactly the routes", kAll},
      {"a PreDown without routes", [&] { writeInputs(clientConfig(), oneRange, script("del", {})); }, {"up", kConf},
       "does not remove exactly the routes", kAll},
      {"reroute to -force", up, {"reroute", "10.2.0.1", "-force"},
       "reroute accepts only an IPv4 gateway and an interface name", kAll},
      {"reroute to an unreachable gateway", up, {"reroute", "10.3.0.1", "wlan0"},
       "10.3.0.1 is not reachable directly through wlan0", kAll},
      {"reroute to an interface that does not exist", up, {"reroute", "10.2.0.1", "wlan9"},
       "there is no interface wlan9", kAll},
      {"down with a resolver record too large to read",
       [&] {
         up();
         fs::remove(stateDir() + "/resolv.conf.ours");
         test::writeFile(stateDir() + "/resolv.conf.ours", std::string(2 << 20, '#'));
       },
       {"down", kConf}, "resolv.conf.ours is 2097152 bytes, over the limit of 1048576 bytes for a resolver file; "
                        "moved aside as " + stateDir() + "/resolv.conf.ours.unusable-",
       kResolver},
      {"down with a link as the resolver record",
       [&] {
         up();
         fs::remove(stateDir() + "/resolv.conf.ours");
         fs::create_symlink(resolvConf(), stateDir() + "/resolv.conf.ours");
       },
       {"down", kConf}, "resolv.conf.ours is a symbolic link; moved aside as", kResolver},
      {"down with a damaged resolver record",
       [&] {
         up();
         test::writeFile(stateDir() + "/resolv.conf.ours", "nameserver 203.0.113.53\n");
       },
       {"down", kConf}, "resolv.conf.ours is damaged; moved aside as", kResolver},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const Machine before = machine();
    ipFed();
    _fakes->clearCalls();
    auto r = helper(c.verb);
    EXPECT_NE(r.exitCode, 0);
    // One line, the last, says why; nothing of the files shows.
    const std::string last = r.stderrText.substr(r.stderrText.rfind('\n', r.stderrText.size() - 2) + 1);
    EXPECT_EQ(last.rfind("tunnel_helper: ", 0), 0u) << r.stderrText;
    EXPECT_NE(last.find(c.reason), std::string::npos) << r.stderrText;
    EXPECT_EQ(r.stderrText.find(kSecret), std::string::npos);
    const Machine after = machine();
    if (c.unchanged & kResolver) EXPECT_EQ(after.resolvConf, before.resolvConf);
    if (c.unchanged & kCopies) EXPECT_EQ(after.copies, before.copies);
    if (c.unchanged & kState) EXPECT_EQ(after.state, before.state);
    if (c.unchanged & kTunnel) EXPECT_EQ(after.tunnel, before.tunnel);
    if (c.unchanged & kGuard) EXPECT_EQ(after.guard, before.guard);
    if (c.unchanged == kAll) {
      EXPECT_TRUE(_fakes->callsOf("awg-quick").empty());
      EXPECT_TRUE(_fakes->callsOf("ip").empty());
    } else {
      // A down runs every step: the routes, the interface, the guard, and the record out of the way.
      EXPECT_FALSE(after.tunnel);
      EXPECT_FALSE(after.guard);
      EXPECT_EQ(_fakes->callsOf("ip").size(), 1u);
      EXPECT_FALSE(fs::exists(stateDir() + "/resolv.conf.ours"));
      EXPECT_EQ(std::count_if(after.state.begin(), after.state.end(),
                              [](const auto& e) { return e.first.find("resolv.conf.ours.unusable-") != std::string::npos; }),
                1);
    }

    // Whatever was left: the tunnel's own down takes exactly the routes its up added, and a
    // normal up and down work as ever.
    if (tunnelExists()) {
      ASSERT_EQ(helper({"down", kConf}).exitCode, 0);
      std::string removed;
      for (const std::string n : {"10.0.0.0/8", "0.0.0.0/0", "255.255.255.255/32", "192.168.7.7/32", "192.168.1.0/24"})
        removed += "route del " + n + " via 192.168.1.1 dev enp0s31f6\n";
      EXPECT_EQ(ipFed(), removed);
    }
    test::writeFile(resolvConf(), kMachineResolvConf);
    up();
    EXPECT_NE(test::readFile(resolvConf()), kMachineResolvConf);
    auto down = helper({"down", kConf});
    EXPECT_EQ(down.exitCode, 0) << down.stderrText;
    EXPECT_EQ(test::readFile(resolvConf()), kMachineResolvConf);
    EXPECT_FALSE(fs::exists(marker));
    fs::remove_all(stateDir());
  }
}

// reroute: the bypass routes of root's copies move to another gateway, through `ip` found in the
// system's program folders (a recording stand-in under the test's root), inside a network
// namespace of the test's own where the tunnel's interface exists.
class TunnelHelperRerouteTest : public TunnelHelperTest {
 protected:
  void SetUp() override {
    TunnelHelperTest::SetUp();
    if (IsSkipped()) return;
    makeTunnel();
    // The ways the routes may move to: existing interfaces that reach their gateways directly.
    for (const char* way : {"wlan0 10.2.0.2/24", "eth0 172.16.0.2/16"}) {
      const std::string name = std::string(way).substr(0, std::string(way).find(' '));
      const std::string address = std::string(way).substr(name.size() + 1);
      ASSERT_EQ(std::system((_realIp + " tuntap add dev " + name + " mode tun && " + _realIp + " address add " +
                             address + " dev " + name + " && " + _realIp + " link set " + name + " up")
                                .c_str()),
                0);
    }
    installProgram("/usr/sbin", "ip");
    // The stand-in keeps what it was fed.
    _fakes->script("ip", "cat >\"$QM_FAKE_DIR/batch.txt\"");
    fs::create_directory(copies());
    ::chmod(copies().c_str(), 0700);
    test::writeFile(postUpCopy(), script("add", kCanonical));
    test::writeFile(preDownCopy(), script("del", kCanonical));
    ::chmod(postUpCopy().c_str(), 0700);
    ::chmod(preDownCopy().c_str(), 0700);
  }

  std::string postUpCopy() const { return copies() + "/vpn_postup.sh"; }
  std::string preDownCopy() const { return copies() + "/vpn_predown.sh"; }
  std::string batch() const { return test::readFile(_fakes->dir() + "/batch.txt"); }

  static std::string movedScript(const std::string& verb, const std::string& via) {
    std::string s = "#!/bin/bash\nip -4 -force -batch - <<'BATCH'\n";
    for (const auto& r : kCanonical) s += "route " + verb + " " + r + " via " + via + "\n";
    return s + "BATCH\nexit 0\n";
  }

  // Refused: one line of reason that shows nothing of the arguments, `ip` not run, root's copies
  // as they were.
  void expectRerouteRefused(const ProcessResult& r, const std::string& mustNotShow = "") {
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.stderrText.rfind("tunnel_helper: ", 0), 0u) << r.stderrText;
    EXPECT_EQ(std::count(r.stderrText.begin(), r.stderrText.end(), '\n'), 1) << r.stderrText;
    if (!mustNotShow.empty()) {
      EXPECT_EQ(r.stderrText.find(mustNotShow), std::string::npos) << r.stderrText;
    }
    EXPECT_TRUE(_fakes->callsOf("ip").empty());
    _fakes->clearCalls();
  }

  static inline const std::vector<std::string> kCanonical = {"10.0.0.0/8", "192.168.7.7/32", "192.168.1.0/24"};
};

TEST_F(TunnelHelperRerouteTest, MovesEveryRouteInOneIpRunAndRewritesRootsCopies) {
  auto r = helper({"reroute", "10.2.0.1", "wlan0"});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.stderrText, "");
  EXPECT_EQ(_fakes->calls(), (Calls{{"ip", "-4", "-force", "-batch", "-"}}));
  // Each route is taken off the old gateway and put on the new one right after.
  EXPECT_EQ(batch(),
            "route del 10.0.0.0/8 via 192.168.1.1 dev enp0s31f6\n"
            "route add 10.0.0.0/8 via 10.2.0.1 dev wlan0\n"
            "route del 192.168.7.7/32 via 192.168.1.1 dev enp0s31f6\n"
            "route add 192.168.7.7/32 via 10.2.0.1 dev wlan0\n"
            "route del 192.168.1.0/24 via 192.168.1.1 dev enp0s31f6\n"
            "route add 192.168.1.0/24 via 10.2.0.1 dev wlan0\n");
  // A later disconnect removes what now exists; a later up of the same copy adds it.
  EXPECT_EQ(test::readFile(preDownCopy()), movedScript("del", "10.2.0.1 dev wlan0"));
  EXPECT_EQ(test::readFile(postUpCopy()), movedScript("add", "10.2.0.1 dev wlan0"));
  EXPECT_EQ(modeOf(preDownCopy()), 0700u);
  EXPECT_EQ(modeOf(postUpCopy()), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(copies()), fs::directory_iterator()), 2);

  // And again, from where the first move left them.
  ASSERT_EQ(helper({"reroute", "172.16.0.1", "eth0"}).exitCode, 0);
  std::string expected;
  for (const auto& n : kCanonical)
    expected += "route del " + n + " via 10.2.0.1 dev wlan0\nroute add " + n + " via 172.16.0.1 dev eth0\n";
  EXPECT_EQ(batch(), expected);
  EXPECT_EQ(test::readFile(preDownCopy()), movedScript("del", "172.16.0.1 dev eth0"));
}

TEST_F(TunnelHelperRerouteTest, OnlyAGatewayAndAnInterfaceNameAreAccepted) {
  const std::string postUpBefore = test::readFile(postUpCopy());
  const std::string preDownBefore = test::readFile(preDownCopy());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string mustNotShow;
  };
  const std::vector<Case> cases = {
      {"a leading zero", {"reroute", "10.02.0.1", "wlan0"}, "10.02"},
      {"an IPv6 gateway", {"reroute", "fe80::1", "wlan0"}, "fe80"},
      {"a gateway with a prefix length", {"reroute", "10.2.0.1/24", "wlan0"}, ""},
      {"a host name", {"reroute", "router.lan", "wlan0"}, "router"},
      {"an empty gateway", {"reroute", "", "wlan0"}, ""},
      {"..", {"reroute", "10.2.0.1", ".."}, ""},
      {"a 16-character name", {"reroute", "10.2.0.1", "abcdefghijklmnop"}, "abcdefghijklmnop"},
      {"a shell command", {"reroute", "10.2.0.1", "$(qmz)"}, "qmz"},
      {"a semicolon", {"reroute", "10.2.0.1", "eth0;qmz"}, "qmz"},
      {"a space", {"reroute", "10.2.0.1", "eth0 qmz"}, "qmz"},
      {"a line feed", {"reroute", "10.2.0.1\nroute add 0.0.0.0/0 via 1.1.1.1", "eth0"}, "1.1.1.1"},
      {"a slash", {"reroute", "10.2.0.1", "../eth0"}, ""},
      {"no device", {"reroute", "10.2.0.1"}, ""},
      {"one word too many", {"reroute", "10.2.0.1", "eth0", "qmz"}, "qmz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRerouteRefused(helper(c.args), c.mustNotShow);
    EXPECT_EQ(test::readFile(postUpCopy()), postUpBefore);
    EXPECT_EQ(test::readFile(preDownCopy()), preDownBefore);
  }
}

// Root's copies are the only source of routes: what is not root's own, real file is refused,
// and a link's target stays as it was.
TEST_F(TunnelHelperRerouteTest, RootsCopiesMustBeRootsOwnFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::string& elsewhere)> plant;
  };
  auto linkAt = [](const std::string& path, const std::string& elsewhere) {
    const std::string target = elsewhere + "/target";
    fs::rename(path, target);
    fs::create_symlink(target, path);
  };
  const std::vector<Case> cases = {
      {"no copies", [this](const std::string&) { fs::remove_all(copies()); }},
      {"a link as the copies' folder", [&](const std::string& e) { linkAt(copies(), e); }},
      {"a link as the PreDown copy", [&](const std::string& e) { linkAt(preDownCopy(), e); }},
      {"a link as the PostUp copy", [&](const std::string& e) { linkAt(postUpCopy(), e); }},
      {"the copies' folder of another user",
       [this](const std::string&) { ASSERT_EQ(::chown(copies().c_str(), kNobody, kNobody), 0); }},
      {"a PreDown copy of another user",
       [this](const std::string&) { ASSERT_EQ(::chown(preDownCopy().c_str(), kNobody, kNobody), 0); }},
      {"a PostUp copy of another user",
       [this](const std::string&) { ASSERT_EQ(::chown(postUpCopy().c_str(), kNobody, kNobody), 0); }},
      {"a PreDown copy with a command",
       [this](const std::string&) { test::writeFile(preDownCopy(), "#!/bin/bash\nqmz\nexit 0\n"); }},
      {"a PreDown copy of the other verb", [this](const std::string&) { test::writeFile(preDownCopy(), script("add", kCanonical)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(copies());
    fs::create_directory(copies());
    ::chmod(copies().c_str(), 0700);
    test::writeFile(postUpCopy(), script("add", kCanonical));
    test::writeFile(preDownCopy(), script("del", kCanonical));
    test::TempDir elsewhere;
    c.plant(elsewhere.path());
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& entry : fs::recursive_directory_iterator(elsewhere.path()))
      if (entry.is_regular_file()) before.emplace_back(entry.path(), test::readFile(entry.path()));
    expectRerouteRefused(helper({"reroute", "10.2.0.1", "wlan0"}), "qmz");
    for (const auto& [path, content] : before) EXPECT_EQ(test::readFile(path), content) << path;
  }
}

TEST_F(TunnelHelperRerouteTest, WithoutTheTunnelNoRouteIsAdded) {
  ASSERT_EQ(std::system("ip link del quenmarrow_vpn"), 0);
  auto r = helper({"reroute", "10.2.0.1", "wlan0"});
  EXPECT_EQ(r.stderrText, "tunnel_helper: the tunnel quenmarrow_vpn is not up\n");
  expectRerouteRefused(r);
  EXPECT_EQ(test::readFile(preDownCopy()), script("del", kCanonical));
}

// What `ip -batch` reports decides: a route that was already gone could not be removed, which
// is no failure; a route that could not be added is, and then every route goes back to the old
// gateway in a second run and root's copies stay as they were.
TEST_F(TunnelHelperRerouteTest, IpsReportDecidesWhatFailedAndAFailedMoveGoesBack) {
  struct Case {
    const char* name;
    int exitCode;
    std::string ipStderr;
    std::string helperStderr;  // empty: success
  };
  const std::string back = "they went back via 192.168.1.1 dev enp0s31f6\n";
  const std::vector<Case> cases = {
      {"every old route already gone", 1,
       "RTNETLINK answers: No such process\nCommand failed -:1\nCannot find device \"enp0s31f6\"\n"
       "Command failed -:3\nRTNETLINK answers: No such process\nCommand failed -:5\n",
       ""},
      {"a route not added", 1,
       "RTNETLINK answers: No such process\nCommand failed -:1\nError: Nexthop has invalid gateway.\n"
       "Command failed -:4\nError: Nexthop has invalid gateway.\nCommand failed -:6\n",
       "tunnel_helper: 2 of 3 bypass routes could not be added via 10.2.0.1 dev wlan0: Error: Nexthop has invalid "
       "gateway.; " + back},
      {"ip failing otherwise", 255, "Object \"route\" is unknown, try \"ip help\".\n",
       "tunnel_helper: the bypass routes could not be added via 10.2.0.1 dev wlan0: ip ended with 255: Object "
       "\"route\" is unknown, try \"ip help\".; " + back},
      {"ip killed", 0, "", "tunnel_helper: the bypass routes could not be added via 10.2.0.1 dev wlan0: ip was stopped "
                           "by signal 9; " + back},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(preDownCopy(), script("del", kCanonical));
    test::writeFile(postUpCopy(), script("add", kCanonical));
    test::writeFile(_fakes->dir() + "/err.txt", c.ipStderr);
    // Only the first run fails; the way back is fed to a second, which succeeds.
    _fakes->script("ip", "if [ -e \"$QM_FAKE_DIR/failed\" ]; then cat >>\"$QM_FAKE_DIR/back.txt\"; exit 0; fi\n"
                         "touch \"$QM_FAKE_DIR/failed\"; cat >\"$QM_FAKE_DIR/batch.txt\"\n" +
                             (c.exitCode == 0 ? "kill -9 $$"
                                              : "cat \"$QM_FAKE_DIR/err.txt\" >&2; exit " + std::to_string(c.exitCode)));
    fs::remove(_fakes->dir() + "/failed");
    fs::remove(_fakes->dir() + "/back.txt");
    _fakes->clearCalls();
    auto r = helper({"reroute", "10.2.0.1", "wlan0"});
    EXPECT_EQ(r.stderrText, c.helperStderr);
    EXPECT_EQ(r.exitCode, c.helperStderr.empty() ? 0 : 1);
    if (c.helperStderr.empty()) {
      EXPECT_EQ(test::readFile(preDownCopy()), movedScript("del", "10.2.0.1 dev wlan0"));
      EXPECT_EQ(_fakes->callsOf("ip").size(), 1u);
      continue;
    }
    EXPECT_EQ(test::readFile(preDownCopy()), script("del", kCanonical));
    EXPECT_EQ(test::readFile(postUpCopy()), script("add", kCanonical));
    std::string expectedBack;
    for (const auto& n : kCanonical)
      expectedBack += "route del " + n + " via 10.2.0.1 dev wlan0\nroute add " + n + " via 192.168.1.1 dev enp0s31f6\n";
    EXPECT_EQ(test::readFile(_fakes->dir() + "/back.txt"), expectedBack);
  }
}

TEST_F(TunnelHelperRerouteTest, IpIsFoundInTheSystemsFoldersOrNamedAsMissing) {
  fs::remove(_root->path() + "/usr/sbin/ip");
  auto r = helper({"reroute", "10.2.0.1", "wlan0"});
  EXPECT_EQ(r.stderrText,
            "tunnel_helper: ip was not found in /usr/local/sbin, /usr/local/bin, /usr/sbin, /usr/bin, /sbin or /bin; "
            "it comes with the iproute2 package\n");
  expectRerouteRefused(r);
  EXPECT_EQ(test::readFile(preDownCopy()), script("del", kCanonical));
  installProgram("/bin", "ip");
  EXPECT_EQ(helper({"reroute", "10.2.0.1", "wlan0"}).exitCode, 0);
  EXPECT_EQ(_fakes->callsOf("ip").size(), 1u);
}

// Forwarded traffic (containers, virtual machines) obeys the same allow-list, and the block
// outlives a reboot: a record under /var/lib that the early-boot unit's `boot` puts back, and
// that the user's down or the switch turned off takes away.
TEST_F(TunnelHelperTest, TheBlockHoldsForForwardedTrafficAndAcrossAReboot) {
  recordNft();
  const std::string marker = _root->path() + "/run/quenmarrow_vpn.guard";
  const std::string record = stateDir() + "/boot-block";
  std::string config = clientConfig();
  config.replace(config.find("Endpoint = [2001:db8::10]:51820"), 31, "Endpoint = 192.0.2.10:51820");
  writeInputs(config);
  ASSERT_EQ(helper({"up", kConf, "block"}).exitCode, 0);
  std::vector<std::string> inputs = fed();
  ASSERT_EQ(inputs.size(), 1u);
  const std::string table = inputs[0];
  const std::size_t forward = table.find("\tchain forward {\n\t\ttype filter hook forward priority filter; policy accept;\n"
                                         "\t\toifname \"quenmarrow_vpn\" accept\n\t\tiifname \"quenmarrow_vpn\" accept\n"
                                         "\t\tmeta nfproto ipv6 jump ipv6_guard\n\t\tmeta nfproto ipv4 jump ipv4_block\n\t}\n");
  EXPECT_NE(forward, std::string::npos) << table;
  // Only the machine's own packets may go to the endpoint: that rule is the output chain's.
  const std::size_t endpointRule = table.find("ip daddr . udp dport @endpoint4 accept");
  EXPECT_LT(endpointRule, forward) << table;
  EXPECT_EQ(table.find("@endpoint4", forward), std::string::npos) << table;
  EXPECT_EQ(modeOf(record), 0600u);
  EXPECT_EQ(test::readFile(record),
            "# the kill switch's block, put in place again at boot\nendpoint 192.0.2.10 51820\n"
            "bypass 10.0.0.0/8\nbypass 0.0.0.0/0\nbypass 255.255.255.255/32\nbypass 192.168.7.7/32\nbypass 192.168.1.0/24\n");

  // A reboot empties the kernel and /run; the early-boot unit puts the same block back.
  auto reboot = [&] {
    if (tunnelExists()) {
      ASSERT_EQ(std::system((_realIp + " link del quenmarrow_vpn").c_str()), 0);
    }
    fs::remove_all(copies());
    fs::remove(marker);
  };
  reboot();
  ASSERT_EQ(helper({"boot"}).exitCode, 0);
  inputs = fed();
  ASSERT_EQ(inputs.size(), 1u);
  auto withoutLan = [](std::string t) {  // the LAN is the kernel's of the moment
    const std::size_t lan = t.find("\tset lan4");
    return lan == std::string::npos ? t : t.erase(lan, t.find('\n', lan) + 1 - lan);
  };
  EXPECT_EQ(withoutLan(inputs[0]), withoutLan(table));
  EXPECT_EQ(test::readFile(marker), "block\n");
  // What is in place is newer than the record: a second boot command leaves it.
  ASSERT_EQ(helper({"boot"}).exitCode, 0);
  EXPECT_TRUE(fed().empty());
  // The boot unit's tunnel coming up keeps the block, and so the record.
  const std::string system = _root->path() + kSystemConf;
  fs::create_directories(fs::path(system).parent_path());
  test::writeFile(system, "[Interface]\nPrivateKey = " + kSecret + "\nAddress = 10.8.0.2/32\n\n[Peer]\nPublicKey = a=\n"
                          "AllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.11:51820\n");
  ::chmod(system.c_str(), 0600);
  unsetenv("PKEXEC_UID");
  ASSERT_EQ(helper({"up", kSystemConf}).exitCode, 0);
  inputs = fed();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_NE(inputs[0].find("ipv4_block"), std::string::npos) << inputs[0];
  EXPECT_NE(test::readFile(record).find("endpoint 192.0.2.11 51820\n"), std::string::npos);

  // The user's disconnect: the next boot is open.
  ASSERT_EQ(helper({"down", kSystemConf}).exitCode, 0);
  EXPECT_FALSE(fs::exists(record));
  reboot();
  fed();
  ASSERT_EQ(helper({"boot"}).exitCode, 0);
  EXPECT_TRUE(fed().empty());
  EXPECT_FALSE(fs::exists(marker));

  // The switch turned off while connected forgets it too.
  setenv("PKEXEC_UID", std::to_string(::getuid()).c_str(), 1);
  ASSERT_EQ(helper({"up", kConf, "block"}).exitCode, 0);
  EXPECT_TRUE(fs::exists(record));
  ASSERT_EQ(helper({"unblock"}).exitCode, 0);
  EXPECT_FALSE(fs::exists(record));
  ASSERT_EQ(helper({"down", kConf}).exitCode, 0);
}

// The early-boot block for the boot unit's tunnel, which comes up at every boot whatever the
// user last wished in the client: the record is kept while a block is in place, and while that
// tunnel is enabled with the switch on; the boot verb puts back what it says after a reboot, and
// does nothing without it. Each row starts from a clean machine, says the switch and the
// user's wishes as the client does (its verbs in order), and looks at the record and the boot.
TEST_F(TunnelHelperTest, TheBootBlockIsKeptWhileTheBootUnitsTunnelIsEnabledWithTheSwitchOn) {
  recordNft();
  fs::create_symlink(std::string(QM_FAKES_DIR) + "/fake.sh", _fakes->binDir() + "/systemctl");
  const std::string marker = _root->path() + "/run/quenmarrow_vpn.guard";
  const std::string record = stateDir() + "/boot-block";
  const std::string unit = _root->path() + "/etc/systemd/system/quenmarrow-vpn-boot.service";
  const std::string system = _root->path() + kSystemConf;
  std::string config = clientConfig();
  config.replace(config.find("Endpoint = [2001:db8::10]:51820"), 31, "Endpoint = 192.0.2.10:51820");
  auto enableUnit = [&] {
    fs::create_directories(fs::path(unit).parent_path());
    fs::create_directories(fs::path(system).parent_path());
    test::writeFile(unit, "[Service]\nExecStart=/opt/quenmarrow_vpn/helpers/tunnel_helper up " + kSystemConf + "\n");
    test::writeFile(system, "[Interface]\nPrivateKey = " + kSecret + "\nAddress = 10.8.0.2/32\n\n[Peer]\nPublicKey = a=\n"
                            "AllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.11:51820\n");
    ::chmod(system.c_str(), 0600);
  };
  // What a reboot empties: the kernel's interface and table, /run.
  auto reboot = [&] {
    if (tunnelExists()) {
      ASSERT_EQ(std::system((_realIp + " link del quenmarrow_vpn").c_str()), 0);
    }
    fs::remove_all(copies());
    fs::remove(marker);
  };
  using Steps = std::vector<std::vector<std::string>>;
  const std::vector<std::string> up = {"up", kConf}, upBlocked = {"up", kConf, "block"}, down = {"down", kConf};
  const std::vector<std::string> disableUnit = {"install_service", "disable"};
  struct Row {
    const char* name;
    bool unitEnabled;
    Steps steps;
    const char* endpoint;  // in the record kept, or nothing kept
  };
  const std::vector<Row> rows = {
      {"switch on, connected", false, {upBlocked}, "192.0.2.10"},
      {"switch on, connected, unit enabled", true, {upBlocked}, "192.0.2.10"},
      {"switch on, disconnected", false, {upBlocked, down}, nullptr},
      {"switch on, disconnected, unit enabled", true, {upBlocked, down}, "192.0.2.10"},
      {"switch turned on while disconnected", false, {{"bootblock"}}, nullptr},
      {"switch turned on while disconnected, unit enabled", true, {{"bootblock"}}, "192.0.2.11"},
      {"switch off, connected, unit enabled", true, {up}, nullptr},
      {"switch off, disconnected, unit enabled", true, {up, down}, nullptr},
      {"switch turned off while connected, unit enabled", true, {upBlocked, {"unblock"}}, nullptr},
      {"switch turned off after a disconnect, unit enabled", true, {upBlocked, down, {"unblock"}}, nullptr},
      {"a tunnel up owns the record, unit enabled", true, {up, {"bootblock"}}, nullptr},
      {"unit disabled after a disconnect, switch on", true, {upBlocked, down, disableUnit}, nullptr},
      {"unit disabled while the block is in place", true, {upBlocked, disableUnit}, "192.0.2.10"},
      {"the unit's tunnel stopped at shutdown, switch on", true,
       {{"bootblock"}, {"up", kSystemConf}, {"down", kSystemConf}}, "192.0.2.11"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reboot();
    fs::remove_all(stateDir());
    fs::remove(unit);
    fs::remove(system);
    writeInputs(config);
    if (row.unitEnabled) enableUnit();
    for (std::vector<std::string> step : row.steps) {
      ProcessResult r;
      if (step[0] == "install_service") {
        auto done = run(qm::run({std::string(QM_BINARY_DIR) + "/helpers/install_service", step[1]}));
        ASSERT_TRUE(done);
        r = *done;
      } else {
        r = helper(step);
      }
      ASSERT_EQ(r.exitCode, 0) << step[0] << ": " << r.stderrText;
    }
    if (row.endpoint) {
      ASSERT_TRUE(fs::exists(record));
      EXPECT_NE(test::readFile(record).find("endpoint " + std::string(row.endpoint) + " 51820\n"), std::string::npos)
          << test::readFile(record);
    } else {
      EXPECT_FALSE(fs::exists(record));
    }
    reboot();
    fed();
    ASSERT_EQ(helper({"boot"}).exitCode, 0);
    const std::vector<std::string> inputs = fed();
    if (row.endpoint) {
      ASSERT_EQ(inputs.size(), 1u);
      EXPECT_NE(inputs[0].find("ipv4_block"), std::string::npos) << inputs[0];
      EXPECT_NE(inputs[0].find("elements = { " + std::string(row.endpoint) + " . 51820 }"), std::string::npos)
          << inputs[0];
      EXPECT_EQ(test::readFile(marker), "block\n");
    } else {
      EXPECT_TRUE(inputs.empty());
      EXPECT_FALSE(fs::exists(marker));
    }
  }
}

// A tunnel deleted from outside leaves its bypass routes in the kernel. Coming back through the
// same gateway, they are the up's own; through another (the network changed while it was lost),
// they go first, or the new adds would fail on them and the down would remove nothing.
TEST_F(TunnelHelperTest, AnUpThroughAnotherGatewayFirstRemovesTheRoutesALostTunnelLeft) {
  writeInputs(clientConfig());
  ASSERT_EQ(helper({"up", kConf}).exitCode, 0);
  ASSERT_EQ(std::system((_realIp + " link del quenmarrow_vpn").c_str()), 0);
  ipFed();
  ASSERT_EQ(helper({"up", kConf}).exitCode, 0);
  EXPECT_EQ(ipFed().find("route del"), std::string::npos);

  ASSERT_EQ(std::system((_realIp + " link del quenmarrow_vpn").c_str()), 0);
  auto throughB = [](std::string text) {
    const std::string old = "via 192.168.1.1 dev enp0s31f6";
    for (std::size_t at; (at = text.find(old)) != std::string::npos;) text.replace(at, old.size(), "via 10.55.0.1 dev qmlan0");
    return text;
  };
  writeInputs(clientConfig(), throughB(script("add", kRanges)), throughB(script("del", kRanges)));
  ASSERT_EQ(helper({"up", kConf}).exitCode, 0);
  const std::string fed = ipFed();
  const std::size_t removed = fed.find("route del 10.0.0.0/8 via 192.168.1.1 dev enp0s31f6\n");
  const std::size_t added = fed.find("route add 10.0.0.0/8 via 10.55.0.1 dev qmlan0\n");
  ASSERT_NE(removed, std::string::npos) << fed;
  ASSERT_NE(added, std::string::npos) << fed;
  EXPECT_LT(removed, added) << fed;
  EXPECT_EQ(fed.find("route add 10.0.0.0/8 via 192.168.1.1"), std::string::npos) << fed;
  ASSERT_EQ(helper({"down", kConf}).exitCode, 0);
}

// The record is root's and read strictly; boot is the early-boot unit's (root's) alone.
TEST_F(TunnelHelperTest, TheBootRefusesWhatIsNotItsRecord) {
  recordNft();
  const std::string record = stateDir() + "/boot-block";
  fs::create_directories(stateDir());
  const std::string header = "# the kill switch's block, put in place again at boot\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no header", "endpoint 192.0.2.10 51820\n"},
      {"a range that is not one", header + "endpoint 192.0.2.10 51820\nbypass 10.0.0.0/33\n"},
      {"an endpoint without a port", header + "endpoint 192.0.2.10\n"},
      {"no endpoint", header + "bypass 10.0.0.0/8\n"},
      {"another line", header + "endpoint 192.0.2.10 51820\nqmz 1\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    test::writeFile(record, text);
    ::chmod(record.c_str(), 0600);
    auto r = helper({"boot"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.stderrText.rfind("tunnel_helper: " + record.substr(_root->path().size()) + " line ", 0), 0u)
        << r.stderrText;
    EXPECT_EQ(r.stderrText.find("qmz"), std::string::npos) << r.stderrText;
    EXPECT_TRUE(fed().empty());
  }
  test::writeFile(record, header + "endpoint 192.0.2.10 51820\n");
  ::chmod(record.c_str(), 0600);
  setenv("PKEXEC_UID", std::to_string(kNobody).c_str(), 1);
  auto r = helper({"boot"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.stderrText, "tunnel_helper: boot is the early-boot unit's own\n");
  EXPECT_TRUE(fed().empty());
}

// While the tunnel is lost the block follows a new network: the reroute puts it in place again
// with the LAN the kernel has now.
TEST_F(TunnelHelperTest, RerouteWhileLostMovesTheBlocksLanToTheNewNetwork) {
  recordNft();
  std::string config = clientConfig();
  config.replace(config.find("Endpoint = [2001:db8::10]:51820"), 31, "Endpoint = 192.0.2.10:51820");
  writeInputs(config);
  // Without a block, a lost tunnel has nothing to follow.
  ASSERT_EQ(helper({"up", kConf}).exitCode, 0);
  ASSERT_EQ(std::system((_realIp + " link del quenmarrow_vpn").c_str()), 0);
  fed();
  EXPECT_NE(helper({"reroute", "10.55.0.1", "qmlan0"}).exitCode, 0);
  EXPECT_TRUE(fed().empty());

  ASSERT_EQ(helper({"up", kConf, "block"}).exitCode, 0);
  ASSERT_EQ(std::system((_realIp + " link del quenmarrow_vpn").c_str()), 0);
  fed();
  // The new uplink: a cable with its own LAN.
  ASSERT_EQ(std::system((_realIp + " link add qmlan0 type veth peer name qmlan1 && " + _realIp +
                         " addr add 10.55.0.2/24 dev qmlan0 && " + _realIp + " link set qmlan1 up && " + _realIp +
                         " link set qmlan0 up").c_str()),
            0);
  // The ups before ran ip for their routes; the lost tunnel's reroute must run it no more.
  const std::size_t ipRuns = _fakes->callsOf("ip").size();
  auto r = helper({"reroute", "10.55.0.1", "qmlan0"});
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  std::vector<std::string> inputs = fed();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_NE(inputs[0].find("set lan4 { type ipv4_addr; flags interval; auto-merge; elements = { 10.55.0.0/24 }; }"),
            std::string::npos)
      << inputs[0];
  EXPECT_NE(inputs[0].find("elements = { 192.0.2.10 . 51820 }"), std::string::npos) << inputs[0];
  EXPECT_EQ(_fakes->callsOf("ip").size(), ipRuns);
  // Refused arguments change nothing, lost or not.
  EXPECT_NE(helper({"reroute", "10.55.0.1", "$(qmz)"}).exitCode, 0);
  EXPECT_TRUE(fed().empty());
  ASSERT_EQ(helper({"down", kConf}).exitCode, 0);
}

}  // namespace
}  // namespace qm
