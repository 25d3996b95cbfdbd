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

  [[nodiscard]] bool anyPath() const { return !Tailscale.empty() || !Navidrome.empty() || !Cloudflared.empty(); }
};

[[nodiscard]] Found detectTools(const std::string& binDir, int port);
[[nodiscard]] std::vector<std::string> navidromeCandidates(const std::string& binDir);
[[nodiscard]] std::vector<std::string> cloudflaredCandidates(const std::string& binDir);
[[nodiscard]] std::string lookIn(const std::vector<std::string>& paths);
[[nodiscard]] std::string lookCmd(const std::string& name);
[[nodiscard]] bool portOpen(const std::string& host, int port);

}  // namespace sonwick
