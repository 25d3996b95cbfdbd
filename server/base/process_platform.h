// The one part of starting a child that differs between Linux and macOS: making
// sure that no descriptor of ours but the standard streams reaches it. Defined in
// process_linux.cc and process_darwin.cc, picked by CMake by name.
#pragma once

#include <spawn.h>

namespace sonwick {

// Adds to a spawn's file actions and flags what closes every descriptor of ours in
// the child except 0, 1 and 2. `inheritOut` and `inheritErr` say that standard
// output or error is passed on as it stands (no file action names it). Call after
// the file actions that set up 0, 1 and 2.
void closeOthersInChild(posix_spawn_file_actions_t& actions, short& flags, bool inheritOut, bool inheritErr);

}  // namespace sonwick
