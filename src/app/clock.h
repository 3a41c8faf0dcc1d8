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

// Replaces the wall clock (tests only). nullptr restores the system clock.
using WallClockFn = double (*)();
void SetWallClock(WallClockFn fn);

// Local calendar date of the given Unix time as "%Y-%m-%d".
std::string LocalDate(double unix_seconds);

// strftime of the given Unix time in local time.
std::string FormatLocal(double unix_seconds, const char* format);

// Sleeps until the steady-clock deadline; a deadline already past returns at once.
void SleepUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace vq
