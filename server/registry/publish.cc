#include "registry/publish.h"

#include "registry/tunnel_rule.h"

namespace sonwick {

bool shouldPut(const std::string& lastURL, const std::string& candidate, const Timestamp& lastPutAt,
               const Timestamp& now) {
  if (candidate.empty() || !allowedTunnelURL(candidate)) return false;
  if (candidate != lastURL) return true;
  if (lastPutAt.isZero()) return true;
  // A clock set back gives a negative age, which is simply not old enough.
  return now.since(lastPutAt) >= std::chrono::seconds(kRepublishAfterSeconds);
}

}  // namespace sonwick
