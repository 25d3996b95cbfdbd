#include "main/refresh.h"

#include <thread>

namespace sonwick {

// Placeholder until registration lands: sleeps for ever.
void weeklyRefresh(serverApp&, std::chrono::milliseconds interval) {
  for (;;) std::this_thread::sleep_for(interval);
}

}  // namespace sonwick
