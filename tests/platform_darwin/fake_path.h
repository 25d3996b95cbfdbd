// A PATH for this test process that holds only the chosen stand-ins (and the
// system folders python3 needs), restored at the end.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace sonwick::testing {

class FakePath {
 public:
  explicit FakePath(const std::vector<std::string>& fakes) {
    const char* old = std::getenv("PATH");
    if (old) old_ = old;
    for (const auto& name : fakes) {
      std::string target = std::string(SONWICK_FAKES_DIR) + "/" + name;
      if (::symlink(target.c_str(), (bin_ / name).c_str()) != 0) throw std::runtime_error("symlink " + name);
    }
    ::setenv("PATH", (bin_.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakePath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
  }
  FakePath(const FakePath&) = delete;
  FakePath& operator=(const FakePath&) = delete;
  [[nodiscard]] const std::string& bin() const { return bin_.path(); }

 private:
  TempDir bin_;
  std::optional<std::string> old_;
};

// Sets environment variables of this process for one scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace sonwick::testing
