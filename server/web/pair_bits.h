// The pairing code and QR image as they are at this moment.
#pragma once

#include <string>

#include "base/error.h"
#include "web/app_record.h"

namespace sonwick {

struct PairBits {
  std::string code;
  std::string qr;  // data URI of the QR image
};

// Copies the settings and the hint under the application lock, then encodes
// outside it. Both texts empty, and no error, when the identity, read key, user
// name or password is missing.
[[nodiscard]] Result<PairBits> pairBits(const serverApp& app);

}  // namespace sonwick
