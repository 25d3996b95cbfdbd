// Getting Navidrome and cloudflared: found, already installed, or downloaded,
// digest-checked and unpacked into the bin folder.
#pragma once

#include <cstddef>
#include <functional>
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

// The largest download taken; a longer body is cut here and the digest check
// rejects what was kept.
inline constexpr size_t kMaxDownload = 125829120;  // 120 MiB
// The largest program unpacked from an archive (both are well under 100 MiB).
inline constexpr size_t kMaxProgram = 256u << 20;

// The shipped releases, from the build settings.
[[nodiscard]] std::string navidromeDownloadURL();
[[nodiscard]] Release navidromeRelease();
[[nodiscard]] Release cloudflaredRelease();

[[nodiscard]] Result<std::string> ensureNavidrome(const Found& f, bool allowDL, const std::string& binDir,
                                                  const Release& release = navidromeRelease());
[[nodiscard]] Result<std::string> ensureCloudflared(const Found& f, bool allowDL, const std::string& binDir,
                                                    const Release& release = cloudflaredRelease());

[[nodiscard]] Status downloadTo(const std::string& url, const std::string& dest,
                                size_t maxBytes = kMaxDownload);
// Only a regular entry of at most maxBytes is taken; an empty one is refused.
[[nodiscard]] Result<std::string> extractNavidrome(const std::string& archive, const std::string& binDir,
                                                   size_t maxBytes = kMaxProgram);
[[nodiscard]] Result<std::string> extractNamed(const std::string& archive, const std::string& destDir,
                                               const std::string& target,
                                               const std::vector<std::string>& names,
                                               size_t maxBytes = kMaxProgram);

// A byte stream read in pieces: fills up to `len` bytes of `buf` and gives how
// many it filled, 0 at the end.
using ByteReader = std::function<Result<size_t>(char* buf, size_t len)>;

// Writes the whole stream as a program (mode 0700) through "<dest>.tmp" and a
// rename; a stream longer than maxBytes or empty is refused and leaves nothing.
[[nodiscard]] Status writeExe(const std::string& dest, const ByteReader& stream,
                              size_t maxBytes = kMaxProgram);

// A program we can run: a non-empty regular file with execute permission. An
// installed program that is not is taken as missing and installed again.
[[nodiscard]] bool usableProgram(const std::string& path);

// The lower-case hex SHA-256 of a file, read as a stream.
[[nodiscard]] Result<std::string> sha256File(const std::string& path);

}  // namespace sonwick
