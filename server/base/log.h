// The process-wide log: standard error, one line per event, each line prefixed
// with "sonwick-server: " and nothing else (no time, no source position).
#pragma once

#include <string_view>

namespace sonwick {

inline constexpr std::string_view kLogPrefix = "sonwick-server: ";

// Writes prefix + message + "\n" in one write(2), so lines from several tasks
// never interleave.
void logLine(std::string_view message);

// Writes message + "\n" without the prefix (the lines that end start-up).
void printLine(std::string_view message);

}  // namespace sonwick
