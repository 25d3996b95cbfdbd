#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/posix_fd.h"

namespace sonwick {
namespace {

Status setFlags(int fd, bool nonBlocking) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return failErrno("fcntl", errno);
  if (nonBlocking) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return failErrno("fcntl", errno);
  }
  return {};
}

}  // namespace

Result<Pipe> makePipe() {
  int fds[2] = {-1, -1};
  if (::pipe(fds) != 0) return failErrno("pipe", errno);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (auto r = setFlags(p.read.get(), false); !r) return std::unexpected(r.error());
  if (auto r = setFlags(p.write.get(), false); !r) return std::unexpected(r.error());
  return p;
}

Result<UniqueFd> makeSocket(int family, int type, int protocol, bool nonBlocking) {
  UniqueFd fd(::socket(family, type, protocol));
  if (!fd) return failErrno("socket", errno);
  if (auto r = setFlags(fd.get(), nonBlocking); !r) return std::unexpected(r.error());
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  return fd;
}

ssize_t sendNoSignal(int fd, const void* data, size_t len) {
  // Sockets made by makeSocket carry SO_NOSIGPIPE; others rely on SIGPIPE being
  // ignored, which main does first thing.
  return ::send(fd, data, len, 0);
}

void closeDescriptorsFrom(int first) {
  for (int fd = first, end = ::getdtablesize(); fd < end; ++fd) ::close(fd);
}

}  // namespace sonwick
