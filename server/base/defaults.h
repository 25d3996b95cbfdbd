// Facts of the outside programs that more than one unit needs.
#pragma once

namespace sonwick {

// The port Navidrome listens on unless its configuration names another.
inline constexpr int kDefaultNavidromePort = 4533;

}  // namespace sonwick
