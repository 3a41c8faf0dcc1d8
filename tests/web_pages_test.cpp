// The sandbox exchange's web pages in a real browser: Debian's chromium,
// headless, driven over its DevTools protocol (support/devtools.h), against a
// running velquor-sandbox on ephemeral loopback ports.
//
// A newcomer's road: the home page, Settings -> API keys, a new key read off
// the page (Key ID and secret, copied with the copy button), another key
// revoked; the program takes the new key through its key store as the
// account page does, real money goes on, a live bet fills against the
// sandbox, and the portfolio page shows the position with the ledger's shares
// and cost. Then bad input and cross-site posts: each gets a readable message
// on the page and leaves the sandbox's accounts as they were (read through
// its admin interface).
//
// Index
//   [SECTION] Fixture
//   [SECTION] A key made on the page trades live
//   [SECTION] Bad input changes nothing
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "app/bot.h"
#include "exchange/endpoints.h"
#include "exchange/execution.h"
#include "exchange/fill_report.h"
#include "exchange/key_store.h"
#include "platform/platform.h"
#include "store/ledger.h"
#include "support/devtools.h"
#include "support/sandbox_process.h"
#include "support/test_util.h"
#include "update/base64.h"
#include "update/identity.h"

using vq::Json;

namespace {

//-----------------------------------------------------------------------------
// [SECTION] Fixture
//-----------------------------------------------------------------------------

struct WebPages : ::testing::Test {
  vqtest::TempDir tmp;
  vqtest::SandboxProcess sandbox;
  std::unique_ptr<vqtest::Browser> browser;
  std::string site;  // http://127.0.0.1:<gateway>

  void SetUp() override {
    Json sc = Json::parse(vqtest::DefaultScenarioText());
    sc["time_scale"] = 0;  // the games stand still: a market stays open for the test
    ASSERT_TRUE(sandbox.Start(tmp.path(), sc.dump(1))) << vqtest::ReadFile(tmp / "sandbox.err");
    site = "http://127.0.0.1:" + std::to_string(sandbox.gateway);
    browser = std::make_unique<vqtest::Browser>(tmp / "chromium");
    ASSERT_TRUE(browser->ok()) << browser->error();
  }
  void TearDown() override {
    browser.reset();
    EXPECT_EQ(sandbox.Stop(), 0) << vqtest::ReadFile(tmp / "sandbox.err");
  }

  void Open(const std::string& path) { ASSERT_TRUE(browser->Navigate(site + path)) << browser->error(); }

  // Makes a key on the keys page with `cash` typed in; returns {Key ID, secret} read off the page.
  std::pair<std::string, std::string> MakeKey(const std::string& cash) {
    Open("/settings/api-keys");
    EXPECT_TRUE(browser->Type("#cash", cash)) << browser->error();
    EXPECT_TRUE(browser->Click("#create")) << browser->error();
    EXPECT_EQ(browser->status(), 200) << browser->Text("main");
    return {browser->Text("#new-key-id"), browser->Text("#new-key-secret")};
  }

  Json Accounts() { return sandbox.Admin("GET", "/admin/accounts"); }
};

//-----------------------------------------------------------------------------
// [SECTION] A key made on the page trades live
//-----------------------------------------------------------------------------

TEST_F(WebPages, AKeyMadeOnThePageTradesLiveAndTheBetShowsOnThePortfolio) {
  // The exchange web address answers with the sandbox's home page.
  Open("/");
  EXPECT_EQ(browser->status(), 200);
  EXPECT_NE(browser->Text("#sandbox-mark").find("SANDBOX"), std::string::npos);
  EXPECT_EQ(browser->Text("header nav"), "MarketsPortfolioSettings");
  ASSERT_TRUE(browser->Click("header nav a[href='/settings']")) << browser->error();
  ASSERT_TRUE(browser->Click("#api-keys-link")) << browser->error();
  EXPECT_EQ(browser->url(), site + "/settings/api-keys");
  EXPECT_EQ(browser->Eval("document.querySelector('#cash').value"), "1000");  // the default starting cash

  // A key for the program, with the default cash; Key ID and secret off the page.
  ASSERT_TRUE(browser->Click("#create")) << browser->error();
  ASSERT_EQ(browser->status(), 200) << browser->Text("main");
  const std::string key_id = browser->Text("#new-key-id");
  const std::string secret = browser->Text("#new-key-secret");
  ASSERT_EQ(key_id.size(), 36u) << key_id;
  ASSERT_EQ(vq::DecodeBase64Lenient(secret).size(), 32u) << secret;
  EXPECT_EQ(browser->Text("#notice"), "Key made with $1,000.00 of pretend cash.");
  // The copy button puts the secret on the clipboard.
  browser->Command("Browser.grantPermissions",
                   {{"origin", site}, {"permissions", Json::array({"clipboardReadWrite", "clipboardSanitizedWrite"})}});
  ASSERT_TRUE(browser->Click("#copy-secret", false)) << browser->error();
  EXPECT_EQ(browser->Eval("new Promise(r => setTimeout(() => r(document.querySelector('#copy-secret').textContent), 300))"),
            "Copied");
  EXPECT_EQ(browser->Eval("navigator.clipboard.readText()"), secret) << browser->error();
  ASSERT_TRUE(browser->Click("#copy-key-id", false)) << browser->error();
  EXPECT_EQ(browser->Eval("new Promise(r => setTimeout(() => navigator.clipboard.readText().then(r), 300))"), key_id);

  // The secret is shown once: the list shows the key, never the secret again.
  Open("/settings/api-keys");
  EXPECT_FALSE(browser->Exists("#new-key"));
  EXPECT_EQ(browser->Eval("document.body.innerHTML.includes(" + Json(secret).dump() + ")"), false);
  const std::string row = "#keys tr[data-key='" + key_id + "']";
  EXPECT_EQ(browser->Text(row + " td.cash"), "$1,000.00");
  EXPECT_EQ(browser->Text(row + " td.status"), "Active");

  // Another key, revoked on the page: its signed requests are refused.
  auto [other_id, other_secret] = MakeKey("250");
  ASSERT_FALSE(other_id.empty());
  Open("/settings/api-keys");
  ASSERT_TRUE(browser->Click("#keys tr[data-key='" + other_id + "'] form.revoke button")) << browser->error();
  EXPECT_EQ(browser->url(), site + "/settings/api-keys?revoked=" + other_id);
  EXPECT_EQ(browser->Text("#notice"), "The key " + other_id + " was revoked: its signed requests are refused from now on.");
  EXPECT_EQ(browser->Text("#keys tr[data-key='" + other_id + "'] td.status").rfind("Revoked ", 0), 0u);
  EXPECT_FALSE(browser->Exists("#keys tr[data-key='" + other_id + "'] form.revoke"));
  EXPECT_EQ(sandbox.Admin("GET", "/admin/accounts/" + other_id).value("revoked", false), true);

  // The program takes the keys the way the account page does.
  vq::platform::SetUserDirectory(tmp / "user");
  const std::string host = "http://127.0.0.1:";
  vq::SetExchangeEndpoints({host + std::to_string(sandbox.gateway), host + std::to_string(sandbox.api)});
  vqtest::LoopbackServer reports;  // the maker's service takes the fill report
  reports.server.Post("/v1/live_fill", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\":true,\"stored\":true}", "application/json");
  });
  reports.Start();
  vq::SetVendorBaseUrl(reports.url());
  vq::KeyStore ks;
  std::string message;
  EXPECT_FALSE(vq::SaveKey(ks, other_id, other_secret, message));
  EXPECT_EQ(message, "Polymarket didn't accept that key. Check the Key ID and secret and try again.");
  ASSERT_TRUE(vq::SaveKey(ks, key_id, secret, message)) << message;
  EXPECT_EQ(message, "Key saved. Polymarket cash: $1000.00");

  // Real money on: a live favorites bet on an open NBA game at 80c.
  vq::Settings settings;
  settings.real_money = true;
  vq::Bot bot(ks, settings);
  ASSERT_EQ(bot.CurrentMode(), "live");
  std::string market, title, team;
  for (const Json& g : sandbox.Admin("GET", "/admin/world").value("games", Json::array())) {
    if (g.value("league", "") == "nba" && g.value("phase", "") == "open") {
      market = g.value("market", "");
      title = g.value("title", "");
      team = g.value("long", "");
      break;
    }
  }
  ASSERT_FALSE(market.empty());
  sandbox.Admin("POST", "/admin/books", {{"slug", market},
                                         {"offers", Json::array({Json::array({"0.800", 500})})},
                                         {"bids", Json::array({Json::array({"0.790", 500})})}});
  ASSERT_TRUE(vq::ExecuteBet(bot, "live", "FAVORITES", market, title, team, true, 0.80, 0.095, 0, 0.81, 60));
  EXPECT_TRUE(vq::WaitForFillReports(10));
  vq::Bet bet;
  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    bet = bot.bets.at(market);
  }
  ASSERT_GT(bet.filled, 0);
  EXPECT_EQ(bet.mode, "live");

  // The portfolio page, reached from the key's row, shows the ledger's position.
  Open("/settings/api-keys");
  ASSERT_TRUE(browser->Click(row + " a[href^='/portfolio']")) << browser->error();
  EXPECT_EQ(browser->status(), 200);
  const std::string pos = "#positions tr[data-slug='" + market + "']";
  ASSERT_TRUE(browser->Exists(pos)) << browser->Text("main");
  char shares[32], cost[32];
  std::snprintf(shares, sizeof shares, "%g", bet.filled);
  std::snprintf(cost, sizeof cost, "$%.2f", bet.cost);
  EXPECT_EQ(browser->Text(pos + " td.shares"), shares);
  EXPECT_EQ(browser->Text(pos + " td.cost"), cost);
  EXPECT_EQ(browser->Text(pos + " td.side"), team);
  EXPECT_EQ(browser->Text(pos + " td:first-child"), title);
  // Value at the book: the shares sold to the 79c bid.
  std::snprintf(cost, sizeof cost, "$%.2f", bet.filled * 0.79);
  EXPECT_EQ(browser->Text(pos + " td.value"), cost);
  std::snprintf(cost, sizeof cost, "$%.2f", 1000 - bet.cost);  // under $1,000: no thousands comma
  EXPECT_EQ(browser->Text("#cash"), cost);
  EXPECT_NE(browser->Text("#orders tbody tr:first-child").find("Filled"), std::string::npos) << browser->Text("#orders");
  ASSERT_TRUE(browser->Screenshot(tmp / "portfolio.png", true)) << browser->error();
  EXPECT_EQ(vqtest::ReadFile(tmp / "portfolio.png").substr(0, 8), "\x89PNG\r\n\x1a\n");

  vq::SetVendorBaseUrl("");
  vq::ResetExchangeEndpoints();
}

//-----------------------------------------------------------------------------
// [SECTION] Bad input changes nothing
//-----------------------------------------------------------------------------

TEST_F(WebPages, BadInputAndCrossSitePostsShowAMessageAndChangeNothing) {
  auto [active_id, active_secret] = MakeKey("100");
  auto [revoked_id, revoked_secret] = MakeKey("100");
  ASSERT_FALSE(revoked_id.empty());
  Open("/settings/api-keys");
  ASSERT_TRUE(browser->Click("#keys tr[data-key='" + revoked_id + "'] form.revoke button")) << browser->error();
  const Json before = Accounts();
  ASSERT_EQ(before.at("accounts").size(), 3u);  // the scenario's key and the two above

  struct CashCase {
    std::string typed;
    std::string message;
  };
  const CashCase cases[] = {
      {"abc", "The starting cash \"abc\" is not a number. Type a number of dollars, for example 1000 or 250.50."},
      {"1e3", "The starting cash \"1e3\" is not a number. Type a number of dollars, for example 1000 or 250.50."},
      {"12,34", "The starting cash \"12,34\" is not a number. Type a number of dollars, for example 1000 or 250.50."},
      {"-5", "The starting cash cannot be negative."},
      {"$-5", "The starting cash cannot be negative."},
      {"99999999999", "The starting cash can be at most $10,000,000.00."},
      {"10000000.01", "The starting cash can be at most $10,000,000.00."},
      {"12.345", "The starting cash is in dollars and cents: give at most two decimals."},
      {"", "Enter the starting cash. Type a number of dollars, for example 1000 or 250.50."},
      {"<b>5</b>", "The starting cash \"<b>5</b>\" is not a number. Type a number of dollars, for example 1000 or "
                   "250.50."},
  };
  for (const CashCase& c : cases) {
    SCOPED_TRACE(c.typed);
    Open("/settings/api-keys");
    ASSERT_TRUE(browser->Type("#cash", c.typed)) << browser->error();
    ASSERT_TRUE(browser->Click("#create")) << browser->error();
    EXPECT_EQ(browser->status(), 400);
    EXPECT_EQ(browser->Text("#error"), c.message);
    EXPECT_FALSE(browser->Exists("#new-key"));
    EXPECT_FALSE(browser->Exists("#error b"));  // typed markup stays text
    // What was typed is offered again for correction.
    EXPECT_EQ(browser->Eval("document.querySelector('#cash').value"), c.typed);
  }

  // Revoking a key that does not exist, or one already revoked: the page's
  // form is edited the way a stale or tampered page would send it.
  struct RevokeCase {
    std::string key_id;
    int status;
    std::string message;
  };
  const RevokeCase revokes[] = {
      {"no-such-key", 404, "There is no API key with the Key ID \"no-such-key\", so nothing was revoked."},
      {"<i>x</i>", 404, "There is no API key with the Key ID \"<i>x</i>\", so nothing was revoked."},
      {revoked_id, 409, "The key " + revoked_id + " was already revoked on "},
  };
  for (const RevokeCase& c : revokes) {
    SCOPED_TRACE(c.key_id);
    Open("/settings/api-keys");
    const std::string form = "#keys tr[data-key='" + active_id + "'] form.revoke";
    ASSERT_EQ(browser->Eval("document.querySelector(\"" + form + " input[name=key_id]\").value = " +
                            Json(c.key_id).dump()),
              c.key_id);
    ASSERT_TRUE(browser->Click(form + " button")) << browser->error();
    EXPECT_EQ(browser->status(), c.status);
    EXPECT_EQ(browser->Text("#error").substr(0, c.message.size()), c.message);
    EXPECT_FALSE(browser->Exists("#error i"));
  }

  // A portfolio of an unknown key; the query's text stays text.
  Open("/portfolio?key=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
  EXPECT_EQ(browser->status(), 404);
  EXPECT_EQ(browser->Text("#error"), "There is no API key with the Key ID \"<script>alert(1)</script>\".");
  EXPECT_EQ(browser->Eval("document.scripts.length"), 0);

  // A form without the page's token (a page made elsewhere, posted from here).
  Open("/settings/api-keys");
  browser->Eval("document.querySelector('#create-form input[name=token]').remove()");
  ASSERT_TRUE(browser->Click("#create")) << browser->error();
  EXPECT_EQ(browser->status(), 403);
  EXPECT_EQ(browser->Text("#error").rfind("This form was not sent from this site's own page, so nothing was changed.", 0),
            0u);

  // Another site open in the same browser posts to the sandbox: refused even
  // with the right token, since the browser names the other site as the origin.
  Open("/settings/api-keys");
  const std::string token = browser->Eval("document.querySelector('#create-form input[name=token]').value").get<std::string>();
  vqtest::LoopbackServer other;
  other.server.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string action = site + (req.has_param("revoke") ? "/settings/api-keys/revoke" : "/settings/api-keys");
    res.set_content("<!doctype html><html><body><form id=f method=post action='" + action +
                        "'><input name=token value='" + token + "'><input name=cash value=5><input name=key_id value='" +
                        active_id + "'></form><script>addEventListener('load', () => setTimeout(() => "
                        "document.getElementById('f').submit(), 50))</script></body></html>",
                    "text/html");
  });
  other.Start();
  for (const char* page : {"/", "/?revoke=1"}) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(browser->Navigate(other.url() + page)) << browser->error();
    // The page posts its form once loaded; the sandbox's answer loads next.
    ASSERT_TRUE(browser->WaitForLoad()) << browser->error();
    EXPECT_EQ(browser->url().rfind(site + "/settings/api-keys", 0), 0u) << browser->url();
    EXPECT_EQ(browser->status(), 403);
    EXPECT_EQ(browser->Text("#error").rfind("This form was not sent from this site's own page", 0), 0u);
  }

  // Nothing of the above changed an account.
  EXPECT_EQ(Accounts(), before);
}

}  // namespace
