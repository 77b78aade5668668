// Linked into the test executables that use the tunnel's fixed paths (/tmp/quenmarrow_conf,
// /tmp/vpn_*.sh, /run/quenmarrow_vpn). ctest's RESOURCE_LOCK keeps them apart within one run;
// this file lock, the one the end-to-end scripts take, keeps two runs on one machine (two
// clones, or a developer's run beside CI's) from writing the same files at once.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class TunnelPathsLock : public ::testing::Environment {
 public:
  void SetUp() override {
    _fd = ::open("/run/lock/quenmarrow_tunnel_paths.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (_fd < 0) _fd = ::open("/tmp/quenmarrow_tunnel_paths.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(_fd, 0) << "no lock file for the tunnel's fixed paths";
    ASSERT_EQ(::flock(_fd, LOCK_EX), 0);
  }
  void TearDown() override {
    if (_fd >= 0) ::close(_fd);
  }

 private:
  int _fd = -1;
};

const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new TunnelPathsLock);

}  // namespace
