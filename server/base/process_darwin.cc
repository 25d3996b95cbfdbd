#include <unistd.h>

#include "base/process_platform.h"

namespace sonwick {

void closeOthersInChild(posix_spawn_file_actions_t& actions, short& flags, bool inheritOut, bool inheritErr) {
  // Only what the file actions name reaches the child: a listener or a pipe kept
  // open by a long-lived child (Navidrome) would outlive us. A standard stream
  // passed on as it stands is named by nothing else, so without "inherit" it would
  // be closed and the child would write into nothing (or into the next file it
  // opens as descriptor 1 or 2).
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  if (inheritOut) posix_spawn_file_actions_addinherit_np(&actions, STDOUT_FILENO);
  if (inheritErr) posix_spawn_file_actions_addinherit_np(&actions, STDERR_FILENO);
}

}  // namespace sonwick
