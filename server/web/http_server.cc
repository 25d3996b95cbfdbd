#include "web/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace sonwick {

std::optional<std::string> HttpServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

Result<UniqueFd> bindListener(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos || host.find('[') != std::string::npos ||
             host.find(']') != std::string::npos) {
    return fail("listen tcp " + address + ": too many colons in address");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0) return fail("listen tcp " + address + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  // With no host, prefer the IPv6 wildcard, which takes IPv4 too.
  if (host.empty()) {
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) {
        std::swap(*res, *ai);
        std::swap(res->ai_next, ai->ai_next);
        break;
      }
    }
  }
  int lastErr = EADDRNOTAVAIL;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      lastErr = errno;
      continue;
    }
    // SO_REUSEADDR only: a restart may bind while old connections linger in
    // TIME_WAIT, but a port that a live listener holds stays taken.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) {
      int zero = 0;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      lastErr = errno;
      continue;
    }
    return fd;
  }
  return failErrno("listen tcp " + address, lastErr);
}

int listenerPort(const UniqueFd& fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

struct HttpServer::Impl {
  HttpHandler handler;
  size_t bodyLimit;
  MHD_Daemon* daemon = nullptr;
};

namespace {

struct Pending {
  std::string body;
};

std::string peerOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  headers->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                     const char* uploadData, size_t* uploadSize, void** ctx) {
  auto* impl = static_cast<HttpServer::Impl*>(cls);
  if (*ctx == nullptr) {
    *ctx = new Pending;
    return MHD_YES;
  }
  auto* pending = static_cast<Pending*>(*ctx);
  if (*uploadSize > 0) {
    size_t room = impl->bodyLimit - std::min(impl->bodyLimit, pending->body.size());
    pending->body.append(uploadData, std::min(room, *uploadSize));
    *uploadSize = 0;  // the rest of a long body is drained unread
    return MHD_YES;
  }
  HttpServerRequest req;
  req.method = method ? method : "";
  req.path = url ? url : "";
  req.peer = peerOf(conn);
  MHD_get_connection_values(conn, MHD_HEADER_KIND, collectHeader, &req.headers);
  req.body = std::move(pending->body);
  HttpServerResponse out = impl->handler(req);

  MHD_Response* resp =
      MHD_create_response_from_buffer(out.body.size(), out.body.data(), MHD_RESPMEM_MUST_COPY);
  if (!resp) return MHD_NO;
  for (const auto& [k, v] : out.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
  MHD_Result r = MHD_queue_response(conn, static_cast<unsigned>(out.status), resp);
  MHD_destroy_response(resp);
  return r;
}

void onCompleted(void*, MHD_Connection*, void** ctx, MHD_RequestTerminationCode) {
  delete static_cast<Pending*>(*ctx);
  *ctx = nullptr;
}

MHD_Result onAccept(void*, const sockaddr*, socklen_t) { return MHD_YES; }

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  if (impl_ && impl_->daemon) MHD_stop_daemon(impl_->daemon);
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(UniqueFd listener, HttpHandler handler, size_t bodyLimit) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->bodyLimit = bodyLimit;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  if (ss.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  int fd = listener.get();
  impl->daemon = MHD_start_daemon(flags, 0, onAccept, nullptr, onRequest, impl.get(),
                                  MHD_OPTION_LISTEN_SOCKET, fd,
                                  MHD_OPTION_CONNECTION_TIMEOUT, 0u,
                                  MHD_OPTION_NOTIFY_COMPLETED, onCompleted, nullptr,
                                  MHD_OPTION_END);
  if (!impl->daemon) return fail("http: couldn't start serving");
  listener.release();  // the daemon closes it
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

}  // namespace sonwick
