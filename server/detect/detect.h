// Tool discovery: what is already on this computer.
#pragma once

#include <string>
#include <vector>

namespace sonwick {

struct Found {
  std::string Tailscale;
  std::string Navidrome;
  std::string Cloudflared;
  bool NavidromeRunning = false;
  int NavidromePort = 0;

  [[nodiscard]] bool anyPath() const {
    return !Tailscale.empty() || !Navidrome.empty() || !Cloudflared.empty();
  }
};

// The fixed places each program may lie at, in the order tried. The shipped lists
// are absolute macOS paths; tests pass folders of their own.
struct ToolPlaces {
  std::vector<std::string> tailscale;
  std::vector<std::string> cloudflared;
  std::vector<std::string> navidrome;
};

[[nodiscard]] ToolPlaces shippedToolPlaces(const std::string& binDir);

[[nodiscard]] Found detectTools(const std::string& binDir, int port);
// The same search over other fixed places.
[[nodiscard]] Found detectTools(const ToolPlaces& places, int port);
[[nodiscard]] std::vector<std::string> navidromeCandidates(const std::string& binDir);
[[nodiscard]] std::vector<std::string> cloudflaredCandidates(const std::string& binDir);
[[nodiscard]] std::string lookIn(const std::vector<std::string>& paths);
[[nodiscard]] std::string lookCmd(const std::string& name);
[[nodiscard]] bool portOpen(const std::string& host, int port);

}  // namespace sonwick
