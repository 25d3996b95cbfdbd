#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"

namespace sonwick {
namespace {

TEST(Tunnel, SetURLCallsBackOncePerNewAddressAfterReleasingTheLock) {
  std::vector<std::string> seen;
  std::shared_ptr<tunnel> t;
  t = std::make_shared<tunnel>("quick", std::nullopt, nullptr, [&](const std::string& url) {
    // Reading the address here would deadlock if the lock were still held.
    seen.push_back(url + " / " + t->URL());
  });
  EXPECT_EQ(t->Kind(), "quick");
  EXPECT_EQ(t->URL(), "");
  t->setURL("https://a.trycloudflare.com");
  t->setURL("https://a.trycloudflare.com");
  t->setURL("https://b.trycloudflare.com");
  t->setURL("");  // stored, never reported
  EXPECT_EQ(t->URL(), "");
  t->setURL("https://b.trycloudflare.com");
  EXPECT_EQ(seen, (std::vector<std::string>{"https://a.trycloudflare.com / https://a.trycloudflare.com",
                                            "https://b.trycloudflare.com / https://b.trycloudflare.com",
                                            "https://b.trycloudflare.com / https://b.trycloudflare.com"}));
}

TEST(Tunnel, StopLeavesFixedRecordsAloneAndKillsAQuickClientOnce) {
  tunnel funnel("funnel", "https://mac.tail1.ts.net");
  funnel.Stop();
  EXPECT_EQ(funnel.URL(), "https://mac.tail1.ts.net");

  auto started = Process::start(Command{"sleep", {"60"}});
  ASSERT_TRUE(started);
  Process p = started->process;
  int cancels = 0;
  tunnel quick(
      "quick", p, [&] { ++cancels; }, nullptr);
  quick.Stop();
  EXPECT_EQ(p.wait(), -1);  // killed
  quick.Stop();             // the child is gone and reaped: nothing happens
  EXPECT_EQ(cancels, 2);
}

}  // namespace
}  // namespace sonwick
