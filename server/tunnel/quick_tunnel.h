// Cloudflare quick tunnel through cloudflared.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "tunnel/tunnel.h"

namespace sonwick {

// Starts the client and waits up to `wait` (20 s as shipped) for its first address;
// returns the record either way. The reader task goes on after that.
[[nodiscard]] Result<std::shared_ptr<tunnel>> startQuickTunnel(
    const std::string& cloudflared, int port, tunnel::Callback onChange,
    std::chrono::milliseconds wait = std::chrono::seconds(20));

}  // namespace sonwick
