#include <mach-o/dyld.h>

#include <cstdint>

#include "platform_darwin/start_path.h"

namespace sonwick {

std::string executablePathFromSystem() {
  // The first call only reports the size needed; the path is not resolved, like
  // the one execve was given.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  const auto end = buf.find('\0');
  if (end != std::string::npos) buf.resize(end);
  return buf;
}

}  // namespace sonwick
