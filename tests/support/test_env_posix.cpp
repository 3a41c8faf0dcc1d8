/*
 * Sets and reads TZ with the POSIX calls; tzset follows a change because localtime_r need not
 * reread the variable.
 */
#include "support/test_env.h"

#include <cstdlib>

namespace vqtest {

void SetTimeZone(const std::string& tz) {
  if (tz.empty()) unsetenv("TZ");
  else setenv("TZ", tz.c_str(), 1);
  tzset();
}

std::string CurrentTimeZone(bool& set) {
  const char* tz = std::getenv("TZ");
  set = tz != nullptr;
  return tz ? tz : "";
}

std::time_t UtcSeconds(std::tm t) { return timegm(&t); }

}  // namespace vqtest
