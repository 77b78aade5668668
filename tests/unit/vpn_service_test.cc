/*
 * Drives the VPN service through connects, disconnects and start-up checks, with recorded fake
 * programs standing in for pkexec and the tunnel helper. A test arranges files, interfaces or a
 * failing script, runs one operation to its end, then compares three traces: the programs called,
 * the statuses published, and the remembered interface name and configuration path. The tests rest
 * on one split: a connect that goes wrong still completes and leaves an error status, while a
 * refused disconnect fails to its caller. Later groups plant links and foreign files where root
 * will read, and check when the polkit policy is installed. The last tests need no fixture and
 * check the policy text, default paths and name parsing directly.
 */
#include "app/services/vpn_service.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/build_settings.h"
#include "platform/system/system_paths.h"
#include "tests/support/vpn_service_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::Calls;
using test::readFile;
using test::writeFile;

const std::string kConfig =
    "[Interface]\n"
    "PrivateKey = cHJpdmF0ZQ==\n"
    "Address = 10.8.0.2/32\n"
    "DNS = 10.8.0.1\n"
    "\n"
    "[Peer]\n"
    "PublicKey = cHVibGlj\n"
    "AllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n"
    "Endpoint = 203.0.113.5:51820\n"
    "\n";

// The first list is taken by value, so appending changes only the local copy and callers can pass
// temporaries.
Calls concat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class VpnServiceTest : public test::VpnServiceFixture {};

// The whole path of a connect with nothing up before it: calls, statuses, remembered fields, then
// the contents and modes of the three files written.
TEST_F(VpnServiceTest, FirstConnectRewritesWritesAndBringsTheTunnelUp) {
  EXPECT_EQ(statusText(vpn->status()), "disconnected");
  ASSERT_TRUE(connect(kConfig, {"198.51.100.0/24", "203.0.113.7"}));

  // The argument is true where the connect is given bypass ranges and false in the tests that pass
  // an empty list with no earlier tunnel to take down.
  EXPECT_EQ(fakes.calls(), upCalls(true));
  EXPECT_EQ(published(), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_EQ(statusText(vpn->status()), "connected");
  EXPECT_EQ(interfaceName(), "quenmarrow_vpn");
  EXPECT_EQ(configPath(), paths.configFile);

  // The script lines go directly under the [Interface] heading, ahead of the user's own keys; the
  // remaining keys keep their order.
  const std::string expected = "[Interface]\nPostUp = " + paths.postUpScript + "\nPreDown = " + paths.preDownScript +
                               "\nPrivateKey = cHJpdmF0ZQ==\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n\n[Peer]\n"
                               "PublicKey = cHVibGlj\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.5:51820";
  EXPECT_EQ(readFile(paths.configFile), expected);
  EXPECT_EQ(seenConfig(), expected);  // the helper was handed the rewritten file
  EXPECT_EQ(readFile(paths.postUpScript),
            "#!/bin/bash\n"
            "ip -4 -force -batch - <<'BATCH'\n"
            "route add 198.51.100.0/24 via 192.0.2.1 dev eth0\n"
            "route add 203.0.113.7 via 192.0.2.1 dev eth0\n"
            "BATCH\n"
            "exit 0\n");
  // The mirror of the script above: the same ranges in the same order through the same gateway,
  // with del for add, so that it removes exactly what was added.
  EXPECT_EQ(readFile(paths.preDownScript),
            "#!/bin/bash\n"
            "ip -4 -force -batch - <<'BATCH'\n"
            "route del 198.51.100.0/24 via 192.0.2.1 dev eth0\n"
            "route del 203.0.113.7 via 192.0.2.1 dev eth0\n"
            "BATCH\n"
            "exit 0\n");
  // Only the user can read what root runs and the tunnel's private key.
  EXPECT_EQ(modeOf(paths.configFile), 0600u);
  EXPECT_EQ(modeOf(confDir()), 0700u);
  EXPECT_EQ(modeOf(paths.postUpScript), 0700u);
  EXPECT_EQ(modeOf(paths.preDownScript), 0700u);
}

// The old tunnel must be down before the new one goes up, so the takedown calls come first in the
// expected list. No "disconnected" is published in between: listeners see connected, connecting,
// connected.
TEST_F(VpnServiceTest, SecondConnectTakesTheFirstTunnelDownByItsConfigurationPath) {
  ASSERT_TRUE(connect(kConfig, {}));
  fakes.clearCalls();
  ASSERT_TRUE(connect(kConfig, {"198.51.100.0/24"}));

  const Calls takedown = {
      {"pkexec", helper(), "down", paths.configFile},
      {"tunnel_helper", "down", paths.configFile},
  };
  EXPECT_EQ(fakes.calls(), concat(takedown, upCalls(true)));
  EXPECT_EQ(published(), (std::vector<std::string>{"connecting", "connected", "connecting", "connected"}));
}

// The service still remembers the name from the first connect, but the interface no longer exists,
// so no down call is made and root is asked only for the up.
TEST_F(VpnServiceTest, ConnectSkipsTheTakedownWhenTheRememberedInterfaceIsGone) {
  ASSERT_TRUE(connect(kConfig, {}));
  interfaceGone("quenmarrow_vpn");
  fakes.clearCalls();
  ASSERT_TRUE(connect(kConfig, {}));
  EXPECT_EQ(fakes.calls(), upCalls(false));
  EXPECT_EQ(statusText(vpn->status()), "connected");
}

// One way for the helper's up to fail. The status field is the full text expected, with its
// "error: " prefix.
struct UpFailure {
  const char* name;
  int exitCode;
  const char* stderrText;
  const char* status;
};

class VpnServiceUpFailureTest : public VpnServiceTest, public ::testing::WithParamInterface<UpFailure> {};

TEST_P(VpnServiceUpFailureTest, BecomesAnErrorStatusAndTheFieldsStaySet) {
  const UpFailure& c = GetParam();
  // printf '%s' passes the text on byte for byte and adds no newline, which the empty and blank
  // cases depend on. The text sits inside single quotes in the script, so a case must not contain
  // one.
  fakes.script("tunnel_helper", std::string("printf '%s' '") + c.stderrText + "' >&2; exit " +
                                    std::to_string(c.exitCode));
  // The connect itself succeeds even though the helper failed; the failure is told only through
  // the status.
  ASSERT_TRUE(connect(kConfig, {}));
  EXPECT_EQ(published(), (std::vector<std::string>{"connecting", c.status}));
  EXPECT_EQ(statusText(vpn->status()), c.status);
  // The helper may have left something half up; disconnect must still find it.
  EXPECT_EQ(interfaceName(), "quenmarrow_vpn");
  EXPECT_EQ(configPath(), paths.configFile);
}

// Stderr with nothing but white space falls back to the exit code, so code 3 gives "exit 3".
// Otherwise the text is trimmed and its first line shown, unless a line starts with
// "tunnel_helper: ": that line wins over the transcript before it and loses its prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, VpnServiceUpFailureTest,
    ::testing::Values(UpFailure{"EmptyStderr", 1, "", "error: exit 1"},
                      UpFailure{"BlankStderr", 3, " \n\t\n", "error: exit 3"},
                      UpFailure{"TrimmedStderr", 126, "\n  Error executing command as another user: Not authorized\n\n",
                                "error: Error executing command as another user: Not authorized"},
                      // pkexec's refusal comes with a second sentence; the first says it.
                      UpFailure{"ARefusalsFirstLine", 127,
                                "Error executing command as another user: Not authorized\n\n"
                                "This incident has been reported.\n",
                                "error: Error executing command as another user: Not authorized"},
                      // The helper's transcript of the tool, then its own line: only that is shown.
                      UpFailure{"TheHelpersOwnLine", 1,
                                "[#] ip link add quenmarrow_vpn type amneziawg\nRTNETLINK answers: Not supported\n"
                                "Line unrecognized: Qmz=1\nConfiguration parsing error\n"
                                "tunnel_helper: Configuration parsing error\n",
                                "error: Configuration parsing error"}),
    [](const auto& info) { return std::string(info.param.name); });

// The request still goes to pkexec, and it is the failed start behind it that gives the message.
// Its wording is not the service's own, so only the prefix and the helper's path are checked.
TEST_F(VpnServiceTest, MissingHelperIsAnErrorStatusNamingIt) {
  fs::remove(helper());
  ASSERT_TRUE(connect(kConfig, {}));
  auto s = published();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].rfind("error: ", 0), 0u) << s[1];
  EXPECT_NE(s[1].find(helper()), std::string::npos) << s[1];
  EXPECT_EQ(fakes.callsOf("pkexec"), (Calls{{"pkexec", helper(), "up", paths.configFile}}));
}

// PATH holds the fakes and a few tools they need, and no pkexec at all.
class VpnServiceWithoutPkexecTest : public VpnServiceTest {
 protected:
  // The tools are linked one by one because putting /usr/bin itself on PATH could bring a real
  // pkexec back. The old PATH is copied into a string before setenv, which may invalidate the
  // pointer getenv returned.
  void SetUp() override {
    VpnServiceTest::SetUp();
    fakes.remove("pkexec");
    fs::create_directories(tmp / "tools");
    for (auto tool : {"basename", "cat", "cp", "rm", "touch", "sleep"})
      fs::create_symlink(fs::path("/usr/bin") / tool, tmp / "tools/" + tool);
    _oldPath = getenv("PATH");
    setenv("PATH", (fakes.binDir() + ":" + (tmp / "tools")).c_str(), 1);
  }
  // PATH belongs to the whole process, so it is put back here for the tests that follow, and
  // before the base class cleans up.
  void TearDown() override {
    setenv("PATH", _oldPath.c_str(), 1);
    VpnServiceTest::TearDown();
  }
  std::string _oldPath;
};

// pkexec cannot even be started, so no interface appears. The disconnect then has nothing to take
// down and ends normally, clearing the fields the failed connect had left set.
TEST_F(VpnServiceWithoutPkexecTest, ConnectReportsItAndDisconnectStillEnds) {
  ASSERT_TRUE(connect(kConfig, {}));
  ASSERT_TRUE(run(vpn->disconnect()));
  auto s = published();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "connecting");
  EXPECT_EQ(s[1].rfind("error: pkexec: cannot be started", 0), 0u) << s[1];
  EXPECT_EQ(s[2], "disconnected");
  EXPECT_EQ(interfaceName(), std::nullopt);
}

// The kernel says no tunnel is up: there is nothing to ask root for.
TEST_F(VpnServiceTest, DisconnectWithNothingUpRunsNothing) {
  ASSERT_TRUE(run(vpn->disconnect()));
  EXPECT_EQ(fakes.calls(), Calls{});
  // The status is published although the service was already disconnected, so whoever asked for
  // the disconnect still sees an answer.
  EXPECT_EQ(published(), std::vector<std::string>{"disconnected"});
}

// The helper is given the configuration file's path, not the interface name. Only after a down
// that worked are both remembered fields cleared.
TEST_F(VpnServiceTest, DisconnectAfterConnectNamesTheFileAndClearsTheFields) {
  ASSERT_TRUE(connect(kConfig, {}));
  fakes.clearCalls();
  ASSERT_TRUE(run(vpn->disconnect()));
  EXPECT_EQ(fakes.calls(), (Calls{{"pkexec", helper(), "down", paths.configFile},
                                  {"tunnel_helper", "down", paths.configFile}}));
  EXPECT_FALSE(interfaceExists("quenmarrow_vpn"));
  EXPECT_EQ(interfaceName(), std::nullopt);
  EXPECT_EQ(configPath(), std::nullopt);
  EXPECT_EQ(statusText(vpn->status()), "disconnected");
}

// The interface, not the request, says whether the tunnel is down.
TEST_F(VpnServiceTest, ARefusedDownIsNoDisconnect) {
  ASSERT_TRUE(connect(kConfig, {}));
  fakes.script("tunnel_helper", "echo refused >&2; exit 126");
  auto failure = runExpectingFailure(vpn->disconnect());
  ASSERT_TRUE(failure);
  EXPECT_EQ(published().back(), "connected");
  // The status text of a connected tunnel leaves its error out, so the reason "refused" can be
  // seen only by comparing the whole struct.
  EXPECT_EQ(vpn->status(), (TunnelStatus{VpnState::connected, "refused"}));
  EXPECT_TRUE(interfaceExists("quenmarrow_vpn"));
}

// What the machine looks like when the client starts, and what the service should conclude. The
// systemPath field matters only when the interface is up.
struct InitialCase {
  const char* name;
  bool interfaceUp;
  bool tempFileExists;
  const char* status;
  bool systemPath;  // else the temporary file
};

class VpnServiceInitialStatusTest : public VpnServiceTest, public ::testing::WithParamInterface<InitialCase> {};

// No connect has run here, so the service must work out the file from what it finds: the temporary
// one if it exists, otherwise the file named after the interface in the system directory.
TEST_P(VpnServiceInitialStatusTest, FindsTheTunnelAndItsFile) {
  const InitialCase& c = GetParam();
  if (c.interfaceUp) interfaceUp("quenmarrow_vpn");
  if (c.tempFileExists) {
    fs::create_directories(confDir());
    writeFile(paths.configFile, "[Interface]\n");
  }
  ASSERT_TRUE(run(vpn->checkInitialStatus()));
  EXPECT_EQ(fakes.calls(), Calls{}) << "the kernel is asked, not a program";
  EXPECT_EQ(published(), std::vector<std::string>{c.status});
  // A configuration file left behind is no sign of a tunnel: in the Down case it exists, and the
  // fields must stay empty all the same.
  if (!c.interfaceUp) {
    EXPECT_EQ(interfaceName(), std::nullopt);
    EXPECT_EQ(configPath(), std::nullopt);
    return;
  }
  const std::string file = c.systemPath ? paths.systemConfigDir + "quenmarrow_vpn.conf" : paths.configFile;
  EXPECT_EQ(interfaceName(), "quenmarrow_vpn");
  EXPECT_EQ(configPath(), file);
  // A later disconnect names that file.
  fakes.clearCalls();
  ASSERT_TRUE(run(vpn->disconnect()));
  EXPECT_EQ(fakes.callsOf("pkexec"), (Calls{{"pkexec", helper(), "down", file}}));
}

// The second case never creates the system file; its path is still expected, so it is derived from
// the interface name and not from a look at the directory.
INSTANTIATE_TEST_SUITE_P(Cases, VpnServiceInitialStatusTest,
                         ::testing::Values(InitialCase{"UpWithTempFile", true, true, "connected", false},
                                           InitialCase{"UpWithoutTempFile", true, false, "connected", true},
                                           InitialCase{"Down", false, true, "disconnected", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The check corrects only the status. The fields survive because a failed up may have left
// something that a later disconnect has to find.
TEST_F(VpnServiceTest, InitialStatusDownLeavesTheFieldsOfAnEarlierConnect) {
  fakes.script("tunnel_helper", "exit 1");  // up failed: the fields are set, no interface
  ASSERT_TRUE(connect(kConfig, {}));
  ASSERT_TRUE(run(vpn->checkInitialStatus()));
  EXPECT_EQ(statusText(vpn->status()), "disconnected");
  EXPECT_EQ(interfaceName(), "quenmarrow_vpn");
  EXPECT_EQ(configPath(), paths.configFile);
}

TEST_F(VpnServiceTest, InitialStatusWithoutIpIsDisconnected) {
  fakes.remove("ip");
  std::string oldPath = getenv("PATH");
  // Removing the fake alone would let a real ip further along PATH answer, so PATH is narrowed to
  // the fakes.
  setenv("PATH", fakes.binDir().c_str(), 1);
  bool ok = run(vpn->checkInitialStatus());
  // PATH is restored before the assertion, since a failing ASSERT returns from the test at once
  // and would leave later tests with the narrowed one.
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(published(), std::vector<std::string>{"disconnected"});
}

// Two rules of the status stream: status() changes at once while listeners hear of it later from
// the loop, and a new subscriber gets only what is published after it subscribed.
TEST_F(VpnServiceTest, StatusesArriveAfterThePublishingStepInOrderWithoutReplay) {
  auto task = vpn->connect(kConfig, {});
  task.start();  // runs up to its first wait for a child process
  EXPECT_EQ(statusText(vpn->status()), "connecting");
  EXPECT_TRUE(statuses.empty()) << "a listener ran inside the publishing step";
  ASSERT_TRUE(waitUntil([&] { return task.done(); }));
  task.result();
  EXPECT_EQ(published(), (std::vector<std::string>{"connecting", "connected"}));

  std::vector<std::string> late;
  auto lateSub = vpn->statusStream().subscribe([&](const TunnelStatus& s) { late.push_back(statusText(s)); });
  // Time for a wrongly replayed status to arrive; without it the emptiness check would pass before
  // the loop had run.
  spin(20);
  EXPECT_TRUE(late.empty());
  EXPECT_EQ(statusText(vpn->status()), "connected");
  ASSERT_TRUE(run(vpn->disconnect()));
  published();
  EXPECT_EQ(late, std::vector<std::string>{"disconnected"});
}

TEST_F(VpnServiceTest, TheInstanceIsOneObjectStartingDisconnected) {
  VpnService& a = VpnService::instance();
  EXPECT_EQ(&a, &VpnService::instance());
  EXPECT_EQ(statusText(a.status()), "disconnected");
}

// --- files that root reads -------------------------------------------------------------

enum class Planted { link, directory, foreignFile };

// A path root will read, spoiled before the connect. The cases are built before any fixture has
// its paths, so a pointer to member names the field and the test looks it up in its own paths
// object.
struct PlantedCase {
  const char* name;
  std::string VpnService::Paths::* path;
  bool isConfigDirectory;
  Planted what;
  const char* why;
};

class VpnServiceRootReadPathTest : public VpnServiceTest, public ::testing::WithParamInterface<PlantedCase> {};

// The obstacle is planted first, then a connect must stop with an error naming the path, never
// reach pkexec, and leave the link's target or the other user's file as it was.
TEST_P(VpnServiceRootReadPathTest, RefusesAndWritesNothingThroughIt) {
  const PlantedCase& c = GetParam();
  if (c.what == Planted::foreignFile && geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  // The directory cases ignore the member pointer and use confDir().
  const std::string target = c.isConfigDirectory ? confDir() : paths.*c.path;
  const std::string victim = tmp / "victim";
  // Nothing has connected yet, so the directory above the target may not exist.
  fs::create_directories(fs::path(target).parent_path());
  if (c.what == Planted::link) {
    if (c.isConfigDirectory) {
      fs::create_directories(victim);
    } else {
      writeFile(victim, "untouched");
    }
    fs::create_symlink(victim, target);
  } else if (c.what == Planted::directory) {
    fs::create_directories(target);
  } else {
    if (c.isConfigDirectory) {
      fs::create_directories(target);
    } else {
      writeFile(target, "someone else's");
    }
    // Root creates the target first and then gives it away; an unprivileged user cannot do that,
    // hence the skip above.
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
  }

  ASSERT_TRUE(connect(kConfig, {"198.51.100.0/24"}));
  EXPECT_EQ(statusText(vpn->status()), "error: " + target + ": " + c.why);
  EXPECT_TRUE(fakes.callsOf("pkexec").empty()) << "the tunnel was brought up anyway";
  if (c.what == Planted::link) {
    if (c.isConfigDirectory) {
      EXPECT_TRUE(fs::is_empty(victim));
    } else {
      EXPECT_EQ(readFile(victim), "untouched");
    }
  } else if (c.what == Planted::foreignFile && !c.isConfigDirectory) {
    EXPECT_EQ(readFile(target), "someone else's");
  }
}

using P = VpnService::Paths;
// The directory cases have their own wording for a link because one check covers both a link and
// something that is not a directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, VpnServiceRootReadPathTest,
    ::testing::Values(
        PlantedCase{"PostUpLink", &P::postUpScript, false, Planted::link, "is a symbolic link"},
        PlantedCase{"PreDownLink", &P::preDownScript, false, Planted::link, "is a symbolic link"},
        PlantedCase{"ConfigFileLink", &P::configFile, false, Planted::link, "is a symbolic link"},
        PlantedCase{"ConfigDirLink", &P::configFile, true, Planted::link, "is a symbolic link or not a directory"},
        PlantedCase{"PostUpDirectory", &P::postUpScript, false, Planted::directory, "is a directory"},
        PlantedCase{"ConfigFileDirectory", &P::configFile, false, Planted::directory, "is a directory"},
        PlantedCase{"PreDownOfAnotherUser", &P::preDownScript, false, Planted::foreignFile,
                    "belongs to another user"},
        PlantedCase{"ConfigFileOfAnotherUser", &P::configFile, false, Planted::foreignFile,
                    "belongs to another user"},
        PlantedCase{"ConfigDirOfAnotherUser", &P::configFile, true, Planted::foreignFile,
                    "belongs to another user"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first connect sets the fields; the second takes that tunnel down and then stops at the
// linked script, before the configuration is written. The old name and path must not linger,
// unlike after a failed up, where they stay set.
TEST_F(VpnServiceTest, FailureBeforeTheFileIsWrittenLeavesTheFieldsClear) {
  ASSERT_TRUE(connect(kConfig, {}));
  fs::remove(paths.postUpScript);
  fs::create_symlink(tmp / "elsewhere", paths.postUpScript);
  // The script is written even for an empty bypass list, so this connect does run into the link.
  ASSERT_TRUE(connect(kConfig, {}));
  EXPECT_EQ(statusText(vpn->status()), "error: " + paths.postUpScript + ": is a symbolic link");
  EXPECT_EQ(interfaceName(), std::nullopt);
  EXPECT_EQ(configPath(), std::nullopt);
}

// --- the privilege policy ---------------------------------------------------------------

const char* kPolicyHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1//EN\"\n"
    " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
    "<policyconfig>\n";

// The path is inserted as it is, without XML escaping, so this suits only paths free of markup
// characters. allow_active lets the user of the active local session run the helper without a
// password, which is why the tests below tie the policy to a helper only root can change.
std::string expectedPolicy(const std::string& helper) {
  return std::string(kPolicyHead) + "  <action id=\"" + build::kVendorPrefix +
         ".vpn.awgquick\">\n"
         "    <description>Управление VPN-туннелем Quenmarrow</description>\n"
         "    <message>Приложению Quenmarrow VPN нужны права для управления сетевым туннелем</message>\n"
         "    <icon_name>network-vpn</icon_name>\n"
         "    <defaults>\n"
         "      <allow_any>no</allow_any>\n"
         "      <allow_inactive>no</allow_inactive>\n"
         "      <allow_active>yes</allow_active>\n"
         "    </defaults>\n"
         "    <annotate key=\"org.freedesktop.policykit.exec.path\">" +
         helper +
         "</annotate>\n"
         "    <annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>\n"
         "  </action>\n"
         "</policyconfig>\n";
}

// The helper as installed: a regular file of root in directories only root can change.
class VpnServicePolicyTest : public VpnServiceTest {
 protected:
  // Without a policy file, connect takes the installation branch. The helper is removed first
  // because copy_file fails on an existing target, and the modes are set explicitly so that the
  // umask cannot leave group write access behind.
  void SetUp() override {
    VpnServiceTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to build root-owned trees";
    fs::remove(policyPath());
    fs::remove(helper());
    fs::copy_file(std::string(QM_FAKES_DIR) + "/fake.sh", helper());
    fs::permissions(helper(), fs::perms(0755));
    fs::permissions(paths.helpersDir, fs::perms(0755));
  }
  // The text is first written to a copy by the user and then put in place by root with mode 644.
  // Only the pkexec call is expected in the record, not a second entry for install.
  Calls installCall() const {
    return {{"pkexec", "install", "-m", "644", policyCopy(), policyPath()}};
  }
};

// The order matters: policy installed, temporary copy removed, pause, then the up. A second
// connect finds the policy and makes only its down and up requests.
TEST_F(VpnServicePolicyTest, MissingPolicyIsInstalledForTheRootOwnedHelper) {
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(connect(kConfig, {}));
  auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(fakes.calls(), concat(installCall(), upCalls(false)));
  EXPECT_EQ(readFile(policyPath()), expectedPolicy(helper()));
  EXPECT_EQ(modeOf(policyPath()), 0644u);
  // symlink_status looks at the path itself, so even a dangling link left there would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(policyCopy())));
  // polkit is given its pause to read the new action before the helper runs
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_EQ(statusText(vpn->status()), "connected");

  fakes.clearCalls();
  ASSERT_TRUE(connect(kConfig, {}));
  EXPECT_EQ(fakes.callsOf("pkexec").size(), 2u) << "installed again";  // down + up
}

// Being present is enough: the content "older" differs from what the service would write, and it
// still stays.
TEST_F(VpnServicePolicyTest, PresentPolicyIsNeitherReplacedNorInstalled) {
  writeFile(policyPath(), "older");
  ASSERT_TRUE(connect(kConfig, {}));
  EXPECT_EQ(fakes.calls(), upCalls(false));
  EXPECT_EQ(readFile(policyPath()), "older");
}

// The script refuses only the install request and passes everything else on. The policy just
// spares a prompt, so the connect goes on without it, and the copy is removed after a failure too.
TEST_F(VpnServicePolicyTest, FailedInstallationIsIgnored) {
  fakes.script("pkexec", R"(if [ "$1" = install ]; then echo "Not authorized" >&2; exit 126; fi; exec "$@")");
  ASSERT_TRUE(connect(kConfig, {}));
  EXPECT_EQ(fakes.calls(), concat(installCall(), upCalls(false)));
  EXPECT_FALSE(fs::exists(policyPath()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(policyCopy())));
  EXPECT_EQ(statusText(vpn->status()), "connected");
}

// A link here is neither followed nor deleted. Unlike a link at a script or the configuration
// file, it costs only the installation, not the connect.
TEST_F(VpnServicePolicyTest, LinkAtTheCopysPathSkipsTheInstallation) {
  const std::string victim = tmp / "victim";
  writeFile(victim, "untouched");
  fs::create_symlink(victim, policyCopy());
  ASSERT_TRUE(connect(kConfig, {}));
  EXPECT_EQ(fakes.calls(), upCalls(false));
  EXPECT_EQ(readFile(victim), "untouched");
  EXPECT_TRUE(fs::is_symlink(policyCopy()));
  EXPECT_EQ(statusText(vpn->status()), "connected");
}

// One way to make the installed helper changeable by someone other than root. The function returns
// void because the ASSERT macros need that.
struct UnsafeHelper {
  const char* name;
  void (*spoil)(const std::string& helper, const std::string& helpersDir);
};

class VpnServiceUnsafeHelperTest : public VpnServicePolicyTest, public ::testing::WithParamInterface<UnsafeHelper> {};

// The connect goes ahead with the usual up request; only the policy and its copy must be absent.
TEST_P(VpnServiceUnsafeHelperTest, NoPolicySoPkexecAsksForAPassword) {
  GetParam().spoil(helper(), paths.helpersDir);
  ASSERT_TRUE(connect(kConfig, {}));
  EXPECT_EQ(fakes.callsOf("pkexec"), (Calls{{"pkexec", helper(), "up", paths.configFile}}));
  EXPECT_FALSE(fs::exists(policyPath()));
  EXPECT_FALSE(fs::exists(policyCopy()));
}

// Ownership and write bits are both checked, on the helper and on the directories above it: 0775
// adds group write to 0755, and 0757 adds write for others. The parent counts as well, since its
// owner could swap the whole helpers directory for another.
INSTANTIATE_TEST_SUITE_P(
    Cases, VpnServiceUnsafeHelperTest,
    ::testing::Values(
        UnsafeHelper{"DirectoryOfAUser",
                     [](const std::string&, const std::string& dir) { ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0); }},
        UnsafeHelper{"GroupWritableDirectory",
                     [](const std::string&, const std::string& dir) { fs::permissions(dir, fs::perms(0775)); }},
        UnsafeHelper{"HelperOfAUser",
                     [](const std::string& h, const std::string&) { ASSERT_EQ(chown(h.c_str(), 65534, 65534), 0); }},
        UnsafeHelper{"WorldWritableHelper",
                     [](const std::string& h, const std::string&) { fs::permissions(h, fs::perms(0757)); }},
        UnsafeHelper{"ParentOfAUser",
                     [](const std::string&, const std::string& dir) {
                       const std::string parent = fs::path(dir).parent_path();
                       ASSERT_EQ(chown(parent.c_str(), 65534, 65534), 0);
                     }},
        UnsafeHelper{"HelperMissing", [](const std::string& h, const std::string&) { fs::remove(h); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The policy must name the file that really runs, while the request to pkexec keeps using the
// link's path.
TEST_F(VpnServicePolicyTest, ResolvedPathOfALinkedHelperIsWhatThePolicyNames) {
  const std::string real = tmp / "opt/tunnel_helper";
  fs::create_directories(tmp / "opt");
  // Set explicitly because the real file's directory has to pass the same ownership and mode
  // checks, whatever the umask.
  fs::permissions(tmp / "opt", fs::perms(0755));
  fs::rename(helper(), real);
  fs::create_symlink(real, helper());
  ASSERT_TRUE(connect(kConfig, {}));
  EXPECT_EQ(readFile(policyPath()), expectedPolicy(real));
  EXPECT_EQ(fakes.callsOf("pkexec").back(), (std::vector<std::string>{"pkexec", helper(), "up", paths.configFile}));
}

// The path goes into XML, so & becomes &amp;, < becomes &lt; and > becomes &gt;. The action and
// the policy file share a prefix but end differently.
TEST(VpnServicePolicyDocument, EscapesThePathAndNamesTheAction) {
  const std::string doc = VpnService::policyDocument("org.example.vpn.awgquick", "/opt/a&b<c>/tunnel_helper");
  EXPECT_NE(doc.find("<action id=\"org.example.vpn.awgquick\">"), std::string::npos);
  EXPECT_NE(doc.find(">/opt/a&amp;b&lt;c&gt;/tunnel_helper</annotate>"), std::string::npos) << doc;
  EXPECT_EQ(VpnService::actionId(), std::string(build::kVendorPrefix) + ".vpn.awgquick");
  EXPECT_EQ(VpnService::policyFileName(), std::string(build::kVendorPrefix) + ".vpn.policy");
}

// The values are spelled out so that a changed default shows up here. The two system directories
// end in a slash because file names are appended to them directly. The default configuration file
// must also yield the interface name the other tests expect.
TEST(VpnServicePaths, ProductionDefaults) {
  VpnService::Paths p;
  EXPECT_EQ(p.configFile, "/tmp/quenmarrow_conf/quenmarrow_vpn.conf");
  EXPECT_EQ(p.postUpScript, "/tmp/vpn_postup.sh");
  EXPECT_EQ(p.preDownScript, "/tmp/vpn_predown.sh");
  EXPECT_EQ(p.systemConfigDir, "/etc/amnezia/amneziawg/");
  EXPECT_EQ(p.policyDir, "/usr/share/polkit-1/actions/");
  EXPECT_EQ(p.helpersDir, executableDir() + "/helpers");
  EXPECT_EQ(VpnServiceTestAccess::interfaceNameFromPath(p.configFile), "quenmarrow_vpn");
}

// Everything up to the last slash or backslash is dropped, then one .conf at the very end. So
// "C:\\x\\tun.conf" gives "tun", "b.conf.bak" stays whole because .conf is not its ending, and a
// path ending in a slash gives an empty name.
TEST(VpnServiceInterfaceName, FromPath) {
  EXPECT_EQ(VpnServiceTestAccess::interfaceNameFromPath("/etc/amnezia/amneziawg/wg0.conf"), "wg0");
  EXPECT_EQ(VpnServiceTestAccess::interfaceNameFromPath("C:\\x\\tun.conf"), "tun");
  EXPECT_EQ(VpnServiceTestAccess::interfaceNameFromPath("plain"), "plain");
  EXPECT_EQ(VpnServiceTestAccess::interfaceNameFromPath("/a/b.conf.bak"), "b.conf.bak");
  EXPECT_EQ(VpnServiceTestAccess::interfaceNameFromPath("/a/dir/"), "");
}

}  // namespace
}  // namespace qm
