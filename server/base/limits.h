// The process's descriptor limit. launchd starts agents with a soft limit of 256
// descriptors, which a browser's idle keep-alive connections, a few pipes to
// children and the HTTP client can use up; the hard limit is normally far higher.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace sonwick {

// The most the soft limit is raised to. More buys a control panel nothing, and
// every child we start on a system without a call that closes a range of
// descriptors closes them one by one up to the limit. It is also macOS's
// OPEN_MAX, above which setrlimit fails there even when the hard limit is
// "unlimited".
inline constexpr size_t kWantedDescriptors = 10240;

// Raises the soft RLIMIT_NOFILE towards min(hard limit, kWantedDescriptors); a soft
// limit already at least that high is left alone. Answers the soft limit in force
// afterwards; an error only when the limit cannot be read.
[[nodiscard]] Result<size_t> raiseDescriptorLimit();

// The soft RLIMIT_NOFILE now (SIZE_MAX for "unlimited"); 0 when it cannot be read.
[[nodiscard]] size_t descriptorLimit();

}  // namespace sonwick
