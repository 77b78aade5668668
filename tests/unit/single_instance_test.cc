// The guard in this process, talked to over its real socket.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "app/single_instance.h"
#include "platform/async/async.h"
#include "platform/process/process.h"
#include "platform/system/system_paths.h"
#include "tests/support/app_process.h"
#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

class SingleInstanceTest : public test::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    socketPath_ = dir_ / "instance.sock";
  }
  bool claim() {
    SingleInstanceOptions o;
    o.socketPath = socketPath_;
    o.onFocus = [this] { ++focusCount_; };
    return run(ensureSingleInstance(o)).value_or(false);
  }
  // Connects as a client, sends `bytes` (possibly nothing) and closes.
  void sendRaw(const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (!bytes.empty()) {
      ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    close(fd);
  }
  // Claims the socket from a new process of this test program; gives its exit code.
  int claimInNewProcess(bool expected) {
    std::string self = executablePath();
    std::string cmd = "QM_CHILD_SOCKET='" + socketPath_ + "' QM_CHILD_EXPECT=" + (expected ? "true" : "false") +
                      " '" + self + "' --gtest_filter=SingleInstanceChild.ClaimAndCompare >/dev/null 2>&1";
    auto t = qm::run({"sh", "-c", cmd});
    auto r = run(std::move(t), 20000);
    return r ? r->exitCode : -1;
  }
  test::TempDir dir_;
  std::string socketPath_;
  int focusCount_ = 0;
};

TEST_F(SingleInstanceTest, FirstStartHoldsTheSocket) {
  EXPECT_TRUE(claim());
  EXPECT_TRUE(g_file_test(socketPath_.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(SingleInstanceTest, LeftoverSocketFileOfAnEndedProcessIsTakenOver) {
  // A socket file nobody listens on any more.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  EXPECT_TRUE(claim());
  sendRaw("focus\n");
  EXPECT_TRUE(waitUntil([&] { return focusCount_ == 1; }, 3000));
}

TEST_F(SingleInstanceTest, FocusIsRecognisedAloneInItsChunkWithWhitespaceAround) {
  ASSERT_TRUE(claim());
  struct Case {
    std::string bytes;
    int focuses;
  };
  const std::vector<Case> cases = {
      {"focus\n", 1}, {" focus\r\n", 1}, {"\tfocus  ", 1}, {"", 0},      {"focusx\n", 0},
      {"FOCUS\n", 0}, {"\xff\xfe", 0},   {"hello\n", 0},   {"fo", 0},
  };
  for (const auto& c : cases) {
    int before = focusCount_;
    sendRaw(c.bytes);
    spin(60);
    EXPECT_EQ(focusCount_ - before, c.focuses) << "bytes: " << c.bytes;
  }
}

TEST_F(SingleInstanceTest, SecondClaimInAnotherProcessSendsFocusAndAnswersFalse) {
  ASSERT_TRUE(claim());
  EXPECT_EQ(claimInNewProcess(false), 0) << "the newcomer did not answer false";
  EXPECT_TRUE(waitUntil([&] { return focusCount_ == 1; }, 3000));
}

TEST_F(SingleInstanceTest, PeersOfAnotherUserAreNotListenedTo) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(claim());
  chmod(dir_.path().c_str(), 0755);
  chmod(socketPath_.c_str(), 0777);  // let the other user reach it at all
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    (void)!write(fd, "focus\n", 6);
    close(fd);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  spin(100);
  EXPECT_EQ(focusCount_, 0);
}

TEST_F(SingleInstanceTest, ReleasedGuardLetsTheNextProcessBecomeTheInstance) {
  ASSERT_TRUE(claim());
  releaseSingleInstance();
  EXPECT_FALSE(g_file_test(socketPath_.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(claimInNewProcess(true), 0);
  EXPECT_EQ(focusCount_, 0);
}

// Runs in a fresh process started by claimInNewProcess: claims the socket named in the
// environment and passes when the answer is the expected one.
TEST(SingleInstanceChild, ClaimAndCompare) {
  const char* path = g_getenv("QM_CHILD_SOCKET");
  if (!path) GTEST_SKIP() << "runs only as the child of another test";
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  SingleInstanceOptions o;
  o.socketPath = path;
  auto t = ensureSingleInstance(o);
  t.start();
  for (int i = 0; i < 1000 && !t.done(); ++i) g_main_context_iteration(ctx, TRUE);
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.result(), std::string(g_getenv("QM_CHILD_EXPECT")) == "true");
}

}  // namespace
}  // namespace qm
