#include "base/process_platform.h"

namespace sonwick {

void closeOthersInChild(posix_spawn_file_actions_t& actions, short& /*flags*/, bool /*inheritOut*/,
                        bool /*inheritErr*/) {
  // Descriptors that are not close-on-exec (made by a library, or in the gap
  // before fcntl) are closed too: a listener or a pipe kept open by a long-lived
  // child (Navidrome) would outlive us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace sonwick
