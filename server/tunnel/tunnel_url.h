// Finding a tunnel address in what the tunnel clients print.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonwick {

// The pattern "https://" then one or more characters of a class, then "." and a
// fixed domain: case-sensitive, the leftmost match first, and the repeated class
// greedy, giving back only what the "." and the domain need. That is what a regular
// expression engine gives for https://[class]+\.domain, in time linear in the text:
// the clients print lines of up to 1 MiB, and a backtracking engine may take
// quadratic time on such a line.
class TunnelAddressPattern {
 public:
  // labelChars lists every character of the class, one by one. It must not hold
  // ':' (nor does any class we use): then the runs of the class after two
  // "https://" never overlap, which keeps the search linear.
  TunnelAddressPattern(std::string_view labelChars, std::string_view domain);

  // The first match in text, or nothing.
  [[nodiscard]] std::optional<std::string_view> firstMatch(std::string_view text) const;

  [[nodiscard]] const std::string& domain() const { return domain_; }

 private:
  std::array<bool, 256> inClass_{};
  std::string domain_;
};

// Built when the process starts, before any task runs; read-only afterwards, so
// any number of tasks may match with them at once.
[[nodiscard]] const TunnelAddressPattern& quickTunnelPattern();
[[nodiscard]] const TunnelAddressPattern& funnelPattern();

// The first quick-tunnel address, else the first funnel address, lower-cased, when
// allowedTunnelURL accepts it; else "".
[[nodiscard]] std::string parseTunnelURL(std::string_view text);

}  // namespace sonwick
