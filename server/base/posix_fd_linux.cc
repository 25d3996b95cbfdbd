#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/posix_fd.h"

namespace sonwick {

Result<Pipe> makePipe() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return failErrno("pipe", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd> makeSocket(int family, int type, int protocol, bool nonBlocking) {
  int flags = SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
  UniqueFd fd(::socket(family, type | flags, protocol));
  if (!fd) return failErrno("socket", errno);
  return fd;
}

ssize_t sendNoSignal(int fd, const void* data, size_t len) {
  return ::send(fd, data, len, MSG_NOSIGNAL);
}

void closeDescriptorsFrom(int first) {
  // close_range needs Linux 5.9; on an older kernel close them one by one.
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
  for (int fd = first, end = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < end; ++fd) ::close(fd);
}

}  // namespace sonwick
