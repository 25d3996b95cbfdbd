// The few descriptor calls whose best form differs between Linux and macOS. Shared
// code calls these and nothing platform-specific; posix_fd_linux.cc and
// posix_fd_darwin.cc (picked by CMake by name) hold the two forms. On Linux the
// close-on-exec and non-blocking flags are set atomically at creation; macOS cannot
// set them at creation, so there they are set with fcntl right after (our children
// are started with POSIX_SPAWN_CLOEXEC_DEFAULT, so the gap cannot leak a
// descriptor into one of them).
#pragma once

#include "base/error.h"
#include "base/unique_fd.h"

namespace sonwick {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose two ends are close-on-exec.
[[nodiscard]] Result<Pipe> makePipe();

// A close-on-exec socket; non-blocking when asked. On macOS it also never raises
// SIGPIPE (SO_NOSIGPIPE), as sendNoSignal's flag does per call on Linux.
[[nodiscard]] Result<UniqueFd> makeSocket(int family, int type, int protocol, bool nonBlocking = false);

// send(2) that never raises SIGPIPE for a peer that went away.
[[nodiscard]] ssize_t sendNoSignal(int fd, const void* data, size_t len);

// Closes every descriptor from `first` up. Async-signal-safe: it runs in a forked
// child of a process that has other threads.
void closeDescriptorsFrom(int first);

}  // namespace sonwick
