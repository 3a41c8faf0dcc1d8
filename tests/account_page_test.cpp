// The account page and the welcome dialog drawn for real, without a window:
// the key card against a loopback API that checks the key test's signature,
// the trading card's switch and amounts typed into the real fields, and the
// welcome dialog's two buttons.
//
// [SECTION] Fixture
// [SECTION] Amounts
// [SECTION] Key card
// [SECTION] Trading card
// [SECTION] Settings from a terminal
// [SECTION] Welcome dialog
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "app/control.h"
#include "cli/cli.h"
#include "exchange/endpoints.h"
#include "exchange/signed_request.h"
#include "platform/platform.h"
#include "store/equity.h"
#include "store/ledger.h"
#include "support/exchange_server.h"
#include "support/ui_fixture.h"
#include "ui/account.h"
#include "ui/palette.h"
#include "update/identity.h"
#include "velquor_config.h"

using vqtest::DrawnText;
using vqtest::FrameCapture;
using vqtest::U32;

namespace {

//-----------------------------------------------------------------------------
// [SECTION] Fixture
//-----------------------------------------------------------------------------

const char kRefused[] = "Polymarket didn't accept that key. Check the Key ID and secret and try again.";
const char kBadSecret[] = "That secret key doesn't look right - paste the whole secret.";
const char kNotice[] = "Real money needs your Polymarket US key: connect it above first.";

// The settings file as SaveSettings writes it, with the fields that vary here.
std::string SettingsFile(bool real_money, bool accepted = false, double bet = 10, double day_stop = 30) {
  auto num = [](double v) {
    std::string s = std::to_string(static_cast<long long>(v));
    return s + ".0";
  };
  return std::string("{\n") + " \"accepted\": " + (accepted ? "true" : "false") + ",\n" + " \"bet\": " + num(bet) +
         ",\n" + " \"closer\": true,\n" + " \"crypto\": true,\n" + " \"day_stop\": " + num(day_stop) + ",\n" +
         " \"favorites\": true,\n" + " \"paper_start\": 500.0,\n" + " \"parlay\": false,\n" +
         " \"real_money\": " + (real_money ? "true" : "false") + "\n}";
}

struct AccountPage : vqtest::UiBotFixture {
  vqtest::TestKey key;
  vqtest::SignedApiServer api;
  std::mutex mu;
  int status = 200;

  void SetUp() override {
    UiBotFixture::SetUp();
    // Signed requests carry the time: start the test clock at the real one.
    vqtest::g_ui_now = static_cast<double>(std::time(nullptr));
    vq::platform::SetUserDirectory(tmp / "user");
    key = vqtest::MakeTestKey("key-abcdefgh", 0x21);
    api.AddKey(key);
    api.Route("GET", "/v1/account/balances", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu);
      res.status = status;
      res.set_content(status == 200 ? R"({"balances":[{"buyingPower":"123.4","currency":"USD"}]})"
                                    : R"({"error":"unauthorized"})",
                      "application/json");
    });
    api.Start();
    vq::SetExchangeEndpoints({api.url(), api.url()});
    std::memset(vq::key_id_input, 0, sizeof vq::key_id_input);
    std::memset(vq::secret_input, 0, sizeof vq::secret_input);
    vq::account_message.clear();
    settings.accepted = true;
    vq::current_page = 1;
  }
  void TearDown() override {
    vq::StopControl();
    vq::SetControlTakeUpWaitForTest(std::chrono::seconds(60));
    vq::ActiveBot.store(nullptr);
    vq::WaitForBalanceRefreshes();
    vq::SetSignedRequestTimeout(0);
    vq::ResetExchangeEndpoints();
    vq::platform::SetUserDirectory("");
    UiBotFixture::TearDown();
    auto rejected = api.rejections();
    EXPECT_TRUE(rejected.empty()) << rejected[0];
  }

  // Clicks into the text field whose label is `label` (the field lies to its left).
  void ClickField(const FrameCapture& f, const std::string& label) {
    const DrawnText* t = f.Find(label);
    ASSERT_TRUE(t) << label << "\n" << f.Dump();
    Click(t->pos.x - 200, t->pos.y + 6);
  }
  FrameCapture TypeInto(const std::string& label, const std::string& text) {
    FrameCapture f = Show();
    ClickField(f, label);
    ui->Type(text, vq::DrawFrame);
    return ui->PressEnter(vq::DrawFrame);
  }
  FrameCapture ClickButton(const std::string& label) {
    FrameCapture f = Again();
    const DrawnText* t = f.FindContaining(label);
    EXPECT_TRUE(t) << label << "\n" << f.Dump();
    if (!t) return f;
    return ClickText(*t);
  }
  void Connect() {
    std::string message;
    ASSERT_TRUE(vq::SaveKey(ks, key.key_id, vqtest::B64(key.seed), message)) << message;
  }
};

//-----------------------------------------------------------------------------
// [SECTION] Amounts
//-----------------------------------------------------------------------------

TEST(AccountAmounts, RoundedHalfAwayFromZeroAndClamped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double typed;
    bool bet_ok;
    double bet;
    bool stop_ok;
    double stop;
  };
  const std::vector<Case> cases = {
      {0, true, 1, true, 1},           {2500, true, 1000, true, 2500},  {12.6, true, 13, true, 13},
      {12.5, true, 13, true, 13},      {12.4, true, 12, true, 12},      {-7, true, 1, true, 1},
      {0.49, true, 1, true, 1},        {100000, true, 1000, true, 100000}, {1e30, true, 1000, true, 1e30},
      {nan, false, 0, false, 0},       {inf, false, 0, false, 0},       {-inf, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    double bet = 0, stop = 0;
    EXPECT_EQ(vq::BetSizeFromInput(c.typed, &bet), c.bet_ok) << c.typed;
    EXPECT_EQ(vq::DayStopFromInput(c.typed, &stop), c.stop_ok) << c.typed;
    if (c.bet_ok) {
      EXPECT_EQ(bet, c.bet) << c.typed;
    }
    if (c.stop_ok) {
      EXPECT_EQ(stop, c.stop) << c.typed;
    }
  }
}

//-----------------------------------------------------------------------------
// [SECTION] Key card
//-----------------------------------------------------------------------------

TEST_F(AccountPage, KeyCardTextsAndTheConnectedForm) {
  FrameCapture f = Show();
  EXPECT_TRUE(f.Has("POLYMARKET US KEY"));
  const std::string instruction = std::string("Create an API key at ") + vq::config::kExchangeWebUrl +
                                  " -> Settings -> API keys, then paste it here. Velquor encrypts it for your user "
                                  "account only and it never leaves this computer.";
  EXPECT_NE(f.log.find(instruction), std::string::npos) << f.log;
  EXPECT_TRUE(f.Has("Key ID"));
  EXPECT_TRUE(f.Has("Secret key"));
  EXPECT_TRUE(f.Has("SAVE KEY"));
  EXPECT_TRUE(f.Has("Velquor build " + std::to_string(vq::BuildNumber)));
  EXPECT_NE(f.log.find("Trading on prediction markets is risky and you can lose the money you put in."),
            std::string::npos);

  // Connected, balance never read: the pill and the Key ID's start, no cash line.
  Connect();
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->live_balance = -1;
  }
  f = Show();
  const DrawnText* pill = f.Find("CONNECTED");
  ASSERT_TRUE(pill);
  EXPECT_EQ(pill->col, U32(vq::UiGreen));
  const DrawnText* id = f.Find("Key ID key-ab...");
  ASSERT_TRUE(id) << f.Dump();
  EXPECT_EQ(id->col, U32(vq::UiGrey));
  EXPECT_FALSE(f.FindContaining("Polymarket cash"));
  EXPECT_FALSE(f.Has("SAVE KEY"));
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->live_balance = 20;
  }
  f = Show();
  const DrawnText* cash = f.Find("Polymarket cash: $20.00");
  ASSERT_TRUE(cash);
  EXPECT_EQ(cash->col, U32(vq::UiWhite));
  // The secret is nowhere in what was drawn or logged.
  EXPECT_EQ(f.log.find(vqtest::B64(key.seed)), std::string::npos);
}

TEST_F(AccountPage, SavingAKeyConnectsAndEmptiesTheFields) {
  TypeInto("Key ID", key.key_id);
  FrameCapture f = TypeInto("Secret key", vqtest::B64(key.seed));
  EXPECT_EQ(std::string(vq::key_id_input), key.key_id);
  EXPECT_EQ(std::string(vq::secret_input), vqtest::B64(key.seed));
  EXPECT_EQ(f.log.find(vqtest::B64(key.seed)), std::string::npos) << "the secret field is masked";

  f = ClickButton("SAVE KEY");
  EXPECT_EQ(vq::account_message, "Key saved. Polymarket cash: $123.40");
  for (char c : vq::secret_input) ASSERT_EQ(c, 0);
  for (char c : vq::key_id_input) ASSERT_EQ(c, 0);
  EXPECT_TRUE(vqtest::FileExists("data/poly_key.bin"));
  f = Again();
  EXPECT_TRUE(f.Has("CONNECTED")) << f.Dump();
  EXPECT_NE(f.log.find("Key saved. Polymarket cash: $123.40"), std::string::npos);
  // The one-shot refresh reads the balance on its own thread.
  vq::WaitForBalanceRefreshes();
  std::lock_guard<std::mutex> g(bot->state_lock);
  EXPECT_EQ(bot->live_balance, 123.4);
}

TEST_F(AccountPage, RefusedKeysLeaveTheKeyIdAndNoFile) {
  struct Case {
    int status;
    std::string secret;
    const char* message;
  };
  const std::vector<Case> cases = {{401, vqtest::B64(key.seed), kRefused},
                                   {200, "not base64 at all!", kBadSecret},
                                   {200, "", kBadSecret}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    {
      std::lock_guard<std::mutex> g(mu);
      status = c.status;
    }
    std::memset(vq::key_id_input, 0, sizeof vq::key_id_input);
    TypeInto("Key ID", key.key_id);
    if (!c.secret.empty()) TypeInto("Secret key", c.secret);
    ClickButton("SAVE KEY");
    EXPECT_EQ(vq::account_message, c.message);
    EXPECT_EQ(std::string(vq::key_id_input), key.key_id);
    EXPECT_EQ(vq::secret_input[0], 0);
    EXPECT_FALSE(vqtest::FileExists("data/poly_key.bin"));
    EXPECT_FALSE(vq::HasCompleteKey(ks));
    FrameCapture f = Again();
    EXPECT_NE(f.log.find(c.message), std::string::npos);
    EXPECT_TRUE(f.Has("SAVE KEY"));
  }
}

// The key test waits for the exchange on the UI thread: an exchange that never
// answers holds the window for the request's time-out (30 s, 2 s here), then
// the key is refused.
TEST_F(AccountPage, SilentExchangeRefusesTheKeyAfterTheTimeOut) {
  vqtest::RawServer silent(vqtest::RawServer::Mode::kNeverAnswer);
  vq::SetExchangeEndpoints({silent.url(), silent.url()});
  vq::SetSignedRequestTimeout(2);
  TypeInto("Key ID", key.key_id);
  TypeInto("Secret key", vqtest::B64(key.seed));
  const auto t0 = std::chrono::steady_clock::now();
  ClickButton("SAVE KEY");
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 25.0);  // the time-out ended the wait, not the 30 s default
  EXPECT_EQ(vq::account_message, kRefused);
  EXPECT_EQ(std::string(vq::key_id_input), key.key_id);
  EXPECT_EQ(vq::secret_input[0], 0);
  EXPECT_FALSE(vqtest::FileExists("data/poly_key.bin"));
}

TEST_F(AccountPage, LongPastedKeyIdAndSecretStayWithinTheirFields) {
  const std::string long_id(300, 'k');
  TypeInto("Key ID", long_id);
  EXPECT_EQ(std::string(vq::key_id_input), std::string(159, 'k'));
  // A secret pasted with line breaks and blanks still reads as the key.
  std::string pasted = vqtest::B64(key.seed);
  pasted.insert(10, " ");
  pasted.insert(20, "\n");
  TypeInto("Secret key", pasted + std::string(400, ' '));
  EXPECT_EQ(std::strlen(vq::secret_input), 255u);
  std::memset(vq::key_id_input, 0, sizeof vq::key_id_input);
  TypeInto("Key ID", "k\xc3\xa9y-\xe2\x82\xac");  // non-ASCII is kept as typed
  EXPECT_EQ(std::string(vq::key_id_input), "k\xc3\xa9y-\xe2\x82\xac");
}

TEST_F(AccountPage, DisconnectErasesTheKeyAndSwitchesRealMoneyOff) {
  Connect();
  settings.real_money = true;
  ASSERT_TRUE(vqtest::FileExists("data/poly_key.bin"));
  Show();
  ClickButton("DISCONNECT (erase key)");
  EXPECT_FALSE(vq::HasCompleteKey(ks));
  EXPECT_FALSE(vqtest::FileExists("data/poly_key.bin"));
  EXPECT_FALSE(settings.real_money.load());
  EXPECT_EQ(vqtest::ReadFile("data/vq_settings.json"), SettingsFile(false, true));
  // The next start is in paper mode, with no key.
  vq::Settings next;
  vq::LoadSettings(next);
  vq::KeyStore next_ks;
  EXPECT_FALSE(vq::LoadKey(next_ks));
  EXPECT_FALSE(next.real_money.load());
  FrameCapture f = Show();
  EXPECT_TRUE(f.Has("SAVE KEY"));
}

//-----------------------------------------------------------------------------
// [SECTION] Trading card
//-----------------------------------------------------------------------------

TEST_F(AccountPage, RealMoneyNeedsAKey) {
  FrameCapture f = Show();
  const DrawnText* hint = f.Find("connect your key first");
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->col, U32(vq::UiGrey));
  f = ClickButton("OFF - paper money");
  EXPECT_FALSE(settings.real_money.load());
  EXPECT_FALSE(vqtest::FileExists("data/vq_settings.json"));
  EXPECT_EQ(vq::account_message, kNotice);
  f = Again();
  // The notice sits at the bottom of the key card (340 high from y 97).
  const DrawnText* notice = f.FindContaining("Real money needs your Polymarket US key");
  ASSERT_TRUE(notice) << f.Dump();
  EXPECT_LT(notice->pos.y, 97 + 340);
  EXPECT_GT(notice->pos.y, f.Find("SAVE KEY")->pos.y);

  // With a key: on, saved, live at the next snapshot; and back off.
  Connect();
  f = ClickButton("OFF - paper money");
  EXPECT_TRUE(settings.real_money.load());
  EXPECT_EQ(vqtest::ReadFile("data/vq_settings.json"), SettingsFile(true, true));
  f = Show();
  EXPECT_TRUE(f.Has("LIVE - REAL MONEY"));
  EXPECT_FALSE(f.Has("connect your key first"));
  f = ClickButton("ON  - click to go back to paper");
  EXPECT_FALSE(settings.real_money.load());
  EXPECT_EQ(vqtest::ReadFile("data/vq_settings.json"), SettingsFile(false, true));
}

TEST_F(AccountPage, AmountsTypedIntoTheFields) {
  struct Case {
    const char* field;
    const char* typed;
    double bet, day_stop;
  };
  const std::vector<Case> cases = {
      {"Bet size ($ per bet)", "0", 1, 30},       {"Bet size ($ per bet)", "2500", 1000, 30},
      {"Bet size ($ per bet)", "12.6", 13, 30},   {"Bet size ($ per bet)", "-4", 1, 30},
      {"Bet size ($ per bet)", "abc", 1, 30},     {"Daily loss limit ($)", "0", 1, 1},
      {"Daily loss limit ($)", "100000", 1, 100000}, {"Daily loss limit ($)", "1e99", 1, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " <- " + c.typed);
    TypeInto(c.field, c.typed);
    EXPECT_EQ(settings.bet.load(), c.bet);
    EXPECT_EQ(settings.day_stop.load(), c.day_stop);
    EXPECT_EQ(vqtest::ReadFile("data/vq_settings.json"), SettingsFile(false, true, c.bet, c.day_stop));
  }
  // The dashboard shows the new amounts.
  vq::current_page = 0;
  FrameCapture f = Show();
  EXPECT_TRUE(f.Has("$1"));
  EXPECT_TRUE(f.Has("stops at -$100000"));
}

TEST_F(AccountPage, ResetPaperBalance) {
  {
    std::lock_guard<std::mutex> g(bot->state_lock);
    bot->paper_cash = 321.0;
    vq::Bet b;
    b.engine = "CRYPTO";
    b.mode = "paper";
    b.filled = 10;
    b.cost = 9;
    bot->bets["x"] = b;
    b.mode = "live";
    bot->bets["y"] = b;
  }
  vqtest::WriteFile("data/vq_equity_paper.csv", "1765731234,500\n");
  Show();
  ClickButton("Reset paper balance");
  std::lock_guard<std::mutex> g(bot->state_lock);
  EXPECT_EQ(bot->paper_cash, 500.0);
  EXPECT_EQ(bot->bets.count("x"), 0u);
  EXPECT_EQ(bot->bets.count("y"), 1u);
  EXPECT_FALSE(vqtest::FileExists("data/vq_equity_paper.csv"));
}

//-----------------------------------------------------------------------------
// [SECTION] Settings from a terminal
//-----------------------------------------------------------------------------

// The commands' requests reach this program through its local socket and are
// applied by the frame, as clicks are; the answers are the commands' texts.
TEST_F(AccountPage, SettingsFromATerminalAreAppliedByTheFrame) {
  vq::StartControl(vq::ApplyControlRequest);
  ASSERT_TRUE(std::filesystem::is_socket("data/vq_control.sock"));
  // One command's request, sent from another thread while frames are drawn.
  auto ask = [&](const std::vector<std::string>& words, const std::string& key_id = "",
                 const std::string& secret = "") {
    vq::ControlRequest r;
    r.words = words;
    r.key_id = key_id;
    r.secret = secret;
    vq::ControlAnswer a;
    std::atomic<bool> done{false};
    bool listened = false;
    std::thread asker([&] {
      listened = vq::AskRunningCopy(r, &a);
      done = true;
    });
    while (!done) {
      Show();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    asker.join();
    EXPECT_TRUE(listened);
    return a;
  };

  vq::ControlAnswer a = ask({"set", "bet", "25"});
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.out, "Bet size: $25 per bet.\n");
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(settings.bet.load(), 25);
  EXPECT_EQ(vqtest::ReadFile("data/vq_settings.json"), SettingsFile(false, true, 25, 30));

  a = ask({"set", "real-money", "on"});
  EXPECT_EQ(a.code, 1);
  EXPECT_EQ(a.err, "Real money needs your Polymarket US key: connect it first with \"velquor key set\".\n");
  a = ask({"key", "set"}, key.key_id, vqtest::B64(key.seed));
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.out, "Key saved. Polymarket cash: $123.40\n");
  EXPECT_TRUE(vq::HasCompleteKey(ks));
  EXPECT_TRUE(Show().Has("CONNECTED"));
  a = ask({"set", "real-money", "on"});
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_TRUE(settings.real_money.load());
  EXPECT_EQ(vqtest::ReadFile("data/vq_settings.json"), SettingsFile(true, true, 25, 30));

  // Words the command would refuse are refused here too; a test alert is the
  // command's own business.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"set", "bet", "25.5"},
                                                {"set", "notify", "test"}, {"key", "erase", "now"}}) {
    a = ask(words);
    EXPECT_EQ(a.code, 2) << words[2];
    EXPECT_NE(a.err.find("usage: velquor"), std::string::npos) << a.err;
  }
  EXPECT_EQ(settings.bet.load(), 25);

  // A request no frame takes up in time is taken back: "not applied", and a
  // later frame does not apply it either.
  vq::SetControlTakeUpWaitForTest(std::chrono::milliseconds(300));
  vq::ControlRequest late;
  late.words = {"set", "bet", "40"};
  ASSERT_TRUE(vq::AskRunningCopy(late, &a));
  EXPECT_EQ(a.code, 1);
  EXPECT_EQ(a.err, "The running copy did not take the request up in time. Nothing was changed.\n");
  Show();
  EXPECT_EQ(settings.bet.load(), 25);

  // A line that is no request is answered and changes nothing.
  const int fd = vq::platform::ConnectLocalSocket("data/vq_control.sock");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(vq::platform::SendLocal(fd, "{\"words\":[\"terms\"]}\n"));
  std::string line;
  ASSERT_TRUE(vq::platform::ReadLocalLine(fd, 4096, 5000, &line));
  vq::platform::CloseLocalSocket(fd);
  EXPECT_EQ(line, R"({"code":1,"err":"The running copy could not read the request. Nothing was changed.\n","out":""})");

  // Stopping answers a request still waiting, and takes the socket away.
  vq::SetControlTakeUpWaitForTest(std::chrono::seconds(60));
  std::thread waiting([&] { vq::AskRunningCopy(late, &a); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  vq::StopControl();
  waiting.join();
  EXPECT_EQ(a.err, "The running copy is stopping. Nothing was changed.\n");
  EXPECT_FALSE(std::filesystem::exists("data/vq_control.sock"));
  EXPECT_FALSE(vq::AskRunningCopy(late, &a));
  Show();
  EXPECT_EQ(settings.bet.load(), 25);
}

// Only this user's processes are answered: a process of another user that
// reaches the socket (here the folder and socket are opened up on purpose) is
// closed without an answer and changes nothing.
TEST_F(AccountPage, AnotherUsersProcessGetsNoAnswer) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to play another user";
  vq::StartControl(vq::ApplyControlRequest);
  ASSERT_EQ(chmod("data", 0777), 0);
  ASSERT_EQ(chmod("data/vq_control.sock", 0777), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 0: refused without an answer; 1: could not connect; 2: answered.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const int fd = vq::platform::ConnectLocalSocket("data/vq_control.sock");
    if (fd < 0) _exit(1);
    std::string line;
    const bool answered = vq::platform::SendLocal(fd, "{\"words\":[\"set\",\"bet\",\"40\"]}\n") &&
                          vq::platform::ReadLocalLine(fd, 4096, 3000, &line);
    _exit(answered ? 2 : 0);
  }
  // Frames go on meanwhile, as in a running window.
  int status = -1;
  for (int i = 0; i < 400 && waitpid(child, &status, WNOHANG) == 0; ++i) {
    Show();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(settings.bet.load(), 10);
}

//-----------------------------------------------------------------------------
// [SECTION] Welcome dialog
//-----------------------------------------------------------------------------

struct WelcomeDialog : vqtest::UiBotFixture {
  std::string bin, record, old_path;
  void SetUp() override {
    UiBotFixture::SetUp();
    settings.accepted = false;
    // A stand-in browser opener first on the PATH records its arguments.
    bin = tmp / "bin";
    record = tmp / "opened.txt";
    vqtest::WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record + "'\n");
    chmod((bin + "/xdg-open").c_str(), 0755);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    vq::SetVendorBaseUrl("http://127.0.0.1:47999");
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    vq::SetVendorBaseUrl("");
    UiBotFixture::TearDown();
  }
};

TEST_F(WelcomeDialog, ShowsUntilAcceptedAndOpensTheTerms) {
  FrameCapture f = Show();
  f = Again();
  const DrawnText* title = f.Find("Welcome to Velquor");
  ASSERT_TRUE(title) << f.Dump();
  // Top-left corner at (410, 300) on 1500 x 940, inside the 24 x 20 padding.
  EXPECT_NEAR(title->pos.x, 410 + 24, 0.01);
  EXPECT_NEAR(title->pos.y, 300 + 20, 0.01);
  EXPECT_NEAR(title->size, 22, 0.01);
  EXPECT_NE(f.log.find("Velquor starts on PAPER money - pretend money on the real live markets - so you can "
                       "watch how it trades."),
            std::string::npos);
  EXPECT_NE(f.log.find("Your real-money fills (market, side, size, price) are sent to the Velquor server."),
            std::string::npos);

  // "Read the terms" opens the maker's terms page and leaves the dialog.
  const DrawnText* terms = f.Find("Read the terms");
  ASSERT_TRUE(terms);
  ClickText(*terms);
  for (int i = 0; i < 100 && vqtest::ReadFile(record).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(vqtest::ReadFile(record), "http://127.0.0.1:47999/terms\n");
  f = Again();
  EXPECT_TRUE(f.Has("Welcome to Velquor"));
  EXPECT_FALSE(settings.accepted.load());

  // Accepting closes it for good.
  const DrawnText* ok = f.Find("I UNDERSTAND - START ON PAPER");
  ASSERT_TRUE(ok);
  ClickText(*ok);
  EXPECT_TRUE(settings.accepted.load());
  EXPECT_EQ(vqtest::ReadFile("data/vq_settings.json"), SettingsFile(false, true));
  f = Again();
  EXPECT_FALSE(f.Has("Welcome to Velquor"));
  vq::Settings restarted;
  vq::LoadSettings(restarted);
  EXPECT_TRUE(restarted.accepted.load());
}

}  // namespace
