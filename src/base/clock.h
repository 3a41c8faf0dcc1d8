// The program's one source of wall-clock time.
//
// Everything that decides by the clock (day roll-over, settlement due times,
// retry windows, rules refresh) reads WallNow(), so tests can drive midnight or
// an 1800 s refresh without sleeping. Pauses use the steady clock directly.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace vq {

// Unix seconds, with sub-second precision.
double WallNow();

// Whole milliseconds since 1970, the fraction cut off (never rounded up).
// Read from the clock as an integer: through a double of seconds an instant
// just below a millisecond edge can come out one millisecond high.
long long WallNowMillis();

// Replaces the wall clock (tests only). nullptr restores the system clock.
using WallClockFn = double (*)();
void SetWallClock(WallClockFn fn);

// Replaces the wall clock with one counting whole nanoseconds since 1970
// (tests only), so a test can stand one nanosecond before a millisecond edge.
// Either setter replaces the other's clock; nullptr restores the system clock.
using WallClockNanosFn = long long (*)();
void SetWallClockNanos(WallClockNanosFn fn);

// Local calendar date of the given Unix time as "%Y-%m-%d".
std::string LocalDate(double unix_seconds);

// strftime of the given Unix time in local time.
std::string FormatLocal(double unix_seconds, const char* format);

// Sleeps until the steady-clock deadline; a deadline already past returns at once.
void SleepUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace vq
