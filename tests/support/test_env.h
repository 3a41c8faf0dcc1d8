// The process environment and time zone for tests, one implementation file
// per platform (test_env_posix.cpp, test_env_win32.cpp).
#pragma once

#include <ctime>
#include <string>

namespace vqtest {

// Sets TZ to `tz` (an empty text removes it) and has the C library read it
// again, so local times follow at once.
void SetTimeZone(const std::string& tz);
// The current TZ; `set` tells whether it is there at all.
std::string CurrentTimeZone(bool& set);
// Seconds since 1970 of a calendar time read as UTC.
std::time_t UtcSeconds(std::tm t);

}  // namespace vqtest
