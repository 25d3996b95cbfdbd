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
// Whether what answers at the base address is Navidrome: its ping answers with a
// Subsonic JSON object. Anything can accept connections on a port; only Navidrome
// may receive the saved password or be put on a public address.
[[nodiscard]] bool isNavidrome(const std::string& base);
[[nodiscard]] Status createNavidromeAdmin(const std::string& base, const std::string& user,
                                          const std::string& pass);

// A TOML basic string, in the manner of Go's %q: printable characters (letters
// outside ASCII included) written directly in UTF-8, a quote and a backslash
// escaped, \b \f \n \r \t, every other character as \uXXXX or \UXXXXXXXX.
// Text with a NUL or invalid UTF-8 cannot be a TOML string (or a folder name):
// an error.
[[nodiscard]] Result<std::string> quoteToml(std::string_view s);

}  // namespace sonwick
