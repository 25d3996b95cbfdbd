// Tailscale Funnel.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "tunnel/tunnel.h"

namespace sonwick {

// All four commands share one limit (25 s as shipped).
[[nodiscard]] Result<std::shared_ptr<tunnel>> startFunnel(
    const std::string& tailscale, int port, std::chrono::milliseconds limit = std::chrono::seconds(25));
[[nodiscard]] Result<std::string> readFunnelURL(Deadline deadline, const std::string& tailscale);

}  // namespace sonwick
