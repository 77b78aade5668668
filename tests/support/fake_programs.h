// Recording stand-ins for system programs, put first on PATH for the life of the object.
#pragma once

#include <string>
#include <vector>

#include "tests/support/loop_fixture.h"

namespace qm::test {

class FakePrograms {
 public:
  // Each name becomes a program on PATH that records its calls (tests/fakes/fake.sh).
  explicit FakePrograms(const std::vector<std::string>& names);
  ~FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  void answer(const std::string& name, int exitCode, const std::string& out = "", const std::string& err = "");
  void sleepBeforeAnswer(const std::string& name, double seconds);
  // Bash code sourced by the fake with the call's arguments in "$@".
  void script(const std::string& name, const std::string& bash);
  // Adds another program to the fake directory (a fake, or removes one to make it missing).
  void add(const std::string& name);
  void remove(const std::string& name);

  // Every call so far: the program name followed by its arguments.
  std::vector<std::vector<std::string>> calls() const;
  std::vector<std::vector<std::string>> callsOf(const std::string& name) const;
  void clearCalls();

  const std::string& dir() const { return _dir.path(); }
  std::string binDir() const { return _dir.path() + "/bin"; }

 private:
  TempDir _dir;
  std::string _oldPath;
  std::string _oldFakeDir;
  bool _hadFakeDir = false;
};

}  // namespace qm::test
