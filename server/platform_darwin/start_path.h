// The path the system started this program by, looked up the way each system
// allows (start_path_linux.cc, start_path_darwin.cc, picked by CMake).
#pragma once

#include <string>

namespace sonwick {

// The path handed to exec, with no link in it resolved, so that a copy started
// through a link is found where the user put the link; empty when the system
// gives none.
[[nodiscard]] std::string executablePathFromSystem();

}  // namespace sonwick
