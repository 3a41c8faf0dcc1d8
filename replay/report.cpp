// The replay's report: figures per engine from the ledger the run left, the
// table printed at the end, and report.html (one file, nothing fetched: the
// balance curve and the profit bars are inline SVG).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "app/bot.h"
#include "base/clock.h"
#include "platform/platform.h"
#include "replay/replay.h"

namespace vq::replay {

namespace {

// The format must hold exactly one conversion that takes a double. snprintf never writes past the
// buffer, so a longer result is cut to 63 characters.
std::string Fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}
// The sign is taken off the number and put before the dollar mark, so -3.5 becomes "-$3.50" and
// not "$-3.50".
std::string Money(double v) { return (v < 0 ? "-$" : "$") + Fmt("%.2f", std::fabs(v)); }
// For profits and differences, where a gain needs a visible plus sign. Zero counts as a gain and
// prints "+$0.00".
std::string SignedMoney(double v) { return (v < 0 ? "-$" : "+$") + Fmt("%.2f", std::fabs(v)); }
// A zero or negative denominator gives "-" in place of a division by zero, as for the win rate of
// an engine with no settled bets. Percent(6, 8) gives "75.0%".
std::string Percent(double num, double den) { return den > 0 ? Fmt("%.1f%%", 100.0 * num / den) : "-"; }

// Largest fall from a running peak.
double Drawdown(const std::vector<double>& values) {
  // The peak starts far below any real figure so that the first value becomes the first peak. The
  // path 0, 10, 4, 12, 5 falls by 6 from 10 and by 7 from 12, so the result is 7. An empty path
  // gives 0.
  double peak = -1e300, worst = 0;
  for (double v : values) {
    peak = std::max(peak, v);
    worst = std::max(worst, peak - v);
  }
  return worst;
}

// Used for text that goes into the page, both between tags and inside quoted attributes, which is
// why both kinds of quote are replaced. Working on one character at a time keeps the "&" of a
// replacement from being replaced again. Other bytes, including those of UTF-8 sequences, pass
// through as they are.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The row order of the tables and bars. Figures creates an entry for each name here, and that is
// what lets the printing code call figures.at() on them without a check. Bets of an engine not
// listed still count in TOTAL but get no row of their own.
const char* kEngineOrder[] = {"CRYPTO", "FAVORITES", "CLOSER"};

}  // namespace

std::string FidelityNote(const Feed& feed) {
  // With other rules the reads differ from the live run's, so these counts would mean nothing.
  // Callers take the empty string as "print no line".
  if (!feed.faithful) return "";
  char buf[256];
  if (feed.passes)
    std::snprintf(buf, sizeof buf,
                  "Replayed %lld recorded passes; reads not answered from their own pass: %lld; "
                  "recorded answers not asked for: %lld",
                  feed.passes_run, feed.unanswered, feed.skipped);
  else
    std::snprintf(buf, sizeof buf,
                  "Recording without passes (an older format), answered in recorded order; reads not answered "
                  "that way: %lld; recorded answers not asked for: %lld",
                  feed.unanswered, feed.skipped);
  return buf;
}

std::string UnsettledNote(const RunResult& run) {
  if (run.unsettleable.empty()) return "";
  const size_t n = run.unsettleable.size();
  return std::to_string(n) + (n == 1 ? " bet" : " bets") +
         " could not be settled from the recording (its market ended, but the recording holds no outcome for it); "
         "kept out of the figures";
}

// Makes one pass over the bets for the counts and sums, then takes the drawdowns from the run's
// curves, rounds, and leaves the rest to AddStatistics. Call it after the run, once the ledger and
// the result are complete.
std::map<std::string, EngineFigures> Figures(Bot& bot, const RunResult& run) {
  std::map<std::string, EngineFigures> f;
  // Indexing alone creates a zeroed entry, so an engine without bets still gets a row.
  for (const char* e : kEngineOrder) f[e];
  // This reference stays valid while f[b.engine] below adds entries, because inserting into a
  // std::map does not move its existing elements.
  EngineFigures& total = f["TOTAL"];
  for (const auto& [slug, b] : ReplayBets(bot)) {
    // Such a bet is left out entirely, even from the count of open bets.
    if (run.unsettleable.count(slug)) continue;
    // Each bet is added once to its engine and once to the total through the same code, so the two
    // cannot drift apart.
    for (EngineFigures* x : {&f[b.engine], &total}) {
      ++x->bets;
      x->fees += b.fee;
      // An open bet adds only to the bet count, the fees and the open count. Its cost and profit
      // stay out, so staked and P&L cover the settled bets alone.
      if (b.result.empty()) {
        ++x->open;
        continue;
      }
      x->staked += b.cost;
      x->pnl += b.pnl;
      // Any result other than WIN or LOSS counts as a void. Voids add to the staked sum but not to
      // the win rate, which divides by wins plus losses: 6 wins, 2 losses and 1 void give 75.0%.
      if (b.result == "WIN") ++x->wins;
      else if (b.result == "LOSS") ++x->losses;
      else ++x->voids;
    }
  }
  for (auto& [engine, x] : f) {
    if (engine == "TOTAL") continue;
    // The path starts at zero profit so that an engine that loses from its first bet shows a
    // drawdown. With realised values -10 and -4 the result is 10; without the leading 0 it would
    // be 0.
    std::vector<double> path{0};
    auto it = run.realised.find(engine);
    if (it != run.realised.end())
      for (const auto& [t, pnl] : it->second) path.push_back(pnl);
    x.drawdown = Drawdown(path);
  }
  // The total is measured on the paper balance rather than on the sum of the engines' paths, since
  // the engines' falls need not come at the same time.
  std::vector<double> balance;
  for (const CurvePoint& p : run.curve) balance.push_back(p.balance);
  total.drawdown = Drawdown(balance);
  // Rounds to whole cents only after all sums are done, so that rounding errors do not add up over
  // many bets. AddStatistics then works on the rounded figures.
  for (auto& [engine, x] : f) {
    x.pnl = std::round(x.pnl * 100) / 100;
    x.fees = std::round(x.fees * 100) / 100;
    x.staked = std::round(x.staked * 100) / 100;
    x.drawdown = std::round(x.drawdown * 100) / 100;
  }
  AddStatistics(f, bot, run);
  return f;
}

// Expects the map made by Figures: at() throws if a listed engine or TOTAL is missing. The header
// and the rows use the same column widths, so a width must be changed in both formats.
std::string SummaryTable(const std::map<std::string, EngineFigures>& figures) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "%-10s %5s %5s %6s %5s %6s %5s %10s %8s %10s %7s %9s\n", "ENGINE", "BETS",
                "WINS", "LOSSES", "VOIDS", "WIN%", "OPEN", "STAKED", "FEES", "P&L", "RETURN", "DRAWDOWN");
  out += line;
  auto row = [&](const std::string& name, const EngineFigures& x) {
    std::snprintf(line, sizeof line, "%-10s %5d %5d %6d %5d %6s %5d %10s %8s %10s %7s %9s\n", name.c_str(),
                  x.bets, x.wins, x.losses, x.voids, Percent(x.wins, x.wins + x.losses).c_str(), x.open,
                  Money(x.staked).c_str(),
                  Money(x.fees).c_str(), SignedMoney(x.pnl).c_str(), Fmt("%.1f%%", 100 * x.ret).c_str(),
                  Money(x.drawdown).c_str());
    out += line;
  };
  for (const char* e : kEngineOrder) row(e, figures.at(e));
  row("TOTAL", figures.at("TOTAL"));
  return out;
}

//-----------------------------------------------------------------------------
// The statistics, the open bets and the calibration as printed
//-----------------------------------------------------------------------------

namespace {

// "-" for a figure that is not defined (too few days, no loss).
std::string Ratio(double v) { return std::isnan(v) ? "-" : Fmt("%.2f", v); }

// Shows the two largest fitting units, after rounding to whole seconds and raising a negative span
// to 0. For example 93784 s gives "1d 02h", 3725 s gives "1h 02m" and 59 s gives "0m 59s".
std::string Duration(double s) {
  const long long n = std::llround(std::max(0.0, s));
  char buf[32];
  if (n >= 86400) std::snprintf(buf, sizeof buf, "%lldd %02lldh", n / 86400, n % 86400 / 3600);
  else if (n >= 3600) std::snprintf(buf, sizeof buf, "%lldh %02lldm", n / 3600, n % 3600 / 60);
  else std::snprintf(buf, sizeof buf, "%lldm %02llds", n / 60, n % 60);
  return buf;
}

std::string Cents(double price) { return Fmt("%.1fc", price * 100); }

}  // namespace

std::string StatisticsTable(const std::map<std::string, EngineFigures>& figures, double start_cash) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "%-10s %7s %8s %10s %8s %9s %9s %9s\n", "ENGINE", "SHARPE", "SORTINO", "UNDERWATER",
                "P.FACTOR", "PER BET", "EXPOSURE", "AT RISK");
  out += line;
  auto row = [&](const std::string& name, const EngineFigures& x) {
    // The strings behind the c_str() calls are temporaries that live until the end of this whole
    // statement. Keeping such a pointer in a variable for a later statement would leave it
    // dangling.
    std::snprintf(line, sizeof line, "%-10s %7s %8s %10s %8s %9s %9s %9s\n", name.c_str(), Ratio(x.sharpe).c_str(),
                  Ratio(x.sortino).c_str(), Duration(x.drawdown_s).c_str(), Ratio(x.profit_factor).c_str(),
                  std::isnan(x.expectancy) ? "-" : SignedMoney(x.expectancy).c_str(),
                  Fmt("%.1f%%", 100 * x.exposure).c_str(), Money(x.at_risk).c_str());
    out += line;
  };
  for (const char* e : kEngineOrder) row(e, figures.at(e));
  row("TOTAL", figures.at("TOTAL"));
  // The number of daily returns is taken from the total and printed once for the whole table. It
  // tells the reader whether the ratios have the two days they need or show "-".
  const int days = figures.at("TOTAL").days;
  out += "SHARPE, SORTINO: of the daily returns on the " + Money(start_cash) + " start, not annualised (" +
         std::to_string(days) + (days == 1 ? " day" : " days") +
         "; two needed).\nUNDERWATER: the longest time below a previous peak. P.FACTOR: the winning settled bets' "
         "profit over\nthe losing ones' loss. PER BET: P&L per settled bet. EXPOSURE: the share of the time with an "
         "open\nbet. AT RISK: the cost of the open bets, averaged over the time.\n";
  return out;
}

// Takes the TOTAL figures. Three bets costing $30.00 and worth $27.50 show a difference of -$2.50.
// Bets without a book are valued at cost, so they add nothing to that difference and are named
// apart.
std::string OpenBetsLine(const EngineFigures& total) {
  if (total.open == 0) return "";
  std::string out = "Open bets: " + std::to_string(total.open) + " costing " + Money(total.open_cost) + ", worth " +
                    Money(total.open_value) + " at the last recorded books (" +
                    SignedMoney(total.open_value - total.open_cost) + ")";
  if (total.unmarked > 0) out += "; " + std::to_string(total.unmarked) + " without a book to value them, at cost";
  return out + "\n";
}

std::string CalibrationTable(const std::vector<CalibrationBucket>& buckets) {
  std::string out = "PRICE PAID   BETS   WON   WIN%  AVG PRICE    EDGE\n";
  char line[128], range[32];
  for (const CalibrationBucket& c : buckets) {
    // Dividing by the count needs every bucket to hold at least one bet, which Calibration
    // promises. With 10 bets, 7 wins and a price sum of 6.2, the share is 0.70 and the mean price
    // 0.62, for an edge of +8.0.
    const double share = static_cast<double>(c.wins) / c.bets, price = c.price_sum / c.bets;
    std::snprintf(range, sizeof range, "%d-%dc", c.lo_cents, c.lo_cents + 5);
    std::snprintf(line, sizeof line, "%-10s %6d %5d %6.1f%% %10s %+7.1f\n", range, c.bets, c.wins, 100 * share,
                  Cents(price).c_str(), 100 * (share - price));
    out += line;
  }
  if (buckets.empty()) out += "(no bet settled as a win or a loss)\n";
  return out + "EDGE: the share won less the mean price paid, in points; voids are left out.\n";
}

//-----------------------------------------------------------------------------
// report.html
//-----------------------------------------------------------------------------

namespace {

// Days since 1970-01-01 of a calendar date (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before. The leap day
  // then falls at the very end of a year and does not shift the days of the other months.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 from a negative year makes the division
  // round down instead of toward zero, which keeps yoe between 0 and 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day within the March-based year, where March is month 0 and February month 11. The factor
  // 153/5 reproduces the pattern of 31- and 30-day months in whole numbers.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. That date itself gives era 4, yoe
  // 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Seconds the replay's zone is ahead of UTC at `t`.
double ZoneOffset(double t) {
  std::tm local{};
  // When the local time cannot be had, the offset is 0 and the ticks fall on round UTC times.
  if (!platform::LocalTime(static_cast<std::time_t>(std::floor(t)), local)) return 0;
  // Reads the local calendar fields as if they were UTC; the distance from the real time is then
  // the zone's offset. At 12:00 UTC with a local clock of 14:00 the result is 7200. tm_year counts
  // from 1900 and tm_mon from 0, hence the corrections.
  const long long as_utc = DaysFromCivil(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1),
                                         static_cast<unsigned>(local.tm_mday)) * 86400 +
                           local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return static_cast<double>(as_utc) - std::floor(t);
}

// The balance as a step line over a time axis in the replay's time zone.
std::string BalanceSvg(const RunResult& run, double start_cash, const std::string& zone) {
  const double W = 900, H = 300, left = 70, right = 45, top = 20, bottom = 60;
  // The range starts at the start cash, so that value is always within the chart, even when the
  // curve is empty or stays on one side of it.
  double lo = start_cash, hi = start_cash;
  for (const CurvePoint& p : run.curve) {
    lo = std::min(lo, p.balance);
    hi = std::max(hi, p.balance);
  }
  // A flat or nearly flat curve would make Y divide by zero or blow cents up to the full height,
  // so the range is widened by 50 cents each way.
  if (hi - lo < 1) {
    lo -= 0.5;
    hi += 0.5;
  }
  // The span is at least one second, because X divides by it.
  const double t0 = run.start_s, t1 = std::max(run.end_s, run.start_s + 1);
  auto X = [&](double t) { return left + (W - left - right) * (t - t0) / (t1 - t0); };
  // SVG heights grow downward, so the value is subtracted from the bottom edge: hi lands at 20 and
  // lo at 240, a plot height of 220.
  auto Y = [&](double v) { return H - bottom - (H - top - bottom) * (v - lo) / (hi - lo); };
  std::string h = "<svg id=\"balance\" width=\"900\" height=\"300\" viewBox=\"0 0 900 300\" data-first=\"" +
                  Fmt("%.2f", run.curve.empty() ? 0 : run.curve.front().balance) + "\" data-last=\"" +
                  Fmt("%.2f", run.curve.empty() ? 0 : run.curve.back().balance) + "\" data-points=\"" +
                  std::to_string(run.curve.size()) + "\" data-zone=\"" + Escape(zone) + "\">\n";
  // Value axis: the lowest, the highest and the start, with guide lines.
  auto guide = [&](double v, const char* dash) {
    h += "<line x1=\"" + Fmt("%.1f", left) + "\" y1=\"" + Fmt("%.1f", Y(v)) + "\" x2=\"" + Fmt("%.1f", W - right) +
         "\" y2=\"" + Fmt("%.1f", Y(v)) + "\" stroke=\"#24304f\"" + dash + "/><text x=\"" + Fmt("%.1f", left - 6) +
         "\" y=\"" + Fmt("%.1f", Y(v) + 4) + "\" fill=\"#9fb0d0\" font-size=\"11\" text-anchor=\"end\">" + Money(v) +
         "</text>\n";
  };
  guide(hi, "");
  guide(lo, "");
  // The start gets its own guide only when it is at least 8% of the range, about 18 pixels, from
  // both ends, so its label does not run into theirs. With a range of 480 to 520 that means a
  // start between 483.20 and 516.80.
  if (start_cash > lo + (hi - lo) * 0.08 && start_cash < hi - (hi - lo) * 0.08) guide(start_cash, " stroke-dasharray=\"4 4\"");
  // Time axis: ticks on round local times, about six to ten of them.
  static const double kSteps[] = {60, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800};
  // The widest step, one week, serves when no step keeps the axis within 9 intervals.
  double step = kSteps[sizeof kSteps / sizeof kSteps[0] - 1];
  // The steps are in rising order, so the first that fits is the finest. Eight hours get hourly
  // ticks (8 intervals); ten hours would need 10, so they get two-hour ticks (5 intervals).
  for (double s : kSteps)
    if ((t1 - t0) / s <= 9) {
      step = s;
      break;
    }
  const double offset = ZoneOffset(t0);
  // Rounds up in local time and then shifts back to Unix time. A start at 10:20 UTC in a zone two
  // hours ahead is 12:20 locally, so hourly ticks begin at 13:00 local, which is 11:00 UTC.
  const double first = std::ceil((t0 + offset) / step) * step - offset;
  h += "<g class=\"time-axis\">";
  std::string last_date;
  // The small tolerance keeps a tick that falls exactly on the end from being lost to
  // floating-point error.
  for (double t = first; t <= t1 + 1e-6; t += step) {
    const std::string date = FormatLocal(t, "%m-%d");
    // The date appears on the first tick and then only where it changes, to keep the labels short.
    // With steps of a day or more the time of day is dropped.
    const std::string label = step >= 86400 ? date : (date != last_date ? date + " " : "") + FormatLocal(t, "%H:%M");
    last_date = date;
    h += "<line x1=\"" + Fmt("%.1f", X(t)) + "\" y1=\"" + Fmt("%.1f", H - bottom) + "\" x2=\"" + Fmt("%.1f", X(t)) +
         "\" y2=\"" + Fmt("%.1f", H - bottom + 5) + "\" stroke=\"#9fb0d0\"/><text x=\"" + Fmt("%.1f", X(t)) + "\" y=\"" +
         Fmt("%.1f", H - bottom + 18) + "\" fill=\"#9fb0d0\" font-size=\"11\" text-anchor=\"middle\">" + Escape(label) +
         "</text>";
  }
  h += "<line x1=\"" + Fmt("%.1f", left) + "\" y1=\"" + Fmt("%.1f", H - bottom) + "\" x2=\"" + Fmt("%.1f", W - right) +
       "\" y2=\"" + Fmt("%.1f", H - bottom) + "\" stroke=\"#9fb0d0\"/>";
  h += "<text class=\"zone\" x=\"" + Fmt("%.1f", (left + W - right) / 2) + "\" y=\"" + Fmt("%.1f", H - 12) +
       "\" fill=\"#9fb0d0\" font-size=\"12\" text-anchor=\"middle\">Time (" + Escape(zone) + ")</text></g>\n";
  h += "<polyline fill=\"none\" stroke=\"#5fa8ff\" stroke-width=\"2\" points=\"";
  double prev = run.curve.empty() ? 0 : run.curve.front().balance;
  for (size_t i = 0; i < run.curve.size(); ++i) {
    // Each change adds two points at the same x: one at the old balance, which ends the flat part,
    // and one at the new. Without the first, the line would slope between changes and suggest
    // balances that never existed.
    const CurvePoint& p = run.curve[i];
    // A step: the balance holds until the next change.
    if (i) h += Fmt("%.1f", X(p.t)) + "," + Fmt("%.1f", Y(prev)) + " ";
    h += Fmt("%.1f", X(p.t)) + "," + Fmt("%.1f", Y(p.balance)) + " ";
    prev = p.balance;
  }
  // Carries the last balance on to the right edge, since nothing changed between the last point
  // and the end of the run.
  if (!run.curve.empty()) h += Fmt("%.1f", X(t1)) + "," + Fmt("%.1f", Y(prev));
  h += "\"/>\n</svg>\n";
  return h;
}

std::string StatisticsHtml(const std::map<std::string, EngineFigures>& figures, double start_cash) {
  std::string h =
      "<h2>Statistics</h2>\n<table id=\"stats\"><tr><th>Engine</th><th>Sharpe</th><th>Sortino</th>"
      "<th>Max drawdown</th><th>Time under water</th><th>Profit factor</th><th>P&amp;L per bet</th>"
      "<th>Exposure</th><th>Average at risk</th></tr>\n";
  // The names go in without Escape because they are only the constants of kEngineOrder and
  // "TOTAL". A name from any other source would have to be escaped.
  auto row = [&](const std::string& name, const EngineFigures& x) {
    h += "<tr data-engine=\"" + name + "\"><td>" + name + "</td><td>" + Ratio(x.sharpe) + "</td><td>" +
         Ratio(x.sortino) + "</td><td>" + Money(x.drawdown) + "</td><td>" + Duration(x.drawdown_s) + "</td><td>" +
         Ratio(x.profit_factor) + "</td><td>" + (std::isnan(x.expectancy) ? "-" : SignedMoney(x.expectancy)) +
         "</td><td>" + Fmt("%.1f%%", 100 * x.exposure) + "</td><td>" + Money(x.at_risk) + "</td></tr>\n";
  };
  for (const char* e : kEngineOrder) row(e, figures.at(e));
  row("TOTAL", figures.at("TOTAL"));
  const int days = figures.at("TOTAL").days;
  h += "</table>\n<p class=\"note\">Daily returns: each calendar day's change of the engine's realised profit (the "
       "total: of the balance) over the " + Escape(Money(start_cash)) + " start, " + std::to_string(days) +
       (days == 1 ? " day" : " days") +
       ". Sharpe: their mean over their standard deviation (sample), not annualised; Sortino: their mean over the "
       "root mean square of the losing days' returns; both need two days. Max drawdown: the deepest fall from a "
       "peak (the engine's realised profit; the total: the balance); time under water: the longest time below a "
       "previous peak. Profit factor: the profit of the winning settled bets over the loss of the losing ones "
       "(voids among the losses). P&amp;L per bet: over the settled bets. Exposure: the share of the replay's time "
       "with at least one open bet; average at risk: the cost of the open bets averaged over that time. Return "
       "(above): P&amp;L over the start.</p>\n";
  return h;
}

std::string OpenBetsHtml(const EngineFigures& total) {
  if (total.open == 0) return "";
  std::string h = "<p id=\"open\" class=\"note\">Open bets: " + std::to_string(total.open) + " costing " +
                  Money(total.open_cost) + ", worth <span class=\"value\">" + Money(total.open_value) +
                  "</span> at the last recorded books (" + SignedMoney(total.open_value - total.open_cost) +
                  "; a share at the best bid of its side)";
  if (total.unmarked > 0) h += "; " + std::to_string(total.unmarked) + " without a book to value them, at cost";
  return h + ".</p>\n";
}

std::string CalibrationHtml(const std::vector<CalibrationBucket>& buckets) {
  std::string h =
      "<h2>Calibration</h2>\n<table id=\"calibration\"><tr><th>Price paid</th><th>Bets</th><th>Won</th>"
      "<th>Win share</th><th>Mean price</th><th>Edge</th></tr>\n";
  for (const CalibrationBucket& c : buckets) {
    const double share = static_cast<double>(c.wins) / c.bets, price = c.price_sum / c.bets;
    h += "<tr data-lo=\"" + std::to_string(c.lo_cents) + "\"><td>" + std::to_string(c.lo_cents) + "-" +
         std::to_string(c.lo_cents + 5) + "c</td><td>" + std::to_string(c.bets) + "</td><td>" +
         std::to_string(c.wins) + "</td><td>" + Fmt("%.1f%%", 100 * share) + "</td><td>" + Cents(price) +
         "</td><td class=\"" + (share < price ? "loss" : "win") + "\">" + Fmt("%+.1f", 100 * (share - price)) +
         "</td></tr>\n";
  }
  h += "</table>\n<p class=\"note\">Settled bets by the price paid per share (fee not included), voids left out: "
       "a bucket whose share won is above its mean price paid made money before fees. Edge: the difference, in "
       "points.</p>\n";
  return h;
}

// One row mixes two views of a day. A bet bought on Monday and settled on Tuesday has its P&L in
// Monday's row, but moves the balance and the change in Tuesday's, so the two columns need not
// agree within a day. A change of $12.50 on a $500 start gives a return of 2.5%.
std::string DaysHtml(const std::vector<DayFigures>& days, double start_cash) {
  std::string h =
      "<h2>Per day</h2>\n<table id=\"days\"><tr><th>Day</th><th>Bets</th><th>Wins</th><th>Losses</th>"
      "<th>Voids</th><th>Open</th><th>Cost</th><th>Fees</th><th>P&amp;L</th><th>Balance</th><th>Change</th>"
      "<th>Return</th></tr>\n";
  for (const DayFigures& d : days)
    h += "<tr data-day=\"" + d.day + "\"><td>" + d.day + "</td><td>" + std::to_string(d.bets) + "</td><td>" +
         std::to_string(d.wins) + "</td><td>" + std::to_string(d.losses) + "</td><td>" + std::to_string(d.voids) +
         "</td><td>" + std::to_string(d.open) + "</td><td>" + Money(d.staked) + "</td><td>" + Money(d.fees) +
         "</td><td>" + SignedMoney(d.pnl) + "</td><td>" + Money(d.balance) + "</td><td>" + SignedMoney(d.change) +
         "</td><td>" + Percent(d.change, start_cash) + "</td></tr>\n";
  h += "</table>\n<p class=\"note\">Bets to P&amp;L: the bets bought that day (Cost: of those settled, as Staked "
       "above; Fees: of all). Balance: at the day's end, open bets at cost; Change: during the day (the profit "
       "booked that day); Return: the change over the start, the daily return of the statistics.</p>\n";
  return h;
}

}  // namespace

// Builds the page as one string and writes no file itself. The feed's notes and the engine errors
// come from process-wide state rather than from the arguments, so it must be called after the run
// they belong to. `figures` must come from Figures, and run.marks must be filled before the call
// for open bets to show a value.
std::string ReportHtml(Bot& bot, const Options& options, const RunResult& run,
                       const std::map<std::string, EngineFigures>& figures) {
  // The full list, including the bets that Figures leaves out as unsettleable; the last table
  // shows those as "no outcome".
  const auto bets = ReplayBets(bot);
  const double start_cash = bot.settings.paper_start.load();
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Velquor replay</title>\n<style>\n"
       "body{font-family:DejaVu Sans,Arial,sans-serif;background:#0b1020;color:#e8ecf5;margin:24px}\n"
       "h1{font-size:22px}h2{font-size:17px;margin-top:28px;color:#9fc3ff}\n"
       "table{border-collapse:collapse;font-size:13px}td,th{padding:4px 10px;border-bottom:1px solid #24304f;"
       "text-align:right}th{color:#9fb0d0}td:first-child,th:first-child{text-align:left}\n"
       "td.name,th.name{text-align:left}#bets td{white-space:nowrap}\n"
       ".win{color:#3ad29f}.loss{color:#ff6b7a}.note{color:#9fb0d0;font-size:13px;max-width:900px}\n"
       "svg{background:#111a33;border-radius:8px}\n</style></head><body>\n";
  h += "<h1>Velquor replay</h1>\n<p class=\"note\">";
  h += Escape(FormatLocal(run.start_s, "%Y-%m-%d %H:%M")) + " to " + Escape(FormatLocal(run.end_s, "%Y-%m-%d %H:%M"));
  h += " &middot; bet " + Escape(Money(options.bet)) + " &middot; daily loss limit " + Escape(Money(options.day_stop));
  h += " &middot; rules: " + Escape(options.rules_file.empty() ? "as recorded" : options.rules_file);
  h += "<br>" + Escape(FillsLine(options)) + ".";
  h += "<br>Start " + Escape(Money(start_cash)) + " &middot; times in <span id=\"zone\">" + Escape(options.tz) +
       "</span> (" + Escape(options.tz_from) + ")";
  h += "<br>Parlays were not replayed: their quotes are never public.";
  const Feed& feed = CurrentFeed();
  if (!feed.stop_note.empty()) h += "<br>Recording damage: " + Escape(feed.stop_note);
  if (!FidelityNote(feed).empty()) h += "<br>" + Escape(FidelityNote(feed));
  if (!UnsettledNote(run).empty()) h += "<br><b>" + Escape(UnsettledNote(run)) + "</b>";
  const EngineErrors& errors = CurrentEngineErrors();
  h += std::string("<br><span id=\"engine-errors\"") + (errors.sports.failed + errors.crypto.failed ? " class=\"loss\"" : "") + ">";
  // A line that begins with a space is set on a new row; any other line runs on from the text
  // before it.
  for (const std::string& line : EngineErrorLines(errors)) h += (line[0] == ' ' ? "<br>" : "") + Escape(line);
  h += "</span>";
  h += "</p>\n";

  h += "<h2>Balance</h2>\n" + BalanceSvg(run, start_cash, options.tz);
  h += OpenBetsHtml(figures.at("TOTAL"));

  // Summary per engine, with the profit bars.
  h += "<h2>Per engine</h2>\n<table id=\"engines\"><tr><th>Engine</th><th>Bets</th><th>Wins</th><th>Losses</th>"
       "<th>Voids</th><th>Win rate</th><th>Open</th><th>Staked</th><th>Fees</th><th>P&amp;L</th><th>Return</th>"
       "<th>Drawdown</th></tr>\n";
  auto engine_row = [&](const std::string& name, const EngineFigures& x) {
    h += "<tr data-engine=\"" + name + "\"><td>" + name + "</td><td>" + std::to_string(x.bets) + "</td><td>" +
         std::to_string(x.wins) + "</td><td>" + std::to_string(x.losses) + "</td><td>" +
         std::to_string(x.voids) + "</td><td>" + Percent(x.wins, x.wins + x.losses) + "</td><td>" + std::to_string(x.open) + "</td><td>" +
         Money(x.staked) + "</td><td>" + Money(x.fees) + "</td><td class=\"pnl " +
         (x.pnl < 0 ? "loss" : "win") + "\">" + SignedMoney(x.pnl) + "</td><td>" + Fmt("%.1f%%", 100 * x.ret) +
         "</td><td>" + Money(x.drawdown) + "</td></tr>\n";
  };
  for (const char* e : kEngineOrder) engine_row(e, figures.at(e));
  engine_row("TOTAL", figures.at("TOTAL"));
  h += "</table>\n";
  // The scale starts at $1, so three zero profits do not divide by zero and a profit of a few
  // cents does not fill the whole bar.
  double most = 1;
  for (const char* e : kEngineOrder) most = std::max(most, std::fabs(figures.at(e).pnl));
  h += "<svg id=\"pnl\" width=\"900\" height=\"110\" viewBox=\"0 0 900 110\">\n";
  int i = 0;
  for (const char* e : kEngineOrder) {
    // The bars sit at heights 12, 44 and 76, which fills the fixed height of 110. A fourth engine
    // would need a taller drawing and a longer centre line.
    const double v = figures.at(e).pnl, y = 12 + 32 * i++;
    // The largest absolute profit gets 300 pixels and the others their share: profits of 50, -25
    // and 0 give widths of 300, 150 and 0.
    const double w = 300 * std::fabs(v) / most;
    h += "<text x=\"8\" y=\"" + Fmt("%.0f", y + 14) + "\" fill=\"#e8ecf5\" font-size=\"12\">" + e + "</text>";
    // A rectangle cannot have a negative width, so a loss starts left of the centre line at 450
    // and ends on it, while a gain starts there.
    h += "<rect x=\"" + Fmt("%.1f", v < 0 ? 450 - w : 450) + "\" y=\"" + Fmt("%.0f", y) + "\" width=\"" +
         Fmt("%.1f", w) + "\" height=\"20\" fill=\"" + (v < 0 ? "#ff6b7a" : "#3ad29f") + "\"/>";
    // The label stands outside the bar's far end. For a loss it begins 70 pixels further left,
    // which leaves room for the amount; at full width that is x = 80, clear of the engine's name.
    h += "<text x=\"" + Fmt("%.1f", v < 0 ? 450 - w - 70 : 456 + w) + "\" y=\"" + Fmt("%.0f", y + 14) +
         "\" fill=\"#e8ecf5\" font-size=\"12\">" + SignedMoney(v) + "</text>\n";
  }
  h += "<line x1=\"450\" y1=\"4\" x2=\"450\" y2=\"106\" stroke=\"#9fb0d0\"/></svg>\n";

  h += StatisticsHtml(figures, start_cash);
  h += CalibrationHtml(Calibration(bot));
  h += DaysHtml(Days(bot, run), start_cash);

  // Every bet.
  h += "<h2>Bets</h2>\n<table id=\"bets\"><tr><th>Time</th><th>Engine</th><th class=\"name\">Market</th>"
       "<th class=\"name\">Side</th><th>Shares</th><th>Price</th><th>Cost</th><th>Result</th><th>P&amp;L</th>"
       "<th>Settled</th><th>Value</th></tr>\n";
  for (const auto& [slug, b] : bets) {
    auto settled = run.settled.find(slug);
    auto mark = run.marks.find(slug);
    const bool unsettleable = run.unsettleable.count(slug) > 0;
    std::string value = "-";
    // Only a bet that is still truly open has a value: 20 shares at a mark of 0.55 show $11.00.
    // Settled and unsettleable bets keep "-".
    if (b.result.empty() && !unsettleable) value = mark != run.marks.end() ? Money(b.filled * mark->second) : "at cost";
    // The unsettleable test must come before the one for an empty result, since such a bet has no
    // result either and would otherwise show as "open". Slug, title and pick are free text and go
    // through Escape.
    h += "<tr data-slug=\"" + Escape(slug) + "\"><td>" + Escape(FormatLocal(b.ts, "%m-%d %H:%M:%S")) + "</td><td>" +
         Escape(b.engine) + "</td><td class=\"name\">" + Escape(b.title) + "</td><td class=\"name\">" +
         Escape(b.pick) + "</td><td>" + Fmt("%g", b.filled) + "</td><td>" + Fmt("%.0fc", b.price * 100) +
         "</td><td>" + Money(b.cost) + "</td><td>" +
         Escape(unsettleable ? "no outcome" : b.result.empty() ? "open" : b.result) + "</td><td>" +
         (b.result.empty() ? std::string("-") : SignedMoney(b.pnl)) + "</td><td>" +
         (settled != run.settled.end() ? Escape(FormatLocal(settled->second, "%m-%d %H:%M:%S")) : std::string("-")) +
         "</td><td>" + value + "</td></tr>\n";
  }
  h += "</table>\n<p class=\"note\">Value: an open bet at the last recorded book of its market (its shares at the "
       "best bid of the side held); at cost when the recording holds no open book for it.</p>\n</body></html>\n";
  return h;
}

}  // namespace vq::replay
