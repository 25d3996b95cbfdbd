// RFC 4648 base64: the standard alphabet with padding (section 4), and the
// URL-safe alphabet without padding (section 5), which the pairing code and the
// generated Navidrome password use.
#pragma once

#include <string>
#include <string_view>

namespace sonwick {

[[nodiscard]] std::string b64std(std::string_view bytes);
[[nodiscard]] std::string b64url(std::string_view bytes);

}  // namespace sonwick
