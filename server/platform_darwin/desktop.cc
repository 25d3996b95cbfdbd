#include "platform_darwin/desktop.h"

// Placeholders until desktop integration lands: nothing is installed, no dialog or
// browser is shown.
namespace sonwick {

void rememberStartPaths(const char*) {}
Result<std::string> pickFolder() { return fail("folder picker unavailable"); }
void openBrowser(const std::string&) {}
Result<std::string> installSelf(const std::string&) { return fail("self-install unavailable"); }
Status enableAutostart(const std::string&) { return fail("start at login unavailable"); }

}  // namespace sonwick
