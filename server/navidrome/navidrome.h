// Navidrome: configuration, launch, waiting for it, and its first account.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"

namespace sonwick {

// "navidrome already has a user": one value, made when the program starts, and
// recognised by identity (Error::is), never by its text.
extern const Error errNavidromeHasUser;

[[nodiscard]] Status writeNavidromeConfig(const std::string& path, const std::string& musicFolder,
                                          const std::string& dataFolder, int port);
// Started, never waited for by the caller; reaped in the background when it ends.
[[nodiscard]] Result<Process> startNavidrome(const std::string& program, const std::string& config);
[[nodiscard]] Status waitHTTP(const std::string& url, std::chrono::milliseconds limit);
[[nodiscard]] Status createNavidromeAdmin(const std::string& base, const std::string& user,
                                          const std::string& pass);

// Go's %q: a double-quoted string with Go's escapes; printable characters (letters
// outside ASCII included) written directly in UTF-8, invalid bytes as \xNN.
[[nodiscard]] std::string quoteGo(std::string_view s);

}  // namespace sonwick
