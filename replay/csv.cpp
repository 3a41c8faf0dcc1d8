// --csv: the replay's bets, days and balance as CSV files for notebooks. One
// header row, one line per record, fixed decimals: money to the cent, prices
// and shares to four places, times in Unix seconds to the millisecond, days
// in the replay's time zone. A text holding a comma, a quote or a line break
// is quoted, its quotes doubled.
#include <cstdio>
#include <vector>

#include "app/bot.h"
#include "replay/replay.h"
#include "store/files.h"

namespace vq::replay {

const char* const kCsvColumns =
    "                  bets.csv     slug,engine,market,side,long,bought,settled,shares,price,cost,fee,result,pnl,mark\n"
    "                  days.csv     day,bets,wins,losses,voids,open,cost,fees,pnl,balance,change,return\n"
    "                  balance.csv  time,balance\n"
    "                mark: an open bet's share at the last recorded book; days.csv counts the bets\n"
    "                bought that day (cost: of those settled), change is the balance's change that\n"
    "                day and return the change over the start cash\n";

namespace {

std::string Fixed(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  // -0.00 is 0.00.
  std::string text = buf;
  if (text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
  return text;
}

std::string Field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string BetsCsv(Bot& bot, const RunResult& run) {
  std::string out = "slug,engine,market,side,long,bought,settled,shares,price,cost,fee,result,pnl,mark\n";
  for (const auto& [slug, b] : ReplayBets(bot)) {
    const bool open = b.result.empty();
    auto settled = run.settled.find(slug);
    auto mark = run.marks.find(slug);
    out += Field(slug) + "," + Field(b.engine) + "," + Field(b.title) + "," + Field(b.pick) + "," +
           (b.long_side ? "1" : "0") + "," + Fixed("%.3f", b.ts) + "," +
           (settled != run.settled.end() ? Fixed("%.3f", settled->second) : "") + "," + Fixed("%.4f", b.filled) +
           "," + Fixed("%.4f", b.price) + "," + Fixed("%.2f", b.cost) + "," + Fixed("%.2f", b.fee) + "," +
           (run.unsettleable.count(slug) ? "NO_OUTCOME" : open ? "OPEN" : b.result) + "," +
           (open ? "" : Fixed("%.2f", b.pnl)) + "," +
           (open && mark != run.marks.end() ? Fixed("%.4f", mark->second) : "") + "\n";
  }
  return out;
}

std::string DaysCsv(Bot& bot, const RunResult& run) {
  const double cash = bot.settings.paper_start.load();
  std::string out = "day,bets,wins,losses,voids,open,cost,fees,pnl,balance,change,return\n";
  for (const DayFigures& d : Days(bot, run))
    out += d.day + "," + std::to_string(d.bets) + "," + std::to_string(d.wins) + "," + std::to_string(d.losses) + "," +
           std::to_string(d.voids) + "," + std::to_string(d.open) + "," + Fixed("%.2f", d.staked) + "," +
           Fixed("%.2f", d.fees) + "," + Fixed("%.2f", d.pnl) + "," + Fixed("%.2f", d.balance) + "," +
           Fixed("%.2f", d.change) + "," + Fixed("%.6f", cash > 0 ? d.change / cash : 0) + "\n";
  return out;
}

std::string BalanceCsv(const RunResult& run) {
  std::string out = "time,balance\n";
  for (const CurvePoint& p : run.curve) out += Fixed("%.3f", p.t) + "," + Fixed("%.2f", p.balance) + "\n";
  return out;
}

}  // namespace

bool WriteCsv(const std::string& dir, Bot& bot, const RunResult& run, std::string& error) {
  const std::pair<const char*, std::string> files[] = {
      {"bets.csv", BetsCsv(bot, run)}, {"days.csv", DaysCsv(bot, run)}, {"balance.csv", BalanceCsv(run)}};
  // All three or none: a file written before one that fails is removed again.
  std::vector<std::string> written;
  for (const auto& [name, text] : files) {
    const std::string path = dir + "/" + name;
    if (!WriteFileAtomic(path, text)) {
      error = "cannot write " + path;
      for (const std::string& p : written) std::remove(p.c_str());
      return false;
    }
    written.push_back(path);
  }
  return true;
}

}  // namespace vq::replay
