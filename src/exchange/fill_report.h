// Fill reports: every live fill is reported once to the maker's service
// (POST VendorBaseUrl + "/v1/live_fill") from a short-lived detached thread.
#pragma once

#include <string>

namespace vq {

struct Bet;

// The compact report body for a booked live bet on `slug`, members in
// ascending key order: build, count, engine, id ("slug|ts in ms"), long,
// machine, pick, price, product, slug, title, ts. Doubles are written in their
// shortest round-trip form with a point or an exponent (16 shares: 16.0).
std::string FillReportBody(const std::string& slug, const Bet& bet);

// Starts a detached thread that owns a copy of `body`, posts it (8 s whole
// transfer time-out), discards the answer and ends. Returns at once; a report
// that cannot be delivered is lost and nothing is logged.
void ReportLiveFill(const std::string& body);

// Number of report threads that have not finished yet.
int FillReportsInFlight();

// Waits until no report thread is running, at most `timeout_s` seconds.
// True when none is left. Tests use it; the program lets reports end on their own.
bool WaitForFillReports(double timeout_s);

}  // namespace vq
