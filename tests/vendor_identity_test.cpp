// Identity towards the maker's service: machine identifier, base64 reading,
// the maker signature check, and the POST transfer to the service.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "support/test_util.h"
#include "update/base64.h"
#include "update/identity.h"
#include "velquor_config.h"

namespace {

const int kCurlReady = (curl_global_init(CURL_GLOBAL_ALL), 0);

std::string Sha256First16Hex(const std::string& input) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), d, &n, EVP_sha256(), nullptr);
  char buf[33];
  for (int i = 0; i < 16; ++i) std::snprintf(buf + 2 * i, 3, "%02x", d[i]);
  return std::string(buf, 32);
}

// A fresh Ed25519 key pair: raw 32-byte seed and public key.
struct TestKey {
  std::string seed, pub;
};
TestKey NewKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  unsigned char buf[32];
  size_t len = 32;
  TestKey t;
  EVP_PKEY_get_raw_private_key(k, buf, &len);
  t.seed.assign(reinterpret_cast<char*>(buf), 32);
  len = 32;
  EVP_PKEY_get_raw_public_key(k, buf, &len);
  t.pub.assign(reinterpret_cast<char*>(buf), 32);
  EVP_PKEY_free(k);
  return t;
}

std::string Sign(const std::string& seed, const std::string& msg) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = 64;
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k);
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return std::string(reinterpret_cast<char*>(sig), 64);
}

std::string UrlSafeUnpadded(std::string b64) {
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

}  // namespace

// [SECTION] Machine identifier

TEST(MachineId, IsThirtyTwoLowerCaseHexOfPrefixAndSource) {
  ASSERT_EQ(std::strlen(vq::MachineIdPrefix), 7u);
  const std::regex shape("^[0-9a-f]{32}$");
  struct Case {
    std::string source;
    std::string hashed;  // what follows the prefix in the hash input
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {"", "unknown-machine"},                 // nothing readable
      {std::string("\0abc", 4), "unknown-machine"},  // the text ends at once
      {std::string("ab\0cd", 5), "ab"},        // a zero unit ends the text
      {"abc\xC3\xA9", "abci"},                 // U+00E9 keeps its low seven bits: 'i'
      {"abc\xE9", "abci"},                     // a stray byte counts as one unit
      {"x\xE2\x82\xAC", "x\x2C"},              // U+20AC -> 0xAC & 0x7F = ','
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hashed);
    std::string id = vq::MachineIdFromSource(c.source);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    EXPECT_EQ(id, Sha256First16Hex(std::string(vq::MachineIdPrefix) + c.hashed));
  }
  // Two machines without an identifier share one; a fixed vector for the default prefix.
  EXPECT_EQ(vq::MachineIdFromSource(""), vq::MachineIdFromSource(std::string(1, '\0')));
  if (std::string(vq::MachineIdPrefix) == "vq-mid1") {
    EXPECT_EQ(vq::MachineIdFromSource(""), "8ebc48f1462584b059d67998fede059d");
    EXPECT_EQ(vq::MachineIdFromSource("abc\xC3\xA9"), "0c7ce4b00b3cc849dde94af3d79cabae");
  }
}

TEST(MachineId, ComputedFromThePlatformSourceEveryTime) {
  std::string a = vq::ComputeMachineId();
  EXPECT_EQ(a, vq::MachineIdFromSource(vq::platform::MachineIdSource()));
  EXPECT_EQ(a, vq::ComputeMachineId());
  EXPECT_TRUE(std::regex_match(a, std::regex("^[0-9a-f]{32}$"))) << a;
}

// [SECTION] Base64 as the program reads keys and boxes

TEST(Base64, LenientAcceptsBothAlphabetsBreaksAndMissingPadding) {
  const std::string bytes("\xfb\xff\xbe\x00\x01z", 6);  // encodes with '+' and '/'
  const std::string std_b64 = vq::EncodeBase64(bytes);
  ASSERT_EQ(std_b64, "+/++AAF6");
  struct Case {
    std::string text;
    std::string want;  // empty: refused
  } cases[] = {
      {"+/++AAF6", bytes},
      {"-_--AAF6", bytes},
      {"+/++\r\nAA F6\n", bytes},
      {"aGk", "hi"},
      {"aGk=", "hi"},
      {"aA", "h"},
      {"aGk\t", ""},   // a tab is not dropped and is not base64
      {"\t\t\t\taGk=", ""},  // nor at the front or the end, where the block
      {"aGk=\t\t\t\t", ""},  // decoder itself would trim it
      {"  \r\naGk=\r\n", "hi"},
      {"a*Gk", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vq::DecodeBase64Lenient(c.text), c.want);
  }
}

// [SECTION] Development keys

std::string ReadDevKey(const char* name) {
  std::ifstream in(std::string(VELQUOR_SOURCE_DIR) + "/maker/devkeys/" + name);
  std::string text;
  std::getline(in, text);
  return text;
}

// A production build refuses to start when its rules key or maker key has the
// bytes of a development key, whichever way the configuration wrote them.
TEST(DevelopmentKeys, RecognisedByTheirBytesInEveryWriting) {
  for (const char* name : {"rules_key.b64", "maker_public.b64"}) {
    const std::string dev = ReadDevKey(name);
    ASSERT_EQ(dev.size(), 44u) << name;
    std::string low_bits = dev;
    low_bits[42] = static_cast<char>(low_bits[42] + 1);  // an unused low bit set
    std::string url_safe = dev;
    for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    for (const std::string& text :
         {dev, dev.substr(0, 43), low_bits, " " + dev + "\n", dev.substr(0, 20) + " \r\n" + dev.substr(20),
          url_safe}) {
      SCOPED_TRACE(std::string(name) + " as \"" + text + "\"");
      EXPECT_TRUE(vq::IsDevelopmentKey(text));
    }
  }
  EXPECT_FALSE(vq::IsDevelopmentKey(std::string(43, 'B') + "="));
  EXPECT_FALSE(vq::IsDevelopmentKey(""));
  EXPECT_FALSE(vq::IsDevelopmentKey(ReadDevKey("rules_key.b64").substr(0, 40)));
  // This sandbox build carries the development keys, and says so.
  EXPECT_FALSE(vq::config::kIsProduction);
  EXPECT_TRUE(vq::BuiltWithDevelopmentKey());
}

// [SECTION] Signature check

TEST(MakerSignature, AcceptsOnlyTheExactMessageAndAWellFormedSignature) {
  TestKey key = NewKey();
  const std::string pub = vq::EncodeBase64(key.pub);
  const std::string digest(64, 'a');
  const std::string message = "11|" + digest;
  const std::string sig = Sign(key.seed, message);
  const std::string b64 = vq::EncodeBase64(sig);
  ASSERT_EQ(b64.size(), 88u);

  std::string with_lf = b64;
  with_lf.insert(40, "\n");
  // White space in groups of four keeps the length a multiple of four, so
  // only the white space itself can make these fail.
  std::string with_lfs = b64;
  with_lfs.insert(44, "\n\n\n\n");
  struct Case {
    const char* name;
    std::string message, sig_b64, pub_b64;
    bool ok;
  } cases[] = {
      {"standard, padded", message, b64, pub, true},
      {"url-safe, unpadded", message, UrlSafeUnpadded(b64), pub, true},
      {"line feed inside", message, with_lf, pub, false},
      {"trailing line feed", message, b64 + "\n", pub, false},
      {"leading blank", message, " " + b64, pub, false},
      {"four leading blanks", message, "    " + b64, pub, false},
      {"four leading tabs", message, "\t\t\t\t" + b64, pub, false},
      {"four trailing line feeds", message, b64 + "\n\n\n\n", pub, false},
      {"trailing carriage returns", message, b64 + "\r\n\r\n", pub, false},
      {"four line feeds inside", message, with_lfs, pub, false},
      {"blank key text", message, b64, "    " + pub, false},
      {"63 bytes", message, vq::EncodeBase64(sig.substr(0, 63)), pub, false},
      {"65 bytes", message, vq::EncodeBase64(sig + "x"), pub, false},
      {"other build", "12|" + digest, b64, pub, false},
      {"one digest byte", "11|" + digest.substr(0, 63) + "b", b64, pub, false},
      {"message with terminator", message + std::string(1, '\0'), b64, pub, false},
      {"flipped signature bit", message, vq::EncodeBase64(std::string(1, sig[0] ^ 1) + sig.substr(1)), pub, false},
      {"other key", message, b64, vq::EncodeBase64(NewKey().pub), false},
      {"key of 31 bytes", message, b64, vq::EncodeBase64(key.pub.substr(0, 31)), false},
      {"not base64", message, "!!!!", pub, false},
      {"empty", message, "", pub, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vq::VerifyEd25519Signature(c.message, c.sig_b64, c.pub_b64), c.ok);
  }
  // The same line feed inside a stored key text is simply dropped by the lenient reader.
  EXPECT_EQ(vq::DecodeBase64Lenient(with_lf), sig);
}

TEST(MakerSignature, ChecksAgainstTheConfiguredMakerKey) {
  // The sandbox profile's maker key is the development pair in maker/devkeys.
  std::ifstream in(std::string(VELQUOR_SOURCE_DIR) + "/maker/devkeys/maker_seed.b64");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string seed = vq::DecodeBase64Lenient(ss.str());
  ASSERT_EQ(seed.size(), 32u);
  std::string message = "11|" + std::string(64, 'c');
  std::string sig = vq::EncodeBase64(Sign(seed, message));
  if (std::string(vq::config::kProfile) != "sandbox") {
    EXPECT_FALSE(vq::VerifyMakerSignature(message, sig));  // never the development key
    return;
  }
  EXPECT_TRUE(vq::VerifyMakerSignature(message, sig));
  EXPECT_FALSE(vq::VerifyMakerSignature(message, "\t\t\t\t" + sig));
  EXPECT_FALSE(vq::VerifyMakerSignature(message, sig + "\n\n\n\n"));
  EXPECT_FALSE(vq::VerifyMakerSignature("12|" + std::string(64, 'c'), sig));
  EXPECT_FALSE(vq::VerifyMakerSignature(message, vq::EncodeBase64(Sign(NewKey().seed, message))));
}

TEST(MakerSignature, SafeFromManyThreadsAtOnce) {
  TestKey key = NewKey();
  const std::string pub = vq::EncodeBase64(key.pub);
  const std::string sig = vq::EncodeBase64(Sign(key.seed, "m"));
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (vq::VerifyEd25519Signature("m", sig, pub)) ++good;
        if (vq::VerifyEd25519Signature("n", sig, pub)) ++bad;
        vq::ComputeMachineId();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 200);
  EXPECT_EQ(bad.load(), 0);
}

// [SECTION] POST to the maker's service

struct VendorPostTest : ::testing::Test {
  vqtest::LoopbackServer server;
  void TearDown() override { vq::SetVendorBaseUrl(""); }
};

TEST_F(VendorPostTest, SendsTheBodyWithTheVendorIdentity) {
  server.server.Post("/v1/presets", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content("{\"x\":1}", "application/json");
  });
  server.Start();
  EXPECT_EQ(vq::VendorBaseUrl(), vq::config::kVendorUrl);
  vq::SetVendorBaseUrl(server.url());
  EXPECT_EQ(vq::VendorBaseUrl(), server.url());

  const std::string body = std::string("{\"a\":\"\\u0000\",\"b\":[1,2]}") + std::string(1, '\0') + "tail";
  vq::HttpResponse res = vq::VendorPost("/v1/presets", body, 5);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"x\":1}");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/presets");
  EXPECT_EQ(reqs[0].body, body);  // every byte, a zero byte included
  auto header = [&](const char* name) {
    auto it = reqs[0].headers.find(name);
    return it == reqs[0].headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("User-Agent"), "dunmarrow/1.0");
  EXPECT_EQ(header("Content-Type"), "application/json");

  vq::SetVendorBaseUrl("");
  EXPECT_EQ(vq::VendorBaseUrl(), vq::config::kVendorUrl);
}

TEST_F(VendorPostTest, NoAnswerIsStatusZero) {
  server.server.Post("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  server.Start();
  vq::SetVendorBaseUrl(server.url());
  auto t0 = std::chrono::steady_clock::now();
  vq::HttpResponse res = vq::VendorPost("/slow", "{}", 1);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(res.status, 0);
  EXPECT_LT(took, std::chrono::milliseconds(1450));

  int port = server.port();
  server.Stop();
  vq::SetVendorBaseUrl("http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(vq::VendorPost("/v1/presets", "{}", 2).status, 0);  // refused connection
}
