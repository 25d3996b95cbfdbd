// Test-only program: an HTTP server under a descriptor limit of the test's choice,
// so the test can use up its descriptors without using up its own.
//
//   http_limits_child <soft limit, or "raise"> <descriptors to leave free, or -1>
//
// With a number of descriptors to leave free, it opens /dev/null until none is
// left and closes that many again: the rest of a program holding all but a few.
// Prints the port, then serves until killed. Every answer's body is the CPU time
// the process has used so far, in microseconds.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/limits.h"
#include "base/unique_fd.h"
#include "web/http_server.h"

using namespace sonwick;

namespace {

long long cpuMicros() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: http_limits_child <soft limit|raise> <free descriptors|-1>\n");
    return 2;
  }
  if (std::string(argv[1]) == "raise") {
    (void)raiseDescriptorLimit();
  } else {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::strtoul(argv[1], nullptr, 10);
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 3;
  }
  auto fd = bindListener("127.0.0.1:0");
  if (!fd) return 4;
  int port = listenerPort(*fd);
  auto server = HttpServer::start(std::move(*fd), [](const HttpServerRequest&) {
    return HttpServerResponse{.status = 200, .headers = {}, .body = std::to_string(cpuMicros())};
  });
  if (!server) return 5;
  std::vector<UniqueFd> held;
  if (long leave = std::strtol(argv[2], nullptr, 10); leave >= 0) {
    for (;;) {
      UniqueFd f(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!f) break;
      held.push_back(std::move(f));
    }
    for (long i = 0; i < leave && !held.empty(); ++i) held.pop_back();
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  for (;;) ::pause();
}
