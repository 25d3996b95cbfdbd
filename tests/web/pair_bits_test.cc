#include "web/pair_bits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pair/pair.h"
#include "qr_image.h"
#include "test_support.h"

namespace sonwick {
namespace {

using testing::codeJSON;

State paired() {
  State s;
  s.Registry = "https://lookup.example.test/";
  s.ID = "c0ffee42";
  s.WriteKey = "wk_secret_never_shown";
  s.ReadKey = "rk_9f8e7d";
  s.User = "sonwick";
  s.Pass = "Zx9-q_Lm2";
  s.LastURL = "https://old-owl.trycloudflare.com";
  return s;
}

struct App {
  testing::TempDir dir;
  serverApp app;
  explicit App(State s) : app(dir.path(), std::move(s), nullptr, false, "", "") {}
};

TEST(PairBits, CodeCarriesTheSettingsAndTheRightHint) {
  struct Case {
    const char* name;
    std::shared_ptr<tunnel> tun;
    const char* lastURL;
    const char* hintJSON;  // what follows "p" in the JSON
  };
  const Case cases[] = {
      {"no tunnel: last published address", nullptr, "https://old-owl.trycloudflare.com",
       R"(,"hint":"https://old-owl.trycloudflare.com","n":"Sonwick Server"})"},
      {"no tunnel, nothing published: no hint", nullptr, "", R"(,"n":"Sonwick Server"})"},
      {"funnel: its address", std::make_shared<tunnel>("funnel", "https://mac.tail1234.ts.net"),
       "https://old-owl.trycloudflare.com", R"(,"hint":"https://mac.tail1234.ts.net","n":"Sonwick Server"})"},
      {"quick tunnel without address yet: no hint",
       std::make_shared<tunnel>("quick", std::nullopt, nullptr, nullptr), "https://old-owl.trycloudflare.com",
       R"(,"n":"Sonwick Server"})"},
  };
  for (const Case& c : cases) {
    State s = paired();
    s.LastURL = c.lastURL;
    App a(s);
    (void)a.app.tunnels.install(c.tun);
    auto bits = pairBits(a.app);
    ASSERT_TRUE(bits) << c.name << ": " << bits.error().message();
    EXPECT_EQ(codeJSON(bits->code),
              std::string(R"({"v":1,"reg":"https://lookup.example.test/","id":"c0ffee42","rk":"rk_9f8e7d",)"
                          R"("u":"sonwick","p":"Zx9-q_Lm2")") +
                  c.hintJSON)
        << c.name;
    auto fresh = qrDataURI(bits->code);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(bits->qr, *fresh) << c.name;
  }
}

TEST(PairBits, MissingRequiredSettingGivesNothingAndNoError) {
  for (auto field : {&State::ID, &State::ReadKey, &State::User, &State::Pass}) {
    State s = paired();
    s.*field = "";
    App a(s);
    auto bits = pairBits(a.app);
    ASSERT_TRUE(bits) << bits.error().message();
    EXPECT_TRUE(bits->code.empty());
    EXPECT_TRUE(bits->qr.empty());
  }
}

TEST(PairBits, WriteKeyLookalikeIsAnError) {
  State s = paired();
  s.Pass = "wk";
  App a(s);
  auto bits = pairBits(a.app);
  ASSERT_FALSE(bits);
  EXPECT_EQ(bits.error().message(), "refusing to encode a write key");
}

TEST(PairBits, ImageFollowsEveryChangeOfTheCode) {
  App a(paired());
  auto first = pairBits(a.app);
  ASSERT_TRUE(first);
  auto again = pairBits(a.app);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, first->code);
  EXPECT_EQ(again->qr, first->qr);

  {
    std::lock_guard lock(a.app.mu);
    a.app.state.Pass = "n3w-pass";
  }
  auto changed = pairBits(a.app);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->code, first->code);
  EXPECT_NE(changed->qr, first->qr);
  EXPECT_EQ(changed->qr, qrDataURI(changed->code).value_or(""));
  std::string png;
  ASSERT_TRUE(testing::decodeDataURI(changed->qr, &png));
  EXPECT_EQ(testing::scanQR(png), changed->code);

  {
    std::lock_guard lock(a.app.mu);
    a.app.state.Pass = "Zx9-q_Lm2";
  }
  auto back = pairBits(a.app);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->code, first->code);
  EXPECT_EQ(back->qr, first->qr);
}

TEST(PairBits, ImageMatchesItsCodeWhileTheCodeChangesUnderneath) {
  App a(paired());
  std::atomic<bool> stop = false;
  std::thread changer([&] {
    for (int i = 0; !stop; i++) {
      std::lock_guard lock(a.app.mu);
      a.app.state.Pass = "pass-" + std::to_string(i % 3);
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 15; i++) {
        auto bits = pairBits(a.app);
        if (!bits || bits->qr != qrDataURI(bits->code).value_or("")) mismatches++;
      }
    });
  }
  for (auto& r : readers) r.join();
  stop = true;
  changer.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace sonwick
