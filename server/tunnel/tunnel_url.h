// Finding a tunnel address in what the tunnel clients print.
#pragma once

#include <string>
#include <string_view>

namespace sonwick {

// The first quick-tunnel address, else the first funnel address, lower-cased, when
// allowedTunnelURL accepts it; else "".
[[nodiscard]] std::string parseTunnelURL(std::string_view text);

}  // namespace sonwick
