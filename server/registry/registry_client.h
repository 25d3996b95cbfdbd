// The lookup service client: register once, publish the current address.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonwick {

// One path segment, escaped: letters, digits and - _ . ~ $ & + : = @ stand for
// themselves; every other byte, "/" included, becomes %XX in upper case.
[[nodiscard]] std::string escapePathSegment(std::string_view s);

struct registerRes {
  std::string ID;
  std::string WriteKey;
  std::string ReadKey;
};

class registryClient {
 public:
  // From the saved Registry setting: the built-in default when empty, then every
  // trailing "/" removed.
  explicit registryClient(std::string_view registry,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }

  struct Answer {
    long status = 0;
    std::string body;  // at most the first 4096 bytes
  };
  // One request: method, path appended to the base, the write key (empty: no
  // Authorization) and an optional JSON body.
  [[nodiscard]] Result<Answer> do_(std::string_view method, std::string_view path, std::string_view key,
                                   const std::optional<std::string>& jsonBody) const;
  [[nodiscard]] Result<registerRes> Register() const;
  [[nodiscard]] Status Put(std::string_view id, std::string_view writeKey, std::string_view url) const;

 private:
  std::string base_;
  std::chrono::milliseconds timeout_;
};

}  // namespace sonwick
