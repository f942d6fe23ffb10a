#pragma once

// Test fixtures that own temporary state and remove it even when an
// assertion fails.

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quellmark {

struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string pattern = "/tmp/qm-test-XXXXXX";
    path = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~ScratchDir() {
    if (path.rfind("/tmp/qm-test-", 0) == 0) {
      (void)std::system(("chmod -R u+w '" + path + "' 2>/dev/null; rm -rf '" + path + "'").c_str());
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// Points TEMP at a directory and clears TMP and TMPDIR; restores all three.
class ScopedTempEnv {
 public:
  explicit ScopedTempEnv(const std::string& temp) {
    for (int i = 0; i < 3; ++i) {
      const char* value = std::getenv(kNames[i]);
      if (value != nullptr) saved_[i] = value;
      ::unsetenv(kNames[i]);
    }
    ::setenv("TEMP", temp.c_str(), 1);
  }
  ~ScopedTempEnv() {
    for (int i = 0; i < 3; ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  ScopedTempEnv(const ScopedTempEnv&) = delete;
  ScopedTempEnv& operator=(const ScopedTempEnv&) = delete;

 private:
  static constexpr const char* kNames[3] = {"TEMP", "TMP", "TMPDIR"};
  std::optional<std::string> saved_[3];
};

}  // namespace quellmark
