#include "tunnel/funnel.h"

#include <gtest/gtest.h>

#include <map>

#include "lookup_service.h"
#include "test_support.h"

namespace sonwick {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kFailed =
    "couldn't start Tailscale Funnel. If it's the first time, open the link Tailscale prints, click Enable, "
    "then "
    "try again";
const std::string kTailscale = std::string(SONWICK_FAKES_DIR) + "/tailscale";

// Every knob of the stand-in, unset unless a case sets it.
const char* const kKnobs[] = {"FAKE_TAILSCALE_BG_EXIT",       "FAKE_TAILSCALE_FUNNEL_STATUS",
                              "FAKE_TAILSCALE_SERVE_STATUS",  "FAKE_TAILSCALE_STATUS",
                              "FAKE_TAILSCALE_STATUS_STREAM", "FAKE_TAILSCALE_STATUS_EXIT",
                              "FAKE_TAILSCALE_HANG",          "FAKE_TAILSCALE_DELAY"};

struct Outcome {
  std::string url;  // or the error message
  std::string kind;
  std::string log;  // the commands run, one a line
};

Outcome run(const std::map<std::string, std::string>& knobs, std::chrono::milliseconds limit = 25s,
            const std::string& program = kTailscale) {
  TempDir dir;
  ScopedEnv env("FAKE_TAILSCALE_LOG", dir / "log");
  for (const char* k : kKnobs) {
    auto it = knobs.find(k);
    env.set(k, it == knobs.end() ? std::nullopt : std::optional(it->second));
  }
  auto t = startFunnel(program, 4533, limit);
  Outcome o;
  if (t) {
    o.url = (*t)->URL();
    o.kind = (*t)->Kind();
  } else {
    o.url = t.error().message();
  }
  if (testing::exists(dir / "log")) o.log = testing::readText(dir / "log");
  return o;
}

TEST(Funnel, ReadsTheAddressFromTheFirstStatusThatHasOne) {
  const std::string publish = "funnel --bg 4533\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> knobs;
    const char* url;
    std::string log;
  };
  const Case cases[] = {
      {"funnel status names it", {}, "https://sonwick-mac.tail1234.ts.net", publish + "funnel status\n"},
      {"publish fails, a read still has it",
       {{"FAKE_TAILSCALE_BG_EXIT", "1"}},
       "https://sonwick-mac.tail1234.ts.net",
       publish + "funnel status\n"},
      {"first read empty, second has it; third not run",
       {{"FAKE_TAILSCALE_FUNNEL_STATUS", "No funnel"},
        {"FAKE_TAILSCALE_SERVE_STATUS", "https://b.tail9.ts.net"}},
       "https://b.tail9.ts.net",
       publish + "funnel status\nserve status\n"},
      {"single-label funnel address skipped",
       {{"FAKE_TAILSCALE_FUNNEL_STATUS", "https://mac.ts.net"},
        {"FAKE_TAILSCALE_SERVE_STATUS", ""},
        {"FAKE_TAILSCALE_STATUS", "peer https://Mac.Tail9.TS.net https://mac.Tail9.ts.net"}},
       "https://mac.tail9.ts.net",
       publish + "funnel status\nserve status\nstatus\n"},
      {"capitals lowered; error exit and standard error still read",
       {{"FAKE_TAILSCALE_FUNNEL_STATUS", "https://Sonwick-MAC.Tail1234.ts.net"},
        {"FAKE_TAILSCALE_STATUS_STREAM", "stderr"},
        {"FAKE_TAILSCALE_STATUS_EXIT", "1"}},
       "https://sonwick-mac.tail1234.ts.net",
       publish + "funnel status\n"},
      {"a quick-tunnel address is accepted too",
       {{"FAKE_TAILSCALE_FUNNEL_STATUS", "https://q-1.trycloudflare.com"}},
       "https://q-1.trycloudflare.com",
       publish + "funnel status\n"},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.knobs);
    EXPECT_EQ(o.url, c.url) << c.name;
    EXPECT_EQ(o.kind, "funnel") << c.name;
    EXPECT_EQ(o.log, c.log) << c.name;
  }
}

TEST(Funnel, FailsWithOneMessage) {
  // No read command names an address: all three are tried.
  Outcome none = run({{"FAKE_TAILSCALE_FUNNEL_STATUS", "Funnel off"}, {"FAKE_TAILSCALE_SERVE_STATUS", ""}});
  EXPECT_EQ(none.url, kFailed);
  EXPECT_EQ(none.log, "funnel --bg 4533\nfunnel status\nserve status\nstatus\n");

  EXPECT_EQ(run({}, 25s, "/nonexistent/tailscale").url, kFailed);
}

TEST(Funnel, OneLimitCoversAllCommands) {
  struct Case {
    const char* hang;
    std::string log;
  };
  const Case cases[] = {
      // The publish command is killed at the limit; the reads then fail unrun.
      {"bg", "funnel --bg 4533\n"},
      {"funnel-status", "funnel --bg 4533\nfunnel status\n"},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    Outcome o = run({{"FAKE_TAILSCALE_HANG", c.hang}}, 1500ms);
    auto took = Clock::now() - start;
    EXPECT_EQ(o.url, kFailed) << c.hang;
    EXPECT_EQ(o.log, c.log) << c.hang;
    EXPECT_GE(took, 1400ms) << c.hang;
    EXPECT_LT(took, 20s) << c.hang;  // killed, not waited out
  }
}

}  // namespace
}  // namespace sonwick
