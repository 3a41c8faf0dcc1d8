// Set-up commands for a terminal: the key, the settings, the terms and a
// read-only status, for a machine without a screen.
//
// Index
// [SECTION] Command line
// [SECTION] Helpers: amounts, the folder guard, output
// [SECTION] Commands that write: set ..., key set, key erase
// [SECTION] terms
// [SECTION] status
// [SECTION] RunCommand
//
// Every command that writes goes through the functions the window uses
// (SaveKey, EraseKey, SaveSettings, ResetPaper, the account page's amount
// rules), so the files it leaves are byte for byte what the window would
// write. A command checks all its words before it touches anything. While a
// copy of the program runs in the folder it keeps the settings and the ledger
// in memory and would write over a change to the files: a command that writes
// is then sent to that copy (app/control.h), which applies it itself; terms is
// refused.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bot.h"
#include "app/control.h"
#include "app/instance.h"
#include "app/run_status.h"
#include "app/notify.h"
#include "base/clock.h"
#include "cli/cli.h"
#include "exchange/http.h"
#include "exchange/key_store.h"
#include "platform/platform.h"
#include "store/activity_log.h"
#include "store/contact.h"
#include "store/equity.h"
#include "store/files.h"
#include "store/ledger.h"
#include "store/settings.h"
#include "ui/account.h"
#include "ui/snapshot.h"
#include "update/identity.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] Command line
//-----------------------------------------------------------------------------

Invocation ParseInvocation(int argc, char** argv) {
  Invocation inv;
  int i = 1;
  if (argc > 1 && std::string(argv[1]) == "--updated") {
    inv.updated = true;
    i = 2;
  }
  if (i < argc) {
    const std::string first = argv[i];
    if (first == "key" || first == "set" || first == "terms" || first == "status") {
      if (inv.updated) return inv;  // a restart never runs a command
      for (; i < argc; ++i) inv.command.push_back(argv[i]);
      return inv;
    }
  }
  for (; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--headless") inv.headless = true;
    else if (word == "--record") inv.record = true;
    else if (word == "--http" || word.rfind("--http=", 0) == 0) {
      inv.http = true;
      if (word != "--http") inv.http_address = word.substr(7);
      else if (i + 1 < argc) inv.http_address = argv[++i];
    }
    else if (word == "--help" || word == "-h") inv.help = true;
    else if (word == "--version") inv.version = true;
    // A restart after an update never fails over a word of the build before.
    else if (inv.unknown.empty() && !inv.updated) inv.unknown = word;
  }
  if (inv.updated) inv.help = inv.version = false;
  return inv;
}

const char* UsageText() {
  return "usage: velquor [--headless] [--record] [--help] [--version]\n"
         "       velquor --headless --http [ADDRESS:]PORT   also serve a read-only web view of the dashboard,\n"
         "                                       /api/status and /metrics (127.0.0.1 unless ADDRESS is given)\n"
         "       velquor key set [KEY_ID]        save an exchange key (the secret is read from standard input)\n"
         "       velquor key erase               erase the key and switch real money off\n"
         "       velquor set real-money on|off\n"
         "       velquor set bet DOLLARS         1 to 1000, whole dollars\n"
         "       velquor set day-stop DOLLARS    the daily loss limit, 1 to 1000000, whole dollars\n"
         "       velquor set crypto|favorites|closer|parlay on|off\n"
         "       velquor set paper-reset         paper balance back to the start, paper bets cleared\n"
         "       velquor set notify URL|off      alerts to a webhook (an http:// or https:// address), or none\n"
         "       velquor set notify test         send a test alert now and say whether it arrived\n"
         "       velquor terms                   read and accept the terms\n"
         "       velquor status                  balance, open bets and recent activity\n";
}

namespace {

// The largest amounts a command stores: the window's bet field stops at the
// same 1000; a loss limit above a million dollars would be no limit at all.
constexpr double kMostBet = 1000;
constexpr double kMostDayStop = 1000000;

//-----------------------------------------------------------------------------
// [SECTION] Helpers
//-----------------------------------------------------------------------------

// One line of standard input as typed (shown), without its line break.
std::string ReadInputLine() {
  std::string line;
  int c;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "velquor: %s\n%s", why.c_str(), UsageText());
  return 2;
}

// A plain positive decimal amount ("12", "12.6"): no sign, no exponent
// spelled out as inf or nan, nothing after it.
bool ParseAmount(const std::string& text, double* out) {
  if (text.empty() || text.size() > 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v) || !(v > 0)) return false;
  *out = v;
  return true;
}

constexpr const char* kFolderBusyText =
    "Velquor is running in this folder. Stop it first (it keeps these settings in memory and "
    "would write over the change), then run the command again.\n";

// True when the folder is free: no copy of the program runs in it. The guard
// taken here is held until this command ends, so none starts meanwhile.
bool FolderFree() {
  if (TakeInstanceGuard(false)) return true;
  std::fprintf(stderr, "%s", kFolderBusyText);
  return false;
}

// SaveSettings reports nothing; the file read back says whether it landed.
bool SaveSettingsChecked(const Settings& s, std::string* err) {
  SaveSettings(s);
  if (ReadWholeFile(DataDir() + "/vq_settings.json") == SettingsText(s)) return true;
  *err += "The settings file could not be written, so nothing was changed.\n";
  return false;
}

std::string Money(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "$%.2f", v);
  return buf;
}
std::string Signed(double v) { return (v >= 0 ? "+" : "-") + Money(std::fabs(v)); }

//-----------------------------------------------------------------------------
// [SECTION] Commands that write: set ..., key set, key erase
//-----------------------------------------------------------------------------
//
// Each is checked first (CheckWrite), then applied (ApplyWrite) to a Bot: the
// running copy's own, through its local socket, on the thread that draws its
// window or runs its loop; or, when no copy runs, one made from the files.
// Either way the functions are the window's, and the answer's text is the
// same.

ControlAnswer Done(const std::string& out) {
  ControlAnswer a;
  a.code = 0;
  a.out = out;
  return a;
}
ControlAnswer Refused(const std::string& err) {
  ControlAnswer a;
  a.code = 1;
  a.err = err;
  return a;
}
ControlAnswer UsageAnswer(const std::string& why) {
  ControlAnswer a;
  a.code = 2;
  a.err = "velquor: " + why + "\n" + UsageText();
  return a;
}
ControlAnswer Printed(const ControlAnswer& a) {
  std::fwrite(a.out.data(), 1, a.out.size(), stdout);
  std::fwrite(a.err.data(), 1, a.err.size(), stderr);
  return a;
}

std::string Format(const char* format, double v) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// The words of a writing command; code 0 when they are right, a usage answer
// (code 2) otherwise. `amount` gets a bet or loss limit's dollars.
ControlAnswer CheckWrite(const std::vector<std::string>& w, double* amount) {
  const std::string& first = w.empty() ? std::string() : w[0];
  if (first == "key") {
    if (w.size() >= 2 && w[1] == "set") return w.size() > 3 ? UsageAnswer("key set takes at most a Key ID") : Done("");
    if (w.size() >= 2 && w[1] == "erase") return w.size() != 2 ? UsageAnswer("key erase takes nothing more") : Done("");
    return UsageAnswer("key takes set or erase");
  }
  if (first != "set") return UsageAnswer("unknown command \"" + first + "\"");
  if (w.size() < 2) return UsageAnswer("set needs a setting");
  const std::string& what = w[1];
  if (what == "paper-reset") return w.size() != 2 ? UsageAnswer("set paper-reset takes nothing more") : Done("");
  if (w.size() != 3) return UsageAnswer("set " + what + " needs one value");
  const std::string& value = w[2];
  if (what == "bet" || what == "day-stop") {
    double typed = 0, stored = 0;
    if (!ParseAmount(value, &typed)) return UsageAnswer("\"" + value + "\" is not an amount of dollars above 0");
    const bool ok = what == "bet" ? BetSizeFromInput(typed, &stored) : DayStopFromInput(typed, &stored);
    if (!ok) return UsageAnswer("\"" + value + "\" is not an amount of dollars");
    // The window rounds and clamps what is typed into its field; a command
    // line is refused instead, so a script never stores an amount it did not ask for.
    const double most = what == "bet" ? kMostBet : kMostDayStop;
    if (typed != stored || typed > most) {
      char why[160];
      std::snprintf(why, sizeof why, "set %s takes whole dollars from 1 to %.0f, not %.40s", what.c_str(), most,
                    value.c_str());
      return UsageAnswer(why);
    }
    *amount = stored;
    return Done("");
  }
  if (what == "notify") {
    if (value == "test" || value == "off" || ValidNotifyUrl(value)) return Done("");
    return UsageAnswer("set notify takes an http:// or https:// address, off or test");
  }
  if (value != "on" && value != "off") return UsageAnswer("set " + what + " takes on or off");
  if (what == "real-money" || what == "crypto" || what == "favorites" || what == "closer" || what == "parlay")
    return Done("");
  return UsageAnswer("unknown setting \"" + what + "\"");
}

// The scheme and host of an address: what is shown of it (the rest may be a
// chat service's token).
std::string ShownAddress(const std::string& url) {
  const size_t start = url.find("://") + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(0, end);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos && at >= start) authority.erase(start, at + 1 - start);
  return authority;
}

int NotifyTest() {
  const std::string url = LoadNotifyUrl();
  if (url.empty()) {
    std::fprintf(stderr, "No alert address is set: \"velquor set notify URL\" sets one.\n");
    return 1;
  }
  Settings settings;
  LoadSettings(settings);
  KeyStore ks;
  LoadKey(ks);
  const std::string mode = settings.real_money.load() && HasCompleteKey(ks) ? "live" : "paper";
  const std::string body = NotifyBody("test", mode, "Velquor: test alert; alerts reach this address",
                                      Json{{"build", BuildNumber}}, WallNow(), 0);
  const int status = PostNotifyBody(url, body, 10);
  if (status >= 200 && status <= 299) {
    std::printf("Test alert delivered to %s (HTTP %d).\n", ShownAddress(url).c_str(), status);
    return 0;
  }
  if (status == 0)
    std::printf("Test alert not delivered: %s did not answer.\n", ShownAddress(url).c_str());
  else
    std::printf("Test alert not delivered: %s answered HTTP %d.\n", ShownAddress(url).c_str(), status);
  return 1;
}

// A checked command applied to `bot`'s settings and key. `running`: the Bot
// is the running copy's (a saved key then shows its balance at once, a new
// alert address is used from the next alert on).
ControlAnswer ApplyWrite(Bot& bot, ControlRequest& r, double amount, bool running) {
  const std::vector<std::string>& w = r.words;
  Settings& settings = bot.settings;
  KeyStore& ks = bot.key_store;
  std::string err;

  if (w[0] == "key" && w[1] == "set") {
    std::string message;
    bool unreachable = false;
    const bool saved = SaveKey(ks, r.key_id, r.secret, message, &unreachable);
    // The exchange said nothing about the key: not a refusal.
    if (unreachable)
      message = "Polymarket could not be reached, so the key could not be tested; it was not saved. Try again later.";
    if (saved && running) StartBalanceRefresh();
    ControlAnswer a = Done(message + "\n");
    a.code = saved ? 0 : 1;
    return a;
  }
  if (w[0] == "key") {
    EraseKey(ks);
    settings.real_money = false;  // as the account page's Disconnect does
    if (!SaveSettingsChecked(settings, &err)) return Refused(err);
    return Done("Key erased. Real money is off.\n");
  }

  const std::string& what = w[1];
  if (what == "paper-reset") {
    ResetPaper(bot);
    return Done("Paper balance reset to " + Money(settings.paper_start.load()) + "; paper bets cleared.\n");
  }
  const std::string& value = w[2];
  if (what == "bet" || what == "day-stop") {
    (what == "bet" ? settings.bet : settings.day_stop) = amount;
    if (!SaveSettingsChecked(settings, &err)) return Refused(err);
    return Done(Format(what == "bet" ? "Bet size: $%.0f per bet.\n" : "Daily loss limit: $%.0f.\n", amount));
  }
  if (what == "notify") {
    // The address is kept in its own owner-only file: the settings file's
    // members are fixed, and the address may carry a chat service's token.
    if (value == "off") {
      if (!EraseNotifyUrl()) return Refused("The alert address file could not be removed, so nothing was changed.\n");
      if (running) ChangeNotifier("");
      return Done("Alerts are off.\n");
    }
    if (!SaveNotifyUrl(value)) return Refused("The alert address could not be written, so nothing was changed.\n");
    if (running) ChangeNotifier(value);
    return Done("Alerts go to " + ShownAddress(value) + " (try them with \"velquor set notify test\").\n");
  }
  const bool on = value == "on";
  if (what == "real-money") {
    if (on && !HasCompleteKey(ks))
      return Refused("Real money needs your Polymarket US key: connect it first with \"velquor key set\".\n");
    settings.real_money = on;  // the loops trade live (or on paper) from their next pass
    if (!SaveSettingsChecked(settings, &err)) return Refused(err);
    return Done(on ? "Real money is ON: Velquor places real bets on your Polymarket US account.\n"
                   : "Real money is OFF: Velquor trades on paper.\n");
  }
  std::atomic<bool>& engine = what == "crypto"      ? settings.crypto
                              : what == "favorites" ? settings.favorites
                              : what == "closer"    ? settings.closer
                                                    : settings.parlay;
  engine = on;
  if (!SaveSettingsChecked(settings, &err)) return Refused(err);
  return Done("The " + what + " engine is " + (on ? "on" : "off") + ".\n");
}

// A writing command from the terminal: checked, then applied to the files
// when no copy runs, or sent to the running copy.
int Write(const std::vector<std::string>& words) {
  double amount = 0;
  const ControlAnswer checked = CheckWrite(words, &amount);
  if (checked.code != 0) return Printed(checked).code;
  if (words[0] == "set" && words[1] == "notify" && words[2] == "test") return NotifyTest();

  const bool local = TakeInstanceGuard(false);
  std::error_code ec;
  if (!local && !std::filesystem::is_socket(ControlSocketPath(), ec)) {
    // A copy runs that cannot take changes (one of a build without the socket).
    std::fprintf(stderr, "%s", kFolderBusyText);
    return 1;
  }
  ControlRequest request;
  request.words = words;
  if (words[0] == "key" && words[1] == "set") {
    if (words.size() == 3) {
      request.key_id = words[2];
    } else {
      std::fprintf(stderr, "Key ID: ");
      std::fflush(stderr);
      request.key_id = ReadInputLine();
    }
    std::fprintf(stderr, "Secret key: ");
    std::fflush(stderr);
    platform::ReadSecretLine(request.secret);
  }

  ControlAnswer answer;
  if (local) {
    Settings settings;
    LoadSettings(settings);
    KeyStore ks;
    LoadKey(ks);
    auto bot = std::make_unique<Bot>(ks, settings);
    if (words[0] == "set" && words[1] == "paper-reset") {
      std::lock_guard<std::mutex> g(bot->state_lock);
      LoadState(*bot);
    }
    answer = ApplyWrite(*bot, request, amount, false);
  } else if (!AskRunningCopy(request, &answer)) {
    // It stopped (or stopped listening) meanwhile: nothing was sent.
    answer = Refused(kFolderBusyText);
  } else if (answer.code == 0) {
    answer.out += "Applied by the running copy.\n";
  }
  for (char& c : request.secret) c = 0;
  return Printed(answer).code;
}

//-----------------------------------------------------------------------------
// [SECTION] terms
//-----------------------------------------------------------------------------

int Terms(const std::vector<std::string>& w) {
  if (w.size() != 1) return Usage("terms takes nothing more");
  if (!FolderFree()) return 1;
  Settings settings;
  LoadSettings(settings);
  std::printf("%s\n\n%s\n\n%s\n\n", kWelcomeTitle, kWelcomePaper, kWelcomeRealMoney);
  const std::string base = VendorBaseUrl();
  if (!base.empty()) std::printf("The terms: %s/terms\n\n", base.c_str());
  std::printf("Type \"yes\" to accept: ");
  std::fflush(stdout);
  // "yes" in any case, with blanks around it.
  std::string line = ReadInputLine();
  const size_t first = line.find_first_not_of(" \t"), last = line.find_last_not_of(" \t");
  line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
  for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (line != "yes") {
    std::printf("\nNot accepted.\n");
    return 1;
  }
  settings.accepted = true;
  std::string err;
  if (!SaveSettingsChecked(settings, &err)) {
    std::fprintf(stderr, "%s", err.c_str());
    return 1;
  }
  std::printf("\nTerms accepted.\n");
  return 0;
}

//-----------------------------------------------------------------------------
// [SECTION] status
//-----------------------------------------------------------------------------

// The last `n` lines of the activity log.
std::vector<std::string> LastLogLines(size_t n) {
  std::ifstream f(LogPath(), std::ios::binary);
  std::deque<std::string> lines;
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (lines.size() > n) lines.pop_front();
  }
  return {lines.begin(), lines.end()};
}

// The newest balance of the live equity file: "time,balance" lines.
bool LastLiveBalance(double* balance, double* at) {
  std::ifstream f(EquityPath("live"), std::ios::binary);
  std::string line;
  bool any = false;
  while (std::getline(f, line)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    char* end = nullptr;
    const double t = std::strtod(line.c_str(), &end);
    const double v = std::strtod(line.c_str() + comma + 1, &end);
    if (!std::isfinite(t) || !std::isfinite(v)) continue;
    *at = t;
    *balance = v;
    any = true;
  }
  return any;
}

// "12-18 02:40:01 (4 min ago)", or "never" for 0.
std::string WhenText(double t, double now) {
  if (!(t > 0)) return "never";
  return FormatLocal(t, "%m-%d %H:%M:%S") + " (" + DurationText(now - t) + " ago)";
}

// Whether a copy runs in this folder (the instance guard says so) and what it
// published about itself.
void PrintRunningCopy() {
  if (TakeInstanceGuard(false)) {
    // Let go at once: a copy starting now must find the folder free.
    ReleaseInstanceGuard();
    std::printf("Running    no copy runs in this folder\n");
    return;
  }
  Json j;
  try {
    j = Json::parse(ReadWholeFile(RunStatusPath()));
  } catch (const std::exception&) {
    j = Json();
  }
  if (!j.is_object()) {
    std::printf("Running    yes (it has not said more yet)\n");
    return;
  }
  const double now = WallNow();
  auto num = [&j](const char* name) { return JsonNumberOr(j, name, 0); };
  auto text = [&j](const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const bool headless = j.value("headless", false) == true;
  std::printf("Running    yes, since %s, pid %lld, build %lld, %s, %s\n", WhenText(num("started"), now).c_str(),
              static_cast<long long>(num("pid")), static_cast<long long>(num("build")),
              headless ? "without a window" : "with its window",
              text("mode") == "live" ? "REAL MONEY" : "paper money");
  if (text("rules_version").empty())
    std::printf("Rules      not received yet\n");
  else
    std::printf("Rules      version %s, received %s\n", text("rules_version").c_str(),
                WhenText(num("rules_loaded_at"), now).c_str());
  std::printf("Key        %s\n", text("key").c_str());
  std::printf("Exchange   last answer %s\n", WhenText(num("exchange_ok"), now).c_str());
  std::printf("Maker      last answer %s\n", WhenText(num("maker_ok"), now).c_str());
  std::printf("Published  %s\n", WhenText(num("written"), now).c_str());
}

// Reads only: the settings, the key (to know the mode), the state file and the
// log, whether or not a copy of the program runs.
int Status(const std::vector<std::string>& w) {
  if (w.size() != 1) return Usage("status takes nothing more");
  Settings settings;
  LoadSettings(settings);
  KeyStore ks;
  LoadKey(ks);
  auto bot = std::make_unique<Bot>(ks, settings);
  bool whole;
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    whole = LoadStateText(*bot, ReadWholeFile(StatePath()));
  }
  const ViewSnapshot s = TakeSnapshot(*bot);
  const bool live = s.mode == "live";

  int wins = 0, losses = 0;
  double settled = 0, in_play = 0;
  for (const auto& [name, st] : s.engines) {
    wins += st.wins;
    losses += st.losses;
  }
  {
    // Every settled result of the mode, voids (their fees) included, as
    // "Today" counts them.
    std::lock_guard<std::mutex> g(bot->state_lock);
    for (const auto& [slug, b] : bot->bets)
      if (b.mode == s.mode && b.filled > 0 && !b.result.empty()) settled += b.pnl;
    if (live)
      for (const auto& [id, p] : bot->parlays)
        if (p.filled > 0 && (p.result == "WIN" || p.result == "LOSS")) settled += p.pnl;
  }
  for (const OpenBetRow& r : s.open_bets) in_play += r.cost;
  // The ledger's day profit counts only on its own day.
  const double today = bot->day == LocalDate(WallNow()) ? s.today_pnl : 0;

  std::printf("Velquor - %s\n", live ? "REAL MONEY (live)" : "paper money");
  PrintRunningCopy();
  if (!whole && !ReadWholeFile(StatePath()).empty()) std::printf("The state file could not be read whole.\n");
  if (live) {
    double balance = 0, at = 0;
    if (LastLiveBalance(&balance, &at))
      std::printf("Balance    %s (at %s)\n", Money(balance).c_str(), FormatLocal(at, "%m-%d %H:%M").c_str());
    else
      std::printf("Balance    not read yet (the running program reads it from the exchange)\n");
  } else {
    std::printf("Balance    %s (cash %s)\n", Money(s.equity).c_str(), Money(s.cash).c_str());
  }
  std::printf("In play    %s in %d open bet%s\n", Money(in_play).c_str(), static_cast<int>(s.open_bets.size()),
              s.open_bets.size() == 1 ? "" : "s");
  std::printf("Today      %s (stops at -$%.0f)\n", Signed(today).c_str(), settings.day_stop.load());
  std::printf("Record     %d-%d, settled %s\n", wins, losses, Signed(settled).c_str());
  std::printf("Bet size   $%.0f\n", settings.bet.load());
  std::printf("Engines    crypto %s, favorites %s, closer %s, parlay %s\n", settings.crypto ? "on" : "off",
              settings.favorites ? "on" : "off", settings.closer ? "on" : "off", settings.parlay ? "on" : "off");
  if (!settings.accepted) std::printf("Terms      not accepted yet (velquor terms)\n");
  if (!s.open_bets.empty()) {
    std::printf("\nOpen bets:\n");
    for (const OpenBetRow& r : s.open_bets)
      std::printf("  %-9s %s [%s] %g @ %.0fc cost %s\n", r.engine.c_str(), r.title.c_str(), r.pick.c_str(),
                  r.filled, r.price * 100, Money(r.cost).c_str());
  }
  const std::vector<std::string> lines = LastLogLines(10);
  if (!lines.empty()) {
    std::printf("\nLast activity:\n");
    for (const std::string& l : lines) std::printf("  %s\n", l.c_str());
  }
  return 0;
}

}  // namespace

ControlAnswer ApplyControlRequest(Bot& bot, ControlRequest& request) {
  double amount = 0;
  ControlAnswer checked = CheckWrite(request.words, &amount);
  if (checked.code != 0) return checked;
  // A test alert is sent by the command itself, never through the running copy.
  if (request.words[0] == "set" && request.words[1] == "notify" && request.words[2] == "test")
    return UsageAnswer("set notify test is not sent to the running copy");
  return ApplyWrite(bot, request, amount, true);
}

//-----------------------------------------------------------------------------
// [SECTION] RunCommand
//-----------------------------------------------------------------------------

int RunCommand(const std::vector<std::string>& words) {
  if (words.empty()) return Usage("no command");
  const std::string& c = words[0];
  if (c == "status") return Status(words);
  if (c == "terms") return Terms(words);
  if (c == "set" || c == "key") return Write(words);
  return Usage("unknown command \"" + c + "\"");
}

}  // namespace vq
