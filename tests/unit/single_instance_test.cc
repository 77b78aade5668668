// The guard in this process, talked to over its real socket.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/instance_message.h"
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
    _socketPath = _dir / "instance.sock";
  }
  bool claim(InstanceCommandHandler onCommand = nullptr) {
    SingleInstanceOptions o;
    o.socketPath = _socketPath;
    o.onFocus = [this] { ++_focusCount; };
    o.onCommand = std::move(onCommand);
    return run(ensureSingleInstance(o)).value_or(false);
  }
  // Connects as a client, sends `bytes` (possibly nothing) and ends its side. With `settle`,
  // returns once the guard has closed the connection: by then it has judged every byte.
  void sendRaw(const std::string& bytes, bool settle = false) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, _socketPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (!bytes.empty()) {
      ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    shutdown(fd, SHUT_WR);
    if (settle) {
      fcntl(fd, F_SETFL, O_NONBLOCK);
      // A refusal may come first; the end of the connection is what counts.
      char buf[256];
      EXPECT_TRUE(waitUntil(
          [&] {
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
            }
            return n == 0;
          },
          5000))
          << "the guard kept the connection";
    }
    close(fd);
  }
  // Sends `bytes`, ends its side and gives everything the guard wrote back until it closed.
  std::string exchange(const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, _socketPath.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    size_t written = 0;
    std::string got;
    bool ended = false;
    EXPECT_TRUE(waitUntil(
        [&] {
          if (written < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
            if (n > 0) written += size_t(n);
            if (n < 0 && errno != EAGAIN) written = bytes.size();  // the guard stopped listening
            if (written == bytes.size()) shutdown(fd, SHUT_WR);
          }
          char buf[256];
          ssize_t n;
          while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
          ended = n == 0 || (n < 0 && errno != EAGAIN);
          return ended;
        },
        5000))
        << "the guard kept the connection";
    close(fd);
    return got;
  }
  // Claims the socket from a new process of this test program; gives its exit code.
  int claimInNewProcess(bool expected) {
    std::string self = executablePath();
    std::string cmd = "QM_CHILD_SOCKET='" + _socketPath + "' QM_CHILD_EXPECT=" + (expected ? "true" : "false") + " '" +
                      self + "' --gtest_filter=SingleInstanceChild.ClaimAndCompare >/dev/null 2>&1";
    auto t = qm::run({"sh", "-c", cmd});
    auto r = run(std::move(t), 20000);
    return r ? r->exitCode : -1;
  }
  test::TempDir _dir;
  std::string _socketPath;
  int _focusCount = 0;
};

TEST_F(SingleInstanceTest, FirstStartHoldsTheSocket) {
  EXPECT_TRUE(claim());
  EXPECT_TRUE(g_file_test(_socketPath.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(SingleInstanceTest, LeftoverSocketFileOfAnEndedProcessIsTakenOver) {
  // A socket file nobody listens on any more.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, _socketPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  EXPECT_TRUE(claim());
  sendRaw("focus\n");
  EXPECT_TRUE(waitUntil([&] { return _focusCount == 1; }, 3000));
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
    int before = _focusCount;
    sendRaw(c.bytes, /*settle=*/true);
    EXPECT_EQ(_focusCount - before, c.focuses) << "bytes: " << c.bytes;
  }
}

// A command gets its handler's replies; anything else gets a refusal that says why, and the
// connection ends either way.
TEST_F(SingleInstanceTest, CommandsAreAnsweredAndEverythingElseRefused) {
  std::vector<std::string> heard;
  ASSERT_TRUE(claim([&heard](InstanceRequest request, std::shared_ptr<InstancePeer> peer) -> Task<void> {
    heard.push_back(encodeInstanceRequest(request));
    co_await peer->send("{\"ok\":true,\"n\":1}\n");
    co_await sleepFor(10);
    co_await peer->send("{\"ok\":true,\"n\":2}\n");
  }));
  struct Case {
    std::string bytes;
    std::string reply;
    int focuses;
    std::vector<std::string> heard;
  };
  const std::string answered = "{\"ok\":true,\"n\":1}\n{\"ok\":true,\"n\":2}\n";
  const std::vector<Case> cases = {
      {"{\"command\": \"status\"}\n", answered, 0, {"{\"command\":\"status\"}\n"}},
      // split over reads, after a focus, without its line feed at the end
      {"focus\n{\"command\": \"conn", "{\"ok\":false,\"exit\":2,\"error\":\"malformed message\"}\n", 1, {}},
      {"focus\n{\"command\": \"servers\"}", answered, 1, {"{\"command\":\"servers\"}\n"}},
      // one request per connection: what follows it is not heard
      {"{\"command\": \"status\"}\n{\"command\": \"disconnect\"}\n", answered, 0, {"{\"command\":\"status\"}\n"}},
      {"hello\n", "{\"ok\":false,\"exit\":2,\"error\":\"malformed message\"}\n", 0, {}},
      {"{\"command\": \"format\"}\n", "{\"ok\":false,\"exit\":2,\"error\":\"unknown command\"}\n", 0, {}},
      {std::string(kMaxInstanceLine + 1, 'x'), "{\"ok\":false,\"exit\":2,\"error\":\"message too long\"}\n", 0, {}},
      {std::string(kMaxInstanceBytesPerConnection + 10, '\n'), "{\"ok\":false,\"exit\":2,\"error\":\"message too long\"}\n", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    const int before = _focusCount;
    heard.clear();
    EXPECT_EQ(exchange(c.bytes), c.reply);
    EXPECT_EQ(_focusCount - before, c.focuses);
    EXPECT_EQ(heard, c.heard);
  }
}

TEST_F(SingleInstanceTest, WithoutAHandlerCommandsAreRefused) {
  ASSERT_TRUE(claim());
  EXPECT_EQ(exchange("{\"command\": \"status\"}\n"), "{\"ok\":false,\"exit\":1,\"error\":\"commands are not served\"}\n");
}

TEST_F(SingleInstanceTest, SecondClaimInAnotherProcessSendsFocusAndAnswersFalse) {
  ASSERT_TRUE(claim());
  EXPECT_EQ(claimInNewProcess(false), 0) << "the newcomer did not answer false";
  EXPECT_TRUE(waitUntil([&] { return _focusCount == 1; }, 3000));
}

// Where the socket's mode lets another user in (root changed it), the peer's credentials still
// keep them out: no focus, no command, a refusal that says why.
TEST_F(SingleInstanceTest, PeersOfAnotherUserAreNotListenedTo) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  int commands = 0;
  ASSERT_TRUE(claim([&commands](InstanceRequest, std::shared_ptr<InstancePeer>) -> Task<void> {
    ++commands;
    co_return;
  }));
  chmod(_dir.path().c_str(), 0755);
  chmod(_socketPath.c_str(), 0777);  // let the other user reach it at all
  for (bool wantCommand : {false, true}) {
  SCOPED_TRACE(wantCommand ? "a command" : "focus");
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, _socketPath.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    const std::string said = wantCommand ? "{\"command\": \"disconnect\"}\n" : "focus\n";
    (void)!write(fd, said.data(), said.size());
    // The guard has made up its mind about this peer once it closes the connection.
    std::string reply;
    char c;
    while (read(fd, &c, 1) > 0) reply.push_back(c);
    close(fd);
    const std::string refusal = instanceErrorReply(1, kForeignPeerRefusal);
    _exit(reply == refusal ? 0 : 4);
  }
  struct Exit {
    bool done = false;
    int status = 0;
  } exit;
  GSource* watch = g_child_watch_source_new(child);
  g_source_set_callback(
      watch,
      G_SOURCE_FUNC(+[](GPid, gint status, gpointer data) {
        auto* e = static_cast<Exit*>(data);
        e->done = true;
        e->status = status;
      }),
      &exit, nullptr);
  g_source_attach(watch, _ctx);
  const bool ended = waitUntil([&] { return exit.done; }, 5000);
  g_source_destroy(watch);
  g_source_unref(watch);
  ASSERT_TRUE(ended);
  const int status = exit.status;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(_focusCount, 0);
  EXPECT_EQ(commands, 0);
  }
}

// Another local user squats the shared path: a lock file of theirs, and a socket they listen
// on. The newcomer must neither hand "focus" to them nor end; it runs without the guard.
TEST_F(SingleInstanceTest, AGuardSquattedByAnotherUserIsNotTrusted) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  chmod(_dir.path().c_str(), 01777);  // the sticky, shared /tmp
  const std::string lockPath = _socketPath + ".lock";
  for (bool foreignLockFile : {true, false}) {
    SCOPED_TRACE(foreignLockFile ? "their lock file and socket" : "our lock file held by them, their socket");
    unlink(lockPath.c_str());
    unlink(_socketPath.c_str());
    if (!foreignLockFile) {
      // Our own lock file, which the squatter can open and hold: only the socket's owner tells.
      int own = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(own, 0);
      fchmod(own, 0666);
      close(own);
    }
    int ready[2], finish[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(finish), 0);
    pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      close(finish[1]);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      int lock = open(lockPath.c_str(), O_RDWR | O_CREAT, 0666);
      if (lock < 0 || flock(lock, LOCK_EX) != 0) _exit(3);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      strncpy(addr.sun_path, _socketPath.c_str(), sizeof addr.sun_path - 1);
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) _exit(4);
      chmod(_socketPath.c_str(), 0777);
      (void)!write(ready[1], "r", 1);
      char c;
      (void)!read(finish[0], &c, 1);  // the test has its answer
      // Whatever reached the squatter is waiting in its backlog by now.
      fcntl(fd, F_SETFL, O_NONBLOCK);
      int conn = accept(fd, nullptr, nullptr);
      if (conn < 0) _exit(0);
      char buf[16];
      _exit(read(conn, buf, sizeof buf) > 0 ? 5 : 0);
    }
    close(ready[1]);
    close(finish[0]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the squatter did not start";
    EXPECT_TRUE(claim()) << "a start ended for another user's socket";
    close(finish[1]);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the squatter was told something: " << status;
    EXPECT_EQ(_focusCount, 0);
    releaseSingleInstance();
  }
}

TEST_F(SingleInstanceTest, ReleasedGuardLetsTheNextProcessBecomeTheInstance) {
  ASSERT_TRUE(claim());
  releaseSingleInstance();
  EXPECT_FALSE(g_file_test(_socketPath.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(claimInNewProcess(true), 0);
  EXPECT_EQ(_focusCount, 0);
}

// A follower holds its connection open for as long as it likes; when the socket is given up
// (the restart after an update), its command ends where it waits and the follower reads the
// end of the connection. What it waited for, coming later, resumes nothing.
TEST_F(SingleInstanceTest, GivingUpTheSocketEndsTheConnectionsItServes) {
  struct Ends {
    bool* ended;
    ~Ends() { *ended = true; }
  };
  AsyncEvent change;
  bool ended = false;
  bool resumed = false;
  ASSERT_TRUE(claim([&change, &ended, &resumed](InstanceRequest, std::shared_ptr<InstancePeer> peer) -> Task<void> {
    Ends ends{&ended};
    co_await peer->send("{\"ok\":true,\"n\":1}\n");
    co_await change;
    resumed = true;
    co_await peer->send("{\"ok\":true,\"n\":2}\n");
  }));
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, _socketPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "{\"command\": \"follow\"}\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), ssize_t(request.size()));
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string got;
  bool closed = false;
  const auto readAll = [&] {
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    closed = n == 0 || (n < 0 && errno != EAGAIN);
  };
  const std::string first = "{\"ok\":true,\"n\":1}\n";
  ASSERT_TRUE(waitUntil([&] {
    readAll();
    return got == first || closed;
  }));
  ASSERT_FALSE(closed) << "the follower was cut off before the socket was given up";
  EXPECT_FALSE(ended);

  releaseSingleInstance();
  EXPECT_TRUE(ended) << "the command outlived the socket it was served on";
  change.set();
  EXPECT_TRUE(waitUntil([&] {
    readAll();
    return closed;
  })) << "the follower's connection stayed open";
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(resumed);
  EXPECT_EQ(got, first);
  close(fd);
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
