// Getting Navidrome and cloudflared: found, already installed, or downloaded,
// digest-checked and unpacked into the bin folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "detect/detect.h"

namespace sonwick {

// Where a release archive is fetched from and the SHA-256 (lower-case hex) it
// must have. An empty digest means "not pinned": nothing is ever installed.
struct Release {
  std::string url;
  std::string sha256;
};

// The shipped releases, from the build settings.
[[nodiscard]] std::string navidromeDownloadURL();
[[nodiscard]] Release navidromeRelease();
[[nodiscard]] Release cloudflaredRelease();

[[nodiscard]] Result<std::string> ensureNavidrome(const Found& f, bool allowDL, const std::string& binDir,
                                                  const Release& release = navidromeRelease());
[[nodiscard]] Result<std::string> ensureCloudflared(const Found& f, bool allowDL, const std::string& binDir,
                                                    const Release& release = cloudflaredRelease());

[[nodiscard]] Status downloadTo(const std::string& url, const std::string& dest);
[[nodiscard]] Result<std::string> extractNavidrome(const std::string& archive, const std::string& binDir);
[[nodiscard]] Result<std::string> extractNamed(const std::string& archive, const std::string& destDir,
                                               const std::string& target, const std::vector<std::string>& names);

}  // namespace sonwick
