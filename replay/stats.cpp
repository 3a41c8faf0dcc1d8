// The replay's statistics: what a trader reads beside the profit, computed
// from the ledger the run left, the balance it went through and the times the
// bets were settled.
//
// Daily returns are each calendar day's change (in the replay's time zone) of
// the balance, or of an engine's realised profit, over the start cash; every
// day from the start to the last recorded answer counts, days without a
// change too. Sharpe and Sortino are of those returns, not annualised.
//
// Index
// [SECTION] Helpers
// [SECTION] Statistics per engine
// [SECTION] Days and calibration
// [SECTION] Open bets at the last recorded books
#include <algorithm>
#include <cmath>
#include <mutex>

#include "app/bot.h"
#include "base/clock.h"
#include "exchange/exchange_index.h"
#include "exchange/http.h"
#include "exchange/market_data.h"
#include "replay/replay.h"

namespace vq::replay {

//-----------------------------------------------------------------------------
// [SECTION] Helpers
//-----------------------------------------------------------------------------

namespace {

using Path = std::vector<std::pair<double, double>>;  // (time, value), oldest first

double Cents(double v) { return std::round(v * 100) / 100; }

// The end of the span the daily returns cover: the last recorded answer.
double DaysEnd(const RunResult& run) {
  if (run.last_answer_s > run.start_s && run.last_answer_s < run.end_s) return run.last_answer_s;
  return std::max(run.start_s, run.end_s);
}

// The value of a step path at the end of each day; `start` before its first point.
std::vector<double> DayEnds(const Path& path, double start, const std::vector<std::string>& days) {
  std::vector<double> out;
  size_t i = 0;
  double v = start;
  for (const std::string& d : days) {
    while (i < path.size() && LocalDate(path[i].first) <= d) v = path[i++].second;
    out.push_back(v);
  }
  return out;
}

// Each day's change over the start cash (changes to the cent: they are money).
std::vector<double> Returns(const std::vector<double>& ends, double start, double cash) {
  std::vector<double> r;
  double prev = start;
  for (double v : ends) {
    r.push_back(Cents(v - prev) / cash);
    prev = v;
  }
  return r;
}

void Ratios(const std::vector<double>& r, EngineFigures& x) {
  x.days = static_cast<int>(r.size());
  x.sharpe = x.sortino = NAN;
  if (r.size() < 2) return;
  const double n = static_cast<double>(r.size());
  double sum = 0;
  for (double v : r) sum += v;
  const double mean = sum / n;
  double var = 0, down = 0;
  for (double v : r) {
    var += (v - mean) * (v - mean);
    down += std::min(v, 0.0) * std::min(v, 0.0);
  }
  var /= n - 1;
  down /= n;
  if (var > 1e-18) x.sharpe = mean / std::sqrt(var);
  if (down > 1e-18) x.sortino = mean / std::sqrt(down);
}

// Longest time a step path stayed below its running peak: until it was back
// at the peak (to the half cent), or until `end`.
double Underwater(const Path& path, double end) {
  double peak = -1e300, since = -1, longest = 0;
  for (const auto& [t, v] : path) {
    if (v >= peak - 0.005) {
      if (since >= 0) longest = std::max(longest, t - since);
      since = -1;
      peak = std::max(peak, v);
    } else if (since < 0) {
      since = t;
    }
  }
  if (since >= 0) longest = std::max(longest, end - since);
  return longest;
}

}  // namespace

std::vector<std::pair<std::string, Bet>> ReplayBets(Bot& bot) {
  std::vector<std::pair<std::string, Bet>> out;
  std::lock_guard<std::mutex> g(bot.state_lock);
  for (const auto& [slug, b] : bot.bets)
    if (b.filled > 0 && b.mode == "paper") out.emplace_back(slug, b);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second.ts != b.second.ts ? a.second.ts < b.second.ts : a.first < b.first;
  });
  return out;
}

namespace {

// The bets the figures count: those a recording cannot settle are left out.
std::vector<std::pair<std::string, Bet>> CountedBets(Bot& bot, const RunResult& run) {
  auto bets = ReplayBets(bot);
  bets.erase(std::remove_if(bets.begin(), bets.end(),
                            [&](const auto& sb) { return run.unsettleable.count(sb.first) > 0; }),
             bets.end());
  return bets;
}

}  // namespace

std::vector<std::string> ReplayDays(const RunResult& run) {
  const double end = DaysEnd(run);
  std::vector<std::string> days;
  // An hour's step never passes over a calendar day, summer time included.
  for (double t = run.start_s;; t += 3600) {
    const bool last = t >= end;
    const std::string d = LocalDate(last ? end : t);
    if (days.empty() || days.back() != d) days.push_back(d);
    if (last) break;
  }
  return days;
}

//-----------------------------------------------------------------------------
// [SECTION] Statistics per engine
//-----------------------------------------------------------------------------

void AddStatistics(std::map<std::string, EngineFigures>& figures, Bot& bot, const RunResult& run) {
  const double cash = bot.settings.paper_start.load();
  const std::vector<std::string> days = ReplayDays(run);
  const double span = run.end_s - run.start_s;
  const auto bets = CountedBets(bot, run);

  for (auto& [engine, x] : figures) {
    const bool total = engine == "TOTAL";
    x.ret = cash > 0 ? x.pnl / cash : 0;

    // The path the returns and the time under water are read from: the
    // balance for the total, the engine's realised profit (from 0) otherwise.
    Path path;
    double start = 0;
    if (total) {
      for (const CurvePoint& p : run.curve) path.emplace_back(p.t, p.balance);
      start = run.curve.empty() ? cash : run.curve.front().balance;
    } else {
      path.emplace_back(run.start_s, 0);
      auto it = run.realised.find(engine);
      if (it != run.realised.end()) path.insert(path.end(), it->second.begin(), it->second.end());
    }
    Ratios(Returns(DayEnds(path, start, days), start, cash), x);
    x.drawdown_s = Underwater(path, run.end_s);

    // Settled bets' gains and losses; open bets' time and money at risk.
    double won = 0, lost = 0, risk_time = 0;
    int settled = 0;
    std::vector<std::pair<double, double>> open_spans;
    x.open_cost = x.open_value = 0;
    x.unmarked = 0;
    for (const auto& [slug, b] : bets) {
      if (!total && b.engine != engine) continue;
      if (!b.result.empty()) {
        ++settled;
        (b.pnl > 0 ? won : lost) += b.pnl;
      } else {
        x.open_cost += b.cost;
        auto mark = run.marks.find(slug);
        if (mark != run.marks.end()) {
          x.open_value += b.filled * mark->second;
        } else {
          x.open_value += b.cost;
          ++x.unmarked;
        }
      }
      auto at = run.settled.find(slug);
      const double from = std::clamp(b.ts, run.start_s, run.end_s);
      const double to = std::clamp(at != run.settled.end() ? at->second : run.end_s, from, run.end_s);
      open_spans.emplace_back(from, to);
      risk_time += b.cost * (to - from);
    }
    x.profit_factor = lost < 0 ? won / -lost : NAN;
    x.expectancy = settled > 0 ? x.pnl / settled : NAN;
    std::sort(open_spans.begin(), open_spans.end());
    double covered = 0, reach = -1e300;
    for (const auto& [from, to] : open_spans) {
      if (to <= reach) continue;
      covered += to - std::max(from, reach);
      reach = to;
    }
    x.exposure = span > 0 ? covered / span : 0;
    x.at_risk = span > 0 ? Cents(risk_time / span) : 0;
    x.open_cost = Cents(x.open_cost);
    x.open_value = Cents(x.open_value);
  }
}

//-----------------------------------------------------------------------------
// [SECTION] Days and calibration
//-----------------------------------------------------------------------------

std::vector<DayFigures> Days(Bot& bot, const RunResult& run) {
  std::vector<std::string> days = ReplayDays(run);
  const auto bets = CountedBets(bot, run);
  for (const auto& [slug, b] : bets) days.push_back(LocalDate(b.ts));
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());

  std::map<std::string, DayFigures> by_day;
  for (const std::string& d : days) by_day[d].day = d;
  for (const auto& [slug, b] : bets) {
    DayFigures& d = by_day[LocalDate(b.ts)];
    ++d.bets;
    d.fees += b.fee;
    d.pnl += b.pnl;
    if (b.result.empty()) {
      ++d.open;
      continue;
    }
    d.staked += b.cost;
    if (b.result == "WIN") ++d.wins;
    else if (b.result == "LOSS") ++d.losses;
    else ++d.voids;
  }
  Path path;
  for (const CurvePoint& p : run.curve) path.emplace_back(p.t, p.balance);
  const double start = run.curve.empty() ? bot.settings.paper_start.load() : run.curve.front().balance;
  const std::vector<double> ends = DayEnds(path, start, days);
  std::vector<DayFigures> out;
  double prev = start;
  for (size_t i = 0; i < days.size(); ++i) {
    DayFigures d = by_day[days[i]];
    d.staked = Cents(d.staked);
    d.fees = Cents(d.fees);
    d.pnl = Cents(d.pnl);
    d.balance = Cents(ends[i]);
    d.change = Cents(ends[i] - prev);
    prev = ends[i];
    out.push_back(d);
  }
  return out;
}

std::vector<CalibrationBucket> Calibration(Bot& bot) {
  std::map<int, CalibrationBucket> buckets;
  for (const auto& [slug, b] : ReplayBets(bot)) {
    if (b.result != "WIN" && b.result != "LOSS") continue;
    // Prices are whole or tenth cents: a hair added keeps 0.55 in 55-60c.
    const int lo = std::min(95, static_cast<int>(std::floor(b.price * 100 / 5 + 1e-6)) * 5);
    CalibrationBucket& c = buckets[lo];
    c.lo_cents = lo;
    ++c.bets;
    c.wins += b.result == "WIN";
    c.price_sum += b.price;
  }
  std::vector<CalibrationBucket> out;
  for (const auto& [lo, c] : buckets) out.push_back(c);
  return out;
}

//-----------------------------------------------------------------------------
// [SECTION] Open bets at the last recorded books
//-----------------------------------------------------------------------------

namespace {

HttpResponse LastRecorded(const std::string& source, const std::string& target) {
  HttpResponse r;
  if (LatestAnswer(source, target, r.body)) r.status = 200;
  return r;
}

}  // namespace

void MarkOpenBets(Bot& bot, RunResult& run) {
  // The program's own book reader, answered with the last recorded answers.
  SetPublicAnswerSource(LastRecorded);
  for (const auto& [slug, b] : CountedBets(bot, run)) {
    if (!b.result.empty()) continue;
    OrderBook book;
    try {
      book = GetBookTop(slug);
    } catch (const std::exception&) {
      continue;  // a book the reader refuses values nothing
    }
    if (!book.ok) continue;  // closed or never recorded
    // Selling a long share fetches the best bid; a short share 1 - the best offer.
    const double ask_other = b.long_side ? book.short_ask : book.long_ask;
    if (ask_other >= 0) run.marks[slug] = 1 - ask_other;
  }
}

}  // namespace vq::replay
