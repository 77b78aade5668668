#include "platform/preferences/json_preferences_store.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/unique_fd.h"
#include "platform/files/own_files.h"
#include "platform/preferences/secret_vault.h"
#include "platform/system/system_paths.h"

namespace qm {

namespace {

constexpr const char* kDirectoryName = "quenmarrow_vpn";
constexpr const char* kDocumentName = "preferences.json";

[[noreturn]] void fail(const std::string& path, const std::string& why) { throw FileError(path + ": " + why); }
std::string errnoText(int e) { return strerror(e); }

bool validUtf8(const std::string& s) { return g_utf8_validate_len(s.data(), s.size(), nullptr); }

// The process-wide store and the rule it is made with.
struct ProcessStore {
  JsonPreferencesStore::SecretKeyRule secretKeys;
  JsonPreferencesStore* store = nullptr;
};

ProcessStore& processStore() {
  static ProcessStore* process = new ProcessStore();
  return *process;
}

}  // namespace

// ----- where the document lives -----

JsonPreferencesStore::JsonPreferencesStore(std::string documentPath, SecretKeyRule secretKeys)
    : path_(std::move(documentPath)), isSecret_(std::move(secretKeys)) {
  auto slash = path_.rfind('/');
  dir_ = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path_.substr(0, slash));
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

JsonPreferencesStore::~JsonPreferencesStore() {
  if (idle_) {
    g_source_destroy(idle_);
    g_source_unref(idle_);
  }
  // Frames first: their awaiters cancel what is still in flight in the vault.
  work_.dispose();
  vault_.reset();
}

std::string JsonPreferencesStore::defaultDocumentPath() {
  std::string base;
  const char* xdg = g_getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = g_getenv("HOME");
    base = std::string(home && *home ? home : g_get_home_dir()) + "/.config";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + kDirectoryName + "/" + kDocumentName;
}

void JsonPreferencesStore::setProcessSecretKeys(SecretKeyRule secretKeys) {
  if (processStore().store) throw std::logic_error("the preferences store is in use; its secret keys are settled");
  processStore().secretKeys = std::move(secretKeys);
}

PreferencesStore& PreferencesStore::instance() {
  ProcessStore& process = processStore();
  // Alive until the process ends; never destroyed, so nothing runs against a torn-down loop
  // at exit.
  if (!process.store)
    process.store = new JsonPreferencesStore(JsonPreferencesStore::defaultDocumentPath(), process.secretKeys);
  return *process.store;
}

// ----- the public operations -----

Task<std::optional<std::string>> JsonPreferencesStore::getString(std::string key) {
  Json v = co_await read(std::move(key));
  std::optional<std::string> out;
  if (v.is_string()) out = v.get<std::string>();
  co_return out;
}

Task<std::optional<int64_t>> JsonPreferencesStore::getInt(std::string key) {
  Json v = co_await read(std::move(key));
  std::optional<int64_t> out;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) out = static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    out = v.get<int64_t>();
  }
  co_return out;
}

Task<std::optional<bool>> JsonPreferencesStore::getBool(std::string key) {
  Json v = co_await read(std::move(key));
  std::optional<bool> out;
  if (v.is_boolean()) out = v.get<bool>();
  co_return out;
}

Task<void> JsonPreferencesStore::setString(std::string key, std::string value) {
  // The document is JSON text; a value that is not UTF-8 could never be written.
  if (!validUtf8(value)) throw std::invalid_argument("preference " + key + ": the text is not valid UTF-8");
  std::optional<Json> v = Json(std::move(value));
  co_await write(std::move(key), std::move(v));
}

Task<void> JsonPreferencesStore::setInt(std::string key, int64_t value) {
  std::optional<Json> v = Json(value);
  co_await write(std::move(key), std::move(v));
}

Task<void> JsonPreferencesStore::setBool(std::string key, bool value) {
  std::optional<Json> v = Json(value);
  co_await write(std::move(key), std::move(v));
}

Task<void> JsonPreferencesStore::remove(std::string key) {
  std::optional<Json> none;
  co_await write(std::move(key), std::move(none));
}

// ----- memory -----

JsonPreferencesStore::Member* JsonPreferencesStore::find(std::string_view key) {
  for (Member& m : members_)
    if (m.key == key) return &m;
  return nullptr;
}

void JsonPreferencesStore::setMember(const std::string& key, const Json& value) {
  if (Member* m = find(key)) {
    if (m->value == value && m->value.type() == value.type()) return;
    m->value = value;
    m->text.clear();
  } else {
    members_.push_back(Member{key, value, std::string()});
  }
  ++version_;
}

void JsonPreferencesStore::eraseMember(const std::string& key) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; });
  if (it == members_.end()) return;
  members_.erase(it);
  ++version_;
}

Task<void> JsonPreferencesStore::ensureLoaded() {
  std::shared_ptr<Step> step = load_;
  if (!step) {
    step = std::make_shared<Step>();
    load_ = step;
    work_.spawn(load(step));  // may end at once, and forget itself if it failed
  }
  // Callers wait in the order they came, so a write started before a read is seen by it, also
  // by a read that comes once the load has ended but before the write went on.
  co_await step->done;
  if (step->error) std::rethrow_exception(step->error);
}

Task<void> JsonPreferencesStore::load(std::shared_ptr<Step> step) {
  std::exception_ptr failure;
  try {
    readDocument();
    if (isSecret_) {
      vault_ = co_await SecretVault::connect();
      if (vault_)
        g_debug("preferences: secret keys are kept in the Secret Service");
      else
        g_debug("preferences: no Secret Service on the session bus; secret keys stay in %s, readable by this "
                "user only",
                path_.c_str());
    }
  } catch (...) {
    failure = std::current_exception();
    members_.clear();
    load_ = nullptr;  // the next use tries again
  }
  step->error = failure;
  step->done.set();
}

Task<JsonPreferencesStore::Json> JsonPreferencesStore::read(std::string key) {
  co_await ensureLoaded();
  if (vault_ && isSecret_(key)) {
    auto known = secrets_.find(key);
    bool waited = false;
    while (known == secrets_.end()) {
      const uint64_t seen = vault_->changes();
      std::optional<std::string> found;
      bool answered = true;
      bool locked = false;
      try {
        found = co_await vault_->lookup(key);
      } catch (const SecretVaultLocked&) {
        locked = true;
      } catch (const std::exception& e) {
        answered = false;
        g_debug("preferences: Secret Service lookup of %s failed (%s); reading the file", key.c_str(), e.what());
      }
      known = secrets_.find(key);  // a write while we waited wins
      if (known != secrets_.end() || !answered) break;
      if (locked) {
        // The value is there but sealed: taking it for absent would sign the user out, and
        // unlocking here would raise the keyring's prompt at every start. Whoever unlocks the
        // keyring (the user, through the desktop or another program's prompt) lets this go on.
        if (!waited) g_debug("preferences: %s is in a locked keyring; waiting until it is unlocked", key.c_str());
        waited = true;
        co_await vault_->changedSince(seen);
        known = secrets_.find(key);
        continue;
      }
      SecretEntry entry;
      entry.inVault = found.has_value();
      if (found) entry.value = std::move(*found);
      known = secrets_.emplace(key, std::move(entry)).first;
    }
    if (known != secrets_.end() && known->second.inVault) {
      Json text(known->second.value);
      co_return text;
    }
  }
  Json value;
  if (Member* m = find(key)) value = m->value;
  co_return value;
}

Task<void> JsonPreferencesStore::write(std::string key, std::optional<Json> value) {
  if (!validUtf8(key)) throw std::invalid_argument("a preference key is not valid UTF-8");
  co_await ensureLoaded();
  apply(key, value);
  std::shared_ptr<Step> batch = scheduleFlush();
  co_await batch->done;
  if (batch->error) std::rethrow_exception(batch->error);
}

void JsonPreferencesStore::apply(const std::string& key, const std::optional<Json>& value) {
  if (vault_ && isSecret_(key)) {
    SecretEntry& entry = secrets_[key];
    if (value && value->is_string()) {
      // The file's older copy stays until the vault has the new text.
      entry.inVault = true;
      entry.value = value->get<std::string>();
    } else {
      entry.inVault = false;
      entry.value.clear();
      if (value)
        setMember(key, *value);
      else
        eraseMember(key);
    }
    dirtySecrets_.insert(key);
    return;
  }
  if (value)
    setMember(key, *value);
  else
    eraseMember(key);
}

// ----- writing -----

std::shared_ptr<JsonPreferencesStore::Step> JsonPreferencesStore::scheduleFlush() {
  if (!open_) {
    open_ = std::make_shared<Step>();
    idle_ = g_idle_source_new();
    // Default priority: every write of this turn is in, and redraws cannot starve it.
    g_source_set_priority(idle_, G_PRIORITY_DEFAULT);
    g_source_set_callback(idle_, &JsonPreferencesStore::onIdle, this, nullptr);
    g_source_attach(idle_, g_main_context_get_thread_default());
  }
  return open_;
}

int JsonPreferencesStore::onIdle(void* data) noexcept {
  auto* self = static_cast<JsonPreferencesStore*>(data);
  g_source_unref(self->idle_);
  self->idle_ = nullptr;
  self->ready_.push_back(std::move(self->open_));
  self->open_ = nullptr;
  if (!self->flushing_) self->work_.spawn(self->flushLoop());
  return G_SOURCE_REMOVE;
}

Task<void> JsonPreferencesStore::flushLoop() {
  flushing_ = true;
  while (!ready_.empty()) {
    std::shared_ptr<Step> batch = std::move(ready_.front());
    ready_.pop_front();
    std::exception_ptr failure;
    std::string secretFailure;
    try {
      if (vault_) secretFailure = co_await flushSecrets();
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      if (version_ != writtenVersion_) writeDocument();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure && !secretFailure.empty()) failure = std::make_exception_ptr(SecretVaultError(secretFailure));
    batch->error = failure;
    batch->done.set();
  }
  flushing_ = false;
}

Task<bool> JsonPreferencesStore::tryStore(std::string key, std::string value) {
  bool stored = true;
  try {
    co_await vault_->store(key, std::move(value));
  } catch (const std::exception& e) {
    stored = false;
    g_debug("preferences: the Secret Service did not take %s (%s); it stays in the file", key.c_str(), e.what());
  }
  co_return stored;
}

Task<std::string> JsonPreferencesStore::flushSecrets() {
  std::set<std::string> keys;
  keys.swap(dirtySecrets_);
  std::string failure;
  for (const std::string& key : keys) {
    auto entry = secrets_.find(key);
    if (entry == secrets_.end()) continue;
    if (entry->second.inVault) {
      std::string value = entry->second.value;
      bool stored = co_await tryStore(key, value);
      if (dirtySecrets_.count(key)) continue;  // written again meanwhile: the next flush settles it
      if (stored) {
        eraseMember(key);
      } else {
        // Kept rather than lost.
        setMember(key, Json(value));
        secrets_[key] = SecretEntry();
      }
    } else {
      // The value now lives in the file (or nowhere): an old item must not win over it at the
      // next start.
      bool cleared = true;
      try {
        co_await vault_->clear(key);
      } catch (const std::exception& e) {
        cleared = false;
        failure = std::string("could not remove ") + key + " from the Secret Service: " + e.what();
      }
      if (!cleared) dirtySecrets_.insert(key);  // tried again with the next write
    }
  }
  co_await migrateFileSecrets();
  co_return failure;
}

Task<void> JsonPreferencesStore::migrateFileSecrets() {
  std::vector<std::string> candidates;
  std::vector<std::string> stale;
  for (const Member& m : members_) {
    if (!isSecret_(m.key) || !m.value.is_string() || dirtySecrets_.count(m.key)) continue;
    auto entry = secrets_.find(m.key);
    if (entry != secrets_.end() && entry->second.inVault)
      stale.push_back(m.key);  // the vault's item is the value; the file copy is left over
    else
      candidates.push_back(m.key);
  }
  for (const std::string& key : stale) eraseMember(key);

  for (const std::string& key : candidates) {
    if (secrets_.find(key) == secrets_.end()) {
      // Never asked: an item may already be there, and it wins over the file.
      std::optional<std::string> existing;
      bool answered = true;
      try {
        existing = co_await vault_->lookup(key);
      } catch (const std::exception&) {
        answered = false;
      }
      if (!answered || dirtySecrets_.count(key) || secrets_.count(key)) continue;
      if (existing) {
        SecretEntry entry;
        entry.inVault = true;
        entry.value = std::move(*existing);
        secrets_[key] = std::move(entry);
        eraseMember(key);
        continue;
      }
    }
    Member* m = find(key);
    if (!m || !m->value.is_string()) continue;
    std::string value = m->value.get<std::string>();
    bool stored = co_await tryStore(key, value);
    if (!stored || dirtySecrets_.count(key)) continue;
    auto entry = secrets_.find(key);
    if (entry != secrets_.end() && entry->second.inVault) continue;
    m = find(key);
    if (!m || !m->value.is_string() || m->value.get_ref<const std::string&>() != value) continue;
    SecretEntry moved;
    moved.inVault = true;
    moved.value = std::move(value);
    secrets_[key] = std::move(moved);
    eraseMember(key);
  }
}

void JsonPreferencesStore::moveAside(int dirFd, const char* why) {
  std::string base = name_ + ".damaged-" + std::to_string(nowMillis());
  std::string aside = base;
  for (int n = 1;; ++n) {
    if (renameat2(dirFd, name_.c_str(), dirFd, aside.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == EEXIST && n < 100) {
      aside = base + "-" + std::to_string(n);
      continue;
    }
    if (errno == EINVAL && faccessat(dirFd, aside.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
        renameat(dirFd, name_.c_str(), dirFd, aside.c_str()) == 0)
      break;  // a file system without RENAME_NOREPLACE
    fail(path_, std::string(why) + ", and it cannot be moved aside: " + errnoText(errno));
  }
  g_debug("preferences: %s %s; moved aside to %s, starting empty", path_.c_str(), why, aside.c_str());
}

void JsonPreferencesStore::readDocument() {
  members_.clear();
  ++version_;
  writtenVersion_ = version_;
  OwnDirectory dir = OwnDirectory::ifExists(dir_, 0700);
  if (!dir) return;  // nothing written yet
  dir.removeStaleTemporaries(name_);

  UniqueFd fd(openat(dir.fd(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return;
    if (errno == ELOOP) return moveAside(dir.fd(), "is a symbolic link");
    fail(path_, "cannot open: " + errnoText(errno));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) fail(path_, "cannot inspect: " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return moveAside(dir.fd(), "is not a regular file");
  if (st.st_uid != geteuid()) return moveAside(dir.fd(), "belongs to another user");
  if ((st.st_mode & 07777) != 0600) fchmod(fd.get(), 0600);

  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path_, "cannot read: " + errnoText(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return moveAside(dir.fd(), "is not JSON");
  if (!doc.is_object()) return moveAside(dir.fd(), "is not a JSON object");
  members_.reserve(doc.size());
  for (auto& [key, value] : doc.items()) members_.push_back(Member{key, value, std::string()});
}

void JsonPreferencesStore::writeDocument() {
  const uint64_t version = version_;
  // Members keep their serialised form between writes: a flush re-encodes only what changed
  // and hands the kernel the pieces as they are, never one joined copy of a large document.
  static constexpr std::string_view kOpen = "{\n", kComma = ",\n", kClose = "\n}\n", kEmpty = "{}\n";
  std::vector<std::string_view> pieces;
  pieces.reserve(members_.size() * 2 + 2);
  if (members_.empty()) {
    pieces.push_back(kEmpty);
  } else {
    pieces.push_back(kOpen);
    for (size_t i = 0; i < members_.size(); ++i) {
      Member& m = members_[i];
      if (m.text.empty()) m.text = "  " + Json(m.key).dump() + ": " + m.value.dump();
      if (i > 0) pieces.push_back(kComma);
      pieces.push_back(m.text);
    }
    pieces.push_back(kClose);
  }
  OwnDirectory::ensure(dir_, 0700).replaceFile(name_, pieces, 0600);
  writtenVersion_ = version;
  ++diskWrites_;
}

}  // namespace qm
