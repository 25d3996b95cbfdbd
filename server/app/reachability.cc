// Whether the published address really reaches our Navidrome: a tunnel whose
// client still runs can stop carrying anything (a quick tunnel's edge forgot it, a
// funnel's settings were changed), and nothing else would notice. So the program
// asks its own public address from outside, as the phone would.

#include <algorithm>
#include <string>
#include <utility>

#include "app/app.h"
#include "base/http_client.h"
#include "base/log.h"

namespace sonwick {
namespace {

constexpr const char* kPingPath = "/rest/ping.view?f=json&v=1.16.1&c=Sonwick";
constexpr const char* kMsgRestarting = "the secure address didn't answer twice in a row; opening it again";
// A failure can be of the moment (a lost Wi-Fi, a slow edge): only this many in a
// row, for the same address, start the tunnel anew.
constexpr int kFailuresBeforeRestart = 2;

}  // namespace

std::optional<bool> checkReachabilityOnce(serverApp& app) {
  std::string url;
  {
    std::lock_guard lk(app.mu);
    url = app.tun ? app.tun->URL() : "";
  }
  if (url.empty()) return std::nullopt;
  while (!url.empty() && url.back() == '/') url.pop_back();

  HttpRequest req{"GET", url + kPingPath};
  req.timeout = app.checkLimit;
  req.maxBody = 0;  // only the status matters
  auto resp = httpDo(req);
  // Any answer below 500 came from Navidrome (even one refusing the request); a
  // 5xx is the tunnel's edge telling that nothing answers behind it.
  const bool reachable = resp && resp->status < 500;
  const std::string checkedAt = formatRFC3339(app.now());
  app.setUI([&](uiState& v) {
    v.Reachable = reachable;
    v.CheckedAt = checkedAt;
  });

  bool restart = false;
  {
    auto& r = app.reach;
    std::lock_guard lk(r.mu);
    // A new address starts with a clean slate: the old one's failures say nothing
    // of it.
    if (url != r.lastChecked) {
      r.lastChecked = url;
      r.failures = 0;
    }
    if (reachable) {
      r.failures = 0;
    } else if (++r.failures >= kFailuresBeforeRestart) {
      r.failures = 0;
      restart = true;
    }
  }
  if (restart) {
    logLine(kMsgRestarting);
    restartTunnel(app);
  }
  return reachable;
}

void checkReachabilitySoon(serverApp& app) {
  auto& r = app.reach;
  std::lock_guard lk(r.mu);
  const auto due = Clock::now() + app.checkSettle;
  r.next = r.forced ? std::min(r.next, due) : due;
  r.forced = true;
  r.cv.notify_all();
}

void runReachabilityChecks(serverApp& app) {
  auto& r = app.reach;
  {
    std::lock_guard lk(r.mu);
    if (!r.forced) r.next = Clock::now() + app.checkEvery;
  }
  for (;;) {
    bool forced;
    {
      std::unique_lock lk(r.mu);
      // r.next is read again after every wake: a publication brings it forward.
      while (!app.stopping.load() && Clock::now() < r.next) r.cv.wait_until(lk, r.next);
      if (app.stopping.load()) return;
      forced = std::exchange(r.forced, false);
      r.next = Clock::now() + app.checkEvery;
    }
    // The periodic check waits for "ready": before, there is nothing to keep up.
    if (!forced && app.snapshot().Phase != kPhaseReady) continue;
    (void)checkReachabilityOnce(app);
  }
}

void endReachabilityChecks(serverApp& app) {
  auto& r = app.reach;
  std::lock_guard lk(r.mu);
  r.cv.notify_all();
}

}  // namespace sonwick
