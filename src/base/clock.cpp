#include "base/clock.h"

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/platform.h"

namespace vq {

namespace {
std::atomic<WallClockFn> g_wall_clock{nullptr};
std::atomic<WallClockNanosFn> g_wall_clock_nanos{nullptr};

// floor(seconds x 1000) of the exact value the double holds. The product
// itself may round up onto a whole millisecond; fma gives the rounding error
// exactly, and a negative error on a whole product means the true value lies
// just below it.
long long FloorMillis(double seconds) {
  const double p = seconds * 1000.0;
  const double err = std::fma(seconds, 1000.0, -p);
  double ms = std::floor(p);
  if (ms == p && err < 0) ms -= 1;
  return static_cast<long long>(ms);
}

long long FloorDiv(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

double WallNow() {
  if (WallClockNanosFn fn = g_wall_clock_nanos.load(std::memory_order_acquire))
    return static_cast<double>(fn()) / 1e9;
  if (WallClockFn fn = g_wall_clock.load(std::memory_order_acquire)) return fn();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

long long WallNowMillis() {
  if (WallClockNanosFn fn = g_wall_clock_nanos.load(std::memory_order_acquire))
    return FloorDiv(fn(), 1000000);
  if (WallClockFn fn = g_wall_clock.load(std::memory_order_acquire)) return FloorMillis(fn());
  // The system clock's own integer count, cut to whole milliseconds.
  auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return static_cast<long long>(now.time_since_epoch().count());
}

void SetWallClock(WallClockFn fn) {
  g_wall_clock_nanos.store(nullptr, std::memory_order_release);
  g_wall_clock.store(fn, std::memory_order_release);
}

void SetWallClockNanos(WallClockNanosFn fn) {
  g_wall_clock.store(nullptr, std::memory_order_release);
  g_wall_clock_nanos.store(fn, std::memory_order_release);
}

std::string FormatLocal(double unix_seconds, const char* format) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  platform::LocalTime(t, local);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

std::string LocalDate(double unix_seconds) { return FormatLocal(unix_seconds, "%Y-%m-%d"); }

void SleepUntil(std::chrono::steady_clock::time_point deadline) {
  // Some systems' timers wake a sleeper a little early (Windows rounds to its
  // tick): sleep again until the deadline has really passed, so a loop's
  // pause is never shorter than asked.
  while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);
}

}  // namespace vq
