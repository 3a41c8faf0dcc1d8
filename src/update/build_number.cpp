// The program's build number, on its own so that a build with another number
// recompiles this file alone.
#include <cstdint>

#ifndef VELQUOR_BUILD_NUMBER
#error "VELQUOR_BUILD_NUMBER must be defined by the build"
#endif

namespace vq {
extern const int32_t BuildNumber;
const int32_t BuildNumber = VELQUOR_BUILD_NUMBER;
}  // namespace vq
