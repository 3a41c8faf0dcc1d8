// velquor-sandbox, tested as the running program: each test starts the real
// executable on ephemeral loopback ports with its own data folder and talks to
// it with plain HTTP, signing requests with Ed25519 here (OpenSSL), so nothing
// of the client's own code takes part.
//
// Index
//   [SECTION] Process, signing and HTTP helpers
//   [SECTION] Matching
//   [SECTION] Settlement and the price feed
//   [SECTION] Signed requests and the rate limit
//   [SECTION] Live events and paging
//   [SECTION] Combos and quotes
//   [SECTION] Determinism
//   [SECTION] Faults and the request record
//   [SECTION] Keys, restart and the shipped scenario
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "support/raw_http.h"
#include "support/test_util.h"

// Starts the sandbox program as a child process for a test, drives it over HTTP and compares its
// answers with figures worked out by hand. A Sandbox writes the scenario, spawns the program and
// reads back four ports: the gateway and feed take plain requests, the api takes requests built by
// Signed, and the admin port sets books, moves the clock, settles markets and injects faults. A
// test usually shapes the world through admin, acts through the api, then reads the effect back
// through a different port. Steps inside one test build on each other, because fills, clock moves
// and payouts stay in the running process.
extern char** environ;

namespace {

using Json = nlohmann::json;

//-----------------------------------------------------------------------------
// [SECTION] Process, signing and HTTP helpers
//-----------------------------------------------------------------------------

// A test-only Ed25519 seed (never used outside these tests).
const std::string kSeed = std::string("\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x10"
                                      "\x21\x32\x43\x54\x65\x76\x87\x98\xa9\xba\xcb\xdc\xed\xfe\x0f\x01", 32);
// The scenario registers this id together with kSeed, and the fixture signs with the same pair. If
// the two places differed, signed requests would be answered with 401.
const char* kKeyId = "test-key-1";

// The buffer holds four characters for each started group of three bytes, plus one for the NUL
// that EVP_EncodeBlock appends. A 64-byte signature needs 4 * 22 + 1 = 89 bytes. The call returns
// 88, and the resize then drops the NUL.
std::string B64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Turns an issued secret back into raw seed bytes. EVP_DecodeBlock counts padding as decoded zero
// bytes, so the trailing '=' signs are subtracted from its result: 44 characters decode to 33
// bytes, and one '=' leaves the 32 of an Ed25519 seed.
std::string UnB64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Malformed text gives an empty string instead of an error, so callers notice it through the
  // size of the seed.
  if (n < 0) return "";
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Signs with a raw 32-byte seed and returns the raw signature, or an empty string when a step
// fails. Ed25519 hashes the message itself, so the digest argument stays null and the message goes
// through the one-shot EVP_DigestSign rather than in pieces.
std::string SignEd25519(const std::string& seed, const std::string& message) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // The chain stops at the first failure, so a null key or context never reaches the signing
  // calls. Both free functions below accept null, which lets success and failure share one way
  // out.
  bool ok = key && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok ? std::string(reinterpret_cast<char*>(sig), len) : std::string();
}

// Milliseconds since the epoch from the wall clock, because request timestamps and candle times
// are compared with it. Time spans in the tests are measured with steady_clock instead, which does
// not jump.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The id travels in a header, while the seed stays here and is used just for signing. The seed is
// raw bytes, so a secret from the admin interface has to pass through UnB64 first.
struct Key {
  std::string id;
  std::string seed;
};

// [abbreviation, name] pairs as arrays (a brace list of pairs would become an object).
Json Teams(std::vector<std::pair<std::string, std::string>> teams) {
  Json out = Json::array();
  for (auto& [abbr, name] : teams) out.push_back(Json::array({abbr, name}));
  return out;
}

// Book levels in the [price text, quantity] form.
Json Levels(std::vector<std::pair<std::string, int>> levels) {
  Json out = Json::array();
  for (auto& [px, qty] : levels) out.push_back(Json::array({px, qty}));
  return out;
}

// Builds the world that the expected numbers depend on. The fee coefficient 0.095 and the cash of
// 1000 enter the cost sums, settle_after_min and crypto_settle_s set how long the settlement tests
// wait, and the rfq block sets the markups and delays of the combo test. Changing a value here
// means working those figures out again. A smaller nba_interval_min puts more games in play at
// once.
std::string ScenarioText(uint64_t seed, double nba_interval_min = 20) {
  Json sc = {
      {"seed", seed},
      {"time_scale", 0},
      {"starting_cash", 1000},
      {"price_decimals", 3},
      {"void_share", 0.0},
      {"settle_after_min", 2},
      {"crypto_settle_s", 5},
      {"sports",
       {{{"league", "nba"},
         {"series", "nba-2025"},
         {"duration_min", 150},
         {"interval_min", nba_interval_min},
         {"first_start_min", -140},
         {"fee_coefficient", 0.095},
         {"teams", Teams({{"bos", "Celtics"}, {"lal", "Lakers"}, {"mia", "Heat"}, {"nyk", "Knicks"}, {"den", "Nuggets"}})}},
        {{"league", "nfl"},
         {"series", "nfl-2025"},
         {"duration_min", 190},
         {"interval_min", 30},
         {"fee_coefficient", 0.095},
         {"teams", Teams({{"kc", "Chiefs"}, {"buf", "Bills"}, {"phi", "Eagles"}, {"sf", "49ers"}})}}}},
      {"coins",
       {{{"coin", "btc"}, {"product", "BTC-USD"}, {"name", "Bitcoin"}, {"start_price", 97000.0}, {"annual_vol", 0.5}, {"decimals", 2}},
        {{"coin", "xrp"}, {"product", "XRP-USD"}, {"name", "XRP"}, {"start_price", 2.35}, {"annual_vol", 0.85}, {"decimals", 4}}}},
      {"windows", {{{"name", "15m"}, {"minutes", 15}, {"fee_coefficient", 0.07}}, {{"name", "1h"}, {"minutes", 60}}}},
      {"keys", {{{"key_id", kKeyId}, {"seed", B64(kSeed)}}}},
      {"rfq", {{"markup_start", 0.06}, {"markup_end", 0.012}, {"improve_s", 1.0}, {"fill_delay_s", 0.4}, {"expire_s", 30}}}};
  return sc.dump(1);
}

// Owns one child process. A pid of -1 means that nothing is running, and the ports mean something
// only after Start has come through. Helpers take it by const reference, so a single object stays
// responsible for the process.
struct Sandbox {
  pid_t pid = -1;
  int gateway = 0, api = 0, feed = 0, admin = 0;
  std::string dir;

  // Starts the program with the scenario text in `folder` (data in folder/data).
  void Start(const std::string& folder, const std::string& scenario_text, const std::string& scenario_file = "") {
    dir = folder;
    std::string scenario = scenario_file;
    // A named scenario file wins and scenario_text is then ignored. Otherwise the text is written
    // next to the data, where a test can also hand it to a second program.
    if (scenario.empty()) {
      scenario = dir + "/scenario.json";
      vqtest::WriteFile(scenario, scenario_text);
    }
    std::string ports = dir + "/ports.json";
    // The wait loop below takes the existence of this file as the sign that the program is ready.
    // On a restart in the same folder an old file would end the wait at once and give the ports of
    // the previous run.
    unlink(ports.c_str());
    std::string exe = vqtest::BuiltProgram("velquor-sandbox");
    std::vector<std::string> args = {exe, "--scenario", scenario, "--data", dir + "/data", "--gateway-port", "0",
                                     "--api-port", "0", "--feed-port", "0", "--admin-port", "0",
                                     "--ports-file", ports};
    // posix_spawn wants writable char pointers and a null at the end. The pointers lead into the
    // strings of args, so args must not change between here and the spawn.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = dir + "/sandbox.out";
    // Opened for appending, so a restart in the same folder keeps the output of the first run.
    // Standard error is then duplicated from descriptor 1, which is why the open has to be
    // registered first. The text ends up in the failure messages.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // posix_spawn returns the error number itself, so 0 is success. An ASSERT in this function
    // ends Start alone; the calling test carries on.
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Waits for at most 1500 steps of 10 ms, about 15 seconds, and gives up early when the child
    // has already exited.
    for (int i = 0; i < 1500 && !vqtest::FileExists(ports); ++i) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child runs and its pid once it has ended. The
      // child is reaped by that, so pid goes back to -1 and the destructor does not signal a
      // number that may belong to another process.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        FAIL() << "velquor-sandbox exited at start: " << vqtest::ReadFile(out);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(vqtest::FileExists(ports)) << vqtest::ReadFile(out);
    Json p = Json::parse(vqtest::ReadFile(ports));
    gateway = p["gateway"];
    api = p["api"];
    feed = p["feed"];
    admin = p["admin"];
  }

  // Sends `sig` and returns the exit status (-1 when it did not exit normally).
  int Stop(int sig = SIGTERM) {
    // Makes a second Stop harmless. The check also keeps -1 away from kill, where it would mean
    // every process this user may signal.
    if (pid <= 0) return -1;
    kill(pid, sig);
    int status = 0;
    // Blocks until the child is gone, so its files are final and its data folder is free when Stop
    // returns.
    waitpid(pid, &status, 0);
    // Cleared so that the destructor has nothing left to do and the same object can be started
    // again.
    pid = -1;
    // A child ended by a signal gives -1, so a test that expects 0 demands that the program
    // handles the signal and leaves in order.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Covers the tests that leave early through a failed ASSERT. SIGKILL cannot be caught, so the
  // wait inside Stop does not depend on the state of the program.
  ~Sandbox() {
    if (pid > 0) Stop(SIGKILL);
  }
};

// The outcome of one exchange, detached from the HTTP library. json() parses without exceptions: a
// body that is not JSON gives a discarded value, for which is_object() is false, so a test fails
// on an expectation and not on a parse error.
struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

// A refused connection, a time-out or a dropped answer makes the result false, and the status then
// stays 0. The drop fault is recognised by exactly that.
Reply ToReply(const httplib::Result& r) {
  Reply out;
  if (r) {
    out.status = r->status;
    out.body = r->body;
  }
  return out;
}

// The default of 10 seconds leaves room for a slow machine. The delay test passes 1 second to give
// up before the answer comes.
httplib::Client Client(int port, int read_timeout_s = 10) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(read_timeout_s, 0);
  c.set_connection_timeout(5, 0);
  return c;
}

Reply Get(int port, const std::string& path) { return ToReply(Client(port).Get(path.c_str())); }

// Sends the JSON content type, which matters on the admin port: a POST of another type gets 415
// there.
Reply PostJson(int port, const std::string& path, const Json& body) {
  return ToReply(Client(port).Post(path.c_str(), body.dump(), "application/json"));
}

// A signed request: Ed25519 over timestamp + method + path without the query.
struct SignOptions {
  // Added to the current time before signing, so negative values make the request look old. The
  // signature covers the shifted time and stays correct; just the age of the request is wrong.
  int64_t skew_ms = 0;
  std::string sign_path;      // what is signed; empty: the path without its query
  bool corrupt = false;       // flip one bit of the signature
  bool no_headers = false;
};
// These four builders fill SignOptions by position. Reordering its fields would change what they
// mean, so they have to be changed together.
SignOptions Skew(int64_t ms) { return SignOptions{ms, "", false, false}; }
SignOptions SignPath(const std::string& p) { return SignOptions{0, p, false, false}; }
SignOptions Corrupt() { return SignOptions{0, "", true, false}; }
SignOptions NoHeaders() { return SignOptions{0, "", false, true}; }

// Sends one request with the three access headers, or without them for NoHeaders. The text that is
// signed is the timestamp, the method in capitals and the path, joined without separators. The
// body is not part of it.
Reply Signed(int port, const Key& key, const std::string& method, const std::string& path,
             const std::string& body = "", SignOptions o = {}) {
  std::string ts = std::to_string(NowMs() + o.skew_ms);
  // Cuts the path at the first '?', so "/v1/rfqs/quotes?rfqId=x" is signed as "/v1/rfqs/quotes".
  // Without a query, find returns npos and substr keeps the whole path.
  std::string signed_path = o.sign_path.empty() ? path.substr(0, path.find('?')) : o.sign_path;
  std::string sig = SignEd25519(key.seed, ts + method + signed_path);
  // The bit is flipped before the encoding, so the header still holds well-formed base64 of 64
  // bytes and the refusal comes from the signature check, not from the format.
  if (o.corrupt) sig[5] = static_cast<char>(sig[5] ^ 1);
  httplib::Headers h = {{"Accept", "application/json"}};
  if (!o.no_headers) {
    h.emplace("X-PM-Access-Key", key.id);
    h.emplace("X-PM-Timestamp", ts);
    h.emplace("X-PM-Signature", B64(sig));
  }
  httplib::Client c = Client(port);
  // GET and DELETE leave the body out. A method other than GET, DELETE and PUT is sent as a POST,
  // whatever name was signed.
  if (method == "GET") return ToReply(c.Get(path.c_str(), h));
  if (method == "DELETE") return ToReply(c.Delete(path.c_str(), h));
  if (method == "PUT") return ToReply(c.Put(path.c_str(), h, body, "application/json"));
  return ToReply(c.Post(path.c_str(), h, body, "application/json"));
}

// Builds an immediate-or-cancel limit order. The price is on the long scale for both intents, so a
// short at "0.55" pays 0.45 a share. Quantity is a Json value so that a test can also send 1.5.
Json OrderBody(const std::string& slug, bool buy_long, const std::string& price, Json quantity) {
  return Json{{"intent", buy_long ? "ORDER_INTENT_BUY_LONG" : "ORDER_INTENT_BUY_SHORT"},
              {"manualOrderIndicator", "MANUAL_ORDER_INDICATOR_AUTOMATIC"},
              {"marketSlug", slug},
              {"price", {{"currency", "USD"}, {"value", price}}},
              {"quantity", quantity},
              {"synchronousExecution", true},
              {"tif", "TIME_IN_FORCE_IMMEDIATE_OR_CANCEL"},
              {"type", "ORDER_TYPE_LIMIT"}};
}

// A member by value: a range-for over a member of a temporary document would
// outlive the document.
Json Member(const Json& doc, const char* name) { return doc.is_object() && doc.contains(name) ? doc[name] : Json::array(); }

// Reads amounts that come as text in some answers and as numbers in others. A missing member is
// null, and get<double> throws on null, so a lost field fails the test instead of counting as
// zero.
double Num(const Json& v) { return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>(); }

// The live game markets, in list order.
std::vector<std::string> LiveGameMarkets(const Sandbox& sb) {
  Reply r = Get(sb.gateway, "/v1/events?live=true&closed=false&active=true&limit=100&offset=0");
  std::vector<std::string> out;
  // The market type leaves out the crypto windows that share this listing. Games at "FT" are
  // skipped because their markets no longer trade, so each slug returned here can take an order.
  for (const Json& ev : Member(r.json(), "events"))
    for (const Json& m : ev["markets"])
      if (m.value("sportsMarketTypeV2", "") == "SPORTS_MARKET_TYPE_MONEYLINE" && ev["period"] != "FT") out.push_back(m["slug"]);
  return out;
}

// Reads the buying power through a signed request, so each call counts towards the rate limit of
// the key and appears in the request record. The check is an EXPECT because ASSERT cannot be used
// in a function that returns a value.
double Cash(const Sandbox& sb, const Key& key) {
  Reply r = Signed(sb.api, key, "GET", "/v1/account/balances");
  EXPECT_EQ(r.status, 200) << r.body;
  return Num(r.json()["balances"][0]["buyingPower"]);
}

// Gives each test its own folder and process, so books, cash and faults do not leak from one test
// into the next. The fixed seed keeps the games the same from run to run. TearDown also tests the
// shutdown: SIGTERM must end the program with status 0.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override { sb.Start(tmp.path(), ScenarioText(7)); }
  void TearDown() override { EXPECT_EQ(sb.Stop(SIGTERM), 0) << vqtest::ReadFile(tmp / "sandbox.out"); }

  // Declared before sb and therefore destroyed after it, so the child is gone before the folder
  // object runs its destructor.
  vqtest::TempDir tmp;
  Sandbox sb;
  Key key{kKeyId, kSeed};
};

//-----------------------------------------------------------------------------
// [SECTION] Matching
//-----------------------------------------------------------------------------

TEST_F(SandboxTest, MatchesImmediateOrCancelOrdersAgainstTheBook) {
  std::vector<std::string> games = LiveGameMarkets(sb);
  ASSERT_GE(games.size(), 2u);
  const std::string a = games[0], b = games[1];
  // Replaces the simulated book with known levels, which makes the fills below predictable. This
  // market uses the object form of a level and the next one the array form, so both spellings are
  // exercised.
  ASSERT_EQ(PostJson(sb.admin, "/admin/books",
                     {{"slug", a},
                      {"offers", {{{"px", "0.60"}, {"qty", "4"}}, {{"px", "0.61"}, {"qty", "6"}}, {{"px", "0.63"}, {"qty", "50"}}}},
                      {"bids", {{{"px", "0.57"}, {"qty", "10"}}}}})
                .status,
            200);
  // The bids are given worst first on purpose. The last case below expects 0.57 to fill before
  // 0.55, which holds only if the book is ordered by price and not by arrival.
  ASSERT_EQ(PostJson(sb.admin, "/admin/books",
                     {{"slug", b}, {"bids", Levels({{"0.55", 5}, {"0.57", 10}})}, {"offers", Levels({{"0.60", 10}})}})
                .status,
            200);

  // An empty lastPx stands for an execution without a price, as for a cancelled remainder, and the
  // price check is skipped for it.
  struct Case {
    std::string slug;
    bool buy_long;
    std::string price;
    int qty;
    std::vector<std::tuple<std::string, std::string, std::string>> executions;  // type, lastShares, lastPx
  };
  // The order of these rows matters, since each one meets what the rows before it left. Market a
  // starts with 4 at 0.60, 6 at 0.61 and 50 at 0.63. The first row takes the 4, the second the 6,
  // and the third finds nothing up to 0.62.
  const Case cases[] = {
      // Full fill at the best offer.
      {a, true, "0.60", 4, {{"EXECUTION_TYPE_FILL", "4", "0.60"}}},
      // The 0.60 level is gone: 6 of 14 fill at 0.61, the rest is cancelled.
      {a, true, "0.61", 14, {{"EXECUTION_TYPE_PARTIAL_FILL", "6", "0.61"}, {"EXECUTION_TYPE_CANCELED", "0", ""}}},
      // Nothing at or under 0.62 any more.
      {a, true, "0.62", 5, {{"EXECUTION_TYPE_CANCELED", "0", ""}}},
      // Buying short at 0.45 is selling long at 0.55 or more: best bid first.
      {b, false, "0.55", 12, {{"EXECUTION_TYPE_PARTIAL_FILL", "10", "0.57"}, {"EXECUTION_TYPE_FILL", "2", "0.55"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug + " " + c.price + " x" + std::to_string(c.qty));
    Reply r = Signed(sb.api, key, "POST", "/v1/orders", OrderBody(c.slug, c.buy_long, c.price, c.qty).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    Json ex = r.json()["executions"];
    // The count is asserted before the loop, because the loop indexes the expected list by the
    // length of the answer.
    ASSERT_EQ(ex.size(), c.executions.size()) << r.body;
    for (size_t i = 0; i < ex.size(); ++i) {
      EXPECT_EQ(ex[i]["type"], std::get<0>(c.executions[i]));
      EXPECT_EQ(ex[i]["lastShares"], std::get<1>(c.executions[i]));
      if (!std::get<2>(c.executions[i]).empty()) {
        EXPECT_EQ(ex[i]["lastPx"]["value"], std::get<2>(c.executions[i]));
        EXPECT_EQ(ex[i]["lastPx"]["currency"], "USD");
      }
    }
  }

  // Costs: 4 x 0.60 + fee 0.09; 6 x 0.61 + fee 0.14; short 10 x 0.43 + 2 x 0.45 + fee 0.28.
  EXPECT_NEAR(Cash(sb, key), 1000 - 2.49 - 3.80 - 5.48, 1e-9);
  Reply pos = Signed(sb.api, key, "GET", "/v1/portfolio/positions");
  ASSERT_EQ(pos.status, 200);
  Json p = pos.json()["positions"];
  ASSERT_TRUE(p.is_object());
  // Two fills add up in one position: 4 + 6 shares, with a cost of 2.49 + 3.80 = 6.29 that
  // includes the fees. A short shows as a negative count while its cost stays positive.
  EXPECT_EQ(p[a]["netPosition"], "10");
  EXPECT_EQ(p[a]["cost"]["value"], "6.29");
  EXPECT_EQ(p[b]["netPosition"], "-12");
  EXPECT_EQ(p[b]["netPositionDecimal"], "-12.000");
  EXPECT_EQ(p[b]["cost"]["value"], "5.48");
  EXPECT_EQ(p[b]["marketMetadata"]["slug"], b);
  Json book = Get(sb.gateway, "/v1/markets/" + a + "/book").json()["marketData"];
  // Both cheaper levels were used up, so the 50 at 0.63 are what remains. The cancelled remainders
  // must not have rested in the book.
  ASSERT_EQ(book["offers"].size(), 1u);
  EXPECT_EQ(book["offers"][0]["qty"], "50");

  // Refused orders: 400 with a JSON message, and nothing moves.
  struct Bad {
    const char* what;
    Json body;
  };
  // Starts from an order that is valid in form and spoils one field, so that a refusal can be put
  // down to that field. The next two bodies are made the same way.
  Json sell = OrderBody(a, true, "0.60", 1);
  sell["intent"] = "ORDER_INTENT_SELL_LONG";
  Json number_price = OrderBody(a, true, "0.60", 1);
  number_price["price"]["value"] = 0.6;
  Json gtc = OrderBody(a, true, "0.60", 1);
  gtc["tif"] = "TIME_IN_FORCE_GOOD_TILL_CANCEL";
  // Prices must lie strictly between 0 and 1, be whole cents and come as text. The last row is
  // refused although just 50 shares are on offer: the limit times the full quantity, 0.63 x 2000 =
  // 1260, is more than the 988.23 left in the account.
  const Bad bad[] = {
      {"price 0", OrderBody(a, true, "0.00", 1)},        {"price 1", OrderBody(a, true, "1.00", 1)},
      {"price 0.001", OrderBody(a, true, "0.001", 1)},   {"not a tick", OrderBody(a, true, "0.655", 1)},
      {"not a number", OrderBody(a, true, "0.6x", 1)},   {"number price", number_price},
      {"zero quantity", OrderBody(a, true, "0.60", 0)},  {"fractional quantity", OrderBody(a, true, "0.60", 1.5)},
      {"sell intent", sell},                             {"good till cancel", gtc},
      {"unknown market", OrderBody("nba-xxx-yyy-2020-01-01-1-ml", true, "0.60", 1)},
      {"too expensive", OrderBody(a, true, "0.63", 2000)},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.what);
    Reply r = Signed(sb.api, key, "POST", "/v1/orders", c.body.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(r.json().is_object() && r.json()["message"].is_string()) << r.body;
  }
  // Text that does not parse gets the same 400, and it is counted as an order in the read-back
  // below.
  Reply r = Signed(sb.api, key, "POST", "/v1/orders", "{not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_NEAR(Cash(sb, key), 1000 - 2.49 - 3.80 - 5.48, 1e-9);

  // The admin read-back holds every order, refused ones with their reason.
  Json orders = Get(sb.admin, "/admin/orders").json()["orders"];
  // Four filled or cancelled orders, one for each row of bad, and the body that was not JSON.
  // Taking the size of the table keeps the sum right when rows are added.
  ASSERT_EQ(orders.size(), 4u + std::size(bad) + 1u);
  // The list is in order of arrival, so indexes 0 to 3 are the cases and 4 is the first refused
  // order.
  EXPECT_EQ(orders[0]["filled"], 4);
  EXPECT_EQ(orders[0]["cost"], "2.49");
  EXPECT_EQ(orders[1]["filled"], 6);
  EXPECT_EQ(orders[3]["fee"], "0.28");
  EXPECT_EQ(orders[4]["status"], 400);
  // The body is compared as text, so the record must keep the bytes that were sent and not a
  // re-encoded form.
  EXPECT_EQ(orders[4]["body"], OrderBody(a, true, "0.00", 1).dump());
}

// Checks the books the sandbox makes by itself, with no level set through admin: their price
// format, order and spread, and that shares taken by an order are gone from the next reading.
TEST_F(SandboxTest, SimulatedBooksAreTickPricedAndGiveUpTakenLiquidity) {
  std::vector<std::string> games = LiveGameMarkets(sb);
  ASSERT_FALSE(games.empty());
  for (const std::string& slug : games) {
    SCOPED_TRACE(slug);
    Json md = Get(sb.gateway, "/v1/markets/" + slug + "/book").json()["marketData"];
    EXPECT_EQ(md["state"], "MARKET_STATE_OPEN");
    ASSERT_FALSE(md["bids"].empty());
    ASSERT_FALSE(md["offers"].empty());
    // Higher than a price can be, so the first bid passes. From then on each bid must be strictly
    // lower, which rules out wrong order and repeated levels alike.
    double prev = 2;
    for (const Json& l : md["bids"]) {
      std::string px = l["px"]["value"];
      EXPECT_EQ(px.size(), 5u) << px;  // 0.xyz: three decimals, whole cents
      EXPECT_EQ(px.back(), '0') << px;
      EXPECT_LT(Num(l["px"]["value"]), prev);
      prev = Num(l["px"]["value"]);
      EXPECT_GT(Num(l["qty"]), 0);
    }
    double best_bid = Num(md["bids"][0]["px"]["value"]), best_offer = Num(md["offers"][0]["px"]["value"]);
    EXPECT_GT(best_offer, best_bid);
    // The sum reduces to best offer minus best bid: with 0.52 and 0.50 it is 0.02. The small extra
    // term absorbs floating-point error at exactly 0.03.
    EXPECT_LE(best_offer + (1 - best_bid) - 1, 0.03 + 1e-9);  // the overround the engines accept
  }
  // Buying more than the best offer holds takes that level and no more.
  const std::string slug = games[0];
  // Read again right before the order, so that price and quantity match the book the order will
  // meet.
  Json md = Get(sb.gateway, "/v1/markets/" + slug + "/book").json()["marketData"];
  std::string best = md["offers"][0]["px"]["value"];
  int qty = std::stoi(md["offers"][0]["qty"].get<std::string>());
  // Asks for 7 more than the level holds, at exactly its price. The limit keeps the order away
  // from the next level, so the first execution must be the whole level and the second the
  // cancelled rest.
  Reply r = Signed(sb.api, key, "POST", "/v1/orders", OrderBody(slug, true, best, qty + 7).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["executions"][0]["lastShares"], std::to_string(qty));
  EXPECT_EQ(r.json()["executions"][1]["type"], "EXECUTION_TYPE_CANCELED");
  Json after = Get(sb.gateway, "/v1/markets/" + slug + "/book").json()["marketData"];
  // With the level emptied, a different price must stand first.
  EXPECT_NE(after["offers"][0]["px"]["value"], best);
}

// Found by fuzzing: numeric prices and quantities beyond a 64-bit integer were
// converted before they were checked (undefined behaviour; the sanitizer build
// of the sandbox died on them). They are bad levels like any other.
TEST_F(SandboxTest, AdminBookLevelsOutOfRangeAreRefused) {
  std::vector<std::string> games = LiveGameMarkets(sb);
  ASSERT_FALSE(games.empty());
  // Each row is sent as the one level of its own request, so a refusal is due to that row. Prices
  // fail outside 0 to 1. For quantities, 2e12 is refused here while 1e12 is accepted below, which
  // places the limit between them.
  const Json levels[] = {
      Json::array({1e300, 10}), Json::array({-1e300, 10}), Json::array({1.5, 10}),
      Json::array({"0.55", 1e300}), Json::array({"0.55", -1e300}), Json::array({"0.55", 2e12}),
  };
  for (const Json& level : levels) {
    SCOPED_TRACE(level.dump());
    Reply r = PostJson(sb.admin, "/admin/books", {{"slug", games[0]}, {"bids", Json::array({level})}});
    EXPECT_EQ(r.status, 400) << r.body;
  }
  // Numbers inside the range still set the book.
  ASSERT_EQ(PostJson(sb.admin, "/admin/books",
                     {{"slug", games[0]}, {"bids", Json::array({Json::array({0.55, 1e12})})}})
                .status,
            200);
  Json md = Get(sb.gateway, "/v1/markets/" + games[0] + "/book").json()["marketData"];
  // Levels sent as numbers come back as text, the price with three decimals and the quantity as a
  // plain integer without an exponent.
  EXPECT_EQ(md["bids"][0]["px"]["value"], "0.550");
  EXPECT_EQ(md["bids"][0]["qty"], "1000000000000");
}

// Found by fuzzing: a huge scale or advance took world time past what the game
// schedule converts to game numbers (undefined behaviour in the next listing).
// The clock takes the scenario's bound on the scale and at most 1e9 s a step.
TEST_F(SandboxTest, ClockRefusesScalesAndAdvancesOutOfRange) {
  const double before = Get(sb.admin, "/admin/world").json()["world_time"].get<double>();
  // Besides the huge values, the rows probe the edges: 100001 and 1e9 + 1 are just over the limits
  // that are accepted further down, and -1 is refused for both fields.
  const Json bodies[] = {{{"scale", 1e300}}, {{"scale", 100001}}, {{"scale", -1}},
                         {{"advance_s", 1e300}}, {{"advance_s", 1e9 + 1}}, {{"advance_s", -1}}};
  for (const Json& body : bodies) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(PostJson(sb.admin, "/admin/clock", body).status, 400);
  }
  // A refusal must leave the clock alone. An advance that was cut down to the limit instead of
  // refused would move it far more than the 5 seconds allowed here.
  EXPECT_NEAR(Get(sb.admin, "/admin/world").json()["world_time"].get<double>(), before, 5);
  EXPECT_EQ(Get(sb.gateway, "/v1/events?limit=100").status, 200);
  // Both values sit exactly on their limits and must pass. The listing that follows is part of the
  // check, because building it is what turns the new world time into games.
  ASSERT_EQ(PostJson(sb.admin, "/admin/clock", {{"advance_s", 1e9}, {"scale", 100000}}).status, 200);
  EXPECT_EQ(Get(sb.gateway, "/v1/events?limit=100").status, 200);
}

//-----------------------------------------------------------------------------
// [SECTION] Settlement and the price feed
//-----------------------------------------------------------------------------

TEST_F(SandboxTest, GameMarketsCloseThenSettleAndPayPositions) {
  Json world = Get(sb.admin, "/admin/world").json();
  // The live game nearest its end.
  Json game;
  // Picks the started, open game that ends first, so the clock has to move as little as possible.
  // Games that have not begun show minutes of zero or less and are skipped.
  for (const Json& g : world["games"])
    if (g["phase"] == "open" && g["minutes"].get<double>() > 0 &&
        (game.is_null() || g["end_world"].get<double>() < game["end_world"].get<double>()))
      game = g;
  ASSERT_FALSE(game.is_null());
  const std::string slug = game["market"];
  // Before a result exists the answer is 404 with a message, which keeps "not settled yet" apart
  // from a settled value of 0.
  Reply r = Get(sb.gateway, "/v1/markets/" + slug + "/settlement");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.json()["message"].is_string());
  Json md = Get(sb.gateway, "/v1/markets/" + slug + "/book").json()["marketData"];
  // Buys at the best offer read just before. The payout check further down counts on all 5 shares
  // being filled.
  r = Signed(sb.api, key, "POST", "/v1/orders", OrderBody(slug, true, md["offers"][0]["px"]["value"], 5).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  double after_buy = Cash(sb, key);

  // Past the final whistle: "FT", market closed, no trading, still no settlement.
  double to_end = game["end_world"].get<double>() - world["world_time"].get<double>();
  // Goes one second past the end. The closed state is checked here before the settlement delay has
  // run out, so the two stages are seen separately.
  ASSERT_EQ(PostJson(sb.admin, "/admin/clock", {{"advance_s", to_end + 1}}).status, 200);
  Json ev = Get(sb.gateway, "/v1/events/slug/" + game["event"].get<std::string>()).json()["event"];
  EXPECT_EQ(ev["period"], "FT");
  EXPECT_EQ(ev["markets"][0]["closed"], true);
  EXPECT_EQ(Get(sb.gateway, "/v1/markets/" + slug + "/book").json()["marketData"]["state"], "MARKET_STATE_CLOSED");
  EXPECT_EQ(Signed(sb.api, key, "POST", "/v1/orders", OrderBody(slug, true, "0.50", 1).dump()).status, 400);
  EXPECT_EQ(Get(sb.gateway, "/v1/markets/" + slug + "/settlement").status, 404);
  // Compared exactly: neither the refused order nor the close may move any cash.
  EXPECT_EQ(Cash(sb, key), after_buy);

  // After the settlement delay (2 world minutes) the value is readable and paid.
  ASSERT_EQ(PostJson(sb.admin, "/admin/clock", {{"advance_s", 121}}).status, 200);
  r = Get(sb.gateway, "/v1/markets/" + slug + "/settlement");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string value = r.json()["settlement"];
  EXPECT_TRUE(value == "1" || value == "0") << value;
  // A share pays the settlement value, so 5 shares bring 5.00 when it is "1" and nothing when it
  // is "0".
  EXPECT_NEAR(Cash(sb, key), after_buy + 5 * std::stod(value), 1e-9);
  Json positions = Signed(sb.api, key, "GET", "/v1/portfolio/positions").json()["positions"];
  EXPECT_FALSE(positions.contains(slug));
  // The account keeps what settled (its portfolio page lists it).
  Json settled = Get(sb.admin, std::string("/admin/accounts/") + kKeyId).json()["settled"];
  ASSERT_EQ(settled.size(), 1u) << settled;
  EXPECT_EQ(settled[0]["slug"], slug);
  EXPECT_EQ(settled[0]["long"], 5);
  EXPECT_EQ(settled[0]["settlement"], std::stod(value));
  EXPECT_EQ(settled[0]["payout"], value == "1" ? "5.00" : "0.00");
  // The settled event leaves the live list.
  for (const Json& e : Member(Get(sb.gateway, "/v1/events?live=true&closed=false&active=true&limit=100&offset=0").json(), "events"))
    EXPECT_NE(e["slug"], game["event"]);

  // A market settled through the admin interface reads its value at once.
  std::vector<std::string> games = LiveGameMarkets(sb);
  ASSERT_FALSE(games.empty());
  // Settles at 0.5 without moving the clock, so the value must be readable in the very next
  // request.
  ASSERT_EQ(PostJson(sb.admin, "/admin/settle", {{"slug", games[0]}, {"value", 0.5}}).status, 200);
  r = Get(sb.gateway, "/v1/markets/" + games[0] + "/settlement");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["settlement"], "0.5");
  EXPECT_EQ(Get(sb.gateway, "/v1/markets/nba-nobody-2020-01-01-1-ml/settlement").status, 404);
}

// Ties the windows on the gateway to the candles on the feed. Both the price to beat and the
// result of a window must equal opening prices that this test reads from the feed itself.
TEST_F(SandboxTest, CryptoWindowsFollowThePriceFeed) {
  // Taken before the candles are fetched, so the minutes worked out from it lie in the past and
  // have candles.
  int64_t now = NowMs() / 1000;
  Json candles = Get(sb.feed, "/products/BTC-USD/candles?granularity=60").json();
  ASSERT_TRUE(candles.is_array());
  // 300 one-minute candles reach back five hours, well past the start of the previous 15-minute
  // window, which is at most 30 minutes ago.
  ASSERT_EQ(candles.size(), 300u);
  for (size_t i = 0; i < candles.size(); ++i) {
    const Json& c = candles[i];
    ASSERT_EQ(c.size(), 6u);
    // A candle is an array of time, low, high, open, close and volume, so low and high come before
    // open and close.
    double low = c[1], high = c[2], open = c[3], close = c[4];
    EXPECT_LE(low, std::min(open, close));
    EXPECT_GE(high, std::max(open, close));
    EXPECT_GT(c[5].get<double>(), 0);
    if (i > 0) {
      EXPECT_EQ(c[0].get<int64_t>(), candles[i - 1][0].get<int64_t>() - 60);  // newest first
    }
  }
  Json ticker = Get(sb.feed, "/products/BTC-USD/ticker").json();
  ASSERT_TRUE(ticker["price"].is_string());
  // The ticker and the candles come from two requests and the price may move in between, so the
  // last close is matched only within a margin.
  EXPECT_NEAR(std::stod(ticker["price"].get<std::string>()), candles[0][4].get<double>(), 500.0);
  EXPECT_EQ(Get(sb.feed, "/products/DOGE-USD/ticker").status, 404);
  EXPECT_EQ(Get(sb.feed, "/products/BTC-USD/candles?granularity=300").status, 400);

  // The window before the current one: settled, Up when its end price is at or
  // above its price to beat, both being the opening price of that minute.
  int64_t current = now / 900 * 900, previous = current - 900;
  // Looks up the opening price of the minute that starts at t. ASSERT is not possible in a lambda
  // that returns a value, so a missing candle is recorded as a failure and 0 is returned.
  auto open_at = [&](int64_t t) -> double {
    for (const Json& c : candles)
      if (c[0].get<int64_t>() == t) return c[3];
    ADD_FAILURE() << "no candle at " << t;
    return 0;
  };
  // The slug carries the start of the window in UTC, hence gmtime_r and not local time. A start of
  // 1800 gives "btc-updown-15m-1970-01-01-0030z".
  auto slug_of = [](int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "btc-updown-15m-%Y-%m-%d-%H%Mz", &tm);
    return std::string(buf);
  };
  Json prev = Get(sb.gateway, "/v1/events/slug/" + slug_of(previous)).json()["event"];
  Json ptb = prev["markets"][0]["assetPriceTerms"]["priceToBeat"];
  EXPECT_EQ(ptb["currency"], "USD");
  EXPECT_NEAR(std::stod(ptb["value"].get<std::string>()), open_at(previous), 1e-6);
  Reply s = Get(sb.gateway, "/v1/markets/" + slug_of(previous) + "/settlement");
  // Right after a quarter hour the previous window may still be waiting for its settlement. The
  // result is checked only from 6 seconds on, so the test does not fail because of the moment it
  // was started.
  if (NowMs() / 1000 - current >= 6) {  // the settlement delay is 5 s
    ASSERT_EQ(s.status, 200) << s.body;
    // An end price equal to the price to beat counts as up and settles at "1".
    EXPECT_EQ(s.json()["settlement"], open_at(current) >= open_at(previous) ? "1" : "0");
  }
  // The current window: open, priced between 0 and 1, not settled.
  Json cur = Get(sb.gateway, "/v1/events/slug/" + slug_of(current)).json();
  ASSERT_TRUE(cur.contains("event")) << cur;
  Json m = cur["event"]["markets"][0];
  EXPECT_EQ(m["slug"], slug_of(current));
  // The 0.07 comes from the "15m" entry of the scenario's windows, not from the 0.095 of the
  // sports.
  EXPECT_EQ(m["feeCoefficient"], 0.07);
  EXPECT_NEAR(std::stod(m["assetPriceTerms"]["priceToBeat"]["value"].get<std::string>()), open_at(current), 1e-6);
  EXPECT_EQ(Get(sb.gateway, "/v1/markets/" + slug_of(current) + "/settlement").status, 404);
  Json md = Get(sb.gateway, "/v1/markets/" + slug_of(current) + "/book").json()["marketData"];
  EXPECT_EQ(md["state"], "MARKET_STATE_OPEN");
  EXPECT_FALSE(md["offers"].empty());
  // Two windows ahead does not exist yet; a misaligned start never does.
  EXPECT_EQ(Get(sb.gateway, "/v1/events/slug/" + slug_of(current + 1800)).status, 404);
  EXPECT_EQ(Get(sb.gateway, "/v1/events/slug/" + slug_of(current + 60)).status, 404);
}

//-----------------------------------------------------------------------------
// [SECTION] Signed requests and the rate limit
//-----------------------------------------------------------------------------

TEST_F(SandboxTest, RefusesUnsignedStaleAndForeignRequests) {
  struct Case {
    const char* what;
    Key key;
    std::string path;
    SignOptions opt;
    int status;
  };
  // The two false keys fail for different reasons: this one pairs an unknown id with a seed that
  // signs correctly, the next a known id with the wrong seed.
  Key stranger{"nobody", kSeed};
  Key wrong_seed{kKeyId, std::string(32, '\x42')};
  // The time rows stand a second on either side of a 30-second limit, which leaves room for the
  // request to travel. In the query rows a 404 is the good result: the signature was accepted and
  // only then was the id not found.
  const Case cases[] = {
      {"valid", key, "/v1/account/balances", {}, 200},
      {"timestamp 29 s behind", key, "/v1/account/balances", Skew(-29000), 200},
      {"timestamp 31 s behind", key, "/v1/account/balances", Skew(-31000), 401},
      {"timestamp 31 s ahead", key, "/v1/account/balances", Skew(31000), 401},
      {"bad signature", key, "/v1/account/balances", Corrupt(), 401},
      {"signed by another key", wrong_seed, "/v1/account/balances", {}, 401},
      {"unknown key", stranger, "/v1/account/balances", {}, 401},
      {"no headers", key, "/v1/account/balances", NoHeaders(), 401},
      {"signed over another path", key, "/v1/account/balances", SignPath("/v1/portfolio/positions"), 401},
      // The query is not signed: a valid request for an unknown id passes the check.
      {"query left out", key, "/v1/rfqs/quotes?rfqId=rfq-unknown", {}, 404},
      {"query signed too", key, "/v1/rfqs/quotes?rfqId=rfq-unknown", SignPath("/v1/rfqs/quotes?rfqId=rfq-unknown"), 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = Signed(sb.api, c.key, "GET", c.path, "", c.opt);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 401) {
      EXPECT_TRUE(r.json()["message"].is_string()) << r.body;
    }
  }
  // Every signed route checks.
  EXPECT_EQ(Signed(sb.api, key, "POST", "/v1/orders", "{}", Corrupt()).status, 401);
  EXPECT_EQ(Signed(sb.api, key, "POST", "/v1/combos", "{}", Skew(-40000)).status, 401);
  EXPECT_EQ(Signed(sb.api, stranger, "DELETE", "/v1/rfqs/rfq-1").status, 401);
}

// Uses a newly issued key, so no earlier request counts against it. The 26 requests are 20 that
// may pass and 6 over the limit.
TEST_F(SandboxTest, MoreThanTwentyRequestsPerSecondPerKeyGet429) {
  Json issued = PostJson(sb.admin, "/admin/keys", Json::object()).json();
  Key fresh{issued["key_id"], UnB64(issued["secret"])};
  ASSERT_EQ(fresh.seed.size(), 32u);
  std::vector<int> statuses;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 26; ++i) statuses.push_back(Signed(sb.api, fresh, "GET", "/v1/account/balances").status);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int ok = static_cast<int>(std::count(statuses.begin(), statuses.end(), 200));
  int limited = static_cast<int>(std::count(statuses.begin(), statuses.end(), 429));
  EXPECT_EQ(ok + limited, 26);
  // The exact split holds only when the whole loop fits inside one second. On a slow machine early
  // requests drop out of the count and more than 20 may pass, so just the looser checks remain.
  if (elapsed < 0.9) {
    EXPECT_EQ(ok, 20);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(statuses[static_cast<size_t>(i)], 200) << i;
  }
  EXPECT_GE(limited, 1);
  // Another key is not affected, and the limited key recovers after a second.
  EXPECT_EQ(Signed(sb.api, key, "GET", "/v1/account/balances").status, 200);
  // Slightly longer than the one-second span of the limit, so that the earlier requests no longer
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Signed(sb.api, fresh, "GET", "/v1/account/balances").status, 200);
}

//-----------------------------------------------------------------------------
// [SECTION] Live events and paging
//-----------------------------------------------------------------------------

TEST(SandboxEvents, PagesThroughManyLiveGames) {
  vqtest::TempDir tmp;
  Sandbox sb;
  sb.Start(tmp.path(), ScenarioText(11, 1.0));  // an NBA game every world minute: ~150 live
  std::vector<Json> all;
  std::vector<size_t> pages;
  // Walks the pages until one comes back short. The upper bound of 500 ends the loop after six
  // pages even if the offset were ignored and each page came back full.
  for (int offset = 0; offset <= 500; offset += 100) {
    Reply r = Get(sb.gateway, "/v1/events?live=true&closed=false&active=true&limit=100&offset=" + std::to_string(offset));
    ASSERT_EQ(r.status, 200);
    Json events = r.json()["events"];
    pages.push_back(events.size());
    for (const Json& e : events) all.push_back(e);
    if (events.size() < 100) break;
  }
  ASSERT_GE(pages.size(), 2u);
  EXPECT_EQ(pages[0], 100u);
  EXPECT_LT(pages.back(), 100u);
  std::set<std::string> slugs;
  int64_t now = NowMs() / 1000;
  int games = 0;
  for (const Json& e : all) {
    // insert reports whether the slug was new, so an event that appears on two pages is caught
    // here.
    EXPECT_TRUE(slugs.insert(e["slug"].get<std::string>()).second) << "listed twice: " << e["slug"];
    EXPECT_EQ(e["live"], true);
    EXPECT_EQ(e["closed"], false);
    ASSERT_EQ(e["markets"].size(), 1u);
    std::string series = e["seriesSlug"];
    // Crypto windows are in the same listing. They count for the duplicate check above but not for
    // the game checks below.
    if (series.rfind("nba-", 0) != 0 && series.rfind("nfl-", 0) != 0) continue;
    ++games;
    std::tm tm{};
    // strptime stops after the seconds, and timegm reads the fields as UTC. mktime would shift
    // them by the local time zone.
    ASSERT_TRUE(strptime(e["startTime"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) << e["startTime"];
    int64_t start = timegm(&tm);
    EXPECT_LE(start, now + 1);
    // A loose ceiling of 345 minutes since the start, made of both game lengths and 5 minutes to
    // spare. A game that never left the live list would go over it.
    EXPECT_LE((now - start) / 60.0, 150 + 190 + 5.0);
    const Json& m = e["markets"][0];
    EXPECT_EQ(m["sportsMarketTypeV2"], "SPORTS_MARKET_TYPE_MONEYLINE");
    ASSERT_EQ(m["marketSides"].size(), 2u);
    // The two flags must differ, so exactly one side of the market is the long side.
    EXPECT_NE(m["marketSides"][0]["long"], m["marketSides"][1]["long"]);
    for (const Json& side : m["marketSides"]) EXPECT_FALSE(side["description"].get<std::string>().empty());
    if (e["period"] != "FT") {
      EXPECT_EQ(m["status"], "MARKET_STATUS_OPEN");
    }
  }
  EXPECT_GT(games, 140);
  // The admin world view agrees on how many games are live.
  int live_games = 0;
  // Counts finished games that are not settled yet as live, just as the listing does, so the two
  // numbers can be compared exactly.
  for (const Json& g : Member(Get(sb.admin, "/admin/world").json(), "games"))
    if (g["minutes"].get<double>() >= 0 && g["phase"] != "settled") ++live_games;
  EXPECT_EQ(games, live_games);
  // 100 is the largest page, so 101 is refused rather than cut down. The next request shows that
  // the flag takes no free text.
  EXPECT_EQ(Get(sb.gateway, "/v1/events?live=true&limit=101").status, 400);
  EXPECT_EQ(Get(sb.gateway, "/v1/events?live=maybe").status, 400);
  // Settled games are listed as closed, never as live.
  for (const Json& e : Member(Get(sb.gateway, "/v1/events?closed=true&limit=100").json(), "events")) EXPECT_EQ(e["live"], false);
  EXPECT_EQ(sb.Stop(), 0);
}

//-----------------------------------------------------------------------------
// [SECTION] Combos and quotes
//-----------------------------------------------------------------------------

TEST_F(SandboxTest, CombosQuotesAcceptAndCancel) {
  // Two live games that are still open contests, and their chances.
  std::vector<std::pair<std::string, double>> open;
  // Leaves out games that are nearly decided. With chances between 0.15 and 0.85 the combined
  // price stays large enough for the markups and the rounding to be told apart.
  for (const Json& g : Member(Get(sb.admin, "/admin/world").json(), "games"))
    if (g["phase"] == "open" && g["minutes"].get<double>() > 0 && g["fair"] > 0.15 && g["fair"] < 0.85)
      open.emplace_back(g["market"], g["fair"]);
  ASSERT_GE(open.size(), 2u);
  const std::string a = open[0].first, b = open[1].first;
  // The chances are multiplied, with the sold leg counted as its opposite. At 0.60 and 0.30 the
  // combination is worth 0.60 x 0.70 = 0.42.
  double fair = open[0].second * (1 - open[1].second);  // a bought, b sold
  auto legs = [](std::vector<std::pair<std::string, std::string>> l) {
    Json out = Json::array();
    for (auto& [side, sym] : l) out.push_back({{"side", side}, {"symbol", sym}});
    return Json{{"legs", out}};
  };
  Reply c1 = Signed(sb.api, key, "POST", "/v1/combos", legs({{"SIDE_BUY", a}, {"SIDE_SELL", b}}).dump());
  ASSERT_EQ(c1.status, 200) << c1.body;
  std::string combo = c1.json()["combo"]["id"];
  // The legs come in reverse order here, so the id must depend on the set of legs and not on their
  // sequence.
  Reply c2 = Signed(sb.api, key, "POST", "/v1/combos", legs({{"SIDE_SELL", b}, {"SIDE_BUY", a}}).dump());
  EXPECT_EQ(c2.json()["combo"]["id"], combo);  // same legs, same id
  Reply c3 = Signed(sb.api, key, "POST", "/v1/combos", legs({{"SIDE_BUY", a}, {"SIDE_BUY", b}}).dump());
  EXPECT_NE(c3.json()["combo"]["id"], combo);
  // The rows are a single leg, the same market twice, a market that does not exist and a side
  // without its "SIDE_" prefix.
  for (const Json& bad : {legs({{"SIDE_BUY", a}}), legs({{"SIDE_BUY", a}, {"SIDE_BUY", a}}),
                          legs({{"SIDE_BUY", a}, {"SIDE_BUY", "nfl-none-2020-01-01-3-ml"}}),
                          legs({{"BUY", a}, {"SIDE_BUY", b}})})
    EXPECT_EQ(Signed(sb.api, key, "POST", "/v1/combos", bad.dump()).status, 400) << bad;


  Json rfq_body = {{"cashOrderQty", "5.0000"}, {"restRemainder", false}, {"symbol", combo}};
  Reply rq = Signed(sb.api, key, "POST", "/v1/rfqs", rfq_body.dump());
  ASSERT_EQ(rq.status, 200) << rq.body;
  std::string rfq = rq.json()["rfqId"];
  // Fetches the quotes anew on each call, since their prices change with time.
  auto quotes = [&] {
    Reply r = Signed(sb.api, key, "GET", "/v1/rfqs/quotes?rfqId=" + rfq);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["quotes"];
  };
  // Finds a quote by the end of its id and returns null when there is none, which the ASSERTs
  // below turn into a readable failure.
  auto find = [](const Json& qs, const std::string& suffix) {
    for (const Json& q : qs)
      if (q["id"].get<std::string>().size() > suffix.size() &&
          q["id"].get<std::string>().compare(q["id"].get<std::string>().size() - suffix.size(), suffix.size(), suffix) == 0)
        return q;
    return Json();
  };
  // The scenario lets prices improve for 1 second. The first look at about 0.4 s falls inside that
  // time and the second at about 1.9 s after it, when the final markup applies.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Json early = quotes();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Json late = quotes();
  Json q1_early = find(early, "-q1"), q1 = find(late, "-q1"), q2 = find(late, "-q2"), q3 = find(late, "-q3");
  ASSERT_FALSE(q1_early.is_null()) << early;
  ASSERT_FALSE(q1.is_null() || q2.is_null() || q3.is_null()) << late;
  EXPECT_LT(Num(q1["buyPrice"]), Num(q1_early["buyPrice"]));  // improves over the first seconds
  // The final markup is 0.012, so a fair value of 0.42 is quoted near 0.42504. The tolerance
  // leaves room for the rounding of the quoted price.
  EXPECT_NEAR(Num(q1["buyPrice"]), fair * 1.012, 0.0002);
  EXPECT_EQ(q1["status"], "QUOTE_STATUS_ACTIVE");
  EXPECT_EQ(q2["status"].get<std::string>().find("ACTIVE"), std::string::npos);  // cheaper, not active
  // The cheapest quote is deliberately one that cannot be taken, so a caller that looks at the
  // price alone picks the wrong one. The accept below must answer 400 for it.
  EXPECT_LT(Num(q2["buyPrice"]), Num(q1["buyPrice"]));
  // The cash amount buys as many hundredths of a share as it covers, rounded down. At 0.425, 5 /
  // 0.425 = 11.7647 becomes 11.76.
  EXPECT_NEAR(Num(q1["buyQtyDecimal"]), std::floor(5.0 / Num(q1["buyPrice"]) * 100) / 100, 1e-9);

  std::string accept = "/v1/rfqs/" + rfq + "/quotes/" + q2["id"].get<std::string>() + "/accept";
  EXPECT_EQ(Signed(sb.api, key, "PUT", accept, Json{{"acceptedSide", "SIDE_BUY"}}.dump()).status, 400);
  double before = Cash(sb, key);
  accept = "/v1/rfqs/" + rfq + "/quotes/" + q1["id"].get<std::string>() + "/accept";
  Reply acc = Signed(sb.api, key, "PUT", accept, Json{{"acceptedSide", "SIDE_BUY"}}.dump());
  ASSERT_EQ(acc.status, 200) << acc.body;
  double p = Num(acc.json()["price"]["value"]), qn = Num(acc.json()["quantity"]);
  // The fee share depends on the price and is added before the sum is rounded to the cent. For 10
  // shares at 0.50 it is 0.06 x 0.0625 + 0.0695 x 0.5 = 0.0385, so 5 x 0.0385 = 0.1925 is added to
  // 5.00, which makes 5.19.
  double cost = std::round((qn * p * (0.06 * std::pow(1 - p, 4) + 0.0695 * (1 - p)) + qn * p) * 100) / 100;
  // The cash leaves at the moment of the accept, before the position shows up. For a short while
  // the account has paid and holds nothing visible.
  EXPECT_NEAR(Cash(sb, key), before - cost, 1e-9);
  // The position appears under the combination's id after a short delay.
  EXPECT_FALSE(Signed(sb.api, key, "GET", "/v1/portfolio/positions").json()["positions"].contains(combo));
  // Twice the fill delay of 0.4 s from the scenario, so the position must be there afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  Json pos = Signed(sb.api, key, "GET", "/v1/portfolio/positions").json()["positions"];
  ASSERT_TRUE(pos.contains(combo)) << pos;
  EXPECT_NEAR(Num(pos[combo]["netPositionDecimal"]), qn, 1e-9);
  // The same quote cannot be taken twice, so a repeated accept is refused and does not buy again.
  EXPECT_EQ(Signed(sb.api, key, "PUT", accept, Json{{"acceptedSide", "SIDE_BUY"}}.dump()).status, 400);

  // A second request, cancelled: its quotes are no longer active nor acceptable.
  std::string rfq2 = Signed(sb.api, key, "POST", "/v1/rfqs", rfq_body.dump()).json()["rfqId"];
  EXPECT_EQ(Signed(sb.api, key, "DELETE", "/v1/rfqs/" + rfq2).status, 200);
  // Gives the quotes the same time to appear as above, so the list is filled and the status check
  // has something to look at.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Json cancelled = Signed(sb.api, key, "GET", "/v1/rfqs/quotes?rfqId=" + rfq2).json()["quotes"];
  ASSERT_FALSE(cancelled.empty());
  for (const Json& q : cancelled) EXPECT_EQ(q["status"].get<std::string>().find("ACTIVE"), std::string::npos);
  // A quote id is the request id with "-q1" added, so it can be built here without reading the
  // list.
  EXPECT_EQ(Signed(sb.api, key, "PUT", "/v1/rfqs/" + rfq2 + "/quotes/" + rfq2 + "-q1/accept",
                   Json{{"acceptedSide", "SIDE_BUY"}}.dump()).status, 400);
  EXPECT_EQ(Signed(sb.api, key, "DELETE", "/v1/rfqs/rfq-unknown").status, 404);

  // The combination settles with its legs: a won, b lost (the combo sold b).
  double before_settle = Cash(sb, key);
  EXPECT_EQ(Get(sb.gateway, "/v1/markets/" + combo + "/settlement").status, 404);
  // One settled leg is not enough. The combination must stay at 404 until the second leg has its
  // value too.
  ASSERT_EQ(PostJson(sb.admin, "/admin/settle", {{"slug", a}, {"value", 1}}).status, 200);
  EXPECT_EQ(Get(sb.gateway, "/v1/markets/" + combo + "/settlement").status, 404);
  ASSERT_EQ(PostJson(sb.admin, "/admin/settle", {{"slug", b}, {"value", 0}}).status, 200);
  Reply s = Get(sb.gateway, "/v1/markets/" + combo + "/settlement");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.json()["settlement"], "1");
  // Both legs went the right way, a at 1 and the sold b at 0, so the combination is worth 1 and
  // pays 1.00 for each share held.
  EXPECT_NEAR(Cash(sb, key), before_settle + qn, 1e-6);
}

//-----------------------------------------------------------------------------
// [SECTION] Determinism
//-----------------------------------------------------------------------------

// The games as a world shows them (teams, sides, periods, books), without the
// parts that follow the wall clock.
Json GamesSnapshot(const Sandbox& sb) {
  Json out = Json::array();
  for (const Json& e : Member(Get(sb.gateway, "/v1/events?limit=100").json(), "events")) {
    Json m = e["markets"][0];
    // Crypto markets carry no sports type. Their prices follow the clock, so they would make two
    // equal worlds look different.
    if (!m.contains("sportsMarketTypeV2")) continue;
    Json md = Get(sb.gateway, "/v1/markets/" + m["slug"].get<std::string>() + "/book").json()["marketData"];
    out.push_back({e["slug"], e["title"], e["seriesSlug"], e["period"], m["slug"], m["marketSides"], md["bids"], md["offers"]});
  }
  return out;
}

// Closing prices of the finished candles, oldest first. The history starts a
// fixed time before each world's start, so two worlds started within a minute
// of each other may be one candle apart: `Aligned` allows for that.
std::vector<double> Closes(const Sandbox& sb) {
  Json candles = Get(sb.feed, "/products/XRP-USD/candles?granularity=60").json();
  std::vector<double> out;
  // Runs from the oldest candle to index 1. The test i-- > 1 looks at i before lowering it, so 300
  // candles give the indexes 299 down to 1, which is 299 prices. An empty list gives none.
  for (size_t i = candles.size(); i-- > 1;) out.push_back(candles[i][4]);  // the newest is still moving
  return out;
}

// Compares the series directly and moved by one candle either way. 299 prices overlap in 299
// places without a shift and in 298 with one, and each must be equal. Asking for at least 290
// keeps a short overlap from passing.
bool Aligned(const std::vector<double>& a, const std::vector<double>& b) {
  for (int shift : {0, 1, -1}) {
    size_t same = 0, n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      int64_t j = static_cast<int64_t>(i) + shift;
      if (j < 0 || j >= static_cast<int64_t>(b.size())) continue;
      ++n;
      same += a[i] == b[static_cast<size_t>(j)];
    }
    if (n >= 290 && same == n) return true;
  }
  return false;
}

// Runs three programs side by side, two with one seed and one with another. The third matters as
// much as the pair: without it, a world that ignored its seed would pass.
TEST(SandboxWorld, TheSameSeedGivesTheSameWorld) {
  vqtest::TempDir tmp;
  Sandbox s1, s2, s3;
  s1.Start(tmp / "one", ScenarioText(42));
  s2.Start(tmp / "two", ScenarioText(42));
  s3.Start(tmp / "three", ScenarioText(43));
  Json a = GamesSnapshot(s1), b = GamesSnapshot(s2), c = GamesSnapshot(s3);
  // Two empty snapshots would also be equal, so a minimum number of games is required first.
  ASSERT_GT(a.size(), 5u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  std::vector<double> ca = Closes(s1), cb = Closes(s2), cc = Closes(s3);
  ASSERT_EQ(ca.size(), 299u);
  EXPECT_TRUE(Aligned(ca, cb));
  EXPECT_FALSE(Aligned(ca, cc));
  EXPECT_EQ(s1.Stop(), 0);
  EXPECT_EQ(s2.Stop(), 0);
  EXPECT_EQ(s3.Stop(), 0);
}

//-----------------------------------------------------------------------------
// [SECTION] Faults and the request record
//-----------------------------------------------------------------------------

TEST_F(SandboxTest, InjectedFaultsHitTheNextRequests) {
  // A status for the next two requests, then normal service.
  ASSERT_EQ(PostJson(sb.admin, "/admin/faults", {{"path", "/v1/account/balances"}, {"count", 2}, {"status", 503}}).status, 200);
  EXPECT_EQ(Signed(sb.api, key, "GET", "/v1/account/balances").status, 503);
  EXPECT_EQ(Signed(sb.api, key, "GET", "/v1/account/balances").status, 503);
  EXPECT_EQ(Signed(sb.api, key, "GET", "/v1/account/balances").status, 200);

  // A body that is not JSON, on a gateway path matched by prefix.
  ASSERT_EQ(PostJson(sb.admin, "/admin/faults", {{"path", "/v1/markets/*"}, {"body", "<html>busy</html>"}}).status, 200);
  std::vector<std::string> games = LiveGameMarkets(sb);
  ASSERT_FALSE(games.empty());
  Reply r = Get(sb.gateway, "/v1/markets/" + games[0] + "/book");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>busy</html>");
  // A fault without a count hits a single request, so the second reading of the book is normal
  // again.
  EXPECT_TRUE(Get(sb.gateway, "/v1/markets/" + games[0] + "/book").json().is_object());

  // A delay past the caller's time-out.
  ASSERT_EQ(PostJson(sb.admin, "/admin/faults", {{"path", "/products/BTC-USD/ticker"}, {"delay_ms", 1500}}).status, 200);
  // The client gives up after 1 second and the fault holds the answer for 1.5, so the time-out
  // comes first.
  httplib::Client slow = Client(sb.feed, 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow.Get("/products/BTC-USD/ticker"));
  // Less than the delay, so the call ended through the client's own limit and not because a late
  // answer arrived.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.45);
  EXPECT_EQ(Get(sb.feed, "/products/BTC-USD/ticker").status, 200);

  // The connection drops after the order is filled: no answer, but the fill stands.
  ASSERT_EQ(PostJson(sb.admin, "/admin/books", {{"slug", games[0]}, {"offers", Levels({{"0.40", 10}})}, {"bids", Levels({{"0.38", 10}})}}).status, 200);
  ASSERT_EQ(PostJson(sb.admin, "/admin/faults", {{"path", "/v1/orders"}, {"method", "POST"}, {"drop", true}}).status, 200);
  Json order = OrderBody(games[0], true, "0.40", 10);
  r = Signed(sb.api, key, "POST", "/v1/orders", order.dump());
  // Status 0 tells the caller nothing about the order. Only the read-back below shows that it was
  // filled and paid for, which is why a client must not simply send it again.
  EXPECT_EQ(r.status, 0) << r.body;
  Json orders = Get(sb.admin, "/admin/orders").json()["orders"];
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0]["filled"], 10);
  EXPECT_NEAR(Cash(sb, key), 1000 - 4.00 - 0.23, 1e-9);  // fee 0.095 x 10 x 0.4 x 0.6 = 0.228

  // An unlimited fault stays until removed.
  Json f = PostJson(sb.admin, "/admin/faults", {{"path", "/v1/portfolio/positions"}, {"count", -1}, {"status", 429}}).json();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Signed(sb.api, key, "GET", "/v1/portfolio/positions").status, 429);
  // The answer to the fault request carries its id, and that id is the way to remove this one
  // fault.
  ASSERT_EQ(ToReply(Client(sb.admin).Delete(("/admin/faults/" + std::to_string(f["id"].get<int>())).c_str())).status, 200);
  EXPECT_EQ(Signed(sb.api, key, "GET", "/v1/portfolio/positions").status, 200);
  EXPECT_EQ(PostJson(sb.admin, "/admin/faults", {{"path", "/v1/orders"}}).status, 400);  // no action given

  // The request record: exact bodies, the signing headers, final statuses and faults.
  Json reqs = Get(sb.admin, "/admin/requests?path=/v1/orders").json()["requests"];
  // One order was sent, so the dropped request must be on record even though it was never
  // answered.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"], order.dump());
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["headers"]["X-PM-Access-Key"], kKeyId);
  // 64 signature bytes take 88 base64 characters.
  EXPECT_EQ(reqs[0]["headers"]["X-PM-Signature"].get<std::string>().size(), 88u);
  EXPECT_EQ(reqs[0]["outcome"], "fault: dropped");
  Json bal = Get(sb.admin, "/admin/requests?path=/v1/account/balances").json()["requests"];
  // Oldest first: the two faulted requests and the normal one. Cash added another one later, hence
  // at least 3 and not exactly 3.
  ASSERT_GE(bal.size(), 3u);
  EXPECT_EQ(bal[0]["status"], 503);
  EXPECT_EQ(bal[2]["status"], 200);
  // Both ticker requests count, also the one whose client had stopped waiting.
  EXPECT_EQ(Get(sb.admin, "/admin/requests?listener=feed").json()["requests"].size(), 2u);
}

// The admin interface takes nothing a page of another site could send from a
// browser on this machine: a no-cors form POST (text/plain, foreign Origin) or
// a name rebound to 127.0.0.1 (foreign Host) neither makes a key nor reads one.
TEST_F(SandboxTest, AdminRefusesForeignHostsOriginsAndNonJsonPosts) {
  const std::string port = std::to_string(sb.admin);
  const std::string own = "127.0.0.1:" + port;
  // Counts the accounts before and after, because a refusal status alone would not show that
  // nothing was created.
  auto accounts = [&] { return Get(sb.admin, "/admin/accounts").json()["accounts"].size(); };
  const size_t before = accounts();
  // The headers are raw text in which each line ends with CRLF. They go out through RawExchange as
  // written, so a row can leave the Host line out or send a false one.
  struct Case {
    const char* what;
    std::string method, path, headers, body;
    int status;
  };
  const std::string json = "Content-Type: application/json\r\n";
  // The rows are grouped by what is wrong: 421 for the Host, 403 for the Origin and 415 for the
  // content type. Rows of a later group have correct values for the earlier checks, so the status
  // shows which check refused them.
  const Case cases[] = {
      {"rebound Host", "POST", "/admin/keys", "Host: evil.example:" + port + "\r\n" + json, "{}", 421},
      {"rebound Host reading", "GET", "/admin/accounts", "Host: evil.example:" + port + "\r\n", "", 421},
      {"loopback on another port", "GET", "/admin/accounts", "Host: 127.0.0.1:1\r\n", "", 421},
      {"no Host", "GET", "/admin/accounts", "", "", 421},
      {"foreign Origin", "POST", "/admin/keys",
       "Host: " + own + "\r\nOrigin: http://evil.example\r\n" + json, "{}", 403},
      {"opaque Origin", "POST", "/admin/keys", "Host: " + own + "\r\nOrigin: null\r\n" + json, "{}", 403},
      {"foreign Origin reading", "GET", "/admin/accounts", "Host: " + own + "\r\nOrigin: http://evil.example\r\n",
       "", 403},
      {"text/plain POST", "POST", "/admin/keys", "Host: " + own + "\r\nContent-Type: text/plain\r\n", "{}", 415},
      {"form POST", "POST", "/admin/clock",
       "Host: " + own + "\r\nContent-Type: application/x-www-form-urlencoded\r\n", "{}", 415},
      {"POST without a type", "POST", "/admin/keys", "Host: " + own + "\r\n", "{}", 415},
      {"json as a parameter", "POST", "/admin/keys", "Host: " + own + "\r\nContent-Type: text/plain; x=application/json\r\n",
       "{}", 415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The length is taken from the body so that the request is complete, and "Connection: close"
    // asks the server to end the connection after its answer.
    vqtest::RawAnswer a = vqtest::RawExchange(
        sb.admin, c.method + " " + c.path + " HTTP/1.1\r\n" + c.headers + "Content-Length: " +
                      std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" + c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body.find("secret"), std::string::npos) << a.body;
    EXPECT_TRUE(Json::parse(a.body, nullptr, false)["message"].is_string()) << a.body;
  }
  EXPECT_EQ(accounts(), before);

  // Its own origin, either loopback name, and a JSON type with parameters pass.
  const std::string ok[] = {
      "Host: " + own + "\r\nOrigin: http://" + own + "\r\nContent-Type: application/json\r\n",
      "Host: localhost:" + port + "\r\nContent-Type: Application/JSON; charset=utf-8\r\n",
  };
  // The second entry mixes capitals and adds a charset, so the media type has to be compared
  // without regard to case and apart from its parameters.
  for (const std::string& headers : ok) {
    const std::string body = R"({"cash": 12})";
    vqtest::RawAnswer a = vqtest::RawExchange(sb.admin, "POST /admin/keys HTTP/1.1\r\n" + headers + "Content-Length: " +
                                                            std::to_string(body.size()) +
                                                            "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(a.status, 200) << a.body;
    Json issued = Json::parse(a.body, nullptr, false);
    EXPECT_EQ(issued.value("cash", ""), "12.00") << a.body;
    EXPECT_TRUE(issued["secret"].is_string()) << a.body;
  }
  // Exactly the two accepted requests made an account each.
  EXPECT_EQ(accounts(), before + 2);
  // DELETE and GET need no type.
  EXPECT_EQ(ToReply(Client(sb.admin).Delete("/admin/faults")).status, 200);
}

//-----------------------------------------------------------------------------
// [SECTION] Keys, restart and the shipped scenario
//-----------------------------------------------------------------------------

TEST(SandboxProcess, KeepsAccountsAcrossARestartAndIssuesKeys) {
  vqtest::TempDir tmp;
  Key key{kKeyId, kSeed};
  // These three outlive the first block, so the second run can be compared with what the first one
  // left.
  Json issued;
  std::string slug;
  double cash = 0;
  {
    // The block ends the first sandbox before the second starts, as two of them cannot use one
    // data folder.
    Sandbox sb;
    sb.Start(tmp.path(), ScenarioText(5));
    issued = PostJson(sb.admin, "/admin/keys", {{"cash", 250}}).json();
    Key fresh{issued["key_id"], UnB64(issued["secret"])};
    EXPECT_EQ(Cash(sb, fresh), 250);
    slug = LiveGameMarkets(sb).at(0);
    Json md = Get(sb.gateway, "/v1/markets/" + slug + "/book").json()["marketData"];
    ASSERT_EQ(Signed(sb.api, fresh, "POST", "/v1/orders", OrderBody(slug, true, md["offers"][0]["px"]["value"], 3).dump()).status, 200);
    cash = Cash(sb, fresh);
    EXPECT_LT(cash, 250);
    // The key command refuses to touch the data of a running sandbox.
    std::string cmd = vqtest::BuiltProgram("velquor-sandbox") + " --issue-key --data " + tmp.path() + "/data >/dev/null 2>&1";
    // system returns a wait status, and anything but 0 means that the command did not succeed.
    EXPECT_NE(std::system(cmd.c_str()), 0);
    EXPECT_EQ(sb.Stop(SIGINT), 0);
  }
  std::string accounts = vqtest::ReadFile(tmp / "data/accounts.json");
  EXPECT_EQ(accounts.find(issued["secret"].get<std::string>()), std::string::npos);  // secrets are never stored
  {
    Sandbox sb;
    // Same folder and same seed: the folder brings back the accounts, and the seed brings back the
    // games that their positions refer to.
    sb.Start(tmp.path(), ScenarioText(5));
    Key fresh{issued["key_id"], UnB64(issued["secret"])};
    // Compared exactly, so the balance must come through the stored file without any rounding.
    EXPECT_EQ(Cash(sb, fresh), cash);
    Json pos = Signed(sb.api, fresh, "GET", "/v1/portfolio/positions").json()["positions"];
    ASSERT_TRUE(pos.contains(slug)) << pos;  // the same world goes on: the market still exists
    EXPECT_EQ(pos[slug]["netPosition"], "3");
    EXPECT_EQ(Get(sb.gateway, "/v1/markets/" + slug + "/book").status, 200);
    EXPECT_EQ(sb.Stop(SIGTERM), 0);
  }
  // Stopped: the command issues a key and prints it once.
  std::string out = tmp / "issue.txt";
  std::string cmd = vqtest::BuiltProgram("velquor-sandbox") + " --issue-key --cash 75 --data " + tmp.path() + "/data > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string text = vqtest::ReadFile(out);
  EXPECT_NE(text.find("Key ID: "), std::string::npos) << text;
  size_t s = text.find("Secret: ");
  ASSERT_NE(s, std::string::npos);
  // Skips the 8 characters of "Secret: " and takes 44, the length of 32 bytes in base64.
  std::string secret = text.substr(s + 8, 44);
  EXPECT_EQ(UnB64(secret).size(), 32u);
  EXPECT_NE(text.find("$75.00"), std::string::npos) << text;
}

// The web pages' forms seen from a plain HTTP client: a key revoked on the
// page stays revoked after a restart, and the pages answer only requests that
// name this loopback listener as their host (a site whose name was pointed at
// 127.0.0.1 gets nothing, not even the form token).
TEST(SandboxProcess, RevokedKeysStayRevokedAndPagesAnswerOnlyTheirOwnHost) {
  vqtest::TempDir tmp;
  Sandbox sb;
  sb.Start(tmp.path(), ScenarioText(9));
  Json issued = PostJson(sb.admin, "/admin/keys", {{"cash", 40}}).json();
  Key fresh{issued["key_id"], UnB64(issued["secret"])};
  EXPECT_EQ(Cash(sb, fresh), 40);

  const std::string origin = "http://127.0.0.1:" + std::to_string(sb.gateway);
  Reply page = Get(sb.gateway, "/settings/api-keys");
  ASSERT_EQ(page.status, 200);
  const std::string mark = "name=\"token\" value=\"";
  size_t at = page.body.find(mark);
  ASSERT_NE(at, std::string::npos);
  // The form token is the 64 characters that follow the mark. It goes back with the form below, as
  // a browser would send it.
  const std::string token = page.body.substr(at + mark.size(), 64);

  // Another host name: refused before anything is read or changed.
  httplib::Headers evil = {{"Host", "sandbox.example:" + std::to_string(sb.gateway)},
                           {"Origin", "http://sandbox.example:" + std::to_string(sb.gateway)}};
  httplib::Client c = Client(sb.gateway);
  // The request reaches the right address and port, and just the name in the Host header is
  // foreign. The body is searched for the token because a refusal that still showed the page would
  // give it away.
  Reply r = ToReply(c.Get("/settings/api-keys", evil));
  EXPECT_EQ(r.status, 421);
  EXPECT_EQ(r.body.find(token), std::string::npos);
  // Carries a valid token, so the foreign host name is the one reason left to refuse it. The
  // balance read afterwards proves that the key still works.
  r = ToReply(c.Post("/settings/api-keys/revoke", evil, "token=" + token + "&key_id=" + fresh.id,
                     "application/x-www-form-urlencoded"));
  EXPECT_EQ(r.status, 421);
  EXPECT_EQ(Cash(sb, fresh), 40);

  // Its own page revokes it: signed requests are refused from then on.
  r = ToReply(c.Post("/settings/api-keys/revoke", {{"Origin", origin}}, "token=" + token + "&key_id=" + fresh.id,
                     "application/x-www-form-urlencoded"));
  // The client library does not follow redirects unless told to, so the 303 itself is seen here.
  EXPECT_EQ(r.status, 303) << r.body;
  r = Signed(sb.api, fresh, "GET", "/v1/account/balances");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json()["message"], "access key has been revoked");
  // Revoking touches one key. The key from the scenario must go on working.
  EXPECT_EQ(Signed(sb.api, Key{kKeyId, kSeed}, "GET", "/v1/account/balances").status, 200);

  // Browsers asking for a missing page get a page; API clients keep the JSON answer.
  r = ToReply(c.Get("/nothing-here", {{"Accept", "text/html"}}));
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("There is no page /nothing-here here."), std::string::npos);
  r = Get(sb.gateway, "/nothing-here");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json(), Json::parse(R"({"code":5,"message":"not found"})"));

  EXPECT_EQ(sb.Stop(SIGTERM), 0);
  // Reuses the object: Stop has cleared the pid, and Start reads a new set of ports, so the old
  // origin and client c no longer fit.
  sb.Start(tmp.path(), ScenarioText(9));
  EXPECT_EQ(Signed(sb.api, fresh, "GET", "/v1/account/balances").status, 401);
  Json account = Get(sb.admin, "/admin/accounts/" + fresh.id).json();
  EXPECT_EQ(account["revoked"], true);
  // The account outlives its key, and the cash is kept when the key is revoked.
  EXPECT_EQ(account["cash"], "40.00");
  EXPECT_EQ(sb.Stop(SIGTERM), 0);
}

// Starts a second program against a running one, once with a shared port and once with a shared
// data folder. Each command shares just one of the two, so its failure has a single cause.
TEST(SandboxProcess, RefusesABusyPortOrABusyDataFolder) {
  vqtest::TempDir tmp;
  Sandbox sb;
  sb.Start(tmp.path(), ScenarioText(3));
  std::string exe = vqtest::BuiltProgram("velquor-sandbox");
  std::string scenario = tmp / "scenario.json";
  // A port in use: the second program must not share it.
  std::string busy_port = "timeout 10 " + exe + " --scenario " + scenario + " --data " + tmp.path() +
                          "/other --gateway-port " + std::to_string(sb.gateway) +
                          " --api-port 0 --feed-port 0 >/dev/null 2>&1";
  // "timeout 10" ends a program that did start and then reports 124. Exit status 1 therefore means
  // that the program itself refused.
  int rc = std::system(busy_port.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << rc;
  // The same data folder: one sandbox per folder.
  std::string busy_data = "timeout 10 " + exe + " --scenario " + scenario + " --data " + tmp.path() +
                          "/data --gateway-port 0 --api-port 0 --feed-port 0 >/dev/null 2>&1";
  rc = std::system(busy_data.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << rc;
  // The first sandbox must still answer after both attempts.
  EXPECT_EQ(Get(sb.gateway, "/v1/events?limit=1").status, 200);
  EXPECT_EQ(sb.Stop(), 0);
}

// Runs the scenario file from the source tree instead of a generated one, then compares it with
// the trading rules kept in the same tree, so neither can change its series or windows without the
// other.
TEST(SandboxProcess, ShippedScenarioServesNbaNflAndBothCoins) {
  vqtest::TempDir tmp;
  Sandbox sb;
  std::string scenario = std::string(VELQUOR_SOURCE_DIR) + "/sandbox/scenarios/default.json";
  sb.Start(tmp.path(), "", scenario);
  std::set<std::string> series;
  for (const Json& e : Member(Get(sb.gateway, "/v1/events?live=true&closed=false&active=true&limit=100&offset=0").json(), "events"))
    series.insert(e["seriesSlug"].get<std::string>());
  std::set<std::string> want = {"nba-2025", "nfl-2025", "btc-up-or-down-15m", "btc-up-or-down-1h",
                                "xrp-up-or-down-15m", "xrp-up-or-down-1h"};
  // Further series in the scenario are allowed. Only a missing one fails.
  for (const std::string& s : want) EXPECT_TRUE(series.count(s)) << s;
  EXPECT_EQ(Get(sb.feed, "/products/XRP-USD/ticker").status, 200);

  // The series and windows must be the ones the shipped trading rules trade.
  std::string rules_path = std::string(VELQUOR_SOURCE_DIR) + "/maker/rules/sandbox_rules.json";
  // The comparison is skipped when the rules file is not in the tree.
  if (vqtest::FileExists(rules_path)) {
    Json rules = Json::parse(vqtest::ReadFile(rules_path));
    // The first element of each pair is a prefix, so a rule for "nba-" would be met by the series
    // "nba-2025".
    for (const Json& pair : rules["sports"]) {
      std::string prefix = pair[0];
      bool matched = false;
      for (const std::string& s : series) matched = matched || s.rfind(prefix, 0) == 0;
      EXPECT_TRUE(matched) << "no sandbox series starts with " << prefix;
    }
    Json scenario_doc = Json::parse(vqtest::ReadFile(scenario));
    std::set<std::string> windows, products;
    for (const Json& w : scenario_doc["windows"]) windows.insert(w["name"]);
    for (const Json& c : scenario_doc["coins"]) products.insert(c["product"]);
    // Iterators are used because the window names are the keys of this object. In the coins object
    // below the product is the value, and the key only labels a failure.
    for (auto it = rules["crypto"]["rules"].begin(); it != rules["crypto"]["rules"].end(); ++it)
      EXPECT_TRUE(windows.count(it.key())) << it.key();
    for (auto it = rules["crypto"]["coins"].begin(); it != rules["crypto"]["coins"].end(); ++it)
      EXPECT_TRUE(products.count(it.value().get<std::string>())) << it.key();
  }
  EXPECT_EQ(sb.Stop(SIGINT), 0);
}

}  // namespace
