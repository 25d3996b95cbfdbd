#include "raw_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/posix_fd.h"

namespace sonwick::testing {

namespace {

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> Answer::header(std::string_view name) const {
  const std::string wanted = lowerCase(name);
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    auto end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (lowerCase(line.substr(0, colon)) == wanted) {
      auto v = line.substr(colon + 1);
      return v.substr(v.find_first_not_of(' '));
    }
  }
  return std::nullopt;
}

UniqueFd connectTo(int port, int family) {
  UniqueFd fd;
  if (auto s = makeSocket(family, SOCK_STREAM, 0)) fd = std::move(*s);
  if (!fd) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return fd;
  }
  timeval tv{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) ADD_FAILURE() << "connect failed";
  return fd;
}

void sendAll(const UniqueFd& fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = sendNoSignal(fd.get(), data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Answer readAnswer(const UniqueFd& fd, std::string& rest) {
  Answer a;
  char chunk[8192];
  for (;;) {
    if (a.head.empty()) {
      if (auto end = rest.find("\r\n\r\n"); end != std::string::npos) {
        a.head = rest.substr(0, end + 2);
        rest.erase(0, end + 4);
        a.status = std::atoi(a.head.c_str() + a.head.find(' ') + 1);
      }
    }
    if (!a.head.empty()) {
      size_t want = 0;
      if (auto len = a.header("Content-Length")) want = std::stoul(*len);
      if (rest.size() >= want) {
        a.body = rest.substr(0, want);
        rest.erase(0, want);
        return a;
      }
    }
    ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return Answer{};
    rest.append(chunk, static_cast<size_t>(n));
  }
}

Answer readAnswer(const UniqueFd& fd) {
  std::string rest;
  return readAnswer(fd, rest);
}

bool closedByServer(const UniqueFd& fd) {
  char c;
  return ::recv(fd.get(), &c, 1, 0) == 0;
}

}  // namespace sonwick::testing
