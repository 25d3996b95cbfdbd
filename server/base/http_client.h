// The one HTTP/HTTPS client, over libcurl. Every request carries
// "User-Agent: Sonwick-Server/1.0", has an overall time limit (connecting,
// redirects and the whole body), follows at most ten redirects over http/https
// only, and verifies certificates against the system trust store, or against the
// file named by SSL_CERT_FILE when that is set (the convention of OpenSSL-based
// tools; it is how tests trust their own CA). Verification is never switched off.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sonwick {

inline constexpr std::string_view kUserAgent = "Sonwick-Server/1.0";

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // besides User-Agent
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{20000};
  // Reading stops quietly once this many body bytes have been taken; the answer
  // then counts as complete with what was read.
  size_t maxBody = 4096;
  // When set, body bytes go here instead of into HttpResponse::body; returning an
  // error stops the transfer and becomes the answer's bodyError.
  std::function<Status(std::string_view)> sink;
  // When set, called once with the final answer's status before any of its body;
  // returning an error stops the transfer and becomes the answer's bodyError. Lets
  // a caller refuse an unwanted body (an error page) before reading any of it.
  std::function<Status(long)> onStatus;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the answer came but reading its body failed part-way (connection
  // broken, time limit, a sink error).
  std::optional<Error> bodyError;
};

// Sends the request. Fails only when no answer came at all (no connection, TLS
// refused, the time limit before the answer, too many redirects); any status,
// 4xx and 5xx included, is an answer.
[[nodiscard]] Result<HttpResponse> httpDo(const HttpRequest& req);

// libcurl's own check of a URL, as the client would read it. Used by callers that
// must refuse an address before sending anything.
struct UrlParts {
  // The scheme lower-cased; the port exactly as written ("0443" stays "0443").
  std::string scheme, user, password, host, port, path, query, fragment;
  bool hasUserInfo = false;  // an "@" before the host, even with nothing before it
};
[[nodiscard]] Result<UrlParts> parseUrl(const std::string& url);

}  // namespace sonwick
