// A raw HTTP/1.1 client over loopback TCP for the server tests: every byte sent,
// and every header or its absence, is the test's own.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace sonwick::testing {

struct Answer {
  int status = 0;    // 0: the connection ended before a whole answer
  std::string head;  // the status line and the headers, each ending in CRLF
  std::string body;
  // Whether the head holds this text (a header line, or part of one).
  [[nodiscard]] bool has(std::string_view text) const { return head.find(text) != std::string::npos; }
  // A header's value, its name matched without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A connection to 127.0.0.1 (or ::1 for AF_INET6). Reads on it give up after a
// minute, so a hang fails the test instead of stalling it.
[[nodiscard]] UniqueFd connectTo(int port, int family = AF_INET);
void sendAll(const UniqueFd& fd, std::string_view data);

// One answer; the body is read by Content-Length, which every answer must carry
// (without it the body is taken as empty). Bytes after it stay in `rest`, for the
// next answer on the connection.
[[nodiscard]] Answer readAnswer(const UniqueFd& fd, std::string& rest);
[[nodiscard]] Answer readAnswer(const UniqueFd& fd);

// True once the server has closed the connection (it reads end of file).
[[nodiscard]] bool closedByServer(const UniqueFd& fd);

}  // namespace sonwick::testing
