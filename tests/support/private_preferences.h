// Points the process-wide preferences store at a private directory, with no Secret Service.
#pragma once

namespace qm::test {

// Call before the store's first use in the process (SetUp of every test that touches it).
// The directory lives until the process ends, because the store itself does.
void usePrivatePreferences();

}  // namespace qm::test
