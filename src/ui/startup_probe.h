// Start-up marks for the start-up benchmark (bench/startup.sh): in the probe
// build each mark prints "<what> at <seconds since 1970>" on standard error;
// in every other build a mark is nothing.
#pragma once

#ifdef VELQUOR_STARTUP_PROBE
#include <cstdio>
#include <ctime>
#endif

namespace vq {

inline void StartupMark([[maybe_unused]] const char* what) {
#ifdef VELQUOR_STARTUP_PROBE
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::fprintf(stderr, "%s at %lld.%09ld\n", what, static_cast<long long>(ts.tv_sec), ts.tv_nsec);
#endif
}

}  // namespace vq
