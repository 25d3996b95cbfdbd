// How a finished command is reported in our errors.
#pragma once

#include <string>

namespace sonwick {

// runCommand reports -1 for a command a signal ended (ours, at its deadline,
// included).
inline std::string exitStatusMessage(int code) {
  if (code < 0) return "signal: killed";
  return "exit status " + std::to_string(code);
}

}  // namespace sonwick
