#include "navidrome/navidrome.h"

namespace sonwick {

const Error errNavidromeHasUser("navidrome already has a user");

}  // namespace sonwick
