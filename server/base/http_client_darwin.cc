#include "base/http_client_platform.h"

namespace sonwick {

// The system's libcurl by full path: a bare name would let DYLD_LIBRARY_PATH or
// DYLD_FALLBACK_LIBRARY_PATH substitute another library for the one that carries
// our passwords and keys.
const char* libcurlPath() {
  return "/usr/lib/libcurl.4.dylib";
}

}  // namespace sonwick
