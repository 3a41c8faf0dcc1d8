// The parlay engine's reading of quotes and of the combination's position,
// through RunParlayEngine with two legs whose books fit the rules, a combination
// and a request for quotes that the loopback server accepts. Input: the quotes
// answer, NUL, the positions answer. Polling is shortened to a few reads.
#include "app/bot.h"
#include "client.h"
#include "engines/parlay.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryDataFolder();
  fuzz::PointClientAtLoopback();
  vq::ParlayTimings t;
  t.poll_every_s = 0;
  t.hold_after_s = 0;
  t.give_up_s = 0.002;
  t.position_wait_s = 0;
  vq::SetParlayTimings(t);
  fuzz::SetAnswer("/v1/account/balances", 200, R"({"balances": [{"buyingPower": "1000"}]})");
  fuzz::SetAnswer("/v1/markets/", 200, R"({"marketData": {"state": "MARKET_STATE_OPEN",
    "offers": [{"px": {"value": "0.80"}, "qty": "100"}],
    "bids": [{"px": {"value": "0.79"}, "qty": "100"}]}})");
  fuzz::SetAnswer("/v1/combos", 200, R"({"combo": {"id": "combo-1"}})");
  fuzz::SetAnswer("/v1/rfqs", 200, R"({"rfqId": "rfq-1"})");
  fuzz::SetAnswer("/v1/rfqs/", 200, "{}");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vq::KeyStore keys;
  static vq::Settings settings;
  static vq::Bot bot(keys, settings);
  static bool keyed = (fuzz::GiveKey(keys), true);
  (void)keyed;
  fuzz::ClearDataFolder();
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    bot.rules = vq::Json::parse(
        R"({"fav": [{"sport": "NBA", "min_minutes": 0, "max_minutes": 300, "lo": 0.70, "hi": 0.90}],
            "parlay": {"max_open": 2, "min_legs": 2, "max_legs": 3, "max_markup": 0.5}})");
    bot.rules_loaded = true;
    bot.parlays.clear();
    bot.parlay_attempts.clear();
    bot.live_balance = -1;
  }
  const std::vector<std::string> parts = fuzz::SplitInput(data, size, 2);
  fuzz::SetAnswer("/v1/rfqs/quotes", 200, parts[0]);
  fuzz::SetAnswer("/v1/portfolio/positions", 200, parts[1]);

  std::vector<vq::Json> games;
  for (const char* slug : {"nba-a-b-ml", "nba-c-d-ml"})
    games.push_back(vq::Json{{"slug", slug}, {"sport", "NBA"}, {"mins", 30.0},
                             {"long_name", "Long"}, {"short_name", "Short"}});
  vq::RunParlayEngine(bot, games);
  return 0;
}
