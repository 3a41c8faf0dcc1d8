// Signed requests: Ed25519 against RFC 8032 section 7.1, the signed message and
// the five headers byte for byte, and real requests checked by a loopback API
// that verifies signature and timestamp the way the exchange does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "exchange/endpoints.h"
#include "exchange/exchange_index.h"
#include "exchange/signed_request.h"
#include "support/exchange_server.h"
#include "support/test_util.h"

using namespace vq;
using vqtest::Hex;
using vqtest::Unhex;

namespace {

// Both endpoints point at one test server for as long as the object lives. The destructor resets
// them, so a test that leaves early through a failed ASSERT does not leave the next test aimed at
// a server that is gone.
struct ApiAt {
  explicit ApiAt(const std::string& url) { SetExchangeEndpoints({url, url}); }
  ~ApiAt() { ResetExchangeEndpoints(); }
};

// Both fields change under the store's own lock, so code that reads them under the same lock
// cannot pair one key's id with another key's secret. The values are stored unchecked, which lets
// tests put in malformed keys on purpose.
void Hold(KeyStore& ks, const std::string& key_id, const std::string& secret) {
  std::lock_guard<std::mutex> g(ks.lock);
  ks.key_id = key_id;
  ks.secret = secret;
}

std::string Header(const vqtest::Recorded& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string("<none>") : it->second;
}

double FixedClock() { return 1700000000.5; }  // exactly representable: ms 1700000000500

}  // namespace

TEST(SignEd25519, Rfc8032Section71Tests1To3) {
  struct Vector {
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  // The messages are zero, one and two bytes long once decoded from hex, so the first vector also
  // covers signing an empty message.
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Vector& v : vectors) {
    std::string seed = Unhex(v.secret);
    std::string message = Unhex(v.message);
    // The typed vector is itself checked: its public key belongs to its secret
    // and its signature verifies under OpenSSL.
    ASSERT_EQ(Hex(vqtest::Ed25519PublicKey(seed)), v.public_key);
    ASSERT_TRUE(vqtest::Ed25519Verify(Unhex(v.public_key), message, Unhex(v.signature)));

    std::string sig;
    ASSERT_TRUE(SignEd25519(seed, message, sig));
    // Ed25519 signatures are deterministic: the same seed and message give the same 64 bytes, so
    // the result can be compared exactly and not just verified.
    EXPECT_EQ(Hex(sig), v.signature);
  }
  // The seed must be exactly 32 bytes; 31 and 33 lie on either side. The output starts as "junk"
  // to show that a refused call clears it, so a caller cannot mistake old content for a signature.
  std::string sig = "junk";
  EXPECT_FALSE(SignEd25519(std::string(31, 'a'), "m", sig));
  EXPECT_TRUE(sig.empty());
  EXPECT_FALSE(SignEd25519(std::string(33, 'a'), "m", sig));
}

TEST(SignedRequest, HeadersAndSignatureByteForByte) {
  // The raw listener keeps the header lines in the order they were sent.
  vqtest::RawServer raw(vqtest::RawServer::Mode::kReply,
                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  ApiAt api(raw.url());
  vqtest::TestKey key = vqtest::MakeTestKey("key-abc", 1);
  KeyStore ks;
  Hold(ks, key.key_id, key.seed);
  SetWallClock(FixedClock);
  HttpResponse r = SignedRequest(ks, "GET", "/v1/account/balances");
  // The system clock comes back before the first assertion, so a failing ASSERT below cannot leave
  // the clock frozen for later tests.
  SetWallClock(nullptr);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");

  std::string expected_sig;
  // The signed text is timestamp, method and path joined with no separator. The fixed clock's
  // 1700000000.5 s gives the leading 1700000000500.
  ASSERT_TRUE(SignEd25519(key.seed, "1700000000500GET/v1/account/balances", expected_sig));
  std::string sig_b64 = vqtest::B64(expected_sig);
  // Base64 turns 3 bytes into 4 characters. 64 bytes are 21 full groups and one byte over, so 22
  // groups or 88 characters, and the last group ends in two padding signs.
  ASSERT_EQ(sig_b64.size(), 88u);
  EXPECT_EQ(sig_b64.substr(86), "==");
  EXPECT_TRUE(vqtest::Ed25519Verify(key.public_key, "1700000000500GET/v1/account/balances",
                                    expected_sig));

  ASSERT_EQ(raw.received().size(), 1u);
  std::string head = raw.received()[0];
  EXPECT_EQ(head.rfind("GET /v1/account/balances HTTP/1.1\r\n", 0), 0u) << head;
  std::vector<std::string> ours;
  // The HTTP client may add header lines of its own, so the list is reduced to the names under
  // test. Their order is kept because it is part of what is compared.
  for (const std::string& line : vqtest::HeaderLines(head))
    if (line.rfind("Accept:", 0) == 0 || line.rfind("Content-Type:", 0) == 0 ||
        line.rfind("X-PM-", 0) == 0)
      ours.push_back(line);
  const std::vector<std::string> want = {
      "Accept: application/json",
      "Content-Type: application/json",
      "X-PM-Access-Key: key-abc",
      "X-PM-Timestamp: 1700000000500",
      "X-PM-Signature: " + sig_b64,
  };
  // Comparing whole vectors checks values, order and count at once: a header sent twice or in
  // another place fails here.
  EXPECT_EQ(ours, want) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << "a GET carries no body";
}

TEST(TimestampMillisText, CutsTheFractionOff) {
  // Times 1000 this is 1700000000999.5. Rounding would give 1700000001000, a millisecond that has
  // not begun yet, so the fraction has to be cut off.
  SetWallClock([] { return 1700000000.9995; });
  EXPECT_EQ(TimestampMillisText(), "1700000000999");
  SetWallClock([] { return 1.25; });
  EXPECT_EQ(TimestampMillisText(), "1250");
  // The double nearest 1700000000.001 lies 72 ns below that edge; times 1000
  // it rounds up onto it, but the millisecond has not begun.
  SetWallClock([] { return 1700000000.001; });
  EXPECT_EQ(TimestampMillisText(), "1700000000000");

  // A clock counting whole nanoseconds, one nanosecond before a millisecond
  // edge: as a double of seconds this instant is already the next millisecond.
  struct Case {
    // Doubles near 1.7e9 are about 238 ns apart, so 1700000000.999999999 s would be stored as
    // 1700000001.0. The expected texts are the nanosecond count divided by 1000000 with the rest
    // dropped, which needs integers all the way.
    long long ns;
    const char* want;
  } cases[] = {
      {1700000000999999999LL, "1700000000999"},
      {1700000001000000000LL, "1700000001000"},
      {1700000001000999999LL, "1700000001000"},
      {1765000000123999999LL, "1765000000123"},
  };
  for (const Case& c : cases) {
    // A static local can be used without a capture, so the lambda below stays captureless and
    // converts to a plain function pointer.
    static long long now_ns;
    now_ns = c.ns;
    SetWallClockNanos([] { return now_ns; });
    EXPECT_EQ(TimestampMillisText(), c.want) << c.ns;
  }
  // This call alone has to bring the system clock back, although the seconds clock set earlier in
  // the test was not reset: the bounds below are taken from system_clock.
  SetWallClockNanos(nullptr);

  // The text is bracketed by two readings cut to milliseconds in the same way, so it must lie
  // between them, both ends included, as long as the system clock is not set back in between.
  const long long before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string text = TimestampMillisText();
  const long long after = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
  // Asserted before std::stoll, which throws on empty text and would hide the real failure.
  // Present-day millisecond times have 13 digits.
  ASSERT_EQ(text.size(), 13u);
  EXPECT_GE(std::stoll(text), before);
  EXPECT_LE(std::stoll(text), after);
}

// Each test starts from a state in which a signed request is accepted: the server knows the key,
// the endpoints lead to the server, and the store holds the same key. Tests then change one thing
// and look at what arrived or was refused.
class SignedApi : public ::testing::Test {
 protected:
  void SetUp() override {
    key = vqtest::MakeTestKey("key-1", 7);
    api.AddKey(key);
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.status = 200;
      res.set_content("{\"ok\":true}", "application/json");
      (void)req;
    };
    // The pattern matches any path, so an answer other than 200 does not come from a missing route
    // but from the server's checks or from a request that was not sent.
    for (const char* m : {"GET", "POST", "PUT", "DELETE"}) api.Route(m, ".*", echo);
    api.Start();
    endpoints = std::make_unique<ApiAt>(api.url());
    Hold(ks, key.key_id, key.seed);
  }
  vqtest::TestKey key;
  vqtest::SignedApiServer api;
  // A pointer because ApiAt needs the url when it is constructed, which is not known until SetUp.
  // Members are destroyed in reverse order, so the endpoints are reset before the server declared
  // above goes away.
  std::unique_ptr<ApiAt> endpoints;
  KeyStore ks;
};

TEST_F(SignedApi, QueryIsSentButNotSigned) {
  std::string path = exchange_index::RfqQuotesPath("rfq-123");
  HttpResponse r = SignedRequest(ks, "GET", path);
  // A request can fail without the server having rejected it, for instance when it never arrived.
  // The list is then empty and must not be indexed for the message.
  EXPECT_EQ(r.status, 200) << (api.rejections().empty() ? "" : api.rejections()[0]);
  auto reqs = api.http.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/rfqs/quotes?rfqId=rfq-123");
  // The server accepted a signature over the path without the query; prove it
  // did not also accept one over the whole target.
  std::string ts = Header(reqs[0], "X-PM-Timestamp");
  std::string sig = vqtest::UnB64(Header(reqs[0], "X-PM-Signature"));
  EXPECT_TRUE(vqtest::Ed25519Verify(key.public_key, ts + "GET/v1/rfqs/quotes", sig));
  EXPECT_FALSE(vqtest::Ed25519Verify(key.public_key, ts + "GET" + path, sig));
}

TEST_F(SignedApi, EncodedPathIsThePathSignedAndSent) {
  // Ids with a space, a slash, dots and a question mark must each stay one path segment. Left raw,
  // "q?2" would start a query, and everything from there on would drop out of the signed part.
  std::string path = exchange_index::RfqAcceptQuotePath("r 1/..", "q?2");
  HttpResponse r = SignedRequest(ks, "PUT", path);
  EXPECT_EQ(r.status, 200) << (api.rejections().empty() ? "" : api.rejections()[0]);
  ASSERT_EQ(api.http.request_count(), 1u);
  // The 200 above shows that the signature covers the encoded text. This line shows that the
  // client did not encode it a second time, which would turn %20 into %2520.
  EXPECT_EQ(api.http.requests()[0].target, "/v1/rfqs/r%201%2F%2E%2E/quotes/q%3F2/accept");
}

TEST_F(SignedApi, BodyRulesPerMethod) {
  Json body = {{"zeta", 1}, {"alpha", "caf\xc3\xa9"}, {"mid", {{"b", true}, {"a", nullptr}}}};
  EXPECT_EQ(SignedRequest(ks, "POST", "/v1/orders", body).status, 200);
  EXPECT_EQ(SignedRequest(ks, "POST", "/v1/rfqs").status, 200);
  EXPECT_EQ(SignedRequest(ks, "DELETE", "/v1/rfqs/r-1").status, 200);
  EXPECT_EQ(SignedRequest(ks, "PUT", "/v1/rfqs/r-1/quotes/q-1/accept").status, 200);
  // The streamed text is evaluated only when the check fails, which means the list has an entry,
  // so the index is valid there.
  EXPECT_TRUE(api.rejections().empty()) << api.rejections()[0];

  auto reqs = api.http.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "{\"alpha\":\"caf\xc3\xa9\",\"mid\":{\"a\":null,\"b\":true},\"zeta\":1}");
  EXPECT_EQ(Header(reqs[0], "Content-Type"), "application/json");
  // Body-less POST: zero-length body, JSON content type all the same.
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(Header(reqs[1], "Content-Length"), "0");
  EXPECT_EQ(Header(reqs[1], "Content-Type"), "application/json");
  // Body-less DELETE: no body at all.
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(Header(reqs[2], "Content-Length"), "<none>");
  EXPECT_EQ(Header(reqs[2], "Transfer-Encoding"), "<none>");
  EXPECT_EQ(reqs[3].method, "PUT");
  // A PUT without a body follows the POST rule and states a zero length, unlike the DELETE, which
  // states none.
  EXPECT_EQ(Header(reqs[3], "Content-Length"), "0");
  for (const auto& r : reqs) EXPECT_EQ(Header(r, "Accept"), "application/json");
}

TEST_F(SignedApi, IncompleteOrUnsafeKeySendsNothing) {
  struct Case {
    std::string key_id;
    std::string secret;
  };
  // Secrets of 31, 33, 64 and 0 bytes are refused, and so are ids that are empty or hold control
  // characters: a CR LF would begin a new header line. The last id needs the explicit length 6,
  // because a plain literal would end at the NUL and give the valid "key-1".
  const std::vector<Case> cases = {
      {"key-1", key.seed.substr(0, 31)},
      {"key-1", key.seed + "x"},
      {"key-1", key.seed + key.public_key},  // 64 bytes are not held as a key
      {"", key.seed},
      {"key-1", ""},
      {"key-1\r\nX-Injected: 1", key.seed},
      {std::string("key-1\0", 6), key.seed},
  };
  for (const Case& c : cases) {
    KeyStore bad;
    Hold(bad, c.key_id, c.secret);
    HttpResponse r = SignedRequest(bad, "POST", "/v1/orders", Json{{"a", 1}});
    // Status 0 with an empty body is how a request that was never sent looks to the caller; no
    // exception is thrown for a bad key.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(api.http.request_count(), 0u);
}

TEST_F(SignedApi, ServerRejectsForeignKeyAndWrongSecret) {
  // The verifying server is not a rubber stamp: a wrong secret or an unknown
  // Key ID is refused with 401.
  KeyStore wrong_secret;
  // The id is one the server knows and the seed belongs to another key, so the refusal must come
  // from the signature and not from the lookup.
  Hold(wrong_secret, key.key_id, vqtest::MakeTestKey("x", 99).seed);
  EXPECT_EQ(SignedRequest(wrong_secret, "GET", "/v1/account/balances").status, 401);
  KeyStore unknown;
  Hold(unknown, "key-2", key.seed);
  EXPECT_EQ(SignedRequest(unknown, "GET", "/v1/account/balances").status, 401);
  // A stale clock is refused too.
  SetWallClock([] { return 1000000000.0; });
  // The key store is the good one here, so the old time is the one thing left to refuse.
  EXPECT_EQ(SignedRequest(ks, "GET", "/v1/account/balances").status, 401);
  SetWallClock(nullptr);
  // The requests ran one after another, so the rejections stand in the order of the calls above
  // and can be checked by index.
  auto rej = api.rejections();
  ASSERT_EQ(rej.size(), 3u);
  EXPECT_NE(rej[0].find("bad signature"), std::string::npos);
  EXPECT_NE(rej[1].find("unknown key id"), std::string::npos);
  EXPECT_NE(rej[2].find("timestamp"), std::string::npos);
}

TEST_F(SignedApi, InvalidUtf8BodyThrowsAndSendsNothing) {
  Json body = {{"marketSlug", std::string("bad\xff")}};
  // The byte 0xff cannot occur in UTF-8, so turning the body into text throws. Callers must expect
  // this exception, whereas an incomplete key gives status 0; in both cases nothing has reached
  // the server.
  EXPECT_THROW(SignedRequest(ks, "POST", "/v1/orders", body), Json::type_error);
  EXPECT_EQ(api.http.request_count(), 0u);
}

TEST_F(SignedApi, KeyReplacedWhileWorkersSign) {
  // Workers sign while the key is swapped between two complete keys and
  // erased: every request that goes out is signed by one whole key.
  vqtest::TestKey other = vqtest::MakeTestKey("key-2", 50);
  // With both keys registered, a request signed by either whole key passes, while a mixed pair,
  // such as the id "key-2" with the first key's seed, would be rejected and show up below.
  api.AddKey(other);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, answered{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t)
    workers.emplace_back([&] {
      while (!stop.load()) {
        HttpResponse r = SignedRequest(ks, "GET", "/v1/account/balances");
        // While the store is erased the call returns status 0. Those rounds are not counted, so
        // "sent" holds just the requests that got an answer.
        if (r.status != 0) ++sent;
        if (r.status == 200) ++answered;
      }
    });
  // The store cycles through the second key, the first key and no key. The pause of at least 1 ms
  // per step gives the workers time to sign in each state.
  for (int i = 0; i < 200; ++i) {
    if (i % 3 == 0) Hold(ks, other.key_id, other.seed);
    else if (i % 3 == 1) Hold(ks, key.key_id, key.seed);
    else Hold(ks, "", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.store(true);
  for (auto& w : workers) w.join();
  // Without this check the equality below would also hold if no request had gone out at all.
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(answered.load(), sent.load());
  EXPECT_TRUE(api.rejections().empty()) << api.rejections()[0];
}
