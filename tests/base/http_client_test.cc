#include "base/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.h"
#include "web/http_server.h"

namespace sonwick {
namespace {

using namespace std::chrono_literals;

// A loopback server answering by path.
class Loopback {
 public:
  explicit Loopback(HttpHandler h) {
    auto fd = bindListener("127.0.0.1:0");
    port_ = listenerPort(*fd);
    server_ = std::move(*HttpServer::start(std::move(*fd), std::move(h), 1 << 20));
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int port_ = 0;
  std::unique_ptr<HttpServer> server_;
};

TEST(HttpClient, SendsUserAgentAndBodyAndReadsAnyStatus) {
  HttpServerRequest seen;
  Loopback srv([&](const HttpServerRequest& r) {
    seen = r;
    if (r.path == "/moved") return HttpServerResponse{302, {{"Location", "/final"}}, ""};
    return HttpServerResponse{r.path == "/final" ? 200 : 503, {}, "answer"};
  });
  auto resp = httpDo({"PUT", srv.url("/x"), {{"Content-Type", "application/json"}}, std::string(R"({"a":1})")});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "answer");
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.header("User-Agent").value_or(""), "Sonwick-Server/1.0");
  EXPECT_EQ(seen.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(seen.body, R"({"a":1})");

  auto bare = httpDo({"POST", srv.url("/x")});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(seen.header("Content-Type"));  // no body, no Content-Type

  auto followed = httpDo({"GET", srv.url("/moved")});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
}

TEST(HttpClient, NoAnswerIsAnErrorAndTheBodyCapStopsQuietly) {
  EXPECT_FALSE(httpDo({"GET", "http://127.0.0.1:" + std::to_string(testing::freePort()) + "/"}));
  Loopback srv([](const HttpServerRequest& r) {
    if (r.path == "/loop") return HttpServerResponse{302, {{"Location", "/loop"}}, ""};
    return HttpServerResponse{200, {}, std::string(10000, 'x')};
  });
  EXPECT_FALSE(httpDo({"GET", srv.url("/loop")}));  // more than ten redirects
  HttpRequest capped{"GET", srv.url("/big")};
  capped.maxBody = 4096;
  auto r = httpDo(capped);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 4096u);
  EXPECT_FALSE(r->bodyError);
}

TEST(HttpClient, TheTimeLimitCoversTheWholeExchange) {
  std::atomic<bool> release{false};
  Loopback srv([&](const HttpServerRequest&) {
    while (!release) std::this_thread::sleep_for(10ms);
    return HttpServerResponse{200, {}, ""};
  });
  HttpRequest slow{"GET", srv.url("/")};
  slow.timeout = 300ms;
  auto start = Clock::now();
  EXPECT_FALSE(httpDo(slow));
  EXPECT_LT(Clock::now() - start, 3s);
  release = true;
}

}  // namespace
}  // namespace sonwick
