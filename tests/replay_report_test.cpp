// The replay's statistics, days, calibration and CSV files on a small ledger
// made up here, whose figures are worked out by hand below: three days in
// UTC, a $1000 start, six paper bets of three engines (a win, a loss and a
// void among them, two still open, one of them with a recorded book), and a
// no-fill marker, a live bet and a bet the recording cannot settle that must
// count nowhere (the last is listed in bets.csv as such).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "app/bot.h"
#include "platform/platform.h"
#include "replay/replay.h"
#include "support/test_util.h"

namespace {

using vq::replay::EngineFigures;

constexpr double H = 3600, D = 86400;
constexpr double kDay0 = 1748736000;  // 2025-06-01 00:00:00 UTC
constexpr double kStart = kDay0 + 12 * H, kEnd = kDay0 + 2 * D + 12 * H;  // two days' span over three dates

vq::Bet MakeBet(const char* engine, const char* title, const char* pick, bool long_side, double price, double filled,
                double cost, double ts, const char* result, double pnl) {
  vq::Bet b;
  b.engine = engine;
  b.mode = "paper";
  b.title = title;
  b.pick = pick;
  b.long_side = long_side;
  b.price = price;
  b.filled = filled;
  b.cost = cost;
  b.fee = 0.10;
  b.ts = ts;
  b.result = result;
  b.pnl = pnl;
  return b;
}

struct Ledger {
  vq::KeyStore keys;
  vq::Settings settings;
  vq::Bot bot{keys, settings};
  vq::replay::RunResult run;

  Ledger() {
    EXPECT_TRUE(vq::platform::UseTimeZone("UTC"));
    settings.paper_start = 1000;
    auto& bets = bot.bets;
    // Day 1: a crypto win.
    bets["btc-1"] = MakeBet("CRYPTO", "BTC 15m", "UP", true, 0.40, 10, 4.10, kDay0 + 13 * H, "WIN", 5.90);
    // Day 2: a crypto loss, a favorite won on day 3, a favorite voided.
    bets["xrp-2"] = MakeBet("CRYPTO", "XRP 15m", "DOWN", false, 0.55, 10, 5.60, kDay0 + D + H, "LOSS", -5.60);
    bets["nba-3"] = MakeBet("FAVORITES", "Hawks, \"the birds\" vs. Nets", "Hawks", true, 0.80, 10, 8.10,
                            kDay0 + D + 2 * H, "WIN", 1.90);
    bets["nfl-4"] = MakeBet("FAVORITES", "Jets vs. Raiders", "Jets", true, 0.83, 10, 8.40, kDay0 + D + 4 * H, "VOID",
                            -0.10);
    // Day 3: two closer bets still open at the end; the first has a book.
    bets["nba-5"] = MakeBet("CLOSER", "Bulls vs. Jazz", "Bulls", true, 0.95, 10.25, 9.84, kDay0 + 2 * D + 2 * H, "", 0);
    bets["nfl-6"] = MakeBet("CLOSER", "Rams vs. Saints", "Saints", false, 0.90, 10, 9.10, kDay0 + 2 * D + 3 * H, "", 0);
    // Neither a no-fill marker nor a live bet is a paper bet of the replay.
    bets["nba-7"] = MakeBet("CLOSER", "Nets vs. Magic", "Nets", true, 0.90, 0, 0, kDay0 + 2 * D, "", 0);
    bets["nba-8"] = MakeBet("CLOSER", "Suns vs. Kings", "Suns", true, 0.50, 10, 5.10, kDay0 + 2 * D, "LOSS", -5.10);
    bets["nba-8"].mode = "live";
    bets["nfl-9"] = MakeBet("CLOSER", "Bears vs. Lions", "Bears", true, 0.89, 10, 9.00, kDay0 + 2 * D + 4 * H, "", 0);
    run.unsettleable.insert("nfl-9");

    run.start_s = kStart;
    run.end_s = kEnd;
    run.last_answer_s = kEnd - 60;
    run.settled = {{"btc-1", kDay0 + 14 * H},
                   {"xrp-2", kDay0 + D + 3 * H},
                   {"nba-3", kDay0 + 2 * D + H},
                   {"nfl-4", kDay0 + D + 6 * H}};
    run.realised["CRYPTO"] = {{kDay0 + 14 * H, 5.90}, {kDay0 + D + 3 * H, 0.30}};
    run.realised["FAVORITES"] = {{kDay0 + D + 6 * H, -0.10}, {kDay0 + 2 * D + H, 1.80}};
    run.curve = {{kStart, 1000},
                 {kDay0 + 14 * H, 1005.90},
                 {kDay0 + D + 3 * H, 1000.30},
                 {kDay0 + D + 6 * H, 1000.20},
                 {kDay0 + 2 * D + H, 1002.10}};
    run.marks["nba-5"] = 0.97;
  }
};

// Daily returns on the $1000 start (changes of the day's end values):
//   TOTAL      +5.90 -5.70 +1.90  -> .0059 -.0057 .0019, mean .0007
//   CRYPTO     +5.90 -5.60  0     -> mean .0001
//   FAVORITES   0    -0.10 +1.90  -> mean .0006
//   CLOSER      0     0     0     -> no deviation: undefined
// Sharpe: mean over the sample deviation; Sortino: mean over the root mean
// square of the negative returns (over all three days).
TEST(ReplayReport, StatisticsOfAHandWorkedLedger) {
  Ledger l;
  const auto f = vq::replay::Figures(l.bot, l.run);
  const EngineFigures& total = f.at("TOTAL");
  const EngineFigures& crypto = f.at("CRYPTO");
  const EngineFigures& favorites = f.at("FAVORITES");
  const EngineFigures& closer = f.at("CLOSER");

  // The ledger's figures: paper bets with a fill only; STAKED of the settled.
  EXPECT_EQ(total.bets, 6);
  EXPECT_EQ(total.wins, 2);
  EXPECT_EQ(total.losses, 1);
  EXPECT_EQ(total.voids, 1);
  EXPECT_EQ(total.open, 2);
  EXPECT_DOUBLE_EQ(total.staked, 26.20);
  EXPECT_DOUBLE_EQ(total.fees, 0.60);
  EXPECT_DOUBLE_EQ(total.pnl, 2.10);
  EXPECT_DOUBLE_EQ(total.ret, 0.0021);  // on the start cash, not on the stakes

  for (const auto* x : {&total, &crypto, &favorites, &closer}) EXPECT_EQ(x->days, 3);
  // (.0052^2 + .0064^2 + .0012^2) / 2 = .00003472
  EXPECT_NEAR(total.sharpe, 0.0007 / std::sqrt(0.00003472), 1e-9);
  EXPECT_NEAR(total.sortino, 0.0007 / (0.0057 / std::sqrt(3.0)), 1e-9);
  // (.0058^2 + .0057^2 + .0001^2) / 2 = .00003307
  EXPECT_NEAR(crypto.sharpe, 0.0001 / std::sqrt(0.00003307), 1e-9);
  EXPECT_NEAR(crypto.sortino, 0.0001 / (0.0056 / std::sqrt(3.0)), 1e-9);
  // (.0006^2 + .0007^2 + .0013^2) / 2 = .00000127
  EXPECT_NEAR(favorites.sharpe, 0.0006 / std::sqrt(0.00000127), 1e-9);
  EXPECT_NEAR(favorites.sortino, 0.0006 / (0.0001 / std::sqrt(3.0)), 1e-9);
  EXPECT_TRUE(std::isnan(closer.sharpe));
  EXPECT_TRUE(std::isnan(closer.sortino));

  // Drawdowns: the balance fell from 1005.90 to 1000.20 and never came back
  // (under water from day 2 03:00 to the end, day 3 12:00); crypto likewise
  // from its 5.90 peak; favorites were under 0 from day 2 06:00 to day 3 01:00.
  EXPECT_DOUBLE_EQ(total.drawdown, 5.70);
  EXPECT_DOUBLE_EQ(total.drawdown_s, D + 9 * H);
  EXPECT_DOUBLE_EQ(crypto.drawdown, 5.60);
  EXPECT_DOUBLE_EQ(crypto.drawdown_s, D + 9 * H);
  EXPECT_DOUBLE_EQ(favorites.drawdown, 0.10);
  EXPECT_DOUBLE_EQ(favorites.drawdown_s, 19 * H);
  EXPECT_DOUBLE_EQ(closer.drawdown_s, 0);

  // Profit factor (wins' profit over the losses' and voids' loss) and P&L per
  // settled bet; none without a settled bet or without a loss.
  EXPECT_NEAR(total.profit_factor, 7.80 / 5.70, 1e-12);
  EXPECT_NEAR(crypto.profit_factor, 5.90 / 5.60, 1e-12);
  EXPECT_NEAR(favorites.profit_factor, 1.90 / 0.10, 1e-9);
  EXPECT_TRUE(std::isnan(closer.profit_factor));
  EXPECT_NEAR(total.expectancy, 2.10 / 4, 1e-12);
  EXPECT_NEAR(crypto.expectancy, 0.30 / 2, 1e-12);
  EXPECT_TRUE(std::isnan(closer.expectancy));

  // Exposure over the 48 h span: open 1 h (day 1), 24 h (day 2 01:00 to day 3
  // 01:00, three overlapping bets) and 10 h (day 3, two open bets to the end).
  EXPECT_NEAR(total.exposure, 35 * H / (48 * H), 1e-12);
  EXPECT_NEAR(crypto.exposure, 3 * H / (48 * H), 1e-12);
  EXPECT_NEAR(favorites.exposure, 23 * H / (48 * H), 1e-12);
  EXPECT_NEAR(closer.exposure, 10 * H / (48 * H), 1e-12);
  // Average at risk: cost times hours open, over 48 h, to the cent:
  // 4.10*1 + 5.60*2 + 8.10*23 + 8.40*2 + 9.84*10 + 9.10*9 = 398.70 -> 8.30625.
  EXPECT_DOUBLE_EQ(total.at_risk, 8.31);
  EXPECT_DOUBLE_EQ(crypto.at_risk, 0.32);
  EXPECT_DOUBLE_EQ(favorites.at_risk, 4.23);
  EXPECT_DOUBLE_EQ(closer.at_risk, 3.76);

  // Open bets: 10.25 shares at the recorded 97c, the other at cost.
  EXPECT_DOUBLE_EQ(total.open_cost, 18.94);
  EXPECT_DOUBLE_EQ(total.open_value, 19.04);
  EXPECT_EQ(total.unmarked, 1);
  EXPECT_DOUBLE_EQ(crypto.open_cost, 0);

  // As printed.
  EXPECT_EQ(vq::replay::OpenBetsLine(total),
            "Open bets: 2 costing $18.94, worth $19.04 at the last recorded books (+$0.10); 1 without a book to "
            "value them, at cost\n");
  const std::string table = vq::replay::StatisticsTable(f, 1000);
  EXPECT_NE(table.find("ENGINE      SHARPE  SORTINO UNDERWATER P.FACTOR   PER BET  EXPOSURE   AT RISK\n"
                       "CRYPTO        0.02     0.03     1d 09h     1.05    +$0.15      6.2%     $0.32\n"
                       "FAVORITES     0.53    10.39    19h 00m    19.00    +$0.90     47.9%     $4.23\n"
                       "CLOSER           -        -     0m 00s        -         -     20.8%     $3.76\n"
                       "TOTAL         0.12     0.21     1d 09h     1.37    +$0.53     72.9%     $8.31\n"
                       "SHARPE, SORTINO: of the daily returns on the $1000.00 start, not annualised (3 days"),
            std::string::npos)
      << table;
}

TEST(ReplayReport, DaysCalibrationAndTheCsvFiles) {
  Ledger l;
  // Days of purchase; balance and change from the curve.
  const auto days = vq::replay::Days(l.bot, l.run);
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0].day, "2025-06-01");
  EXPECT_EQ(days[2].day, "2025-06-03");
  EXPECT_EQ(days[1].bets, 3);
  EXPECT_EQ(days[1].voids, 1);
  EXPECT_DOUBLE_EQ(days[1].staked, 22.10);
  EXPECT_DOUBLE_EQ(days[1].fees, 0.30);
  EXPECT_DOUBLE_EQ(days[1].pnl, -3.80);
  EXPECT_DOUBLE_EQ(days[1].change, -5.70);
  // The days add up to the engine table's STAKED, FEES and P&L.
  const auto f = vq::replay::Figures(l.bot, l.run);
  double staked = 0, fees = 0, pnl = 0;
  for (const auto& d : days) {
    staked += d.staked;
    fees += d.fees;
    pnl += d.pnl;
  }
  EXPECT_NEAR(staked, f.at("TOTAL").staked, 1e-9);
  EXPECT_NEAR(fees, f.at("TOTAL").fees, 1e-9);
  EXPECT_NEAR(pnl, f.at("TOTAL").pnl, 1e-9);

  // Calibration: settled wins and losses by the price paid, 55c in 55-60c;
  // the void is left out.
  const auto buckets = vq::replay::Calibration(l.bot);
  ASSERT_EQ(buckets.size(), 3u);
  EXPECT_EQ(buckets[0].lo_cents, 40);
  EXPECT_EQ(buckets[1].lo_cents, 55);
  EXPECT_EQ(buckets[1].bets, 1);
  EXPECT_EQ(buckets[1].wins, 0);
  EXPECT_EQ(buckets[2].lo_cents, 80);
  EXPECT_EQ(buckets[2].wins, 1);
  EXPECT_EQ(vq::replay::CalibrationTable(buckets),
            "PRICE PAID   BETS   WON   WIN%  AVG PRICE    EDGE\n"
            "40-45c          1     1  100.0%      40.0c   +60.0\n"
            "55-60c          1     0    0.0%      55.0c   -55.0\n"
            "80-85c          1     1  100.0%      80.0c   +20.0\n"
            "EDGE: the share won less the mean price paid, in points; voids are left out.\n");

  // The CSV files, byte for byte.
  vqtest::TempDir dir;
  std::string error;
  ASSERT_TRUE(vq::replay::WriteCsv(dir.path(), l.bot, l.run, error)) << error;
  EXPECT_EQ(vqtest::ReadFile(dir / "bets.csv"),
            "slug,engine,market,side,long,bought,settled,shares,price,cost,fee,result,pnl,mark\n"
            "btc-1,CRYPTO,BTC 15m,UP,1,1748782800.000,1748786400.000,10.0000,0.4000,4.10,0.10,WIN,5.90,\n"
            "xrp-2,CRYPTO,XRP 15m,DOWN,0,1748826000.000,1748833200.000,10.0000,0.5500,5.60,0.10,LOSS,-5.60,\n"
            "nba-3,FAVORITES,\"Hawks, \"\"the birds\"\" vs. Nets\",Hawks,1,1748829600.000,1748912400.000,10.0000,"
            "0.8000,8.10,0.10,WIN,1.90,\n"
            "nfl-4,FAVORITES,Jets vs. Raiders,Jets,1,1748836800.000,1748844000.000,10.0000,0.8300,8.40,0.10,VOID,"
            "-0.10,\n"
            "nba-5,CLOSER,Bulls vs. Jazz,Bulls,1,1748916000.000,,10.2500,0.9500,9.84,0.10,OPEN,,0.9700\n"
            "nfl-6,CLOSER,Rams vs. Saints,Saints,0,1748919600.000,,10.0000,0.9000,9.10,0.10,OPEN,,\n"
            "nfl-9,CLOSER,Bears vs. Lions,Bears,1,1748923200.000,,10.0000,0.8900,9.00,0.10,NO_OUTCOME,,\n");
  EXPECT_EQ(vqtest::ReadFile(dir / "days.csv"),
            "day,bets,wins,losses,voids,open,cost,fees,pnl,balance,change,return\n"
            "2025-06-01,1,1,0,0,0,4.10,0.10,5.90,1005.90,5.90,0.005900\n"
            "2025-06-02,3,1,1,1,0,22.10,0.30,-3.80,1000.20,-5.70,-0.005700\n"
            "2025-06-03,2,0,0,0,2,0.00,0.20,0.00,1002.10,1.90,0.001900\n");
  EXPECT_EQ(vqtest::ReadFile(dir / "balance.csv"),
            "time,balance\n"
            "1748779200.000,1000.00\n"
            "1748786400.000,1005.90\n"
            "1748833200.000,1000.30\n"
            "1748844000.000,1000.20\n"
            "1748912400.000,1002.10\n");

  // A file that cannot be written (a folder holds its name): an error, and
  // the files written before it are removed again.
  vqtest::TempDir other;
  std::filesystem::create_directories(other / "days.csv");
  EXPECT_FALSE(vq::replay::WriteCsv(other.path(), l.bot, l.run, error));
  EXPECT_EQ(error, "cannot write " + other / "days.csv");
  EXPECT_FALSE(vqtest::FileExists(other / "bets.csv"));
  EXPECT_FALSE(vqtest::FileExists(other / "balance.csv"));
}

// In another zone the same instants fall on other dates: the days follow the
// zone the replay uses.
TEST(ReplayReport, DaysAreTheZones) {
  Ledger l;
  ASSERT_TRUE(vq::platform::UseTimeZone("America/New_York"));
  // 2025-06-01 12:00 UTC is 08:00 in New York (summer time); the crypto loss
  // of day 2 01:00 UTC and the favorite of 02:00 are still 06-01 there.
  const auto days = vq::replay::Days(l.bot, l.run);
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0].day, "2025-06-01");
  EXPECT_EQ(days[0].bets, 3);  // 13:00, 01:00 and 02:00 UTC
  EXPECT_DOUBLE_EQ(days[0].change, 0.30);
  EXPECT_FALSE(vq::platform::UseTimeZone("Nowhere/Atlantis"));
  EXPECT_FALSE(vq::platform::UseTimeZone("../../etc/passwd"));
  EXPECT_FALSE(vq::platform::UseTimeZone("zone.tab"));  // in the folder, not a zone
  EXPECT_TRUE(vq::platform::UseTimeZone("UTC"));
}

}  // namespace
