#include "detect/detect.h"

// Implemented with tool discovery; these placeholders keep the program linking.
namespace sonwick {

Found detectTools(const std::string&, int port) {
  Found f;
  f.NavidromePort = port == 0 ? 4533 : port;
  return f;
}

}  // namespace sonwick
