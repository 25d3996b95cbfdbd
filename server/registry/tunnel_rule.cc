#include "registry/tunnel_rule.h"

#include <string_view>

#include "base/build_settings.h"
#include "base/http_client.h"
#include "base/strings.h"

namespace sonwick {
namespace {

// The name left in front of "." + domain; nullopt when the host does not end so.
// The dot is part of the suffix, so neither the domain alone nor ".domain" passes.
std::optional<std::string_view> labelsUnder(std::string_view host, std::string_view domain) {
  if (host.size() < domain.size() + 1) return std::nullopt;
  std::string_view tail = host.substr(host.size() - domain.size() - 1);
  if (tail.front() != '.' || tail.substr(1) != domain) return std::nullopt;
  return host.substr(0, host.size() - domain.size() - 1);
}

}  // namespace

bool allowedTunnelURL(const std::string& url) {
  auto u = parseUrl(url);
  if (!u) return false;
  if (u->scheme != "https") return false;
  // An address with user information could steer the phone to another host in
  // some readers of it; even an empty "@" is refused.
  if (u->hasUserInfo) return false;
  if (!u->port.empty() && u->port != "443") return false;
  if (!u->query.empty() || !u->fragment.empty()) return false;

  std::string host = u->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = asciiLower(host);
  if (auto name = labelsUnder(host, build::kQuickTunnelDomain)) {
    return !name->empty() && name->find('.') == std::string_view::npos;
  }
  if (auto name = labelsUnder(host, build::kFunnelDomain)) {
    return !name->empty() && name->find('.') != std::string_view::npos;
  }
  return false;
}

}  // namespace sonwick
