#include "main/refresh.h"

#include <thread>

#include "app/app.h"

namespace sonwick {

void refreshPass(serverApp& app) {
  std::string url;
  {
    // The tunnel's own lock is taken inside the application lock, never the
    // other way round.
    std::lock_guard lk(app.mu);
    if (app.tun) url = app.tun->URL();
    if (url.empty()) url = app.state.LastURL;
  }
  // Failures wait for the next pass: nothing to show, nobody to tell.
  if (!url.empty()) (void)ensureRegistered(app, url);
}

void weeklyRefresh(serverApp& app, std::chrono::milliseconds interval) {
  auto next = Clock::now() + interval;
  for (;;) {
    std::this_thread::sleep_until(next);
    refreshPass(app);
    // Like a ticker: passes that a long one overran are dropped, not bunched up.
    next += interval;
    while (next <= Clock::now()) next += interval;
  }
}

}  // namespace sonwick
