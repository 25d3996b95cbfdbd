// Keeps what this program started running: a Navidrome that ends by itself is
// started again after a pause that grows with each end in a row.

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/app.h"
#include "base/files.h"
#include "navidrome/navidrome.h"

namespace sonwick {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNavidromePidFile = "navidrome.pid";

// Sleeps for `pause`, waking early when the program begins to end. False when it
// does: nothing new may be started then.
bool sleepUnlessStopping(const serverApp& app, std::chrono::milliseconds pause) {
  const auto until = Clock::now() + pause;
  while (Clock::now() < until) {
    if (app.stopping.load()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(100ms, until - Clock::now()));
  }
  return !app.stopping.load();
}

}  // namespace

std::chrono::milliseconds RestartPause::afterEnd(Clock::time_point now) {
  // A child that stayed up for a while ended for a reason of the moment: start
  // over from the shortest pause.
  if (now - started >= kSteadyFor) next = kFirstPause;
  const auto pause = next;
  next = std::min(next * 2, kLongestPause);
  return pause;
}

void recordNavidrome(const serverApp& app, pid_t pid) {
  (void)writeFileAtomic(joinPath(app.data, kNavidromePidFile), std::to_string(pid) + "\n", 0600);
}

void superviseNavidrome(serverApp& app, const std::string& program, const std::string& config, Process proc) {
  std::thread([&app, program, config, proc]() mutable {
    RestartPause pause;
    pause.started = Clock::now();
    for (;;) {
      // Told by the child's own end, not by polling.
      proc.wait();
      if (!sleepUnlessStopping(app, pause.afterEnd(Clock::now()))) return;
      {
        std::lock_guard lk(app.mu);
        // A later flow took over (it started or adopted another), or the program
        // is ending: this one is no longer ours to keep.
        if (!app.navCmd || app.navCmd->pid() != proc.pid()) return;
      }
      if (app.flows.busy()) return;  // the running flow sees the port silent and starts one itself
      auto fresh = startNavidrome(program, config);
      pause.started = Clock::now();
      if (!fresh) continue;  // proc has ended: the next wait returns at once, after a longer pause
      recordNavidrome(app, fresh->pid());
      {
        std::lock_guard lk(app.mu);
        if (app.stopping.load() || !app.navCmd || app.navCmd->pid() != proc.pid()) {
          fresh->kill();
          return;
        }
        app.navCmd = *fresh;
      }
      proc = *fresh;
    }
  }).detach();
}

}  // namespace sonwick
