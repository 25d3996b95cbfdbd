#include "platform_darwin/desktop.h"

#include <string_view>

#include "base/process.h"

namespace sonwick {
namespace {

// The dialog prints the POSIX path of the chosen folder, ending in "/", and exits
// non-zero when the user cancels.
constexpr std::string_view kPickFolderScript =
    "POSIX path of (choose folder with prompt \"Where is your music?\")";

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string trimSpace(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return std::string(s.substr(first, last - first + 1));
}

std::string exitStatusMessage(int code) {
  if (code < 0) return "signal: killed";
  return "exit status " + std::to_string(code);
}

}  // namespace

void rememberStartPaths(const char*) {}

Result<std::string> pickFolder() {
  Command cmd{"osascript", {"-e", std::string(kPickFolderScript)}, Command::Output::Pipe};
  // No deadline: the user may take as long as they like in the dialog.
  auto ran = runCommand(std::move(cmd));
  if (!ran) return std::unexpected(ran.error());
  if (ran->exitCode != 0) return fail(exitStatusMessage(ran->exitCode));
  return trimSpace(ran->output);
}

void openBrowser(const std::string& address) {
  auto started = Process::start(Command{"open", {address}});
  // Nobody waits for the opener, so it must still be reaped when it ends; a missing
  // opener leaves the user with the address we print.
  if (started) started->process.reapWhenDone();
}

Result<std::string> installSelf(const std::string&) {
  return fail("self-install unavailable");
}
Status enableAutostart(const std::string&) {
  return fail("start at login unavailable");
}

}  // namespace sonwick
