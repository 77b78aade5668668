/*
 * Puts a private directory of symlinks at the front of PATH, so that programs started by the
 * tested code resolve to one shared script. The test and that script communicate through files in
 * the temporary directory named by QM_FAKE_DIR: answers go in as files prefixed with the program's
 * name, and calls come back through a log. The environment is process-wide, so objects whose lives
 * overlap must end in reverse order for the old values to return.
 */
#include "tests/support/fake_programs.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qm::test {

FakePrograms::FakePrograms(const std::vector<std::string>& names) {
  std::filesystem::create_directories(binDir());
  for (const auto& n : names) add(n);
  const char* path = std::getenv("PATH");
  _oldPath = path ? path : "/usr/bin:/bin";
  setenv("PATH", (binDir() + ":" + _oldPath).c_str(), 1);
  // An unset variable and an empty one are told apart, so the destructor can unset it again.
  if (const char* fd = std::getenv("QM_FAKE_DIR")) {
    _hadFakeDir = true;
    _oldFakeDir = fd;
  }
  setenv("QM_FAKE_DIR", dir().c_str(), 1);
  writeFile(dir() + "/calls.log", "");
}

FakePrograms::~FakePrograms() {
  setenv("PATH", _oldPath.c_str(), 1);
  if (_hadFakeDir)
    setenv("QM_FAKE_DIR", _oldFakeDir.c_str(), 1);
  else
    unsetenv("QM_FAKE_DIR");
}

void FakePrograms::add(const std::string& name) {
  std::string link = binDir() + "/" + name;
  std::error_code ec;
  // Creating a symlink over an existing name throws, so an earlier one goes first; its absence is
  // no error.
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(std::string(QM_FAKES_DIR) + "/fake.sh", link);
}

void FakePrograms::remove(const std::string& name) {
  std::error_code ec;
  std::filesystem::remove(binDir() + "/" + name, ec);
}

void FakePrograms::answer(const std::string& name, int exitCode, const std::string& out, const std::string& err) {
  writeFile(dir() + "/" + name + ".exit", std::to_string(exitCode));
  writeFile(dir() + "/" + name + ".stdout", out);
  writeFile(dir() + "/" + name + ".stderr", err);
}

void FakePrograms::sleepBeforeAnswer(const std::string& name, double seconds) {
  writeFile(dir() + "/" + name + ".sleep", std::to_string(seconds));
}

void FakePrograms::script(const std::string& name, const std::string& bash) {
  writeFile(dir() + "/" + name + ".script", bash);
}

std::vector<std::vector<std::string>> FakePrograms::calls() const {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(readFile(dir() + "/calls.log"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> call;
    std::string part;
    std::istringstream ls(line);
    while (std::getline(ls, part, '\x1f')) call.push_back(part);
    // getline yields no last part after a trailing separator, so an empty final argument would be
    // lost. "ip\x1f" splits into just "ip", and this adds the "" after it.
    if (!line.empty() && line.back() == '\x1f') call.push_back("");
    out.push_back(call);
  }
  return out;
}

std::vector<std::vector<std::string>> FakePrograms::callsOf(const std::string& name) const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : calls())
    if (!c.empty() && c[0] == name) out.push_back(c);
  return out;
}

void FakePrograms::clearCalls() { writeFile(dir() + "/calls.log", ""); }

}  // namespace qm::test
