// `tunnel_helper apps`: the calling user's slice of applications let out past the tunnel. The
// real helper program, its root-side folders and the cgroup tree moved into a scratch
// directory, a recording nft and ip among root's programs, in a network namespace of each
// test's own where a fake awg-quick makes the tunnel's interface.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/bypass_cgroup.h"
#include "platform/process/process.h"
#include "tests/support/fake_programs.h"
#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 1001;
const std::string kConfDir = "/tmp/quenmarrow_conf";
const std::string kConf = "/tmp/quenmarrow_conf/quenmarrow_vpn.conf";
const std::string kPostUp = "/tmp/vpn_postup.sh";
const std::string kPreDown = "/tmp/vpn_predown.sh";
const std::string kRemoval = "table inet quenmarrow_vpn {}\ndelete table inet quenmarrow_vpn\n";

std::string slice(uid_t uid) { return bypass_cgroup::slicePath(uid); }
std::string cgroupRule(uid_t uid) { return "socket cgroupv2 level 4 \"" + slice(uid) + "\""; }

class AppBypassHelperTest : public test::LoopTest {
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
    fs::create_directories(_root->path() + "/run");
    fs::create_directories(_root->path() + "/etc");
    fs::create_directories(cgroups());
    test::writeFile(_root->path() + "/etc/resolv.conf", "nameserver 192.168.1.1\n");
    setenv("QUENMARROW_HELPER_ROOT", _root->path().c_str(), 1);
    setenv("QUENMARROW_HELPER_CGROUP_ROOT", cgroups().c_str(), 1);
    caller(kUser);
    _fakes.emplace(std::vector<std::string>{});
    for (const char* program : {"awg-quick", "nft", "ip"}) install(program);
    _fakes->script("awg-quick", "case \"$1\" in up) " + _realIp + " tuntap add dev quenmarrow_vpn mode tun ;; down) " +
                                    _realIp + " link del quenmarrow_vpn ;; esac\n");
    _fakes->script("nft", "cat >\"$QM_FAKE_DIR/fed.$(date +%s%N)\"");
    // The tunnel tool's policy rule, as `ip -4 rule show` prints it once the tunnel is up.
    _fakes->script("ip", "[ \"$*\" = '-4 rule show' ] && " + _realIp + " link show quenmarrow_vpn >/dev/null 2>&1 && "
                         "printf '0:\\tfrom all lookup local\\n32764:\\tfrom all lookup main suppress_prefixlength 0\\n"
                         "32765:\\tnot from all fwmark 0xca6c lookup 51820\\n32766:\\tfrom all lookup main\\n'; exit 0");
  }

  void TearDown() override {
    _fakes.reset();
    for (const char* name : {"QUENMARROW_HELPER_ROOT", "QUENMARROW_HELPER_CGROUP_ROOT", "PKEXEC_UID"}) unsetenv(name);
    removeInputs();
    _root.reset();
    LoopTest::TearDown();
  }

  void install(const std::string& name) {
    const std::string folder = _root->path() + "/usr/sbin";
    fs::create_directories(folder);
    fs::copy_file(std::string(QM_FAKES_DIR) + "/fake.sh", folder + "/" + name, fs::copy_options::overwrite_existing);
    ::chmod((folder + "/" + name).c_str(), 0755);
  }

  static void caller(uid_t uid) { setenv("PKEXEC_UID", std::to_string(uid).c_str(), 1); }
  std::string cgroups() const { return _root->path() + "/cgroup"; }
  std::string record() const { return _root->path() + "/run/quenmarrow_vpn.apps"; }

  // The slice as the user's manager makes it: a directory of that user's.
  void makeSlice(uid_t uid, uid_t owner) {
    const std::string path = cgroups() + "/" + slice(uid);
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  }

  static void removeInputs() {
    std::error_code ec;
    fs::remove_all(kConfDir, ec);
    fs::remove(kPostUp, ec);
    fs::remove(kPreDown, ec);
  }

  static void writeInputs() {
    removeInputs();
    fs::create_directory(kConfDir);
    ::chmod(kConfDir.c_str(), 0700);
    test::writeFile(kConf,
                    "[Interface]\nPostUp = /tmp/vpn_postup.sh\nPreDown = /tmp/vpn_predown.sh\n"
                    "PrivateKey = c2VjcmV0S2V5Rm9yVGhlVHVubmVsSGVscGVyVGVzdHM=\nAddress = 10.8.0.2/32\n\n"
                    "[Peer]\nPublicKey = bm90QVJlYWxQdWJsaWNLZXlCdXRCYXNlNjRTaGFwZWQ=\nAllowedIPs = 0.0.0.0/0\n"
                    "Endpoint = 192.0.2.10:51820\n");
    ::chmod(kConf.c_str(), 0600);
    for (const std::string& s : {kPostUp, kPreDown}) {
      test::writeFile(s, "#!/bin/bash\nexit 0\n");
      ::chmod(s.c_str(), 0700);
    }
    // The client's files are the calling user's.
    for (const std::string& f : {kConfDir, kConf, kPostUp, kPreDown}) EXPECT_EQ(::chown(f.c_str(), kUser, kUser), 0);
  }

  ProcessResult helper(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(QM_BINARY_DIR) + "/helpers/tunnel_helper");
    auto r = run(qm::run(args), 10000);
    EXPECT_TRUE(r);
    return r ? *r : ProcessResult{-1, "", ""};
  }

  // Each table nft was fed since the last call, in order.
  std::vector<std::string> fed() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(_fakes->dir()))
      if (e.path().filename().string().rfind("fed.", 0) == 0) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> inputs;
    for (const auto& f : files) {
      inputs.push_back(test::readFile(f));
      fs::remove(f);
    }
    return inputs;
  }

  std::optional<test::TempDir> _root;
  std::optional<test::FakePrograms> _fakes;
  std::string _realIp;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Nothing but the caller's own id and the path the helper computes from it passes; a refusal
// is one line, records nobody and loads nothing, with the tunnel up and the slices there.
TEST_F(AppBypassHelperTest, RefusesAnyUidButTheCallersAndAnyPathItDidNotCompute) {
  writeInputs();
  ASSERT_EQ(helper({"up", kConf}).exitCode, 0);
  fed();
  makeSlice(kUser, kUser);
  makeSlice(kOther, kOther);
  fs::create_directories(cgroups() + "/user.slice/user-1000.slice/user@1000.service/other.slice");
  ::chown((cgroups() + "/user.slice/user-1000.slice/user@1000.service/other.slice").c_str(), kUser, kUser);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* reason;
  };
  const std::string mine = slice(kUser);
  const std::vector<Case> cases = {
      {"another user's id and slice", {"1001", slice(kOther)}, "only the calling user's own id"},
      {"another user's id with the caller's slice", {"1001", mine}, "only the calling user's own id"},
      {"root's id", {"0", slice(0)}, "only the calling user's own id"},
      {"a leading zero", {"01000", mine}, "a user id in decimal"},
      {"a sign", {"+1000", mine}, "a user id in decimal"},
      {"a blank", {"1000 ", mine}, "a user id in decimal"},
      {"no id", {"", mine}, "a user id in decimal"},
      {"another user's slice", {"1000", slice(kOther)}, "the calling user's slice"},
      {"a slice of the caller's that is not ours",
       {"1000", "user.slice/user-1000.slice/user@1000.service/other.slice"}, "the calling user's slice"},
      {"the slice's parent", {"1000", "user.slice/user-1000.slice/user@1000.service"}, "the calling user's slice"},
      {"a trailing slash", {"1000", mine + "/"}, "the calling user's slice"},
      {"a way out of it", {"1000", mine + "/../../../../user-1001.slice"}, "the calling user's slice"},
      {"an absolute path", {"1000", "/sys/fs/cgroup/" + mine}, "the calling user's slice"},
      {"a scope inside it", {"1000", mine + "/app.scope"}, "the calling user's slice"},
      {"the root", {"1000", ""}, "the calling user's slice"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"apps"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = helper(args);
    EXPECT_NE(r.exitCode, 0) << c.what;
    EXPECT_TRUE(r.stderrText.starts_with("tunnel_helper: apps accepts only")) << c.what << ": " << r.stderrText;
    EXPECT_TRUE(has(r.stderrText, c.reason)) << c.what << ": " << r.stderrText;
    EXPECT_EQ(std::count(r.stderrText.begin(), r.stderrText.end(), '\n'), 1) << c.what;
    EXPECT_FALSE(fs::exists(record())) << c.what;
    EXPECT_TRUE(fed().empty()) << c.what;
  }
  // Wrong number of words: the usage line.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"apps"}, {"apps", "1000"}, {"apps", "1000", mine, "extra"}}) {
    const ProcessResult r = helper(args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.stderrText.starts_with("tunnel_helper: usage:")) << r.stderrText;
  }
  EXPECT_FALSE(fs::exists(record()));
}

// The computed slice must be there, a real directory of the caller's: a cgroup another user
// (or root) made at that path could hold processes that are not the caller's.
TEST_F(AppBypassHelperTest, RefusesASliceThatIsMissingOrNotTheCallers) {
  const std::string path = cgroups() + "/" + slice(kUser);
  auto refused = [&](const char* what) {
    const ProcessResult r = helper({"apps", "1000", slice(kUser)});
    EXPECT_NE(r.exitCode, 0) << what;
    EXPECT_TRUE(has(r.stderrText, "is not a cgroup of the calling user's")) << what << ": " << r.stderrText;
    EXPECT_FALSE(fs::exists(record())) << what;
  };
  refused("missing");
  makeSlice(kUser, kOther);
  refused("another user's");
  fs::remove(path);
  fs::create_directories(cgroups() + "/elsewhere");
  fs::create_directory_symlink(cgroups() + "/elsewhere", path);
  refused("a link");
  fs::remove(path);
  makeSlice(kUser, kUser);
  EXPECT_EQ(helper({"apps", "1000", slice(kUser)}).exitCode, 0);
  EXPECT_EQ(test::readFile(record()), "1000\n");
}

// Recorded with no tunnel, the slice goes into the table of the next up, before the jumps to
// the block and the IPv6 guard, and once the tunnel's policy rule exists, with its mark; a
// launch while up loads the slice as it is then; the down leaves nothing of it in the kernel,
// and a slice that is gone at a load is left out (nftables could not resolve it).
TEST_F(AppBypassHelperTest, TheRecordedSliceIsExemptAndRoutedPastTheTunnelAtEveryLoad) {
  makeSlice(kUser, kUser);
  ASSERT_EQ(helper({"apps", "1000", slice(kUser)}).exitCode, 0);
  EXPECT_TRUE(fed().empty()) << "nothing to load without the tunnel or the block";

  writeInputs();
  const ProcessResult up = helper({"up", kConf, "block"});
  ASSERT_EQ(up.exitCode, 0) << up.stderrText;
  std::vector<std::string> tables = fed();
  ASSERT_EQ(tables.size(), 2u) << "the table before the interface, and again once the policy rule exists";
  const std::string exempt = cgroupRule(kUser) + " accept\n";
  // Before the interface: exempt from the block, no mark yet.
  EXPECT_TRUE(has(tables[0], exempt)) << tables[0];
  EXPECT_FALSE(has(tables[0], "apps_route")) << tables[0];
  const std::string& table = tables[1];
  EXPECT_LT(table.find(exempt), table.find("jump ipv6_guard")) << table;
  EXPECT_LT(table.find(exempt), table.find("jump ipv4_block")) << table;
  for (const std::string& rule :
       {"type route hook output priority mangle; policy accept;\n\t\t" + cgroupRule(kUser) +
            " meta mark set 0xca6c ct mark set 0x716d\n",
        std::string("type filter hook prerouting priority mangle; policy accept;\n\t\tct mark 0x716d meta mark set 0xca6c\n"),
        std::string("type nat hook postrouting priority srcnat; policy accept;\n\t\tct mark 0x716d oifname != "
                    "\"quenmarrow_vpn\" masquerade\n")})
    EXPECT_TRUE(has(table, rule)) << rule << "\n" << table;
  // One transaction replaces the whole table, the applications' chains with the block's.
  EXPECT_EQ(table.rfind(kRemoval, 0), 0u) << table;
  // What the machine passes on for others is no socket of its own: the forward chain blocks it
  // with no exemption.
  const std::size_t forwardAt = table.find("chain forward {");
  ASSERT_NE(forwardAt, std::string::npos) << table;
  const std::string forward = table.substr(forwardAt, table.find("\t}\n", forwardAt) - forwardAt);
  EXPECT_TRUE(has(forward, "jump ipv4_block")) << forward;
  EXPECT_FALSE(has(forward, "cgroupv2")) << forward;

  // Another user's launch: both slices, each on its own rule; the record keeps both.
  makeSlice(kOther, kOther);
  caller(kOther);
  ASSERT_EQ(helper({"apps", "1001", slice(kOther)}).exitCode, 0);
  tables = fed();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_TRUE(has(tables[0], exempt) && has(tables[0], cgroupRule(kOther) + " accept\n")) << tables[0];
  EXPECT_TRUE(has(tables[0], "ipv4_block")) << "the block stays through the reload";
  EXPECT_EQ(test::readFile(record()), "1000\n1001\n");

  // The first user's slice gone: left out of the next load.
  fs::remove(cgroups() + "/" + slice(kUser));
  ASSERT_EQ(helper({"unblock"}).exitCode, 0);
  tables = fed();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_FALSE(has(tables[0], cgroupRule(kUser))) << tables[0];
  EXPECT_TRUE(has(tables[0], cgroupRule(kOther))) << tables[0];
  EXPECT_FALSE(has(tables[0], "ipv4_block")) << tables[0];

  ASSERT_EQ(helper({"down", kConf}).exitCode, 0);
  EXPECT_EQ(fed(), std::vector<std::string>{kRemoval});
  EXPECT_FALSE(fs::exists(_root->path() + "/run/quenmarrow_vpn.guard"));
}

// A tunnel that carries IPv6 needs no guard and no block: the table is there for the
// applications alone, and goes when no recorded slice exists.
TEST_F(AppBypassHelperTest, TheTableStandsForTheApplicationsAloneAndOnlyWhileTheirSliceExists) {
  writeInputs();
  std::string config = test::readFile(kConf);
  config.replace(config.find("AllowedIPs = 0.0.0.0/0"), 22, "AllowedIPs = 0.0.0.0/0, ::/0");
  test::writeFile(kConf, config);
  ASSERT_EQ(::chown(kConf.c_str(), kUser, kUser), 0);
  ASSERT_EQ(helper({"up", kConf}).exitCode, 0);
  EXPECT_TRUE(fed().empty());

  makeSlice(kUser, kUser);
  ASSERT_EQ(helper({"apps", "1000", slice(kUser)}).exitCode, 0);
  std::vector<std::string> tables = fed();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_TRUE(has(tables[0], cgroupRule(kUser) + " meta mark set 0xca6c")) << tables[0];
  EXPECT_FALSE(has(tables[0], "ipv6_guard")) << tables[0];

  fs::remove(cgroups() + "/" + slice(kUser));
  ASSERT_EQ(helper({"unblock"}).exitCode, 0);
  EXPECT_EQ(fed(), std::vector<std::string>{kRemoval});
}

}  // namespace
}  // namespace qm
