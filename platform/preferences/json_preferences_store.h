// The preferences store behind PreferencesStore::instance(): one flat JSON object in a file
// private to the user, held in memory, with the secret keys kept in the desktop's Secret
// Service whenever one is running.
//
// Writing: a write changes memory at once and joins the disk write of the current turn of
// the main loop (one idle source per turn). Its task ends when the data is durable (file
// synced and renamed into place, secret handed to the Secret Service), and a failure of that
// write reaches every caller that waits for it. The file is replaced atomically through a
// temporary file, so a crash leaves either the old or the new document.
//
// Secrets: which keys are secret is not this store's to know; whoever makes the store names
// them (the application, for the process-wide store). Their texts go to the Secret Service,
// one item per key. Without a Secret Service on the session bus, or when it refuses an item,
// they stay in the owner-only file. A value the file holds from before a keyring existed is
// still read, and moves into the keyring with the next disk write. Reading a secret whose
// keyring is locked waits until the keyring is unlocked (or its service leaves the bus) and
// never asks for the password itself.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/async_event.h"
#include "platform/async/async_scope.h"
#include "platform/async/task.h"
#include "platform/preferences/preferences_store.h"

typedef struct _GSource GSource;

namespace qm {

class SecretVault;

class JsonPreferencesStore final : public PreferencesStore {
 public:
  // Whether a key's text is a secret. Empty: none is, and the Secret Service is never asked
  // (benchmarks, tests of the file alone).
  using SecretKeyRule = std::function<bool(std::string_view key)>;

  explicit JsonPreferencesStore(std::string documentPath, SecretKeyRule secretKeys = {});
  ~JsonPreferencesStore() override;
  JsonPreferencesStore(const JsonPreferencesStore&) = delete;
  JsonPreferencesStore& operator=(const JsonPreferencesStore&) = delete;

  // $XDG_CONFIG_HOME/quenmarrow_vpn/preferences.json; $HOME/.config/... when XDG_CONFIG_HOME
  // is unset, empty or not an absolute path.
  static std::string defaultDocumentPath();
  // The rule the process-wide store is made with, set by the application before the store's
  // first use. Once PreferencesStore::instance() exists this throws std::logic_error: keys it
  // has already placed would be looked for in the wrong place.
  static void setProcessSecretKeys(SecretKeyRule secretKeys);

  Task<std::optional<std::string>> getString(std::string key) override;
  Task<std::optional<int64_t>> getInt(std::string key) override;
  Task<std::optional<bool>> getBool(std::string key) override;
  Task<void> setString(std::string key, std::string value) override;
  Task<void> setInt(std::string key, int64_t value) override;
  Task<void> setBool(std::string key, bool value) override;
  Task<void> remove(std::string key) override;

  const std::string& documentPath() const { return _path; }
  // Documents written to disk since construction (tests and benchmarks count them).
  uint64_t diskWrites() const { return _diskWrites; }
  // Whether secret keys go to a Secret Service; settled at first use.
  bool secretsInSecretService() const { return _vault != nullptr; }

 private:
  using Json = nlohmann::ordered_json;
  struct Member {
    std::string key;
    Json value;
    std::string text;  // the serialised member, empty until needed after a change
  };
  // What this process knows of a secret key. inVault: `value` is the key's text and lives in
  // (or is on its way to) the Secret Service; otherwise the file's member is what counts.
  struct SecretEntry {
    bool inVault = false;
    std::string value;
  };
  // A step that callers wait for (the load, one disk write) and how it ended.
  struct Step {
    AsyncEvent done;
    std::exception_ptr error;
  };

  Task<void> ensureLoaded();
  Task<void> load(std::shared_ptr<Step> step);
  void readDocument();
  Task<Json> read(std::string key);
  Task<void> write(std::string key, std::optional<Json> value);
  void apply(const std::string& key, const std::optional<Json>& value);

  std::shared_ptr<Step> scheduleFlush();
  static int onIdle(void* self) noexcept;
  Task<void> flushLoop();
  Task<std::string> flushSecrets();
  Task<void> migrateFileSecrets();
  Task<bool> tryStore(std::string key, std::string value);
  void writeDocument();

  void moveAside(int dirFd, const char* why);

  Member* find(std::string_view key);
  void setMember(const std::string& key, const Json& value);
  void eraseMember(const std::string& key);

  std::string _path;
  std::string _dir;
  std::string _name;
  SecretKeyRule _isSecret;

  std::vector<Member> _members;  // document order
  uint64_t _version = 0;         // bumped by every change of _members
  uint64_t _writtenVersion = 0;  // the version last written to disk
  uint64_t _diskWrites = 0;

  // The load, running or ended well; none after a failure, so that the next use tries again.
  std::shared_ptr<Step> _load;
  std::unique_ptr<SecretVault> _vault;
  std::map<std::string, SecretEntry> _secrets;
  std::set<std::string> _dirtySecrets;

  std::shared_ptr<Step> _open;  // the batch of this turn's writes
  std::deque<std::shared_ptr<Step>> _ready;
  GSource* _idle = nullptr;
  bool _flushing = false;

  // The store's own work (loading, flushing); it ends with the store.
  AsyncScope _work;
};

}  // namespace qm
