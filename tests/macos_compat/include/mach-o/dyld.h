// Stand-in for the macOS header, for scripts/check-macos-compile: the one name we
// use from it, declared as macOS declares it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
#ifdef __cplusplus
}
#endif
