// The status request over loopback, in phase "setup" and in phase "ready" (which
// builds the pairing code and its QR image for every answer), in the same run.
// Goal: ready within 1.5 times setup.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/posix_fd.h"
#include "base/unique_fd.h"
#include "web/control_panel.h"

namespace sonwick {
namespace {

constexpr std::string_view kBenchToken = "bench-secret-0123456789abcdef";

// One keep-alive connection, so the figure is the request and its answer, not a
// TCP handshake.
class Client {
 public:
  explicit Client(int port) {
    auto fd = makeSocket(AF_INET, SOCK_STREAM, 0);
    if (!fd) return;
    fd_ = std::move(*fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    request_ = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nX-Sonwick-Token: " + std::string(kBenchToken) + "\r\n\r\n";
  }
  // Sends one status request and reads its whole answer; the answer's size, or 0
  // when there is none or it is not a 200 (a refused secret would be measured
  // otherwise).
  size_t status() {
    if (!ok_ || sendNoSignal(fd_.get(), request_.data(), request_.size()) < 0) return 0;
    buf_.clear();
    size_t want = std::string::npos;
    char chunk[16384];
    while (buf_.size() < want) {
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      buf_.append(chunk, static_cast<size_t>(n));
      if (want == std::string::npos) {
        auto end = buf_.find("\r\n\r\n");
        auto len = buf_.find("Content-Length: ");
        if (end == std::string::npos || len == std::string::npos) continue;
        want = end + 4 + std::strtoul(buf_.c_str() + len + 16, nullptr, 10);
      }
    }
    return buf_.starts_with("HTTP/1.1 200 ") ? buf_.size() : 0;
  }

 private:
  UniqueFd fd_;
  bool ok_ = false;
  std::string request_;
  std::string buf_;
};

struct Panel {
  explicit Panel(bool ready)
      : data(std::filesystem::temp_directory_path() / ("sonwick-bench-" + std::to_string(::getpid()))),
        app(data, State{}, nullptr, false, "", "") {
    app.panelToken = kBenchToken;
    if (ready) {
      std::lock_guard lk(app.mu);
      app.state.Registry = "https://lookup.sonwick.app";
      app.state.ID = "0123456789abcdef";
      app.state.ReadKey = "rk_0123456789abcdefghijkl";
      app.state.User = "sonwick";
      app.state.Pass = "generated-password-24chr";
      app.state.LastURL = "https://quietly-brave-otter-lamp.trycloudflare.com";
      app.ui.Phase = kPhaseReady;
      app.ui.TunnelKind = "quick";
      app.ui.MusicFolder = "/Users/me/Music";
    }
    auto fd = bindListener("127.0.0.1:0");
    port = listenerPort(*fd);
    server = std::move(*HttpServer::start(std::move(*fd), mux(app)));
  }
  ~Panel() { std::filesystem::remove_all(data); }
  std::string data;
  serverApp app;
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

void statusIn(benchmark::State& st, bool ready) {
  Panel panel(ready);
  Client client(panel.port);
  size_t bytes = 0;
  for (auto _ : st) {
    bytes = client.status();
    if (bytes == 0) {
      st.SkipWithError("no answer");
      break;
    }
  }
  st.counters["answer_bytes"] = static_cast<double>(bytes);
}

// The handler alone, without HTTP: what building the answer costs.
void handlerIn(benchmark::State& st, bool ready) {
  Panel panel(ready);
  HttpServerRequest req{
      .method = "GET", .path = "/api/status", .peer = "127.0.0.1:1", .headers = {}, .body = {}};
  for (auto _ : st) {
    HttpServerResponse w;
    handleStatus(panel.app, w, req);
    benchmark::DoNotOptimize(w.body.data());
  }
}

void BM_HandlerSetup(benchmark::State& st) {
  handlerIn(st, false);
}
void BM_HandlerReady(benchmark::State& st) {
  handlerIn(st, true);
}
BENCHMARK(BM_HandlerSetup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandlerReady)->Unit(benchmark::kMicrosecond);

void BM_StatusSetup(benchmark::State& st) {
  statusIn(st, false);
}
void BM_StatusReady(benchmark::State& st) {
  statusIn(st, true);
}
BENCHMARK(BM_StatusSetup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusReady)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonwick

BENCHMARK_MAIN();
