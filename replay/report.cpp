// The replay's report: figures per engine from the ledger the run left, the
// table printed at the end, and report.html (one file, nothing fetched: the
// balance curve and the profit bars are inline SVG).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "app/bot.h"
#include "base/clock.h"
#include "replay/replay.h"

namespace vq::replay {

namespace {

std::string Fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}
std::string Money(double v) { return (v < 0 ? "-$" : "$") + Fmt("%.2f", std::fabs(v)); }
std::string SignedMoney(double v) { return (v < 0 ? "-$" : "+$") + Fmt("%.2f", std::fabs(v)); }
std::string Percent(double num, double den) { return den > 0 ? Fmt("%.1f%%", 100.0 * num / den) : "-"; }

// Largest fall from a running peak.
double Drawdown(const std::vector<double>& values) {
  double peak = -1e300, worst = 0;
  for (double v : values) {
    peak = std::max(peak, v);
    worst = std::max(worst, peak - v);
  }
  return worst;
}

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

const char* kEngineOrder[] = {"CRYPTO", "FAVORITES", "CLOSER"};

std::vector<std::pair<std::string, Bet>> PaperBets(Bot& bot) {
  std::vector<std::pair<std::string, Bet>> out;
  std::lock_guard<std::mutex> g(bot.state_lock);
  for (const auto& [slug, b] : bot.bets)
    if (b.filled > 0 && b.mode == "paper") out.emplace_back(slug, b);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second.ts != b.second.ts ? a.second.ts < b.second.ts : a.first < b.first;
  });
  return out;
}

}  // namespace

std::map<std::string, EngineFigures> Figures(Bot& bot, const RunResult& run) {
  std::map<std::string, EngineFigures> f;
  for (const char* e : kEngineOrder) f[e];
  EngineFigures& total = f["TOTAL"];
  for (const auto& [slug, b] : PaperBets(bot)) {
    for (EngineFigures* x : {&f[b.engine], &total}) {
      ++x->bets;
      x->fees += b.fee;
      if (b.result.empty()) {
        ++x->open;
        continue;
      }
      x->staked += b.cost;
      x->pnl += b.pnl;
      if (b.result == "WIN") ++x->wins;
      else if (b.result == "LOSS") ++x->losses;
      else ++x->voids;
    }
  }
  for (auto& [engine, x] : f) {
    if (engine == "TOTAL") continue;
    std::vector<double> path{0};
    auto it = run.realised.find(engine);
    if (it != run.realised.end())
      for (const auto& [t, pnl] : it->second) path.push_back(pnl);
    x.drawdown = Drawdown(path);
  }
  std::vector<double> balance;
  for (const CurvePoint& p : run.curve) balance.push_back(p.balance);
  total.drawdown = Drawdown(balance);
  for (auto& [engine, x] : f) {
    x.pnl = std::round(x.pnl * 100) / 100;
    x.fees = std::round(x.fees * 100) / 100;
    x.staked = std::round(x.staked * 100) / 100;
    x.drawdown = std::round(x.drawdown * 100) / 100;
  }
  return f;
}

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
                  Money(x.fees).c_str(), SignedMoney(x.pnl).c_str(), Percent(x.pnl, x.staked).c_str(),
                  Money(x.drawdown).c_str());
    out += line;
  };
  for (const char* e : kEngineOrder) row(e, figures.at(e));
  row("TOTAL", figures.at("TOTAL"));
  return out;
}

std::string ReportHtml(Bot& bot, const Options& options, const RunResult& run,
                       const std::map<std::string, EngineFigures>& figures) {
  const auto bets = PaperBets(bot);
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Velquor replay</title>\n<style>\n"
       "body{font-family:DejaVu Sans,Arial,sans-serif;background:#0b1020;color:#e8ecf5;margin:24px}\n"
       "h1{font-size:22px}h2{font-size:17px;margin-top:28px;color:#9fc3ff}\n"
       "table{border-collapse:collapse;font-size:13px}td,th{padding:4px 10px;border-bottom:1px solid #24304f;"
       "text-align:right}th{color:#9fb0d0}td:first-child,th:first-child{text-align:left}\n"
       ".win{color:#3ad29f}.loss{color:#ff6b7a}.note{color:#9fb0d0;font-size:13px}\n"
       "svg{background:#111a33;border-radius:8px}\n</style></head><body>\n";
  h += "<h1>Velquor replay</h1>\n<p class=\"note\">";
  h += Escape(FormatLocal(run.start_s, "%Y-%m-%d %H:%M")) + " to " + Escape(FormatLocal(run.end_s, "%Y-%m-%d %H:%M"));
  h += " &middot; bet " + Escape(Money(options.bet)) + " &middot; daily loss limit " + Escape(Money(options.day_stop));
  h += " &middot; rules: " + Escape(options.rules_file.empty() ? "as recorded" : options.rules_file);
  h += "<br>Parlays were not replayed: their quotes are never public.";
  const Feed& feed = CurrentFeed();
  if (!feed.stop_note.empty()) h += "<br>Recording damage: " + Escape(feed.stop_note);
  h += "</p>\n";

  // Balance curve.
  h += "<h2>Balance</h2>\n";
  const double W = 900, H = 260, pad = 40;
  double lo = 1e300, hi = -1e300;
  for (const CurvePoint& p : run.curve) {
    lo = std::min(lo, p.balance);
    hi = std::max(hi, p.balance);
  }
  if (run.curve.empty()) lo = hi = 0;
  if (hi - lo < 1) {
    lo -= 0.5;
    hi += 0.5;
  }
  const double t0 = run.start_s, t1 = std::max(run.end_s, run.start_s + 1);
  auto X = [&](double t) { return pad + (W - 2 * pad) * (t - t0) / (t1 - t0); };
  auto Y = [&](double v) { return H - pad - (H - 2 * pad) * (v - lo) / (hi - lo); };
  h += "<svg id=\"balance\" width=\"900\" height=\"260\" viewBox=\"0 0 900 260\" data-first=\"" +
       Fmt("%.2f", run.curve.empty() ? 0 : run.curve.front().balance) + "\" data-last=\"" +
       Fmt("%.2f", run.curve.empty() ? 0 : run.curve.back().balance) + "\" data-points=\"" +
       std::to_string(run.curve.size()) + "\">\n";
  h += "<text x=\"4\" y=\"" + Fmt("%.1f", Y(hi) + 4) + "\" fill=\"#9fb0d0\" font-size=\"11\">" + Money(hi) +
       "</text><text x=\"4\" y=\"" + Fmt("%.1f", Y(lo) + 4) + "\" fill=\"#9fb0d0\" font-size=\"11\">" + Money(lo) +
       "</text>\n<polyline fill=\"none\" stroke=\"#5fa8ff\" stroke-width=\"2\" points=\"";
  double prev = run.curve.empty() ? 0 : run.curve.front().balance;
  for (size_t i = 0; i < run.curve.size(); ++i) {
    const CurvePoint& p = run.curve[i];
    // A step: the balance holds until the next change.
    if (i) h += Fmt("%.1f", X(p.t)) + "," + Fmt("%.1f", Y(prev)) + " ";
    h += Fmt("%.1f", X(p.t)) + "," + Fmt("%.1f", Y(p.balance)) + " ";
    prev = p.balance;
  }
  if (!run.curve.empty()) h += Fmt("%.1f", X(t1)) + "," + Fmt("%.1f", Y(prev));
  h += "\"/>\n</svg>\n";

  // Summary per engine, with the profit bars.
  h += "<h2>Per engine</h2>\n<table id=\"engines\"><tr><th>Engine</th><th>Bets</th><th>Wins</th><th>Losses</th>"
       "<th>Voids</th><th>Win rate</th><th>Open</th><th>Staked</th><th>Fees</th><th>P&amp;L</th><th>Return</th>"
       "<th>Drawdown</th></tr>\n";
  auto engine_row = [&](const std::string& name, const EngineFigures& x) {
    h += "<tr data-engine=\"" + name + "\"><td>" + name + "</td><td>" + std::to_string(x.bets) + "</td><td>" +
         std::to_string(x.wins) + "</td><td>" + std::to_string(x.losses) + "</td><td>" +
         std::to_string(x.voids) + "</td><td>" + Percent(x.wins, x.wins + x.losses) + "</td><td>" + std::to_string(x.open) + "</td><td>" +
         Money(x.staked) + "</td><td>" + Money(x.fees) + "</td><td class=\"pnl " +
         (x.pnl < 0 ? "loss" : "win") + "\">" + SignedMoney(x.pnl) + "</td><td>" + Percent(x.pnl, x.staked) +
         "</td><td>" + Money(x.drawdown) + "</td></tr>\n";
  };
  for (const char* e : kEngineOrder) engine_row(e, figures.at(e));
  engine_row("TOTAL", figures.at("TOTAL"));
  h += "</table>\n";
  double most = 1;
  for (const char* e : kEngineOrder) most = std::max(most, std::fabs(figures.at(e).pnl));
  h += "<svg id=\"pnl\" width=\"900\" height=\"110\" viewBox=\"0 0 900 110\">\n";
  int i = 0;
  for (const char* e : kEngineOrder) {
    const double v = figures.at(e).pnl, y = 12 + 32 * i++;
    const double w = 300 * std::fabs(v) / most;
    h += "<text x=\"8\" y=\"" + Fmt("%.0f", y + 14) + "\" fill=\"#e8ecf5\" font-size=\"12\">" + e + "</text>";
    h += "<rect x=\"" + Fmt("%.1f", v < 0 ? 450 - w : 450) + "\" y=\"" + Fmt("%.0f", y) + "\" width=\"" +
         Fmt("%.1f", w) + "\" height=\"20\" fill=\"" + (v < 0 ? "#ff6b7a" : "#3ad29f") + "\"/>";
    h += "<text x=\"" + Fmt("%.1f", v < 0 ? 450 - w - 70 : 456 + w) + "\" y=\"" + Fmt("%.0f", y + 14) +
         "\" fill=\"#e8ecf5\" font-size=\"12\">" + SignedMoney(v) + "</text>\n";
  }
  h += "<line x1=\"450\" y1=\"4\" x2=\"450\" y2=\"106\" stroke=\"#9fb0d0\"/></svg>\n";

  // Per day (local date of the purchase).
  struct Day {
    int bets = 0, wins = 0, losses = 0;
    double staked = 0, pnl = 0;
  };
  std::map<std::string, Day> days;
  for (const auto& [slug, b] : bets) {
    Day& d = days[LocalDate(b.ts)];
    ++d.bets;
    d.staked += b.cost;
    d.pnl += b.pnl;
    d.wins += b.result == "WIN";
    d.losses += b.result == "LOSS";
  }
  h += "<h2>Per day</h2>\n<table id=\"days\"><tr><th>Day</th><th>Bets</th><th>Wins</th><th>Losses</th>"
       "<th>Cost</th><th>P&amp;L</th></tr>\n";
  for (const auto& [day, d] : days)
    h += "<tr><td>" + day + "</td><td>" + std::to_string(d.bets) + "</td><td>" + std::to_string(d.wins) +
         "</td><td>" + std::to_string(d.losses) + "</td><td>" + Money(d.staked) + "</td><td>" +
         SignedMoney(std::round(d.pnl * 100) / 100) + "</td></tr>\n";
  h += "</table>\n";

  // Every bet.
  h += "<h2>Bets</h2>\n<table id=\"bets\"><tr><th>Time</th><th>Engine</th><th>Market</th><th>Side</th>"
       "<th>Shares</th><th>Price</th><th>Cost</th><th>Result</th><th>P&amp;L</th></tr>\n";
  for (const auto& [slug, b] : bets) {
    h += "<tr data-slug=\"" + Escape(slug) + "\"><td>" + Escape(FormatLocal(b.ts, "%m-%d %H:%M:%S")) + "</td><td>" +
         Escape(b.engine) + "</td><td>" + Escape(b.title) + "</td><td>" + Escape(b.pick) + "</td><td>" +
         Fmt("%g", b.filled) + "</td><td>" + Fmt("%.0fc", b.price * 100) + "</td><td>" + Money(b.cost) +
         "</td><td>" + Escape(b.result.empty() ? "open" : b.result) + "</td><td>" +
         (b.result.empty() ? std::string("-") : SignedMoney(b.pnl)) + "</td></tr>\n";
  }
  h += "</table>\n</body></html>\n";
  return h;
}

}  // namespace vq::replay
