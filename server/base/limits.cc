#include "base/limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>

namespace sonwick {

namespace {

size_t toSize(rlim_t v) {
  if (v == RLIM_INFINITY || v > static_cast<rlim_t>(SIZE_MAX)) return SIZE_MAX;
  return static_cast<size_t>(v);
}

}  // namespace

size_t descriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  return toSize(rl.rlim_cur);
}

Result<size_t> raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return failErrno("getrlimit", errno);
  rlim_t want = static_cast<rlim_t>(kWantedDescriptors);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) want = rl.rlim_max;
  // A kernel may hold a process below its hard limit (macOS: kern.maxfilesperproc,
  // and OPEN_MAX for setrlimit itself) and refuse the whole request: then ask for
  // half as much, while that is still a raise.
  while (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    rlimit raised = rl;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      rl.rlim_cur = want;
      break;
    }
    want /= 2;
  }
  return toSize(rl.rlim_cur);
}

}  // namespace sonwick
