// Supervision of what the program started, with real child processes.
#include <gtest/gtest.h>
#include <signal.h>

#include "app/app.h"
#include "detect/detect.h"
#include "navidrome/navidrome.h"
#include "test_support.h"

namespace sonwick {
namespace {

using namespace std::chrono_literals;

TEST(RestartPause, GrowsToFiveMinutesAndStartsOverAfterTenMinutesUp) {
  RestartPause p;
  const auto t0 = Clock::now();
  std::vector<long> seen;
  for (int i = 0; i < 11; ++i) {
    p.started = t0;
    seen.push_back(static_cast<long>(p.afterEnd(t0 + 5s).count() / 1000));
  }
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
  p.started = t0;
  EXPECT_EQ(p.afterEnd(t0 + 10min).count(), 1000);  // it had stayed up: start over
  p.started = t0 + 10min;  // started again, and ended a second later
  EXPECT_EQ(p.afterEnd(t0 + 10min + 1s).count(), 2000);
}

// Our Navidrome killed while the program runs: noticed from its end, started again
// with the same configuration, written down again; not once the program ends.
TEST(SuperviseNavidrome, ANavidromeThatEndsIsStartedAgain) {
  // The supervisor runs on a task of its own, so its record must outlive the test.
  static testing::TempDir* dir = new testing::TempDir;
  static serverApp* app = new serverApp(dir->path(), State{}, nullptr, false, "", "127.0.0.1:0");
  const int port = testing::freePort();
  const std::string config = dir->path() + "/navidrome.toml";
  const std::string program = std::string(SONWICK_FAKES_DIR) + "/navidrome";
  ASSERT_TRUE(writeNavidromeConfig(config, dir->path(), dir->path() + "/navidrome-data", port));
  auto proc = startNavidrome(program, config);
  ASSERT_TRUE(proc);
  recordNavidrome(*app, proc->pid());
  {
    std::lock_guard lk(app->mu);
    app->navCmd = *proc;
  }
  superviseNavidrome(*app, program, config, *proc);
  ASSERT_TRUE(testing::eventually([&] { return portOpen("127.0.0.1", port); }, 30s));

  auto current = [&] {
    std::lock_guard lk(app->mu);
    return app->navCmd ? app->navCmd->pid() : 0;
  };
  for (int round = 0; round < 2; ++round) {
    const pid_t before = current();
    ::kill(-before, SIGKILL);
    ASSERT_TRUE(testing::eventually([&] { return current() != before && portOpen("127.0.0.1", port); }, 20s))
        << "round " << round;
    EXPECT_EQ(testing::readText(dir->path() + "/navidrome.pid"), std::to_string(current()) + "\n");
  }

  app->stopping = true;
  const pid_t last = current();
  ::kill(-last, SIGKILL);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(current(), last);
  EXPECT_FALSE(portOpen("127.0.0.1", port));
}

}  // namespace
}  // namespace sonwick
