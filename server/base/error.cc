#include "base/error.h"

#include <cstring>

namespace sonwick {

std::unexpected<Error> failErrno(std::string_view what, int err) {
  std::string m(what);
  m += ": ";
  m += std::strerror(err);
  return std::unexpected(Error(std::move(m), err));
}

}  // namespace sonwick
