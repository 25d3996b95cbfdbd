// The rule for addresses that may be published at the lookup service.
#pragma once

#include <string>

namespace sonwick {

[[nodiscard]] bool allowedTunnelURL(const std::string& url);

}  // namespace sonwick
