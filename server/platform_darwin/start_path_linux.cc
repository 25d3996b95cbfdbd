#include <sys/auxv.h>

#include "platform_darwin/start_path.h"

namespace sonwick {

std::string executablePathFromSystem() {
  // AT_EXECFN is the path given to execve as it stood, unlike /proc/self/exe,
  // which has every link resolved.
  const auto* p = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return p ? std::string(p) : std::string();
}

}  // namespace sonwick
