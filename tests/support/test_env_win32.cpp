#include "support/test_env.h"

#include <cstdlib>

namespace vqtest {

void SetTimeZone(const std::string& tz) {
  // An empty value removes the variable.
  _putenv_s("TZ", tz.c_str());
  _tzset();
}

std::string CurrentTimeZone(bool& set) {
  const char* tz = std::getenv("TZ");
  set = tz != nullptr && tz[0] != '\0';
  return set ? tz : "";
}

std::time_t UtcSeconds(std::tm t) { return _mkgmtime(&t); }

}  // namespace vqtest
