/*
 * Wall time comes from one atomic function pointer when it is set and from the system clock
 * otherwise; the formatting helpers turn given Unix seconds into local text.
 */
#include "app/clock.h"

#include <atomic>
#include <thread>

namespace vq {

namespace {
std::atomic<WallClockFn> g_wall_clock{nullptr};
}

double WallNow() {
  if (WallClockFn fn = g_wall_clock.load(std::memory_order_acquire)) return fn();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

void SetWallClock(WallClockFn fn) { g_wall_clock.store(fn, std::memory_order_release); }

std::string FormatLocal(double unix_seconds, const char* format) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[128];
  // strftime returns 0 when the text needs more than the 128 bytes, so an overlong result comes
  // back as an empty string.
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

std::string LocalDate(double unix_seconds) { return FormatLocal(unix_seconds, "%Y-%m-%d"); }

void SleepUntil(std::chrono::steady_clock::time_point deadline) {
  if (deadline <= std::chrono::steady_clock::now()) return;
  std::this_thread::sleep_until(deadline);
}

}  // namespace vq
