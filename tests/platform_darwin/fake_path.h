// A PATH for this test process that holds only the chosen stand-ins (and the
// system folders python3 needs), restored at the end.
#pragma once

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace sonwick::testing {

class FakePath {
 public:
  explicit FakePath(const std::vector<std::string>& fakes) {
    for (const auto& name : fakes) {
      std::string target = std::string(SONWICK_FAKES_DIR) + "/" + name;
      if (::symlink(target.c_str(), (bin_ / name).c_str()) != 0) throw std::runtime_error("symlink " + name);
    }
    path_.set("PATH", bin_.path() + ":/usr/bin:/bin");
  }
  [[nodiscard]] const std::string& bin() const { return bin_.path(); }

 private:
  TempDir bin_;
  ScopedEnv path_;
};

}  // namespace sonwick::testing
