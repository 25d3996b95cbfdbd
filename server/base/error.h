// Errors as values. Every fallible operation returns std::expected<T, Error>; no
// exceptions cross our code. An Error carries one message, and the errno of a
// system call that failed (failErrno) for a caller that must decide by its cause.
// Two errors are the same error only when they come from the same construction: a
// sentinel (such as errNavidromeHasUser) is made once and recognised with is(),
// never by its text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace sonwick {

class Error {
 public:
  explicit Error(std::string message, int code = 0)
      : msg_(std::make_shared<const std::string>(std::move(message))), code_(code) {}

  [[nodiscard]] const std::string& message() const { return *msg_; }
  // The errno behind a failed system call; 0 for every other error.
  [[nodiscard]] int code() const { return code_; }
  // Identity, not text: a copy of a sentinel is the sentinel.
  [[nodiscard]] bool is(const Error& other) const { return msg_ == other.msg_; }

 private:
  std::shared_ptr<const std::string> msg_;
  int code_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(const Error& e) {
  return std::unexpected(e);
}

// "<what>: <strerror(errno)>" in the form the system's lower layers report
// file-system and process failures; the error keeps `err` as its code().
std::unexpected<Error> failErrno(std::string_view what, int err);

}  // namespace sonwick
