#include "tunnel/tunnel_url.h"

#include "base/build_settings.h"
#include "base/strings.h"
#include "registry/tunnel_rule.h"

namespace sonwick {
namespace {

// Case-sensitive, leftmost-first (RE2's default). The label's character class has
// no dot, so a quick-tunnel match is always exactly one label.
const re2::RE2 kQuick("https://[A-Za-z0-9-]+\\." + re2::RE2::QuoteMeta(build::kQuickTunnelDomain));
const re2::RE2 kFunnel("https://[A-Za-z0-9.-]+\\." + re2::RE2::QuoteMeta(build::kFunnelDomain));

std::string firstMatch(const re2::RE2& re, std::string_view text) {
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    return "";
  }
  return std::string(m.data(), m.size());
}

}  // namespace

const re2::RE2& quickTunnelPattern() {
  return kQuick;
}
const re2::RE2& funnelPattern() {
  return kFunnel;
}

std::string parseTunnelURL(std::string_view text) {
  // Only the first match of each pattern counts: a rejected one is not followed by
  // a search further on.
  if (std::string m = firstMatch(kQuick, text); !m.empty() && allowedTunnelURL(m)) return asciiLower(m);
  if (std::string m = firstMatch(kFunnel, text); !m.empty() && allowedTunnelURL(m)) return asciiLower(m);
  return "";
}

}  // namespace sonwick
