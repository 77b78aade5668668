// Preferences store: the cost of one flush of a realistic, large document against writing the
// same bytes to a file directly, measured in the same run.
//
// Document: 20 servers, each with a tunnel configuration (~500 bytes) and a 20,000-entry
// bypass list (comma-joined CIDRs), plus the small keys. Each round makes 1,000 writes in one
// turn of the main loop (every configuration, one server's new bypass list, the small keys
// over and over) and waits until they are durable; the run checks that each round made
// exactly one disk write. Baseline: the document's bytes written to a new file in the same
// directory, fsync, rename (and, as a second line, also the directory fsync the store does).
//
// Usage: preferences_bench [rounds]   (default 21)
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/async.h"
#include "platform/preferences/json_preferences_store.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string bypassList(unsigned seed) {
  std::string out;
  out.reserve(20000 * 16);
  for (unsigned i = 0; i < 20000; ++i) {
    if (i) out += ',';
    unsigned x = (i * 2654435761u) ^ (seed * 40503u);
    out += std::to_string(1 + x % 223) + "." + std::to_string((x >> 8) % 256) + "." + std::to_string((x >> 16) % 256) +
           ".0/" + std::to_string(16 + x % 9);
  }
  return out;
}

std::string tunnelConfig(int server, int round) {
  std::string c = "[Interface]\nPrivateKey = " + std::string(44, static_cast<char>('A' + (server + round) % 26)) +
                  "\nAddress = 10.8." + std::to_string(server) + ".2/32\nDNS = 1.1.1.1\nJc = 4\nJmin = 40\nJmax = 70\n"
                  "S1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n\n[Peer]\nPublicKey = " +
                  std::string(44, 'P') + "\nPresharedKey = " + std::string(44, 'Q') +
                  "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113." + std::to_string(server) +
                  ":51820\nPersistentKeepalive = 25\n";
  while (c.size() < 500) c += "# padding\n";
  return c;
}

qm::Task<void> countedWrite(qm::PreferencesStore* s, std::string key, std::string value, int* done) {
  co_await s->setString(std::move(key), std::move(value));
  ++*done;
}
qm::Task<void> countedIntWrite(qm::PreferencesStore* s, std::string key, int64_t value, int* done) {
  co_await s->setInt(std::move(key), value);
  ++*done;
}

void writeAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("write");
      exit(1);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The baseline: the same bytes, straight to a new file, synced and renamed into place.
double directWrite(const std::string& dir, const std::string& bytes, bool syncDirectory) {
  std::string tmp = dir + "/baseline.tmp", target = dir + "/baseline.json";
  auto t = Clock::now();
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror("open");
    exit(1);
  }
  writeAll(fd, bytes);
  if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), target.c_str()) != 0) {
    perror("baseline");
    exit(1);
  }
  if (syncDirectory) {
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fsync(d);
    close(d);
  }
  return msSince(t);
}

std::string slurp(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, atoi(argv[1])) : 21;
  gchar* made = g_dir_make_tmp("qm-prefs-bench-XXXXXX", nullptr);
  if (!made) return 1;
  const std::string root = made;
  g_free(made);
  const std::string dir = root + "/quenmarrow_vpn";

  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  // No secret keys: every value goes to the file, the part measured here.
  auto store = std::make_unique<qm::JsonPreferencesStore>(dir + "/preferences.json");
  auto drive = [&](int& done, int target) {
    while (done < target) g_main_context_iteration(ctx, TRUE);
  };

  // The document as a long-used client has it.
  int done = 0;
  std::string servers = "[";
  for (int s = 0; s < 20; ++s) {
    qm::spawn(countedWrite(store.get(), "wg_config_" + std::to_string(s), tunnelConfig(s, 0), &done));
    qm::spawn(countedWrite(store.get(), "bypass_cidrs_" + std::to_string(s), bypassList(s), &done));
    servers += std::string(s ? "," : "") + "{\"id\":" + std::to_string(s) + ",\"name\":\"Server " +
               std::to_string(s) + "\",\"country\":\"NL\"}";
  }
  servers += "]";
  qm::spawn(countedWrite(store.get(), "cached_servers", servers, &done));
  qm::spawn(countedIntWrite(store.get(), "last_server_id", 3, &done));
  drive(done, 42);

  std::vector<std::string> freshLists;
  for (int r = 0; r < rounds; ++r) freshLists.push_back(bypassList(1000 + r));

  std::vector<double> storeMs, directMs, directDirMs;
  size_t bytes = 0;
  bool oneWriteEachRound = true;
  for (int r = 0; r < rounds; ++r) {
    // Alternate the order so drift in the disk's speed hits both sides alike.
    auto measureStore = [&] {
      const uint64_t before = store->diskWrites();
      done = 0;
      auto t = Clock::now();
      for (int i = 0; i < 1000; ++i) {
        if (i < 20)
          qm::spawn(countedWrite(store.get(), "wg_config_" + std::to_string(i), tunnelConfig(i, r + 1), &done));
        else if (i == 20)
          qm::spawn(countedWrite(store.get(), "bypass_cidrs_" + std::to_string(r % 20), freshLists[r], &done));
        else if (i % 2)
          qm::spawn(countedIntWrite(store.get(), "last_server_id", i % 20, &done));
        else
          qm::spawn(countedWrite(store.get(), "cached_servers", servers, &done));
      }
      drive(done, 1000);
      storeMs.push_back(msSince(t));
      if (store->diskWrites() != before + 1) {
        oneWriteEachRound = false;
        fprintf(stderr, "round %d: 1000 writes made %llu disk writes\n", r,
                static_cast<unsigned long long>(store->diskWrites() - before));
      }
    };
    auto measureDirect = [&] {
      std::string doc = slurp(dir + "/preferences.json");
      bytes = doc.size();
      directMs.push_back(directWrite(dir, doc, false));
      directDirMs.push_back(directWrite(dir, doc, true));
    };
    if (r % 2) {
      measureDirect();
      measureStore();
    } else {
      measureStore();
      measureDirect();
    }
  }

  const double s = median(storeMs), d = median(directMs), dd = median(directDirMs);
  printf("preferences_bench: %d rounds, document %.2f MB (20 servers, 20,000-entry bypass lists)\n", rounds,
         bytes / 1e6);
  printf("%-58s %10s\n", "case", "median ms");
  printf("%-58s %10.2f\n", "store: 1,000 writes in one turn, until durable", s);
  printf("%-58s %10.2f\n", "direct: write + fsync + rename (baseline)", d);
  printf("%-58s %10.2f\n", "direct: write + fsync + rename + directory fsync", dd);
  printf("disk writes per round of 1,000 writes: %s\n", oneWriteEachRound ? "1 in every round" : "NOT 1 (see above)");
  printf("ratio store / baseline: %.2f (target <= 1.5)\n", s / d);
  printf("ratio store / baseline with directory fsync: %.2f\n", s / dd);

  store.reset();
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return oneWriteEachRound ? 0 : 1;
}
