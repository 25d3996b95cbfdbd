// When an address must be published (again).
#pragma once

#include <string>

#include "base/timestamp.h"

namespace sonwick {

inline constexpr int64_t kRepublishAfterSeconds = 518400;  // six days

[[nodiscard]] bool shouldPut(const std::string& lastURL, const std::string& candidate,
                             const Timestamp& lastPutAt, const Timestamp& now);

}  // namespace sonwick
