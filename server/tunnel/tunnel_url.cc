#include "tunnel/tunnel_url.h"

#include <string>

#include "base/build_settings.h"
#include "base/strings.h"
#include "registry/tunnel_rule.h"

namespace sonwick {
namespace {

constexpr std::string_view kScheme = "https://";

std::string lettersDigitsAnd(std::string_view more) {
  std::string chars(more);
  for (char c = 'A'; c <= 'Z'; ++c) chars += c;
  for (char c = 'a'; c <= 'z'; ++c) chars += c;
  for (char c = '0'; c <= '9'; ++c) chars += c;
  return chars;
}

// The label's class has no dot, so a quick-tunnel match is always exactly one label.
const TunnelAddressPattern kQuick(lettersDigitsAnd("-"), build::kQuickTunnelDomain);
const TunnelAddressPattern kFunnel(lettersDigitsAnd(".-"), build::kFunnelDomain);

}  // namespace

TunnelAddressPattern::TunnelAddressPattern(std::string_view labelChars, std::string_view domain)
    : domain_(domain) {
  for (char c : labelChars) inClass_[static_cast<unsigned char>(c)] = true;
}

std::optional<std::string_view> TunnelAddressPattern::firstMatch(std::string_view text) const {
  const std::size_t n = text.size();
  for (std::size_t start = text.find(kScheme); start != std::string_view::npos;
       start = text.find(kScheme, start + 1)) {
    const std::size_t labelStart = start + kScheme.size();
    std::size_t runEnd = labelStart;
    while (runEnd < n && inClass_[static_cast<unsigned char>(text[runEnd])]) ++runEnd;
    // The class part ends at some end in (labelStart, runEnd]; being greedy, it keeps
    // the largest end that "." and the domain can follow. Only a dot inside the run
    // or the character just past it can begin them.
    for (std::size_t end = runEnd; end > labelStart; --end) {
      if (end < n && text[end] == '.' && text.substr(end + 1).starts_with(domain_)) {
        return text.substr(start, end + 1 + domain_.size() - start);
      }
    }
  }
  return std::nullopt;
}

const TunnelAddressPattern& quickTunnelPattern() {
  return kQuick;
}
const TunnelAddressPattern& funnelPattern() {
  return kFunnel;
}

std::string parseTunnelURL(std::string_view text) {
  // Only the first match of each pattern counts: a rejected one is not followed by
  // a search further on.
  for (const TunnelAddressPattern* pattern : {&kQuick, &kFunnel}) {
    auto m = pattern->firstMatch(text);
    if (!m || !allowedTunnelURL(std::string(*m))) continue;
    std::string url = asciiLower(*m);
    // The quick-tunnel service's own host, which cloudflared names when it cannot
    // create a tunnel (`Post "https://api.trycloudflare.com/tunnel": ...`), is
    // never a tunnel's address.
    if (pattern == &kQuick && url == std::string(kScheme) + "api." + kQuick.domain()) continue;
    return url;
  }
  return "";
}

}  // namespace sonwick
