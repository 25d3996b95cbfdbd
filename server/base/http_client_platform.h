// Where libcurl is loaded from, per platform (http_client_<platform>.cc).
#pragma once

namespace sonwick {

[[nodiscard]] const char* libcurlPath();

}  // namespace sonwick
