// The package ships the tunnel helper's polkit action; the client writes its own copy when it
// finds none. An installed client must never see a difference between the two, so the file the
// build configured for the package is compared with the client's document for the installed
// helper, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "app/services/vpn_service.h"
#include "tests/support/loop_fixture.h"

namespace qm {
namespace {

TEST(PackagedPolicyTest, IsTheDocumentTheClientWritesForTheInstalledHelper) {
  const std::string packaged = std::string(QM_BINARY_DIR) + "/packaging/" + VpnService::policyFileName();
  const std::string expected =
      VpnService::policyDocument(VpnService::actionId(), "/opt/quenmarrow_vpn/helpers/tunnel_helper");
  EXPECT_EQ(test::readFile(packaged), expected) << packaged;
}

}  // namespace
}  // namespace qm
