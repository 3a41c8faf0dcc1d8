#include "support/crash_harness.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "exchange/endpoints.h"
#include "exchange/key_store.h"
#include "store/settings.h"
#include "support/process_util.h"
#include "support/program_window.h"
#include "support/test_util.h"

using vq::Json;

namespace vqtest {

namespace {

using Clock = std::chrono::steady_clock;

double RealNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// About 115 live games frozen in time (each bought once, their positions stay
// until the end), one-minute windows of eight coins (a burst of purchases at
// every minute) settled a second after they end.
std::string ScenarioText() {
  Json sc = Json::parse(DefaultScenarioText());
  sc["time_scale"] = 0;
  sc["sports"][0]["interval_min"] = 2.5;
  sc["sports"][1]["interval_min"] = 3;
  sc["crypto_settle_s"] = 1;
  sc["settle_after_min"] = 1;
  sc["windows"] = Json::array({Json{{"name", "1m"}, {"minutes", 1}, {"fee_coefficient", 0.07}}});
  const char* extra[][3] = {{"eth", "ETH-USD", "Ethereum"}, {"sol", "SOL-USD", "Solana"},
                            {"ada", "ADA-USD", "Cardano"},  {"ltc", "LTC-USD", "Litecoin"},
                            {"dot", "DOT-USD", "Polkadot"}, {"lnk", "LNK-USD", "Chainlink"}};
  double price = 3100;
  for (const auto& c : extra) {
    sc["coins"].push_back(Json{{"coin", c[0]}, {"product", c[1]}, {"name", c[2]}, {"start_price", price},
                               {"annual_vol", 0.8}, {"decimals", 4}});
    price /= 3;
  }
  return sc.dump(1);
}

// Every open game in the favorites band, every coin's window bought at once.
std::string RulesText(const Json& scenario) {
  Json coins = Json::object();
  for (const Json& c : scenario.at("coins")) coins[c.at("coin").get<std::string>()] = c.at("product");
  Json rules = Json::parse(R"({
    "sports": [["nba", "NBA"], ["nfl", "NFL"]],
    "block": ["nba-summer-league", "nfl-preseason"],
    "max_spread": 0.03, "slip": 0.01, "retry_s": 3,
    "fav": [{"sport": "NBA", "min_minutes": -10000, "max_minutes": 10000, "lo": 0.5, "hi": 0.99},
            {"sport": "NFL", "min_minutes": -10000, "max_minutes": 10000, "lo": 0.5, "hi": 0.99}],
    "fav_max_open": 1000,
    "closer": {"sports": {"NBA": [20000, 20100], "NFL": [20000, 20100]}, "lo": 0.92, "hi": 0.97, "max_open": 3},
    "parlay": {"max_open": 2, "min_legs": 2, "max_legs": 3, "max_markup": 0.02},
    "crypto": {"rules": {"1m": {"step": 1, "a": 0, "b": 1, "z": 0}},
               "z": 0, "lo": 0.05, "hi": 0.99, "max_open": 1000, "vol_cap": 1000,
               "one_per_window": 0, "slip": 0.02, "retry_s": 3}})");
  rules["crypto"]["coins"] = coins;
  return rules.dump(1);
}

long ResidentKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

int OpenDescriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return 0;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// The first sanitizer report in a program's error output (from the start of
// its line, at most a few thousand characters), or empty when there is none.
std::string SanitizerReport(const std::string& err) {
  size_t at = std::string::npos;
  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "UndefinedBehaviorSanitizer",
                           "runtime error:"})
    at = std::min(at, err.find(mark));
  if (at == std::string::npos) return {};
  const size_t line = err.rfind('\n', at);
  return err.substr(line == std::string::npos ? 0 : line + 1, 4000);
}

std::string Tail(const std::string& text, size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

std::string BoughtLine(const Json& bet) {
  char line[256];
  std::snprintf(line, sizeof line, "%s BOUGHT %s [%s] %g @ %.0fc cost $%.2f",
                bet.at("engine").get<std::string>().c_str(), bet.at("title").get<std::string>().c_str(),
                bet.at("pick").get<std::string>().c_str(), bet.at("filled").get<double>(),
                bet.at("price").get<double>() * 100, bet.at("cost").get<double>());
  return line;
}

}  // namespace

bool CrashHarness::Setup(const std::string& dir, bool real_program) {
  dir_ = dir;
  real_ = real_program;
  std::error_code ec;
  if (std::filesystem::current_path(ec) != std::filesystem::path(dir)) std::filesystem::current_path(dir, ec);
  if (real_) {
    display_ = std::make_unique<Xvfb>();
    if (!display_->ok()) {
      ADD_FAILURE() << "no X server for the program's window";
      return false;
    }
  }
  const std::string scenario = ScenarioText();
  if (!sandbox.Start(dir + "/sandbox", scenario, 0, real_)) return false;
  if (!vendor.Start(dir + "/vendor", real_)) return false;
  WriteFile(dir + "/vendor/rules.json.new", RulesText(Json::parse(scenario)));
  std::filesystem::rename(dir + "/vendor/rules.json.new", dir + "/vendor/rules.json", ec);
  if (ec) return false;

  // The key, saved by the program's own key store (which tests it against the
  // exchange first), and settings for live trading.
  const std::string host = "http://127.0.0.1:";
  vq::SetExchangeEndpoints({host + std::to_string(sandbox.gateway), host + std::to_string(sandbox.api)});
  Json key = sandbox.Admin("POST", "/admin/keys", {{"cash", 1000000}});
  if (!key.is_object()) return false;
  key_id_ = key.at("key_id");
  vq::KeyStore ks;
  std::string message;
  const bool saved = vq::SaveKey(ks, key_id_, key.at("secret").get<std::string>(), message);
  vq::ResetExchangeEndpoints();
  if (!saved) {
    ADD_FAILURE() << "key not saved: " << message;
    return false;
  }
  vq::Settings settings;
  settings.real_money = true;
  settings.accepted = true;
  settings.bet = 5;
  settings.day_stop = 1000000;
  settings.parlay = false;
  vq::SaveSettings(settings);

  // Every open game gets a leader at 80c: one favorites purchase each.
  Json world = sandbox.Admin("GET", "/admin/world");
  for (const Json& g : world.value("games", Json::array())) {
    if (g.value("phase", "") != "open" || !g.contains("league")) continue;
    sandbox.Admin("POST", "/admin/books", {{"slug", g.value("market", "")},
                                           {"offers", Json::array({Json::array({"0.800", 500})})},
                                           {"bids", Json::array({Json::array({"0.790", 500})})}});
  }
  return true;
}

bool CrashHarness::DisplayRefused(int code, const std::string& err) const {
  return real_ && code == 1 && err.find("velquor: the display could not be opened") != std::string::npos;
}

pid_t CrashHarness::StartProgram(bool intents, int pause_ms) {
  if (real_) {
    // The executable in the program folder, so its data folder is dir_/data.
    // The control run's build is the same program with the intent record off.
    const std::string exe = dir_ + "/velquor";
    const int build = intents ? 1 : 2;
    if (copied_build_ != build) {
      std::error_code ec;
      std::filesystem::copy_file(BuiltProgram(intents ? "velquor" : "velquor_no_intents"), exe,
                                 std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return -1;
      copied_build_ = build;
    }
    SpawnOptions opt;
    // The OpenGL driver is not built with the sanitizers (see program_window.h).
    opt.set_env = {display_->env(), "ASAN_OPTIONS=detect_leaks=0"};
    opt.stdout_path = dir_ + "/program.out";
    opt.stderr_path = ErrorPath(run_++);
    return Spawn({exe}, opt);
  }
  const std::string host = "http://127.0.0.1:";
  std::vector<std::string> argv{BuiltProgram("crash_bot"), dir_,
                                host + std::to_string(sandbox.gateway), host + std::to_string(sandbox.api),
                                host + std::to_string(sandbox.feed), vendor.url(),
                                "--pause-ms", std::to_string(pause_ms)};
  if (!intents) argv.push_back("--no-intents");
  SpawnOptions opt;
  opt.stdout_path = dir_ + "/program.out";
  opt.stderr_path = ErrorPath(run_++);
  return Spawn(argv, opt);
}

std::string CrashHarness::ErrorPath(int run) const { return dir_ + "/program-" + std::to_string(run) + ".err"; }

void CrashHarness::CheckRunEnd(CrashFigures& fig, int run, pid_t pid, int code, int killed_by,
                               const std::string& when) {
  const std::string err = ReadFile(ErrorPath(run));
  const std::string report = SanitizerReport(err);
  const int expected = killed_by ? 128 + killed_by : 0;
  if (code == expected && report.empty()) return;
  // The private X server refused the window's connection (seen once in
  // hundreds of starts, right after a kill): the program said so and ended
  // before trading, which is what it must do. Logged, not counted as a fault
  // of the program.
  if (DisplayRefused(code, err)) {
    kills_log_ += "run " + std::to_string(run) + ": the X server refused the window\n";
    return;
  }
  ++fig.run_failures;
  std::string text = "run " + std::to_string(run) + " (pid " + std::to_string(pid) + ") ";
  if (code != expected)
    text += (killed_by ? "ended by itself " + when + ": exit " : "did not stop cleanly " + when + ": exit ") +
            std::to_string(code);
  else
    text += "wrote a sanitizer report " + when;
  text += "\n" + (report.empty() ? "its error output ends:\n" + Tail(err, 3000) : report);
  fig.problems.push_back(text);
}

bool CrashHarness::IntentsResolved() {
  const Json intents = Json::parse(ReadFile(dir_ + "/data/vq_intents.json"), nullptr, false);
  const Json open = intents.is_object() ? intents.value("bets", Json::object()) : Json::object();
  if (open.empty()) return true;
  const Json state = Json::parse(ReadFile(dir_ + "/data/vq_state.json"), nullptr, false);
  const Json bets = state.is_object() ? state.value("bets", Json::object()) : Json::object();
  const Json positions = sandbox.Admin("GET", "/admin/accounts/" + key_id_).value("positions", Json::object());
  for (const auto& [slug, intent] : open.items()) {
    if (bets.contains(slug) && bets[slug].value("filled", 0.0) > 0) return false;
    if (positions.contains(slug) &&
        positions[slug].value("long", 0.0) + positions[slug].value("short", 0.0) > 0)
      return false;
  }
  return true;
}

CrashFigures CrashHarness::Run(const CrashOptions& o, const std::function<void(const CrashFigures&)>& progress) {
  CrashFigures fig;
  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> wait(o.random_min_s, o.random_max_s);
  const auto t0 = Clock::now();
  auto filled_orders = [&]() {
    Json orders = sandbox.Admin("GET", "/admin/orders?key_id=" + key_id_);
    int n = 0;
    for (const Json& r : orders.value("orders", Json::array())) n += r.value("filled", 0.0) > 0;
    return n;
  };

  // Every order waits a little at the exchange before it is handled: a kill
  // then often lands while an order is on its way, which the exchange fills
  // after the program is gone.
  const Json slow = {{"path", "/v1/orders"}, {"method", "POST"}, {"count", -1}, {"delay_ms", o.order_delay_ms}};
  if (o.order_delay_ms > 0) sandbox.Admin("POST", "/admin/faults", slow);

  for (;;) {
    if (o.kills > 0 && fig.kills >= o.kills) break;
    if (o.max_seconds > 0 && Since(t0) >= o.max_seconds) break;
    const pid_t pid = StartProgram(o.intents, o.pause_ms);
    if (pid <= 0) {
      fig.problems.push_back("the program did not start");
      break;
    }
    ++fig.starts;
    const bool held = o.held_every > 0 && fig.kills % o.held_every == o.held_every - 1;
    bool landed = false;
    if (held) {
      // The next order is filled and booked by the sandbox, which then holds
      // its answer back: the kill lands between the fill and the booking.
      // (The first matching fault takes a request, so the hold goes first.)
      const int before = filled_orders();
      sandbox.Admin("DELETE", "/admin/faults");
      sandbox.Admin("POST", "/admin/faults", {{"path", "/v1/orders"}, {"method", "POST"},
                                              {"delay_ms", o.order_delay_ms}, {"hold_ms", 3000}});
      if (o.order_delay_ms > 0) sandbox.Admin("POST", "/admin/faults", slow);
      // The real program opens its window first, which takes a while in the
      // sanitizer builds.
      const auto give_up = Clock::now() + std::chrono::seconds(real_ ? 30 : 8);
      while (Clock::now() < give_up && !HasExited(pid) && !(landed = filled_orders() > before))
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(wait(rng)));
    }
    fig.samples.push_back({Since(t0), ResidentKb(pid), OpenDescriptors(pid)});
    // A run that is gone already ended by itself (a sanitizer, an assertion,
    // a crash): it is not killed, and its exit says what happened.
    int code = -1;
    const bool ended_early = WaitExit(pid, 0, &code);
    if (!ended_early) ::kill(pid, SIGKILL);
    {
      char line[96];
      std::snprintf(line, sizeof line, "%.3f kill %d%s%s\n", RealNow(), static_cast<int>(pid), held ? " held" : "",
                    ended_early ? " (had ended)" : "");
      kills_log_ += line;
    }
    if (!ended_early && !WaitExit(pid, 10000, &code)) code = -1;
    CheckRunEnd(fig, run_ - 1, pid, code, SIGKILL, "before its kill");
    if (held) {
      sandbox.Admin("DELETE", "/admin/faults");
      if (o.order_delay_ms > 0) sandbox.Admin("POST", "/admin/faults", slow);
    }
    ++fig.kills;
    fig.held_kills += landed;
    if (o.stop_at_first_fault) {
      CrashFigures now;
      Check(now, true);
      if (now.lost_fills + now.double_buys + now.other_faults + now.wrong_costs + now.wrong_profits > 0) {
        if (progress) progress(fig);
        break;
      }
    }
    if (progress) progress(fig);
  }

  // One more start to resolve what the last kill left open, then a clean
  // stop. The program stops once its current engine pass is done; a pass
  // that buys many games takes a while, so the orders go at full speed now.
  sandbox.Admin("DELETE", "/admin/faults");
  pid_t pid = StartProgram(o.intents, o.pause_ms);
  ++fig.starts;
  // A start the X server refused (see CheckRunEnd) is made again, twice at most.
  int code = -1;
  bool ended_early = false;
  for (int again = 0; again < 2 && real_ && pid > 0; ++again) {
    const auto settle = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < settle && FindWindows(display_->display()).empty() &&
           !(ended_early = WaitExit(pid, 0, &code)))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!ended_early || !DisplayRefused(code, ReadFile(ErrorPath(run_ - 1)))) break;
    kills_log_ += "run " + std::to_string(run_ - 1) + ": the X server refused the window; started again\n";
    pid = StartProgram(o.intents, o.pause_ms);
    ++fig.starts;
    code = -1;
    ended_early = false;
  }
  const int last_run = run_ - 1;
  // The loops resolve open intents on their first pass, once started: the
  // real program starts them while its window opens, crash_bot says so on its
  // standard output. Then every intent of a market with shares or a bet must
  // be resolved (one with neither may wait for its order's settle time).
  const auto ceiling = Clock::now() + std::chrono::seconds(180);
  auto started = [&] {
    return real_ ? !FindWindows(display_->display()).empty()
                 : ReadFile(dir_ + "/program.out").find("started ") != std::string::npos;
  };
  auto gone = [&] { return ended_early || (ended_early = WaitExit(pid, 0, &code)); };
  while (!gone() && !started() && Clock::now() < ceiling)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!started()) fig.problems.push_back("the last run did not start its loops");
  while (!gone() && !IntentsResolved() && Clock::now() < ceiling)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!ended_early) {
    ::kill(pid, SIGTERM);
    if (!WaitExit(pid, 120000, &code)) {
      ::kill(pid, SIGKILL);
      WaitExit(pid, 10000, &code);
      code = -1;
    }
  }
  CheckRunEnd(fig, last_run, pid, code, 0, ended_early ? "before it was asked to stop" : "when asked to");
  Check(fig);
  return fig;
}

void CrashHarness::Check(CrashFigures& fig, bool between_runs) {
  const std::string state_text = ReadFile(dir_ + "/data/vq_state.json");
  const Json state = Json::parse(state_text.empty() ? std::string("{}") : state_text, nullptr, false);
  if (state.is_discarded()) {
    fig.problems.push_back("state file unreadable");
    ++fig.other_faults;
    return;
  }
  std::map<std::string, Json> bets;
  const Json ledger = state.value("bets", Json::object());
  for (const auto& [slug, b] : ledger.items()) {
    if (b.value("mode", "") != "live") {
      fig.problems.push_back("not a live bet: " + slug);
      ++fig.other_faults;
    }
    if (b.value("filled", 0.0) > 0) bets[slug] = b;
  }

  // The sandbox's record: orders in the order received, positions, settlements.
  Json orders = sandbox.Admin("GET", "/admin/orders?key_id=" + key_id_).value("orders", Json::array());
  std::stable_sort(orders.begin(), orders.end(), [](const Json& a, const Json& b) {
    return a.value("received", 0.0) < b.value("received", 0.0);
  });
  // What the exchange filled and charged per market, over all its orders:
  // settled markets leave the positions, their orders stay.
  struct Charged {
    double shares = 0, cost = 0, fee = 0;
  };
  auto money = [](const Json& r, const char* name) {
    const std::string text = r.value(name, std::string());
    return text.empty() ? 0.0 : std::stod(text);
  };
  std::map<std::string, Charged> charged;
  fig.filled_orders = 0;
  fig.settled_bets = 0;
  for (const Json& r : orders) {
    const std::string slug = r.value("marketSlug", "");
    const double filled = r.value("filled", 0.0);
    Charged& c = charged[slug];
    if (c.shares > 0) {
      ++fig.double_buys;
      fig.problems.push_back("double buy: " + slug + " ordered again after a fill");
    }
    c.shares += filled;
    if (filled > 0) {
      c.cost += money(r, "cost");
      c.fee += money(r, "fee");
    }
    fig.filled_orders += filled > 0;
  }
  const Json account = sandbox.Admin("GET", "/admin/accounts/" + key_id_);
  const Json positions = account.value("positions", Json::object());
  // The settled positions the account still lists (its oldest are dropped;
  // the market's settlement value is then read from the exchange).
  std::map<std::string, Json> settled_records;
  for (const Json& r : account.value("settled", Json::array())) settled_records[r.value("slug", "")] = r;
  httplib::Client gateway("127.0.0.1", sandbox.gateway);
  // The market's settlement value, or -1 while it has not settled.
  auto settlement = [&](const std::string& slug) {
    auto it = settled_records.find(slug);
    if (it != settled_records.end()) return it->second.value("settlement", -1.0);
    auto r = gateway.Get(("/v1/markets/" + slug + "/settlement").c_str());
    if (!r || r->status != 200) return -1.0;
    const Json body = Json::parse(r->body, nullptr, false);
    return body.is_object() ? std::stod(body.value("settlement", std::string("-1"))) : -1.0;
  };

  const Json intents_file = Json::parse(ReadFile(dir_ + "/data/vq_intents.json"), nullptr, false);
  const Json open_intents = intents_file.is_object() ? intents_file.value("bets", Json::object()) : Json::object();
  fig.pending = 0;

  // Every market with shares has its one bet, with those shares; so has every
  // market the exchange filled that has settled since.
  auto no_bet = [&](const std::string& slug, double shares, const char* where) {
    if (between_runs && open_intents.contains(slug)) {
      ++fig.pending;
      return;
    }
    ++fig.lost_fills;
    fig.problems.push_back("lost fill: " + slug + " " + where + " " + std::to_string(shares) + " shares, no bet");
  };
  for (const auto& [slug, p] : positions.items()) {
    const double held = p.value("long", 0.0) + p.value("short", 0.0);
    if (!(held > 0)) continue;
    auto it = bets.find(slug);
    if (it == bets.end()) {
      no_bet(slug, held, "holds");
    } else if (std::fabs(it->second.at("filled").get<double>() - held) > 1e-9) {
      ++fig.lost_fills;
      fig.problems.push_back("fill booked wrong: " + slug + " holds " + std::to_string(held) + " for $" +
                             p.value("cost", std::string()) + ", bet " + it->second.dump());
    }
  }
  for (const auto& [slug, c] : charged) {
    const bool held = positions.contains(slug) &&
                      positions[slug].value("long", 0.0) + positions[slug].value("short", 0.0) > 0;
    if (c.shares > 0 && !held && !bets.count(slug)) no_bet(slug, c.shares, "filled (settled since)");
  }

  // Every live bet has its position or its settlement and the exchange's
  // fills; its cost is what the exchange charged for them, and once settled
  // its result and profit are the exchange's settlement of those shares.
  for (const auto& [slug, b] : bets) {
    const double filled = b.at("filled").get<double>();
    const Charged& c = charged[slug];
    const double v = settlement(slug);
    const bool has_position =
        positions.contains(slug) &&
        std::fabs(positions[slug].value("long", 0.0) + positions[slug].value("short", 0.0) - filled) < 1e-9;
    if (!has_position && v < 0) {
      ++fig.other_faults;
      fig.problems.push_back("bet without position or settlement: " + slug);
    }
    if (std::fabs(c.shares - filled) > 1e-9) {
      ++fig.other_faults;
      fig.problems.push_back("bet of " + slug + " has " + std::to_string(filled) + " shares, the exchange filled " +
                             std::to_string(c.shares));
      continue;  // its cost and profit cannot match
    }
    const bool long_side = b.value("long", true);
    const std::string result = b.value("result", "");
    const double cost = b.at("cost").get<double>();
    char text[512];
    if (std::fabs(cost - c.cost) > 0.01 + 1e-9) {
      // The right shares at the wrong price: the ledger's money is off.
      ++fig.wrong_costs;
      std::snprintf(text, sizeof text,
                    "cost booked wrong: %s (%s, %g shares, %s): bet cost $%.4f, the exchange's fills $%.2f",
                    slug.c_str(), long_side ? "long" : "short", filled, result.empty() ? "open" : "settled",
                    cost, c.cost);
      fig.problems.push_back(text);
    }
    if (result.empty()) continue;  // open: the program settles a minute after the market ends
    ++fig.settled_bets;
    if (v < 0) {
      ++fig.wrong_profits;
      fig.problems.push_back("bet settled before its market: " + slug + " " + b.dump());
      continue;
    }
    // A void market returns the cost but the fee; otherwise each winning
    // share pays one dollar (the settled record's payout, when listed).
    std::string expected_result;
    double expected_pnl;
    if (v != 0 && v != 1) {
      expected_result = "VOID";
      expected_pnl = -c.fee;
    } else {
      const bool won = (v == 1) == long_side;
      expected_result = won ? "WIN" : "LOSS";
      auto record = settled_records.find(slug);
      const double payout = record != settled_records.end() ? money(record->second, "payout") : won ? c.shares : 0;
      expected_pnl = std::round((payout - c.cost) * 100.0) / 100.0;
    }
    const double pnl = b.value("pnl", 0.0);
    if (result != expected_result || std::fabs(pnl - expected_pnl) > 0.01 + 1e-9) {
      ++fig.wrong_profits;
      std::snprintf(text, sizeof text,
                    "profit booked wrong: %s (%s, %g shares, settlement %g): bet %s $%.2f, the exchange's %s $%.2f",
                    slug.c_str(), long_side ? "long" : "short", filled, v, result.c_str(), pnl,
                    expected_result.c_str(), expected_pnl);
      fig.problems.push_back(text);
    }
  }
  // Every BOUGHT line has its bet and every bet its line.
  std::map<std::string, int> lines;
  std::ifstream log(dir_ + "/data/vq_log.txt");
  std::string line;
  while (std::getline(log, line))
    if (line.size() > 15 && line.find(" BOUGHT ") != std::string::npos) ++lines[line.substr(15)];
  for (const auto& [slug, b] : bets) --lines[BoughtLine(b)];
  for (const auto& [text, n] : lines) {
    if (n == 0) continue;
    ++fig.other_faults;
    fig.problems.push_back((n > 0 ? "BOUGHT line without its bet (" : "bet without its BOUGHT line (") +
                           std::to_string(std::abs(n)) + "): " + text);
  }
}

void CrashHarness::KeepEvidence(const std::string& to) {
  std::error_code ec;
  std::filesystem::create_directories(to, ec);
  std::filesystem::copy(dir_ + "/data", to + "/data", std::filesystem::copy_options::recursive, ec);
  for (int i = 0; i < run_; ++i) {
    const std::string err = "/program-" + std::to_string(i) + ".err";
    std::filesystem::copy(dir_ + err, to + err, ec);
  }
  WriteFile(to + "/kills.txt", kills_log_);
  WriteFile(to + "/orders.json", sandbox.Admin("GET", "/admin/orders?key_id=" + key_id_).dump(1));
  WriteFile(to + "/account.json", sandbox.Admin("GET", "/admin/accounts/" + key_id_).dump(1));
}

bool CrashHarness::Teardown() {
  const int v = vendor.Stop();
  const int s = sandbox.Stop();
  return v == 0 && s == 0;
}

}  // namespace vqtest
