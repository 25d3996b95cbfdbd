#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace sonwick {
namespace {

void writeAll(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::string line;
  line.reserve(kLogPrefix.size() + message.size() + 1);
  line += kLogPrefix;
  line += message;
  line += '\n';
  writeAll(line);
}

void printLine(std::string_view message) {
  std::string line(message);
  line += '\n';
  writeAll(line);
}

}  // namespace sonwick
