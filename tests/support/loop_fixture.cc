#include "tests/support/loop_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <glib/gstdio.h>

#include "platform/async/spawn.h"

namespace qm::test {

void LoopTest::SetUp() {
  ctx_ = g_main_context_new();
  g_main_context_push_thread_default(ctx_);
}

void LoopTest::TearDown() {
  // Work a test left waiting ends with the test, while the context that its sources are
  // attached to still lives.
  destroySpawnedTasks();
  while (g_main_context_iteration(ctx_, FALSE)) {
  }
  g_main_context_pop_thread_default(ctx_);
  g_main_context_unref(ctx_);
  ctx_ = nullptr;
}

void LoopTest::spin(unsigned ms) {
  bool fired = false;
  GSource* s = startWatchdog(ms, &fired);
  while (!fired) g_main_context_iteration(ctx_, TRUE);
  stopWatchdog(s);
}

GSource* LoopTest::startWatchdog(unsigned ms, bool* fired) {
  GSource* s = g_timeout_source_new(ms);
  g_source_set_callback(
      s,
      [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      fired, nullptr);
  g_source_attach(s, ctx_);
  return s;
}

void LoopTest::stopWatchdog(GSource* s) {
  g_source_destroy(s);
  g_source_unref(s);
}

TempDir::TempDir() {
  GError* err = nullptr;
  gchar* p = g_dir_make_tmp("qmtest-XXXXXX", &err);
  if (!p) throw std::runtime_error(err->message);
  path_ = p;
  g_free(p);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace qm::test
