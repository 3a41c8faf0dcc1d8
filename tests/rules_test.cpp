// Trading rules: opening sealed boxes, the refresh against a scripted service,
// and the readers the engines take their parameters through.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/bot.h"
#include "base/clock.h"
#include "engines/rules.h"
#include "support/test_util.h"
#include "update/base64.h"
#include "update/identity.h"
#include "velquor_config.h"

namespace {

// The comma expression runs libcurl's global setup while statics are initialised, before main and
// so before a test can start a thread, and leaves 0 in the constant. The variable exists only for
// that side effect.
const int kCurlReady = (curl_global_init(CURL_GLOBAL_ALL), 0);

// Gives the 32 raw digest bytes, not hex, because Seal uses them directly as keystream. The digest
// may hold zero bytes, so the string is built with an explicit length.
std::string Sha256(const std::string& s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(d), 32);
}

// The maker's sealing, written out plainly for the tests.
std::string Seal(const std::string& plain, const std::string& key, const std::string& nonce) {
  // A box is nonce, then ciphertext, then tag. Starting from the nonce lets the tag below be
  // computed over everything gathered so far.
  std::string box = nonce;
  for (size_t i = 0; i < plain.size(); ++i) {
    // Each keystream block covers 32 bytes of text: byte 44 takes byte 12 of block 1, since 44 /
    // 32 = 1 and 44 % 32 = 12.
    uint32_t j = static_cast<uint32_t>(i / 32);
    // The block number goes into the hash as four bytes, most significant first, so block 1 is 00
    // 00 00 01. Another byte order would change every block after the first.
    std::string counter = {static_cast<char>(j >> 24), static_cast<char>(j >> 16),
                           static_cast<char>(j >> 8), static_cast<char>(j)};
    // XOR leaves the ciphertext as long as the text, and the same XOR undoes it. The digest is
    // worked out again for each byte, which is slow but fine for texts this short.
    box.push_back(static_cast<char>(plain[i] ^ Sha256(key + nonce + counter)[i % 32]));
  }
  unsigned char tag[32];
  unsigned int n = 0;
  // The tag covers nonce and ciphertext together, so a change in either shows. The key length is
  // fixed at 32, so a caller must pass a key of at least 32 bytes.
  HMAC(EVP_sha256(), key.data(), 32, reinterpret_cast<const unsigned char*>(box.data()),
       box.size(), tag, &n);
  return box + std::string(reinterpret_cast<char*>(tag), 32);
}

// Sixteen bytes long, which the sizes and offsets in the tests below count on: ciphertext starts
// at index 16 of a box. Being fixed, it gives the same box for the same text and key on every run.
const std::string kNonce = "0123456789ABCDEF";

std::string ConfigKey() { return vq::DecodeBase64Lenient(vq::config::kRulesKey); }

// Sealed with the configured key, for the calls that are given no key by the test: OpenRulesBox
// and RefreshRules.
std::string SealedForProgram(const std::string& plain) {
  return vq::EncodeBase64(Seal(plain, ConfigKey(), kNonce));
}

// Reads in binary mode, so line ends stay as they are on disk. A file that cannot be opened gives
// an empty string, which then fails in the JSON parser rather than here.
std::string ReadSourceFile(const std::string& rel) {
  std::ifstream in(std::string(VELQUOR_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every band of "fav", read in order the way the engines go through them.
std::vector<vq::FavBand> AllBands(const vq::Json& rules) {
  std::vector<vq::FavBand> out;
  for (const vq::Json& band : vq::FavBandList(rules)) out.push_back(vq::ReadFavBand(band));
  return out;
}

}  // namespace

// [SECTION] Opening boxes

TEST(RulesBox, KnownAnswerVector) {
  // Key 00..1f, nonce a0..af; the expected box was computed by an independent
  // implementation of the sealing.
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  std::string nonce;
  for (int i = 0xA0; i < 0xB0; ++i) nonce.push_back(static_cast<char>(i));
  const std::string plain = "{\"crypto\":{\"z\":1.5},\"sports\":[[\"nba\",\"NBA\"]]}";
  const std::string expected =
      "oKGio6SlpqeoqaqrrK2ur3Vk6nCpzTXdiCiLC8pWC4ORNJlaqzRNFOdJHOAgikAHIMpRi9COuXG+bUMYNInZMcyE8gON"
      "6Ofz4oCHVGo0Oda3v+smT2pbEN323mH/";
  // Checks the encoder on a known value first; if it were wrong, every comparison after it would
  // mislead, so the test stops here.
  ASSERT_EQ(vq::EncodeBase64(key), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  // Ties the Seal helper to the fixed vector. The other tests build their boxes with Seal, so
  // their results rest on this line.
  EXPECT_EQ(vq::EncodeBase64(Seal(plain, key, nonce)), expected);

  std::string out;
  // Opens the fixed box rather than Seal's output, so a mistake shared by Seal and the reader
  // could not pass unnoticed.
  EXPECT_EQ(vq::OpenRulesBoxWithKey(expected, vq::EncodeBase64(key), out), vq::BoxResult::kOpened);
  EXPECT_EQ(out, plain);

  // 45 bytes of text need two keystream blocks, with counters 0 and 1.
  std::string box = vq::DecodeBase64Lenient(expected);
  // The length 4 is needed because the literal starts with zero bytes, which would otherwise end
  // the string at once.
  std::string block1 = Sha256(key + nonce + std::string("\0\0\0\x01", 4));
  // Skipping the 16 nonce bytes, index 16 + 32 is the first byte of the second block and 16 + 44
  // the last byte of the text, which uses block byte 44 - 32 = 12.
  EXPECT_EQ(static_cast<char>(box[16 + 32] ^ block1[0]), plain[32]);
  EXPECT_EQ(static_cast<char>(box[16 + 44] ^ block1[12]), plain[44]);

  // Another key opens nothing, and a key of the wrong length is refused first.
  std::string other = key;
  // One flipped bit keeps the key at 32 bytes, so the refusal must come from the tag and not from
  // the length check.
  other[31] ^= 1;
  EXPECT_EQ(vq::OpenRulesBoxWithKey(expected, vq::EncodeBase64(other), out), vq::BoxResult::kBadTag);
  // The string still held the text of the earlier successful opening, so this shows that a failed
  // opening clears it.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(vq::OpenRulesBoxWithKey(expected, vq::EncodeBase64(key.substr(0, 31)), out),
            vq::BoxResult::kBadKey);
  EXPECT_EQ(vq::OpenRulesBoxWithKey(expected, vq::EncodeBase64(key + "x"), out),
            vq::BoxResult::kBadKey);
  EXPECT_EQ(vq::OpenRulesBoxWithKey(expected, "not a key", out), vq::BoxResult::kBadKey);
}

// Walks one table of boxes through the two refusals. Anything that decodes to fewer than 48 bytes
// is kTooShort; from 48 bytes on, the tag decides. The good box is 16 + 13 + 32 = 61 bytes, so
// cutting one byte leaves 60, long enough to reach the tag check and fail there.
TEST(RulesBox, RefusesDamagedAndShortBoxes) {
  const std::string key(32, 'k');
  const std::string key_b64 = vq::EncodeBase64(key);
  const std::string good = Seal("{\"slip\":0.01}", key, kNonce);
  const std::string empty_text = Seal("", key, kNonce);
  // 16 bytes of nonce, none of text and 32 of tag: the smallest box there can be, and the base for
  // the 47-byte case.
  ASSERT_EQ(empty_text.size(), 48u);

  // Takes the string by value, so each case damages its own copy. Used below, index 3 lies in the
  // nonce, 17 in the ciphertext and the last one in the tag.
  auto flip = [](std::string s, size_t i) {
    s[i] ^= 0x01;
    return s;
  };
  struct Case {
    const char* name;
    std::string box_b64;
    vq::BoxResult want;
    std::string plain;
  } cases[] = {
      {"good", vq::EncodeBase64(good), vq::BoxResult::kOpened, "{\"slip\":0.01}"},
      {"48 bytes, valid tag: empty text", vq::EncodeBase64(empty_text), vq::BoxResult::kOpened, ""},
      {"47 bytes", vq::EncodeBase64(empty_text.substr(0, 47)), vq::BoxResult::kTooShort, ""},
      {"no box at all", "", vq::BoxResult::kTooShort, ""},
      {"not base64", "%%%%", vq::BoxResult::kTooShort, ""},
      {"last byte changed", vq::EncodeBase64(flip(good, good.size() - 1)), vq::BoxResult::kBadTag, ""},
      {"nonce changed", vq::EncodeBase64(flip(good, 3)), vq::BoxResult::kBadTag, ""},
      {"ciphertext changed", vq::EncodeBase64(flip(good, 17)), vq::BoxResult::kBadTag, ""},
      {"tag cut off", vq::EncodeBase64(good.substr(0, good.size() - 1)), vq::BoxResult::kBadTag, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A value no case expects, so a call that left the output untouched would fail, even where the
    // expected text is empty.
    std::string out = "stale";
    EXPECT_EQ(vq::OpenRulesBoxWithKey(c.box_b64, key_b64, out), c.want);
    EXPECT_EQ(out, c.plain);
  }
}

TEST(RulesBox, EveryBase64FormOpensAlike) {
  const std::string plain = "{\"fav\":[{\"hi\":0.9,\"lo\":0.8,\"sport\":\"NBA\"}],\"max_spread\":0.03}";
  const std::string standard = SealedForProgram(plain);
  std::string url_safe = standard;
  for (char& c : url_safe) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  // Starts from the URL-safe form, so this one differs from the standard form in both alphabet and
  // padding.
  std::string unpadded = url_safe;
  while (unpadded.back() == '=') unpadded.pop_back();
  std::string broken;
  for (size_t i = 0; i < standard.size(); ++i) {
    // Breaks fall after every 19 characters, alternately a space with a line feed and a carriage
    // return with a line feed. Since 19 is not a multiple of 4, most of them split a base64 group
    // of four.
    if (i > 0 && i % 19 == 0) broken += (i % 38 == 0) ? "\r\n" : " \n";
    broken.push_back(standard[i]);
  }
  // Without a plus or slash in the box, the URL-safe form would equal the standard one and prove
  // nothing. This can fail after a change of text, key or nonce.
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos) << "pick a nonce that uses both";
  for (const std::string& form : {standard, url_safe, unpadded, broken}) {
    SCOPED_TRACE(form);
    std::string out;
    EXPECT_TRUE(vq::OpenRulesBox(form, out));
    EXPECT_EQ(out, plain);
  }
}

// [SECTION] Refresh against a scripted service

namespace {

std::atomic<double> g_now{1.7e9};
// The clock hook takes a plain function, so the time it returns has to live in a global that tests
// can move.
double FakeNow() { return g_now.load(); }

// Puts a Bot in front of a loopback service whose answer the test scripts, under a clock that
// moves only when the test moves it. A test sets the reply, calls RefreshRules on its own thread,
// then compares State() and the requests the server recorded.
struct RefreshTest : ::testing::Test {
  vqtest::TempDir tmp;
  vq::KeyStore keys;
  vq::Settings settings;
  // Members are built in the order they are declared, so keys and settings must stay above the bot
  // that is constructed from them.
  vq::Bot bot{keys, settings};
  vqtest::LoopbackServer server;
  // Guards reply_status and reply_body: the server's handler reads them on its own thread while
  // the test may be replacing them.
  std::mutex reply_lock;
  int reply_status = 200;
  std::string reply_body;

  void SetUp() override {
    // The time is a global that earlier tests have moved, so each test sets it back to the same
    // start.
    g_now = 1.7e9;
    vq::SetWallClock(FakeNow);
    server.server.Post("/v1/presets", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(reply_lock);
      res.status = reply_status;
      res.set_content(reply_body, "application/json");
    });
    server.Start();
    vq::SetVendorBaseUrl(server.url());
  }
  // The address and the clock are settings outside the fixture, so both are put back; otherwise
  // later tests would run on a frozen time and call a server that is gone.
  void TearDown() override {
    vq::SetVendorBaseUrl("");
    vq::SetWallClock(nullptr);
  }
  void Reply(int status, const std::string& body) {
    std::lock_guard<std::mutex> g(reply_lock);
    reply_status = status;
    reply_body = body;
  }
  // Standard base64 needs no escaping inside a JSON string, so the box is pasted in as it is. The
  // extra member shows that a reply may carry members the program does not use.
  void ReplyRules(const std::string& plain) {
    Reply(200, "{\"box\":\"" + SealedForProgram(plain) + "\",\"other\":1}");
  }
  struct Seen {
    vq::Json rules;
    double loaded_at;
    bool loaded;
    std::string status;
  };
  // Copies the four fields under one hold of the bot's lock, so they describe the same moment and
  // can be compared after it is released.
  Seen State() {
    std::lock_guard<std::mutex> g(bot.state_lock);
    return {bot.rules, bot.rules_loaded_at, bot.rules_loaded, bot.rules_status};
  }
};

}  // namespace

TEST_F(RefreshTest, InstallsThenWaits1800Seconds) {
  ReplyRules("{\"slip\":0.02,\"sports\":[[\"nba\",\"NBA\"]]}");
  // The quarter second shows that the install time keeps its fraction. It is also exact in a
  // double, so the 1800-second boundary below has no rounding error.
  g_now = 1.7e9 + 0.25;
  vq::RefreshRules(bot);
  Seen s = State();
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.rules, vq::Json::parse("{\"slip\":0.02,\"sports\":[[\"nba\",\"NBA\"]]}"));
  EXPECT_DOUBLE_EQ(s.loaded_at, 1.7e9 + 0.25);
  EXPECT_EQ(s.status, "");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/presets");
  EXPECT_EQ(reqs[0].body,
            "{\"machine\":\"" + vq::ComputeMachineId() + "\",\"product\":\"velquor\"}");
  EXPECT_EQ(reqs[0].headers.find("User-Agent")->second, "dunmarrow/1.0");
  EXPECT_EQ(reqs[0].headers.find("Content-Type")->second, "application/json");

  // No request within 1800 s of the install; the first pass at 1800 s makes one.
  ReplyRules("{\"slip\":0.03}");
  // The service already offers 0.03 here, so an early request would show twice: in the request
  // count and in the installed slip.
  for (double dt : {0.0, 1.0, 1799.0, 1799.9}) {
    g_now = 1.7e9 + 0.25 + dt;
    vq::RefreshRules(bot);
  }
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(State().rules["slip"], 0.02);

  // Exactly 1800 seconds after the install is already due; the boundary belongs to the refresh,
  // not to the wait.
  g_now = 1.7e9 + 0.25 + 1800;
  vq::RefreshRules(bot);
  EXPECT_EQ(server.request_count(), 2u);
  s = State();
  EXPECT_EQ(s.rules, vq::Json::parse("{\"slip\":0.03}"));
  EXPECT_DOUBLE_EQ(s.loaded_at, 1.7e9 + 0.25 + 1800);
  // The wait now counts from the second install, so a pass at the same moment asks for nothing.
  vq::RefreshRules(bot);
  EXPECT_EQ(server.request_count(), 2u);
}

// Runs every bad answer against one bot with the clock standing still. The last case drops four
// base64 characters, which are the first 3 bytes of a 50-byte box, so 47 remain and it falls below
// the smallest size.
TEST_F(RefreshTest, NothingInstalledFromABadAnswer) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"status 404 with a good box", 404, "{\"box\":\"" + SealedForProgram("{}") + "\"}"},
      {"status 201 with a good box", 201, "{\"box\":\"" + SealedForProgram("{}") + "\"}"},
      {"reply not JSON", 200, "<html>"},
      {"reply an array", 200, "[\"" + SealedForProgram("{}") + "\"]"},
      {"no box", 200, "{\"rules\":{}}"},
      {"box not text", 200, "{\"box\":42}"},
      {"box of 48 bytes: empty text is not JSON", 200, "{\"box\":\"" + SealedForProgram("") + "\"}"},
      {"plaintext not JSON", 200, "{\"box\":\"" + SealedForProgram("{\"slip\":") + "\"}"},
      {"sealed with another key", 200,
       "{\"box\":\"" + vq::EncodeBase64(Seal("{}", std::string(32, 'z'), kNonce)) + "\"}"},
      {"box damaged", 200, "{\"box\":\"" + SealedForProgram("{}").substr(4) + "\"}"},
  };
  // Grows by one per case: a failed pass starts no 1800-second wait, so the next pass asks again
  // at once.
  size_t expected_requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(c.status, c.body);
    vq::RefreshRules(bot);
    ++expected_requests;
    Seen s = State();
    EXPECT_FALSE(s.loaded);
    EXPECT_TRUE(s.rules.is_null());
    EXPECT_EQ(s.status, "Downloading the trading rules... (needs internet)");
    EXPECT_EQ(server.request_count(), expected_requests);  // tried on every pass
  }

  // Once a document arrives the text is cleared.
  ReplyRules("[]");  // any JSON value is accepted as a document
  vq::RefreshRules(bot);
  Seen s = State();
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.rules, vq::Json::array());
  EXPECT_EQ(s.status, "");
}

TEST_F(RefreshTest, UnreachableServiceBeforeAndAfterASuccess) {
  int port = server.port();
  // Once the server has stopped, nothing listens on its port and the connection itself fails,
  // unlike the bad answers of the test above.
  server.Stop();
  vq::SetVendorBaseUrl("http://127.0.0.1:" + std::to_string(port));
  vq::RefreshRules(bot);
  Seen s = State();
  EXPECT_FALSE(s.loaded);
  EXPECT_EQ(s.status, vq::kRulesNeedInternetText);
  // Before the first install the line shows the status if there is one and a plain downloading
  // text if not; after it, with an empty status, the line is empty.
  EXPECT_EQ(vq::RulesStatusLine(s.loaded, s.status), "Downloading the trading rules... (needs internet)");
  EXPECT_EQ(vq::RulesStatusLine(false, ""), "Downloading the trading rules...");

  // A second service comes up and serves a document.
  vqtest::LoopbackServer second;
  // The handler reads this on the server's thread while the test changes it, hence the atomic. It
  // is captured by reference and must outlive the server's last request.
  std::atomic<bool> up{true};
  second.server.Post("/v1/presets", [&](const httplib::Request&, httplib::Response& res) {
    if (!up) {
      res.status = 503;
      return;
    }
    res.set_content("{\"box\":\"" + SealedForProgram("{\"retry_s\":60}") + "\"}", "application/json");
  });
  second.Start();
  vq::SetVendorBaseUrl(second.url());
  vq::RefreshRules(bot);
  s = State();
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.status, "");
  EXPECT_EQ(vq::RulesStatusLine(s.loaded, s.status), "");
  const double installed_at = s.loaded_at;

  // Failures after the success keep the old document, its time and an empty
  // status, and every later pass tries again.
  up = false;
  // Makes the next refresh due. Without this step the passes below would send nothing and no
  // failure would be tested.
  g_now = g_now + 1800;
  vq::RefreshRules(bot);
  vq::RefreshRules(bot);
  s = State();
  // One request for the install and one for each of the two passes after it. Both came at the same
  // clock time, so the wait runs from the last success and not from the last attempt.
  EXPECT_EQ(second.request_count(), 3u);
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.rules, vq::Json::parse("{\"retry_s\":60}"));
  EXPECT_DOUBLE_EQ(s.loaded_at, installed_at);
  EXPECT_EQ(s.status, "");

  second.Stop();
  vq::RefreshRules(bot);
  s = State();
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.status, "");
  EXPECT_DOUBLE_EQ(s.loaded_at, installed_at);
}

// [SECTION] Readers

TEST(RulesReaders, DefaultsNumbersAsTextAndCounts) {
  vq::Json empty = vq::Json::object();
  vq::SportsRules s = vq::ReadSportsRules(empty);
  EXPECT_EQ(s.max_spread, 0.03);
  EXPECT_EQ(s.slip, 0.01);
  EXPECT_EQ(s.retry_s, 60);
  EXPECT_EQ(s.fav_max_open, 4);
  vq::ParlayRules p = vq::ReadParlayRules(empty);
  EXPECT_EQ(p.max_open, 2);
  EXPECT_EQ(p.min_legs, 2);
  EXPECT_EQ(p.max_legs, 3);
  EXPECT_EQ(p.max_markup, 0.02);
  vq::CloserRules c = vq::ReadCloserRules(empty);
  EXPECT_EQ(c.lo, 0);
  EXPECT_EQ(c.hi, 0);
  EXPECT_EQ(c.max_open, 3);
  // A null value is read like an empty object, so an engine gets defaults when the member is
  // absent. Sports and crypto have their own defaults for the same names: slip 0.01 against 0.02,
  // retry_s 60 against 10.
  vq::CryptoRules k = vq::ReadCryptoRules(vq::Json());  // no "crypto" member at all
  EXPECT_EQ(k.z, 0);
  EXPECT_EQ(k.hi, 0);
  EXPECT_EQ(k.max_open, 4);
  EXPECT_EQ(k.vol_cap, 2.5);
  EXPECT_EQ(k.one_per_window, 0);
  EXPECT_EQ(k.slip, 0.02);
  EXPECT_EQ(k.retry_s, 10);
  EXPECT_TRUE(vq::FavBandList(empty).empty());
  EXPECT_TRUE(vq::ReadSportPrefixes(empty).empty());
  EXPECT_TRUE(vq::ReadBlockedPrefixes(empty).empty());

  vq::Json doc = vq::Json::parse(R"({"max_spread":"0.05","slip":" 0.02x","retry_s":true,
      "fav_max_open":4.9,"parlay":{"max_legs":"2.7","max_open":-1.5,"min_legs":1e300}})");
  s = vq::ReadSportsRules(doc);
  EXPECT_EQ(s.max_spread, 0.05);
  // Reading number text skips the leading blank and stops at the first character that does not
  // belong, so " 0.02x" gives 0.02.
  EXPECT_EQ(s.slip, 0.02);
  EXPECT_EQ(s.retry_s, 60);  // a boolean is not a number: the default
  EXPECT_EQ(s.fav_max_open, 4);
  p = vq::ReadParlayRules(doc);
  EXPECT_EQ(p.max_legs, 2);
  // Counts drop their fraction towards zero, so -1.5 becomes -1 and not -2, and 4.9 above becomes
  // 4. A negative count is passed on, not raised to 0.
  EXPECT_EQ(p.max_open, -1);
  // Too large for an int, so the reader stops at the largest one; a plain cast from such a double
  // would be undefined.
  EXPECT_EQ(p.min_legs, INT_MAX);
}

TEST(RulesReaders, SportsBandsAndCloser) {
  vq::Json doc = vq::Json::parse(R"({
    "sports": [["nba", "NBA"], ["nba-g", "GLEAGUE"], ["", "ANY"]],
    "block": ["nba-summer"],
    "fav": [{"sport": "NBA", "min_minutes": 60, "max_minutes": "110", "lo": 0.78, "hi": 0.88},
            {"min_minutes": 1}],
    "closer": {"sports": {"NBA": [130, 170], "NFL": ["1", 2], "NHL": [1]}, "lo": "0.92", "max_open": 2}
  })");
  auto sports = vq::ReadSportPrefixes(doc);
  ASSERT_EQ(sports.size(), 3u);
  // The series starts with both "nba" and "nba-g", and order in the document decides, not length.
  // With this list GLEAGUE can never be reached; a longer prefix has to stand before the shorter
  // one, and the empty prefix last.
  EXPECT_EQ(vq::SportOfSeries(sports, "nba-g-league-2025"), "NBA");  // the first pair wins
  EXPECT_EQ(vq::SportOfSeries(sports, "mlb-2025"), "ANY");           // the empty prefix matches all
  EXPECT_EQ(vq::SportOfSeries({}, "nba"), "");
  auto block = vq::ReadBlockedPrefixes(doc);
  EXPECT_TRUE(vq::SeriesBlocked(block, "nba-summer-2025"));
  EXPECT_FALSE(vq::SeriesBlocked(block, "nba-2025"));
  EXPECT_TRUE(vq::SeriesBlocked({""}, "anything"));

  auto bands = AllBands(doc);
  ASSERT_EQ(bands.size(), 2u);
  // Bands take numbers written as text, while the closer's windows below refuse them.
  EXPECT_EQ(bands[0].max_minutes, 110);
  EXPECT_EQ(bands[1].sport, "");
  // A missing bound reads as 0, and as the upper bound is excluded, no positive price fits such a
  // band.
  EXPECT_EQ(bands[1].hi, 0);
  struct BandCase {
    double mins, price;
    bool match;
  } band_cases[] = {{60, 0.78, true}, {109.99, 0.8799, true}, {110, 0.8, false},
                    {59.99, 0.8, false}, {70, 0.88, false},   {70, 0.7799, false}};
  // Both ranges include their lower end and exclude their upper one: 60 minutes at 0.78 matches,
  // while 110 minutes or a price of 0.88 does not. Bands that share an edge therefore never both
  // match there.
  for (const auto& bc : band_cases)
    EXPECT_EQ(vq::BandMatches(bands[0], "NBA", bc.mins, bc.price), bc.match) << bc.mins << " " << bc.price;
  EXPECT_FALSE(vq::BandMatches(bands[0], "NFL", 70, 0.8));

  vq::CloserRules c = vq::ReadCloserRules(doc);
  EXPECT_EQ(c.lo, 0.92);
  EXPECT_EQ(c.hi, 0);
  EXPECT_EQ(c.max_open, 2);
  // Values no window in the document has, so the checks below show that both outputs were written.
  double start = -1, end = -1;
  EXPECT_TRUE(vq::ReadCloserWindow(doc, "NBA", start, end));
  EXPECT_EQ(start, 130);
  EXPECT_EQ(end, 170);
  // A sport without a window is an ordinary answer, false, and not an error; only a wrong shape
  // throws.
  EXPECT_FALSE(vq::ReadCloserWindow(doc, "MLB", start, end));
  EXPECT_THROW(vq::ReadCloserWindow(doc, "NFL", start, end), vq::Json::type_error);  // strict numbers
  EXPECT_THROW(vq::ReadCloserWindow(doc, "NHL", start, end), vq::Json::type_error);  // two of them

  // Wrong shapes end the pass with a JSON error.
  const char* broken[] = {R"({"closer": 5})", R"({"closer": {"lo": 0.9}})", R"({"closer": {"sports": []}})"};
  for (const char* text : broken)
    EXPECT_THROW(vq::ReadCloserWindow(vq::Json::parse(text), "NBA", start, end), vq::Json::exception) << text;
  // With no "closer" at all the window reader throws, although ReadCloserRules gives defaults for
  // the same document.
  EXPECT_THROW(vq::ReadCloserWindow(vq::Json::object(), "NBA", start, end), vq::Json::exception);
  EXPECT_THROW(vq::ReadSportPrefixes(vq::Json::parse(R"({"sports": [["nba"]]})")), vq::Json::exception);
  EXPECT_THROW(vq::ReadSportPrefixes(vq::Json::parse(R"({"sports": [["nba", 1]]})")), vq::Json::exception);
  EXPECT_THROW(vq::ReadBlockedPrefixes(vq::Json::parse(R"({"block": [1]})")), vq::Json::exception);
  // A "fav" of the wrong type throws, while a missing one gives an empty list.
  EXPECT_THROW(vq::FavBandList(vq::Json::parse(R"({"fav": 3})")), vq::Json::exception);
  EXPECT_THROW(vq::ReadFavBand(vq::Json(3)), vq::Json::exception);
  EXPECT_THROW(vq::ReadFavBand(vq::Json::parse(R"({"sport": 1})")), vq::Json::exception);
}

TEST(RulesReaders, CryptoWindowsAndOverrides) {
  vq::Json crypto = vq::Json::parse(R"({
    "z": 1.5, "lo": 0.6, "hi": 0.95,
    "rules": {
      "15m": {"step": 15.9, "a": 0.5, "b": 3, "z": 1.6, "coins": {"xrp": {"z": "1.8", "lo": 0.65, "b": 2}}},
      "1h": {"step": 60, "a": 1, "b": 6},
      "bad": {"step": "15"},
      "zero": {"step": 0.5},
      "none": {}
    }
  })");
  const vq::Json& rules = crypto["rules"];
  EXPECT_EQ(vq::ReadWindowStep(rules["15m"]), 15);
  EXPECT_EQ(vq::ReadWindowStep(rules["1h"]), 60);
  // A step has no default and is not read from text. The 0.5 of "zero" loses its fraction and
  // becomes 0, which is refused like a missing step.
  for (const char* name : {"bad", "zero", "none"})
    EXPECT_THROW(vq::ReadWindowStep(rules[name]), vq::Json::type_error) << name;

  struct Case {
    const char* window;
    const char* coin;
    double a, b, z, lo;
  } cases[] = {
      {"15m", "xrp", 0.5, 2, 1.8, 0.65},  // override wins where it speaks
      {"15m", "btc", 0.5, 3, 1.6, 0.6},   // no override: the window, then the crypto object
      {"1h", "btc", 1, 6, 1.5, 0.6},      // the window has no "z": the crypto object's
  };
  // Each value is looked up on its own: for xrp in the 15m window, a is the window's 0.5, while b,
  // z and lo come from the override, with z given as text.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.coin);
    vq::WindowParams p = vq::ReadWindowParams(crypto, rules[c.window], c.coin);
    EXPECT_EQ(p.a, c.a);
    EXPECT_EQ(p.b, c.b);
    EXPECT_EQ(p.z_min, c.z);
    EXPECT_EQ(p.lo, c.lo);
  }
  vq::WindowParams none = vq::ReadWindowParams(vq::Json(), vq::Json(), "btc");
  EXPECT_EQ(none.a, 0);
  EXPECT_EQ(none.z_min, 0);
}

// Checks how the shipped numbers relate to each other, mostly without fixing their values, so the
// file can be tuned as long as each engine still has a range it can act in.
TEST(RulesReaders, ShippedSandboxRulesGiveEveryEngineWork) {
  vq::Json doc = vq::Json::parse(ReadSourceFile("maker/rules/sandbox_rules.json"));
  auto sports = vq::ReadSportPrefixes(doc);
  EXPECT_EQ(vq::SportOfSeries(sports, "nba-2025"), "NBA");
  EXPECT_EQ(vq::SportOfSeries(sports, "nfl-2025"), "NFL");
  EXPECT_FALSE(vq::SeriesBlocked(vq::ReadBlockedPrefixes(doc), "nba-2025"));

  auto bands = AllBands(doc);
  for (const char* sport : {"NBA", "NFL"}) {
    SCOPED_TRACE(sport);
    int n = 0;
    for (const auto& b : bands) {
      if (b.sport != sport) continue;
      ++n;
      EXPECT_LT(b.min_minutes, b.max_minutes);
      EXPECT_GT(b.lo, 0.5);
      EXPECT_LT(b.lo, b.hi);
      EXPECT_LT(b.hi, 1);
    }
    // The checks in the loop would pass for a sport with no bands at all, so the count is what
    // proves there is one.
    EXPECT_GT(n, 0);
    double start = 0, end = 0;
    ASSERT_TRUE(vq::ReadCloserWindow(doc, sport, start, end));
    EXPECT_LT(start, end);
  }
  vq::CloserRules closer = vq::ReadCloserRules(doc);
  EXPECT_LT(closer.lo, closer.hi);
  EXPECT_GT(closer.max_open, 0);
  vq::SportsRules s = vq::ReadSportsRules(doc);
  EXPECT_GT(s.max_spread, 0);
  EXPECT_GT(s.fav_max_open, 0);
  vq::ParlayRules p = vq::ReadParlayRules(doc);
  // If the least number of legs were above the greatest, no parlay could have an allowed size.
  EXPECT_LE(p.min_legs, p.max_legs);

  // at() throws when a member is missing, whereas operator[] on a document that is not const would
  // quietly add a null.
  const vq::Json& crypto = doc.at("crypto");
  vq::CryptoRules k = vq::ReadCryptoRules(crypto);
  EXPECT_LT(k.lo, k.hi);
  EXPECT_LT(k.hi, 1);
  EXPECT_EQ(crypto.at("coins").at("btc"), "BTC-USD");
  EXPECT_EQ(crypto.at("coins").at("xrp"), "XRP-USD");
  EXPECT_EQ(vq::ReadWindowStep(crypto.at("rules").at("15m")), 15);
  EXPECT_EQ(vq::ReadWindowStep(crypto.at("rules").at("1h")), 60);
  for (const auto& [name, window] : crypto.at("rules").items()) {
    for (const char* coin : {"btc", "xrp"}) {
      vq::WindowParams w = vq::ReadWindowParams(crypto, window, coin);
      SCOPED_TRACE(name + " " + coin);
      // Together with the next line this keeps a and b in order and b within the window's own
      // step, for each window and both coins.
      EXPECT_LE(w.a, w.b);
      EXPECT_LE(w.b, vq::ReadWindowStep(window));
      EXPECT_GT(w.z_min, 0);
      // The lower price may come from the coin, the window or the crypto object, but it is held
      // against the one upper price of the crypto object. An override at or above that would leave
      // the coin no price range.
      EXPECT_LT(w.lo, k.hi);
    }
  }
}
