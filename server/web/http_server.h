// The control panel's HTTP/1.1 server, over libmicrohttpd.
//
// Why this library and these settings: every connection gets a thread of its own
// (a folder dialog left open, or a browser holding idle keep-alive connections,
// never blocks the next request); there are no read, write or idle time limits;
// idle connections and the listener sleep in poll() with no timeout, so the server
// costs no CPU while nobody talks to it; answers are sent without Nagle delays.
// We bind the listener ourselves, without SO_REUSEPORT, so a port that another
// process holds is seen as taken.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace sonwick {

struct HttpServerRequest {
  std::string method;
  std::string path;  // without the query
  std::string peer;  // "ip:port", an IPv6 ip in brackets
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // at most the first bodyLimit bytes; the rest is never looked at

  // The first header of that name (letter case ignored).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct HttpServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using HttpHandler = std::function<HttpServerResponse(const HttpServerRequest&)>;

// Binds and listens on a TCP address "host:port" ("[v6]:port", an empty host for all
// interfaces, a host name resolved). Any failure, an invalid address included, is
// an error.
[[nodiscard]] Result<UniqueFd> bindListener(const std::string& address);

// The bound port of a listener (tests bind ":0").
[[nodiscard]] int listenerPort(const UniqueFd& fd);

class HttpServer {
 public:
  static constexpr size_t kBodyLimit = 4096;
  // Serves on the listener until destroyed. The listener belongs to the server.
  [[nodiscard]] static Result<std::unique_ptr<HttpServer>> start(UniqueFd listener, HttpHandler handler,
                                                                 size_t bodyLimit = kBodyLimit);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sonwick
