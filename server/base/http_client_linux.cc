#include "base/http_client_platform.h"

namespace sonwick {

// The distribution's libcurl by its soname; the loader's own search order picks it.
const char* libcurlPath() {
  return "libcurl.so.4";
}

}  // namespace sonwick
