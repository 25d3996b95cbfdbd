// Bridges to the macOS desktop: the folder dialog, the browser, the installed copy
// of the program and the start-at-login agent.
#pragma once

#include <string>

#include "base/error.h"

namespace sonwick {

// Remembers the path under which this program was started and the working folder
// at that moment. Called first thing in main, before anything can change them.
void rememberStartPaths(const char* argv0);

[[nodiscard]] Result<std::string> pickFolder();
void openBrowser(const std::string& address);

[[nodiscard]] Result<std::string> installSelf(const std::string& dataDir);
[[nodiscard]] Status enableAutostart(const std::string& exe);

}  // namespace sonwick
