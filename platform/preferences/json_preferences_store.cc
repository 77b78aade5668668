/*
 * Keeps preferences in memory and carries changes to a JSON file and, for secret keys, to a
 * SecretVault. The first operation starts one shared load, and the others wait on it. A write then
 * changes memory, joins the batch of the current main-loop turn and waits for that batch; an idle
 * callback queues the batch, and flushLoop() settles secrets first and the document second. State
 * may change at every co_await, so code after one looks up members and entries afresh. Nothing
 * here locks, so calls belong on the thread whose main loop runs the idle source.
 */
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

// An explicit length makes GLib refuse NUL bytes too, so text with an embedded NUL fails this
// check; empty text passes.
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
    : _path(std::move(documentPath)), _isSecret(std::move(secretKeys)) {
  auto slash = _path.rfind('/');
  // _dir is never empty: "prefs.json" gives ".", "/prefs.json" gives "/", and "/a/b/prefs.json"
  // gives "/a/b".
  _dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : _path.substr(0, slash));
  _name = slash == std::string::npos ? _path : _path.substr(slash + 1);
}

JsonPreferencesStore::~JsonPreferencesStore() {
  if (_idle) {
    g_source_destroy(_idle);
    g_source_unref(_idle);
  }
  // Frames first: their awaiters cancel what is still in flight in the vault.
  _work.dispose();
  _vault.reset();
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
  // A value of another JSON type reads as absent rather than as an error; getInt and getBool do
  // the same.
  if (v.is_string()) out = v.get<std::string>();
  co_return out;
}

Task<std::optional<int64_t>> JsonPreferencesStore::getInt(std::string key) {
  Json v = co_await read(std::move(key));
  std::optional<int64_t> out;
  if (v.is_number_unsigned()) {
    // Non-negative numbers parsed from the file are unsigned in this library, and
    // is_number_integer() holds for them too, so they are tested first. 9223372036854775807 is
    // returned; 9223372036854775808 doesn't fit int64_t and reads as absent.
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
  for (Member& m : _members)
    if (m.key == key) return &m;
  return nullptr;
}

void JsonPreferencesStore::setMember(const std::string& key, const Json& value) {
  if (Member* m = find(key)) {
    // The library treats 1 and 1.0 as equal, so the type is compared too. An unchanged value
    // leaves _version alone and causes no disk write.
    if (m->value == value && m->value.type() == value.type()) return;
    m->value = value;
    m->text.clear();
  } else {
    _members.push_back(Member{key, value, std::string()});
  }
  ++_version;
}

void JsonPreferencesStore::eraseMember(const std::string& key) {
  auto it = std::find_if(_members.begin(), _members.end(), [&](const Member& m) { return m.key == key; });
  if (it == _members.end()) return;
  _members.erase(it);
  ++_version;
}

Task<void> JsonPreferencesStore::ensureLoaded() {
  std::shared_ptr<Step> step = _load;
  if (!step) {
    step = std::make_shared<Step>();
    // Stored before the spawn: a load that fails at once clears _load, and assigning afterwards
    // would keep the failed step for good.
    _load = step;
    _work.spawn(load(step));  // may end at once, and forget itself if it failed
  }
  // Callers wait in the order they came, so a write started before a read is seen by it, also
  // by a read that comes once the load has ended but before the write went on.
  co_await step->done;
  if (step->error) std::rethrow_exception(step->error);
}

// Reads the file, then looks for a vault if there is a secret rule. Exceptions end up in the step
// instead of escaping into _work, so each waiting caller gets the same error.
Task<void> JsonPreferencesStore::load(std::shared_ptr<Step> step) {
  std::exception_ptr failure;
  try {
    readDocument();
    if (_isSecret) {
      _vault = co_await SecretVault::connect();
      if (_vault)
        g_debug("preferences: secret keys are kept in the Secret Service");
      else
        g_debug(
            "preferences: no Secret Service on the session bus; secret keys stay in %s, readable by this "
            "user only",
            _path.c_str());
    }
  } catch (...) {
    failure = std::current_exception();
    _members.clear();
    _load = nullptr;  // the next use tries again
  }
  step->error = failure;
  step->done.set();
}

// Looks for a secret in _secrets, then in the vault, then in the file; other keys come straight
// from _members. When nothing is found the answer is a JSON null, which the typed getters report
// as absent.
Task<JsonPreferencesStore::Json> JsonPreferencesStore::read(std::string key) {
  co_await ensureLoaded();
  if (_vault && _isSecret(key)) {
    auto known = _secrets.find(key);
    bool waited = false;
    while (known == _secrets.end()) {
      // Taken before the lookup, so an unlock that happens while the lookup runs makes
      // changedSince() return at once instead of being missed.
      const uint64_t seen = _vault->changes();
      std::optional<std::string> found;
      bool answered = true;
      bool locked = false;
      try {
        found = co_await _vault->lookup(key);
      } catch (const SecretVaultLocked&) {
        // Only noted here, since a coroutine can't co_await inside a catch handler.
        locked = true;
      } catch (const std::exception& e) {
        answered = false;
        g_debug("preferences: Secret Service lookup of %s failed (%s); reading the file", key.c_str(), e.what());
      }
      known = _secrets.find(key);  // a write while we waited wins
      // After an unanswered lookup no entry is recorded, so this read uses the file and the next
      // one asks the vault again.
      if (known != _secrets.end() || !answered) break;
      if (locked) {
        // The value is there but sealed: taking it for absent would sign the user out, and
        // unlocking here would raise the keyring's prompt at every start. Whoever unlocks the
        // keyring (the user, through the desktop or another program's prompt) lets this go on.
        if (!waited) g_debug("preferences: %s is in a locked keyring; waiting until it is unlocked", key.c_str());
        waited = true;
        co_await _vault->changedSince(seen);
        known = _secrets.find(key);
        continue;
      }
      // Absence is remembered as well: with inVault false, later reads go to the file without
      // another search.
      SecretEntry entry;
      entry.inVault = found.has_value();
      if (found) entry.value = std::move(*found);
      known = _secrets.emplace(key, std::move(entry)).first;
    }
    if (known != _secrets.end() && known->second.inVault) {
      Json text(known->second.value);
      co_return text;
    }
  }
  Json value;
  if (Member* m = find(key)) value = m->value;
  co_return value;
}

// Memory changes before the wait and isn't rolled back when the batch fails; the caller gets the
// error while reads already return the new value.
Task<void> JsonPreferencesStore::write(std::string key, std::optional<Json> value) {
  if (!validUtf8(key)) throw std::invalid_argument("a preference key is not valid UTF-8");
  co_await ensureLoaded();
  apply(key, value);
  std::shared_ptr<Step> batch = scheduleFlush();
  co_await batch->done;
  if (batch->error) std::rethrow_exception(batch->error);
}

// For a secret key, only a string goes to the vault. A number, a boolean or a removal is applied
// to the file's members, and the key is still marked dirty so that flushSecrets() clears the old
// vault item.
void JsonPreferencesStore::apply(const std::string& key, const std::optional<Json>& value) {
  if (_vault && _isSecret(key)) {
    SecretEntry& entry = _secrets[key];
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
    _dirtySecrets.insert(key);
    return;
  }
  if (value)
    setMember(key, *value);
  else
    eraseMember(key);
}

// ----- writing -----

std::shared_ptr<JsonPreferencesStore::Step> JsonPreferencesStore::scheduleFlush() {
  // Three writes in one turn share one Step: the first makes it and its idle source, the other two
  // just wait on it.
  if (!_open) {
    _open = std::make_shared<Step>();
    _idle = g_idle_source_new();
    // Default priority: every write of this turn is in, and redraws cannot starve it.
    g_source_set_priority(_idle, G_PRIORITY_DEFAULT);
    g_source_set_callback(_idle, &JsonPreferencesStore::onIdle, this, nullptr);
    g_source_attach(_idle, g_main_context_get_thread_default());
  }
  return _open;
}

int JsonPreferencesStore::onIdle(void* data) noexcept {
  auto* self = static_cast<JsonPreferencesStore*>(data);
  g_source_unref(self->_idle);
  self->_idle = nullptr;
  // Queued before the spawn, since a flushLoop() that starts at once must find it. Writes from now
  // on open a new batch.
  self->_ready.push_back(std::move(self->_open));
  self->_open = nullptr;
  // A loop already running takes the batch from _ready, so two flushes never overlap.
  if (!self->_flushing) self->_work.spawn(self->flushLoop());
  return G_SOURCE_REMOVE;
}

// Ends a batch only after both stages were tried: a vault error doesn't keep the document from
// being written.
Task<void> JsonPreferencesStore::flushLoop() {
  _flushing = true;
  while (!_ready.empty()) {
    std::shared_ptr<Step> batch = std::move(_ready.front());
    _ready.pop_front();
    std::exception_ptr failure;
    std::string secretFailure;
    try {
      // Secrets go first because settling them adds or erases members that the document write
      // below must include.
      if (_vault) secretFailure = co_await flushSecrets();
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      // A batch that changed no member, such as setting a value to what it already was, skips the
      // disk. A failed write leaves _writtenVersion behind, so the next batch tries again.
      if (_version != _writtenVersion) writeDocument();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure && !secretFailure.empty()) failure = std::make_exception_ptr(SecretVaultError(secretFailure));
    batch->error = failure;
    batch->done.set();
  }
  _flushing = false;
}

Task<bool> JsonPreferencesStore::tryStore(std::string key, std::string value) {
  bool stored = true;
  try {
    co_await _vault->store(key, std::move(value));
  } catch (const std::exception& e) {
    stored = false;
    g_debug("preferences: the Secret Service did not take %s (%s); it stays in the file", key.c_str(), e.what());
  }
  co_return stored;
}

Task<std::string> JsonPreferencesStore::flushSecrets() {
  std::set<std::string> keys;
  // Takes the whole set, so a key found in _dirtySecrets after a co_await was written during this
  // flush.
  keys.swap(_dirtySecrets);
  std::string failure;
  for (const std::string& key : keys) {
    auto entry = _secrets.find(key);
    if (entry == _secrets.end()) continue;
    if (entry->second.inVault) {
      std::string value = entry->second.value;
      bool stored = co_await tryStore(key, value);
      if (_dirtySecrets.count(key)) continue;  // written again meanwhile: the next flush settles it
      if (stored) {
        // The vault holds the text now, so the file's older copy goes with the document write that
        // follows.
        eraseMember(key);
      } else {
        // Kept rather than lost.
        setMember(key, Json(value));
        _secrets[key] = SecretEntry();
      }
    } else {
      // The value now lives in the file (or nowhere): an old item must not win over it at the
      // next start.
      bool cleared = true;
      try {
        co_await _vault->clear(key);
      } catch (const std::exception& e) {
        cleared = false;
        failure = std::string("could not remove ") + key + " from the Secret Service: " + e.what();
      }
      if (!cleared) _dirtySecrets.insert(key);  // tried again with the next write
    }
  }
  co_await migrateFileSecrets();
  co_return failure;
}

// Moves secret texts that are still in the file into the vault. Keys are collected first, because
// each co_await lets other code change _members; after a wait the key is skipped if a newer write
// or entry has settled it.
Task<void> JsonPreferencesStore::migrateFileSecrets() {
  std::vector<std::string> candidates;
  std::vector<std::string> stale;
  for (const Member& m : _members) {
    if (!_isSecret(m.key) || !m.value.is_string() || _dirtySecrets.count(m.key)) continue;
    auto entry = _secrets.find(m.key);
    if (entry != _secrets.end() && entry->second.inVault)
      stale.push_back(m.key);  // the vault's item is the value; the file copy is left over
    else
      candidates.push_back(m.key);
  }
  for (const std::string& key : stale) eraseMember(key);

  for (const std::string& key : candidates) {
    if (_secrets.find(key) == _secrets.end()) {
      // Never asked: an item may already be there, and it wins over the file.
      std::optional<std::string> existing;
      bool answered = true;
      try {
        existing = co_await _vault->lookup(key);
      } catch (const std::exception&) {
        answered = false;
      }
      // Left in the file for a later flush if the vault gave no answer; otherwise the key was
      // settled or rewritten during the wait.
      if (!answered || _dirtySecrets.count(key) || _secrets.count(key)) continue;
      if (existing) {
        SecretEntry entry;
        entry.inVault = true;
        entry.value = std::move(*existing);
        _secrets[key] = std::move(entry);
        eraseMember(key);
        continue;
      }
    }
    // Fetched again, since pointers into _members don't survive changes to the vector.
    Member* m = find(key);
    if (!m || !m->value.is_string()) continue;
    std::string value = m->value.get<std::string>();
    bool stored = co_await tryStore(key, value);
    if (!stored || _dirtySecrets.count(key)) continue;
    auto entry = _secrets.find(key);
    if (entry != _secrets.end() && entry->second.inVault) continue;
    m = find(key);
    // Only the exact text that was stored may leave the file; a member changed during the wait
    // stays.
    if (!m || !m->value.is_string() || m->value.get_ref<const std::string&>() != value) continue;
    SecretEntry moved;
    moved.inVault = true;
    moved.value = std::move(value);
    _secrets[key] = std::move(moved);
    eraseMember(key);
  }
}

// Tries up to 100 names: with a clock value of 5000, "preferences.json.damaged-5000" first, then
// the same with "-1" to "-99" appended. On return the document's name is free and the store goes
// on empty; if no rename succeeds it throws.
void JsonPreferencesStore::moveAside(int dirFd, const char* why) {
  std::string base = _name + ".damaged-" + std::to_string(nowMillis());
  std::string aside = base;
  for (int n = 1;; ++n) {
    if (renameat2(dirFd, _name.c_str(), dirFd, aside.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == EEXIST && n < 100) {
      aside = base + "-" + std::to_string(n);
      continue;
    }
    if (errno == EINVAL && faccessat(dirFd, aside.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
        renameat(dirFd, _name.c_str(), dirFd, aside.c_str()) == 0)
      break;  // a file system without RENAME_NOREPLACE
    fail(_path, std::string(why) + ", and it cannot be moved aside: " + errnoText(errno));
  }
  g_debug("preferences: %s %s; moved aside to %s, starting empty", _path.c_str(), why, aside.c_str());
}

// Fills _members from disk. A missing directory or file means an empty store, and something
// unusable under the name is moved aside. Other open, inspect and read failures throw, so load()
// reports them and the file stays where it is.
void JsonPreferencesStore::readDocument() {
  _members.clear();
  ++_version;
  _writtenVersion = _version;
  OwnDirectory dir = OwnDirectory::ifExists(_dir, 0700);
  if (!dir) return;  // nothing written yet
  dir.removeStaleTemporaries(_name);

  // O_NOFOLLOW turns a symbolic link into ELOOP, and O_NONBLOCK keeps the open from hanging on a
  // FIFO, which the S_ISREG check then rejects.
  UniqueFd fd(openat(dir.fd(), _name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return;
    if (errno == ELOOP) return moveAside(dir.fd(), "is a symbolic link");
    fail(_path, "cannot open: " + errnoText(errno));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) fail(_path, "cannot inspect: " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return moveAside(dir.fd(), "is not a regular file");
  if (st.st_uid != geteuid()) return moveAside(dir.fd(), "belongs to another user");
  if ((st.st_mode & 07777) != 0600) fchmod(fd.get(), 0600);

  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(_path, "cannot read: " + errnoText(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // With exceptions off, bad input gives a discarded value; an empty file counts as bad input too.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return moveAside(dir.fd(), "is not JSON");
  if (!doc.is_object()) return moveAside(dir.fd(), "is not a JSON object");
  _members.reserve(doc.size());
  for (auto& [key, value] : doc.items()) _members.push_back(Member{key, value, std::string()});
}

void JsonPreferencesStore::writeDocument() {
  const uint64_t version = _version;
  // Members keep their serialised form between writes: a flush re-encodes only what changed
  // and hands the kernel the pieces as they are, never one joined copy of a large document.
  static constexpr std::string_view kOpen = "{\n", kComma = ",\n", kClose = "\n}\n", kEmpty = "{}\n";
  std::vector<std::string_view> pieces;
  pieces.reserve(_members.size() * 2 + 2);
  if (_members.empty()) {
    pieces.push_back(kEmpty);
  } else {
    pieces.push_back(kOpen);
    for (size_t i = 0; i < _members.size(); ++i) {
      Member& m = _members[i];
      // The pieces are views into these strings, so _members must not change until replaceFile()
      // returns. Key "a" with value 1 becomes "a": 1 after two spaces.
      if (m.text.empty()) m.text = "  " + Json(m.key).dump() + ": " + m.value.dump();
      if (i > 0) pieces.push_back(kComma);
      pieces.push_back(m.text);
    }
    pieces.push_back(kClose);
  }
  OwnDirectory::ensure(_dir, 0700).replaceFile(_name, pieces, 0600);
  _writtenVersion = version;
  ++_diskWrites;
}

}  // namespace qm
