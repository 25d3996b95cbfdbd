// Tunnel addresses: the matcher over client output (tunnel/tunnel_url.h) and the
// rule for what may be published (registry/tunnel_rule.h).
//
// - TunnelAddressPattern finds what std::regex finds for https://[class]+\.domain
//   (leftmost, greedy), on texts short enough for the backtracking engine;
// - parseTunnelURL gives "" or an address the rule allows, taken from the text;
// - an address the rule allows reads, through libcurl's URL parser, as scheme
//   https, no user info, port "" or "443", path "" or "/", no query or fragment,
//   and the host exactly as written.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "base/build_settings.h"
#include "base/http_client.h"
#include "fuzz_common.h"
#include "registry/tunnel_rule.h"
#include "tunnel/tunnel_url.h"

namespace {

std::string escaped(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

void comparePattern(const sonwick::TunnelAddressPattern& pattern, const std::regex& re,
                    std::string_view text) {
  const auto got = pattern.firstMatch(text);
  std::match_results<std::string_view::const_iterator> m;
  const bool found = std::regex_search(text.begin(), text.end(), m, re);
  fuzz::check(got.has_value() == found,
              found ? "the matcher missed an address" : "the matcher found an address", text);
  if (found) {
    const auto at = static_cast<size_t>(m.position(0));
    fuzz::check(got->data() == text.data() + at && got->size() == static_cast<size_t>(m.length(0)),
                "the matcher took another stretch of text than the regular expression", text);
  }
}

void checkAllowed(const std::string& url) {
  auto parts = sonwick::parseUrl(url);
  fuzz::check(parts.has_value(), "libcurl refuses an allowed address", url);
  const std::string_view afterScheme = std::string_view(url).substr(8);
  const std::string_view hostText = afterScheme.substr(0, afterScheme.find_first_of(":/"));
  fuzz::check(
      parts->scheme == "https" && !parts->hasUserInfo && (parts->port.empty() || parts->port == "443") &&
          (parts->path.empty() || parts->path == "/") && parts->query.empty() && parts->fragment.empty(),
      "libcurl reads an allowed address with more than a host", url);
  fuzz::check(parts->host == hostText, "libcurl reads another host in an allowed address", url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (size <= 512) {
    static const std::regex quick("https://[A-Za-z0-9-]+\\." + escaped(sonwick::build::kQuickTunnelDomain));
    static const std::regex funnel("https://[A-Za-z0-9.-]+\\." + escaped(sonwick::build::kFunnelDomain));
    comparePattern(sonwick::quickTunnelPattern(), quick, text);
    comparePattern(sonwick::funnelPattern(), funnel, text);
  }

  const std::string found = sonwick::parseTunnelURL(text);
  if (!found.empty()) {
    fuzz::check(sonwick::allowedTunnelURL(found), "parseTunnelURL gave an address the rule refuses", found);
    std::string lower = text;
    for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    fuzz::check(lower.find(found) != std::string::npos, "parseTunnelURL gave text that is not in its input",
                text);
  }

  if (sonwick::allowedTunnelURL(text)) checkAllowed(text);
  return 0;
}
