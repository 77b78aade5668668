#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "base/text.h"
#include "platform/async/async.h"
#include "tests/support/fake_programs.h"
#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

using text::trimmed;

class ProcessTest : public test::LoopTest {};

TEST_F(ProcessTest, CapturesExitCodeAndBothStreamsWithoutAShell) {
  auto r = run(qm::run({"sh", "-c", "printf 'out %s' \"$1\"; printf 'err' >&2; exit 3", "x", "a b;$(id)"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->stdoutText, "out a b;$(id)");  // the argument reached the program untouched
  EXPECT_EQ(r->stderrText, "err");
}

TEST_F(ProcessTest, FindsProgramsOnPathAndRecordsFakeCalls) {
  test::FakePrograms fakes({"awg-quick"});
  fakes.answer("awg-quick", 1, "", "  bad config \n");
  auto r = run(qm::run({"awg-quick", "up", "/tmp/x y.conf"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_EQ(trimmed(r->stderrText), "bad config");
  EXPECT_EQ(fakes.calls(), (std::vector<std::vector<std::string>>{{"awg-quick", "up", "/tmp/x y.conf"}}));
}

TEST_F(ProcessTest, MissingProgramIsAClearException) {
  auto err = runExpectingFailure(qm::run({"quenmarrow-no-such-program", "x"}));
  ASSERT_TRUE(err);
  try {
    std::rethrow_exception(err);
  } catch (const ProcessError& e) {
    EXPECT_NE(std::string(e.what()).find("quenmarrow-no-such-program"), std::string::npos) << e.what();
  }
}

TEST_F(ProcessTest, TenMegabytesOfOutputAreCapturedWhole) {
  auto r = run(qm::run({"sh", "-c", "head -c 10485760 /dev/zero | tr '\\0' a"}), 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdoutText.size(), 10485760u);
}

TEST_F(ProcessTest, InvalidUtf8IsRepairedNotFatal) {
  auto r = run(qm::run({"printf", "ok\\377\\376end"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_TRUE(g_utf8_validate(r->stdoutText.data(), -1, nullptr));
  EXPECT_EQ(r->stdoutText.rfind("ok", 0), 0u);
  EXPECT_NE(r->stdoutText.find("end"), std::string::npos);
}

TEST_F(ProcessTest, KilledChildReportsTheSignal) {
  auto r = run(qm::run({"sh", "-c", "kill -9 $$"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 128 + 9);
}

TEST_F(ProcessTest, DetachedProgramGetsOnlyTheDescriptorsPassedToIt) {
  test::TempDir dir;
  // Two open descriptors at numbers the child can name; only the first is handed on.
  const int passed = open((dir / "passed").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int kept = open((dir / "kept").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(dup2(passed, 57), 0);
  ASSERT_GE(dup2(kept, 58), 0);
  close(passed);
  close(kept);
  startDetached({"bash", "-c",
                 "printf through >&57; { printf leaked >&58; } 2>/dev/null; echo $? >\"$0\"", dir / "done"},
                {57});
  // The detached program is no child of this process: its last write is what tells it ended.
  EXPECT_TRUE(waitUntilInDir(dir.path(), [&] { return !test::readFile(dir / "done").empty(); }, 5000));
  close(57);
  close(58);
  EXPECT_EQ(test::readFile(dir / "done"), "1\n") << "descriptor 58 reached the new process";
  EXPECT_EQ(test::readFile(dir / "passed"), "through");
  EXPECT_EQ(test::readFile(dir / "kept"), "");
}

// Closing the terminal the old client was started from hangs up its session and process group;
// the client started in its place must be in neither.
TEST_F(ProcessTest, DetachedProgramLeadsASessionOfItsOwn) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_GE(dup3(ends[1], 59, O_CLOEXEC), 0);
  close(ends[1]);
  // Fields 5 and 6 of /proc/PID/stat: process group and session (bash's name has no blanks).
  startDetached({"bash", "-c", "read -r -a stat < /proc/$$/stat; echo \"$$ ${stat[4]} ${stat[5]}\" >&59"}, {59});
  close(59);
  // The answer ends when the child closes its end: wait for that, not for a time.
  std::string answer;
  char buf[256];
  for (;;) {
    pollfd p{ends[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "no answer from the child";
    ssize_t n = read(ends[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(ends[0]);
  long pid = 0, group = 0, session = 0;
  std::istringstream(answer) >> pid >> group >> session;
  ASSERT_GT(pid, 0) << answer;
  EXPECT_EQ(session, pid) << "the child does not lead a session";
  EXPECT_EQ(group, pid) << "the child does not lead a process group";
  EXPECT_NE(session, static_cast<long>(getsid(0)));
  EXPECT_NE(group, static_cast<long>(getpgrp()));
}

}  // namespace
}  // namespace qm
