// Finding a tunnel address in what the tunnel clients print.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

namespace sonwick {

// Built when the process starts, before any task runs; read-only afterwards, so
// any number of tasks may match with them at once.
[[nodiscard]] const re2::RE2& quickTunnelPattern();
[[nodiscard]] const re2::RE2& funnelPattern();

// The first quick-tunnel address, else the first funnel address, lower-cased, when
// allowedTunnelURL accepts it; else "".
[[nodiscard]] std::string parseTunnelURL(std::string_view text);

}  // namespace sonwick
