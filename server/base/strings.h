// ASCII text helpers shared by the units: protocol names, header names and
// hostnames are ASCII, and locale-dependent case rules must not apply to them.
#pragma once

#include <string>
#include <string_view>

namespace sonwick {

[[nodiscard]] std::string asciiLower(std::string_view s);
[[nodiscard]] bool asciiEqualFold(std::string_view a, std::string_view b);
// Without leading and trailing spaces, tabs, line feeds, carriage returns,
// vertical tabs and form feeds.
[[nodiscard]] std::string_view trimSpace(std::string_view s);

}  // namespace sonwick
