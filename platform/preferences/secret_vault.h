// The desktop's Secret Service (org.freedesktop.secrets) as a store of one text per
// preference key, through libsecret.
//
// A vault exists only when some program already owns the Secret Service name on the session
// bus (asked over a short-lived connection of our own): a desktop without a keyring (a bare
// window manager, CI) must not get a keyring daemon started behind its back by D-Bus
// activation, and every operation asks the bus again first, so a keyring that has gone
// away is not started anew either.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/async/task.h"

typedef struct _SecretService SecretService;

namespace qm {

class SecretVaultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretVault {
 public:
  // A vault when a Secret Service runs on the session bus; none when there is no session bus
  // or nobody owns the name. Never throws: every failure means "no vault".
  static Task<std::unique_ptr<SecretVault>> connect();

  ~SecretVault();
  SecretVault(const SecretVault&) = delete;
  SecretVault& operator=(const SecretVault&) = delete;

  // The text stored for `key`, or none. Throws SecretVaultError when the service fails.
  Task<std::optional<std::string>> lookup(std::string key);
  // Creates or replaces the item of `key`. Throws SecretVaultError when refused or failed.
  Task<void> store(std::string key, std::string value);
  // Deletes the item of `key`; a missing item is no failure.
  Task<void> clear(std::string key);

  // The schema name items are filed under (attribute "key" holds the preference key).
  static std::string schemaName();

 private:
  explicit SecretVault(SecretService* service);
  SecretService* service_;
};

}  // namespace qm
