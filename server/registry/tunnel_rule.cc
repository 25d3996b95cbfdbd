#include "registry/tunnel_rule.h"

#include <optional>
#include <string_view>

#include "base/build_settings.h"
#include "base/strings.h"

namespace sonwick {
namespace {

constexpr std::string_view kScheme = "https://";
constexpr size_t kLongestLabel = 63;

bool labelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// How many labels of 1-63 letters, digits or hyphens, separated by single dots,
// make up `name`; 0 when it is not such a name (an empty label, another byte).
size_t countLabels(std::string_view name) {
  size_t labels = 0;
  size_t run = 0;
  for (char c : name) {
    if (c == '.') {
      if (run == 0) return 0;
      ++labels;
      run = 0;
    } else if (labelChar(c) && run < kLongestLabel) {
      ++run;
    } else {
      return 0;
    }
  }
  if (run == 0) return 0;
  return labels + 1;
}

// The name in front of "." + domain (letter case ignored); nullopt when the host
// does not end so. The dot is part of the suffix, so neither the domain alone nor
// ".domain" passes.
std::optional<std::string_view> labelsUnder(std::string_view host, std::string_view domain) {
  if (host.size() < domain.size() + 1) return std::nullopt;
  std::string_view tail = host.substr(host.size() - domain.size() - 1);
  if (tail.front() != '.' || !asciiEqualFold(tail.substr(1), domain)) return std::nullopt;
  return host.substr(0, host.size() - domain.size() - 1);
}

}  // namespace

// The text is checked as a whole, byte by byte, rather than through a URL parser:
// parsers disagree on one slash after the scheme, percent escapes in the host,
// empty labels, a bare "?" or "#", and text after a NUL, and whatever the phone's
// parser makes of an address it reads must be exactly what was checked here. So
// only the one plain form is accepted: "https://", the host, ":443" or nothing,
// "/" or nothing.
bool allowedTunnelURL(const std::string& url) {
  std::string_view s = url;
  if (!s.starts_with(kScheme)) return false;
  s.remove_prefix(kScheme.size());
  if (s.ends_with('/')) s.remove_suffix(1);
  if (s.ends_with(":443")) s.remove_suffix(4);
  // What is left must be the host alone: any other byte (":", "/", "?", "#", "@",
  // "%", NUL, white space) fails the label test.
  if (auto name = labelsUnder(s, build::kQuickTunnelDomain)) return countLabels(*name) == 1;
  if (auto name = labelsUnder(s, build::kFunnelDomain)) return countLabels(*name) >= 2;
  return false;
}

}  // namespace sonwick
