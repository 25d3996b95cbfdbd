#include "detect/detect.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "base/defaults.h"
#include "base/files.h"
#include "base/posix_fd.h"
#include "base/process.h"
#include "base/unique_fd.h"

namespace sonwick {
namespace {

constexpr auto kProbeLimit = std::chrono::milliseconds(400);
// Navidrome's own default port, probed when no port is saved.

// The search path's answer first: a program the user put on PATH is the one they
// mean, even when an older copy sits in our bin folder.
std::string firstOf(const std::string& onPath, const std::string& fixed) {
  return onPath.empty() ? fixed : onPath;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

// One non-blocking connect, waited for with poll until the deadline.
bool connectBefore(const addrinfo& ai, Deadline deadline) {
  auto made = makeSocket(ai.ai_family, ai.ai_socktype, ai.ai_protocol, true);
  if (!made) return false;
  const UniqueFd fd = std::move(*made);
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return false;
    return soErr == 0;
  }
}

}  // namespace

// Homebrew installs into /opt/homebrew/bin on Apple silicon and /usr/local/bin on
// Intel Macs, neither of which is on the PATH launchd gives the agent at login:
// both are searched, so that what a first run from a Terminal found is found at
// login too.

std::vector<std::string> navidromeCandidates(const std::string& binDir) {
  std::vector<std::string> out;
  if (!binDir.empty()) out.push_back(joinPath(binDir, "navidrome"));
  out.push_back("/opt/navidrome/navidrome");
  out.push_back("/usr/local/bin/navidrome");
  out.push_back("/opt/homebrew/bin/navidrome");
  return out;
}

std::vector<std::string> cloudflaredCandidates(const std::string& binDir) {
  std::vector<std::string> out;
  if (!binDir.empty()) out.push_back(joinPath(binDir, "cloudflared"));
  out.push_back("/usr/local/bin/cloudflared");
  out.push_back("/opt/homebrew/bin/cloudflared");
  return out;
}

ToolPlaces shippedToolPlaces(const std::string& binDir) {
  return {{"/Applications/Tailscale.app/Contents/MacOS/Tailscale", "/opt/homebrew/bin/tailscale",
           "/usr/local/bin/tailscale"},
          cloudflaredCandidates(binDir),
          navidromeCandidates(binDir)};
}

std::string lookIn(const std::vector<std::string>& paths) {
  // Execute permission is deliberately not checked here: these are places the
  // programs are installed to, and a file there is taken as the program.
  for (const auto& p : paths) {
    if (!p.empty() && fileKind(p) == FileKind::Other) return p;
  }
  return {};
}

std::string lookCmd(const std::string& name) {
  auto found = lookPath(name);
  return found ? *found : std::string();
}

bool portOpen(const std::string& host, int port) {
  if (port < 1 || port > 65535) return false;
  const Deadline deadline = Clock::now() + kProbeLimit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return false;
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(res);
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (Clock::now() >= deadline) return false;
    if (connectBefore(*ai, deadline)) return true;
  }
  return false;
}

Found detectTools(const ToolPlaces& places, int port) {
  Found f;
  f.NavidromePort = port == 0 ? kDefaultNavidromePort : port;
  // Both lookups are made every time, so what is found never depends on which
  // one happens to answer first.
  f.Tailscale = firstOf(lookCmd("tailscale"), lookIn(places.tailscale));
  f.Cloudflared = firstOf(lookCmd("cloudflared"), lookIn(places.cloudflared));
  f.Navidrome = firstOf(lookCmd("navidrome"), lookIn(places.navidrome));
  f.NavidromeRunning = portOpen("127.0.0.1", f.NavidromePort);
  return f;
}

Found detectTools(const std::string& binDir, int port) {
  return detectTools(shippedToolPlaces(binDir), port);
}

}  // namespace sonwick
