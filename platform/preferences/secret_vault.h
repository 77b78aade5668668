// The desktop's Secret Service (org.freedesktop.secrets) as a store of one text per
// preference key, through libsecret.
//
// A vault exists only when some program already owns the Secret Service name on the session
// bus (asked over a short-lived connection of our own): a desktop without a keyring (a bare
// window manager, CI) must not get a keyring daemon started behind its back by D-Bus
// activation, and every operation asks the bus again first, so a keyring that has gone
// away is not started anew either.
//
// Reading never asks the user to unlock the keyring: an automatic login leaves the login
// keyring locked, and a client that raised the keyring's password prompt at every start (and
// took a dismissed prompt for a missing item) is worse than one that waits. A locked item is
// reported as such, and the vault tells when the keyring has changed. Storing into a locked
// keyring does let the keyring ask, as it follows the user's own action (signing in,
// connecting).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/async/task.h"

typedef struct _SecretService SecretService;

namespace qm {

namespace detail {
struct SecretVaultChanges;
}

class SecretVaultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The item is there, but its collection is locked: its text cannot be read until the user
// unlocks the keyring.
class SecretVaultLocked : public SecretVaultError {
 public:
  using SecretVaultError::SecretVaultError;
};

class SecretVault {
 public:
  // A vault when a Secret Service runs on the session bus; none when there is no session bus
  // or nobody owns the name. Never throws: every failure means "no vault".
  static Task<std::unique_ptr<SecretVault>> connect();

  ~SecretVault();
  SecretVault(const SecretVault&) = delete;
  SecretVault& operator=(const SecretVault&) = delete;

  // The text stored for `key`, or none. Throws SecretVaultLocked when there are items of `key`
  // but every one is locked, SecretVaultError when the service fails.
  Task<std::optional<std::string>> lookup(std::string key);
  // Moves on every change the Secret Service reports (a collection locked or unlocked, an item
  // made or deleted) and when the service leaves the bus. Read it before a lookup, so that a
  // change between the answer and the wait is not missed.
  uint64_t changes() const;
  // Returns once changes() differs from `seen`.
  Task<void> changedSince(uint64_t seen);
  // Creates or replaces the item of `key`. Throws SecretVaultError when refused or failed.
  Task<void> store(std::string key, std::string value);
  // Deletes the item of `key`; a missing item is no failure.
  Task<void> clear(std::string key);

  // The schema name items are filed under (attribute "key" holds the preference key).
  static std::string schemaName();

 private:
  explicit SecretVault(SecretService* service);
  SecretService* _service;
  std::shared_ptr<detail::SecretVaultChanges> _changes;
  unsigned _serviceSignals = 0;
  unsigned _ownerSignals = 0;
};

}  // namespace qm
