// Navidrome: getting the program, configuring, starting and first account.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace sonwick {

// "navidrome already has a user": one value, made when the program starts, and
// recognised by identity (Error::is), never by its text.
extern const Error errNavidromeHasUser;

}  // namespace sonwick
