// API key store: LoadKey, SaveKey and EraseKey with real files in a temporary
// folder, the per-user encryption of the platform layer (its key kept in a
// temporary per-user folder), and a loopback API that verifies the key test's
// signature.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/common.h"
#include "exchange/endpoints.h"
#include "exchange/key_store.h"
#include "exchange/signed_request.h"
#include "platform/platform.h"
#include "support/exchange_server.h"
#include "support/test_util.h"

using namespace vq;
namespace fs = std::filesystem;

namespace {

// The default balance answer carries "123.4", so this text also checks that the amount is shown
// with two decimals.
const char kSaved[] = "Key saved. Polymarket cash: $123.40";
// Expected when the pasted text does not decode to a secret of usable length; the cases below that
// expect it send no request.
const char kBadSecret[] = "That secret key doesn't look right - paste the whole secret.";
// Covers more than a refused signature: a key ID rejected before sending, a 500 status and an
// answer that can't be read all give this same text.
const char kRefused[] =
    "Polymarket didn't accept that key. Check the Key ID and secret and try again.";

// Turns standard base64 into the URL-safe alphabet and drops the padding: the 44 characters of a
// 32-byte seed become 43, the 88 of a 64-byte secret become 86.
std::string UrlSafeNoPad(std::string b64) {
  for (char& c : b64) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// The inner cast matters because toupper is undefined for negative char values.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each test gets its own folder, key and loopback server. The balance route answers with whatever
// status and body the fixture holds at that moment, so a test can change the server's reply
// between saves.
class KeyStoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any save, because the key that encrypts the file lives in this folder; a later
    // switch makes an existing blob unreadable, as ForeignOrDamagedFileLoadsNothing shows.
    platform::SetUserDirectory(tmp / "user");
    // Seed bytes F0 .. 0F: their base64 holds '+' or '/', so the URL-safe form differs.
    key = vqtest::MakeTestKey("key-1", 0xF0);
    ASSERT_NE(vqtest::B64(key.seed).find_first_of("+/"), std::string::npos);
    api.AddKey(key);
    api.Route("GET", "/v1/account/balances", [this](const httplib::Request&, httplib::Response& res) {
      // The handler runs on a server thread while the test may be changing the reply, so both
      // fields are read under the lock.
      std::lock_guard<std::mutex> g(mu);
      res.status = status;
      res.set_content(answer, "application/json");
    });
    api.Start();
    SetExchangeEndpoints({api.url(), api.url()});
  }
  // Endpoints and user folder are process-wide settings, so they are put back to keep later tests
  // from using this fixture's server and folder.
  void TearDown() override {
    ResetExchangeEndpoints();
    platform::SetUserDirectory("");
  }
  // Sets status and body under one lock, so a request never sees the status of one case with the
  // body of another.
  void Answer(int s, const std::string& body) {
    std::lock_guard<std::mutex> g(mu);
    status = s;
    answer = body;
  }
  std::string KeyFile() { return tmp / "data/poly_key.bin"; }
  // Reads the store through CopyKey and returns the secret as raw bytes, not base64; both strings
  // come back empty once the key is erased.
  std::string Held(KeyStore& ks, std::string* id = nullptr) {
    std::string key_id, secret;
    CopyKey(ks, key_id, secret);
    if (id) *id = key_id;
    return secret;
  }

  vqtest::TempDir tmp;
  vqtest::TestKey key;
  vqtest::SignedApiServer api;
  std::mutex mu;
  int status = 200;
  std::string answer = R"({"balances":[{"buyingPower":"123.4","currency":"USD"}]})";
};

}  // namespace

TEST_F(KeyStoreFiles, EveryPastedFormSavesTheSameKey) {
  const std::string b64 = vqtest::B64(key.seed);
  // The longer form of a secret is the 32-byte seed followed by the 32-byte public key; only the
  // seed is expected to be kept.
  const std::string b64_64 = vqtest::B64(key.seed + key.public_key);
  // Base64 writes 4 characters per started group of 3 bytes: 32 bytes give 11 groups and 44
  // characters, 64 bytes give 22 groups and 88.
  ASSERT_EQ(b64.size(), 44u);
  ASSERT_EQ(b64_64.size(), 88u);
  const std::vector<std::string> forms = {
      b64,
      b64 + "\n",
      b64 + "\r\n",
      "  " + b64.substr(0, 20) + "\r\n" + b64.substr(20, 10) + " \n" + b64.substr(30) + " ",
      UrlSafeNoPad(b64),
      b64_64,
      UrlSafeNoPad(b64_64).substr(0, 40) + "\n" + UrlSafeNoPad(b64_64).substr(40),
  };
  // The stored text is the same for every form: padded standard base64 of the seed alone, even
  // when the paste was URL-safe, split over lines or 64 bytes long.
  const std::string want_plain = R"({"k":"key-1","s":")" + b64 + R"("})";
  for (const std::string& form : forms) {
    // A fresh store per form, so a key held from the previous round can't satisfy the checks.
    KeyStore ks;
    std::string message;
    ASSERT_TRUE(SaveKey(ks, "key-1", form, message)) << form << ": " << message;
    EXPECT_EQ(message, kSaved);
    std::string id;
    EXPECT_EQ(Held(ks, &id), key.seed);
    EXPECT_EQ(id, "key-1");
    EXPECT_TRUE(HasCompleteKey(ks));
    std::string plain;
    ASSERT_TRUE(platform::UnprotectForUser(vqtest::ReadFile(KeyFile()), plain));
    EXPECT_EQ(plain, want_plain);
  }
  // Each save makes exactly one request, the balance call that tests the key and supplies the
  // amount in the message.
  EXPECT_EQ(api.http.request_count(), forms.size());
  EXPECT_TRUE(api.rejections().empty());
}

TEST_F(KeyStoreFiles, SavedFileHoldsTheSecretInNoForm) {
  KeyStore ks;
  std::string message;
  ASSERT_TRUE(SaveKey(ks, "key-1", vqtest::B64(key.seed), message));
  const std::string file = vqtest::ReadFile(KeyFile());
  ASSERT_FALSE(file.empty());
  const std::string b64 = vqtest::B64(key.seed);
  // Searches for the raw seed, its base64 with and without padding, the URL-safe form and hex in
  // both cases. The quoted field name is there to catch the JSON wrapper being written in clear.
  for (const std::string& form :
       {key.seed, b64, b64.substr(0, 43), UrlSafeNoPad(b64), vqtest::Hex(key.seed),
        Upper(vqtest::Hex(key.seed)), std::string("\"s\"")})
    EXPECT_EQ(file.find(form), std::string::npos) << form;
  EXPECT_EQ(message.find(b64), std::string::npos);
}

TEST_F(KeyStoreFiles, FailedSaveKeepsTheHeldKeyAndFile) {
  KeyStore ks;
  std::string message;
  ASSERT_TRUE(SaveKey(ks, "key-1", vqtest::B64(key.seed), message));
  const std::string file_before = vqtest::ReadFile(KeyFile());
  // A well-formed seed that is never registered with the server, so signing as key-1 with it
  // passes the local checks and fails only at signature verification.
  const vqtest::TestKey stranger = vqtest::MakeTestKey("key-9", 0x40);

  struct Case {
    std::string name;
    std::string key_id;
    std::string secret_text;
    int status;
    std::string answer;
    std::string message;
    // False where the input must be turned down locally, before a request is built.
    bool reaches_server;
  };
  // A valid balance reply, so in the cases that use it with status 200 the failure can come only
  // from the key ID or secret. With status 500 it shows that a readable body does not make up for
  // a bad status.
  const std::string good_answer = R"({"balances":[{"buyingPower":"5"}]})";
  const std::vector<Case> cases = {
      {"wrong-key-id", "key-2", vqtest::B64(key.seed), 200, good_answer, kRefused, true},
      {"wrong-secret", "key-1", vqtest::B64(stranger.seed), 200, good_answer, kRefused, true},
      {"31-bytes", "key-1", vqtest::B64(key.seed.substr(0, 31)), 200, good_answer, kBadSecret,
       false},
      {"not-base64", "key-1", "this is not a key!", 200, good_answer, kBadSecret, false},
      {"empty-secret", "key-1", "", 200, good_answer, kBadSecret, false},
      {"empty-key-id", "", vqtest::B64(key.seed), 200, good_answer, kRefused, false},
      {"key-id-line-break", "key-1\nX-Other: 1", vqtest::B64(key.seed), 200, good_answer,
       kRefused, false},
      {"server-error", "key-1", vqtest::B64(key.seed), 500, good_answer, kRefused, true},
      {"unreadable-answer", "key-1", vqtest::B64(key.seed), 200, "<html>", kRefused, true},
      {"array-answer", "key-1", vqtest::B64(key.seed), 200, "[]", kRefused, true},
  };
  for (const Case& c : cases) {
    Answer(c.status, c.answer);
    // The first save already made a request, so each case compares the difference rather than the
    // total.
    size_t before = api.http.request_count();
    std::string msg;
    EXPECT_FALSE(SaveKey(ks, c.key_id, c.secret_text, msg)) << c.name;
    EXPECT_EQ(msg, c.message) << c.name;
    EXPECT_EQ(api.http.request_count() - before, c.reaches_server ? 1u : 0u) << c.name;
    std::string id;
    // Memory and disk are both checked after every case, so a failure that damaged either one is
    // reported under the case that caused it.
    EXPECT_EQ(Held(ks, &id), key.seed) << c.name;
    EXPECT_EQ(id, "key-1") << c.name;
    EXPECT_EQ(vqtest::ReadFile(KeyFile()), file_before) << c.name;
    // Searching for an empty string succeeds at position 0, so the empty-secret case would fail
    // this check for no reason.
    if (!c.secret_text.empty()) {
      EXPECT_EQ(msg.find(c.secret_text), std::string::npos);
    }
  }
}

TEST_F(KeyStoreFiles, KeyNotWrittenIsNotHeld) {
  // The temporary file of the atomic write cannot be created (a folder sits
  // where it would go): the save fails and nothing changes.
  KeyStore ks;
  std::string message;
  ASSERT_TRUE(SaveKey(ks, "key-1", vqtest::B64(key.seed), message));
  const std::string file_before = vqtest::ReadFile(KeyFile());
  fs::create_directories(KeyFile() + ".tmp");
  const vqtest::TestKey second = vqtest::MakeTestKey("key-2", 0x20);
  // The server knows the second key, so the key test passes and the save gets as far as writing
  // the file.
  api.AddKey(second);
  EXPECT_FALSE(SaveKey(ks, "key-2", vqtest::B64(second.seed), message));
  EXPECT_EQ(message, "The key could not be written to disk, so it was not saved.");
  std::string id;
  // The old key is still held although the new one was accepted by the server: the store may
  // change only after the write succeeds.
  EXPECT_EQ(Held(ks, &id), key.seed);
  EXPECT_EQ(id, "key-1");
  EXPECT_EQ(vqtest::ReadFile(KeyFile()), file_before);
}

TEST_F(KeyStoreFiles, FailedWriteLeavesNoTemporaryFileBehind) {
  KeyStore ks;
  std::string message;
  ASSERT_TRUE(SaveKey(ks, "key-1", vqtest::B64(key.seed), message));
  const std::string file_before = vqtest::ReadFile(KeyFile());
  const vqtest::TestKey second = vqtest::MakeTestKey("key-2", 0x20);
  api.AddKey(second);

  struct Case {
    const char* name;
    std::function<void()> break_disk;  // makes the write fail once the temporary file exists
    std::function<void()> mend_disk;
    // False for the refused rename, whose setup deletes the key file itself. That case has to come
    // last, since the other one compares the file with its earlier contents.
    bool old_file_kept;
  };
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const Case cases[] = {
      // The disk fills up part-way: a file-size limit cuts the write short.
      {"write cut short",
       [&] {
         // By default this signal ends the process when a write passes the limit; ignored, the
         // write reports an error instead.
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit small = old_limit;
         // Only the soft limit is lowered, so it can be raised again without privileges. The JSON
         // to be stored is 64 characters before encryption, well above 16 bytes.
         small.rlim_cur = 16;
         ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
       },
       [&] {
         // The limit goes back up before the signal's default action returns, so no write can hit
         // the small limit and kill the test run.
         ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
         std::signal(SIGXFSZ, SIG_DFL);
       },
       true},
      // The bytes are written but the rename over the old name is refused.
      {"rename refused",
       [&] {
         // The file has to go first, since a folder can't be created under the same name; a plain
         // file can't be renamed over a folder.
         fs::remove(KeyFile());
         fs::create_directories(KeyFile() + "/in-the-way");
       },
       [&] { fs::remove_all(KeyFile()); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.break_disk();
    const bool saved = SaveKey(ks, "key-2", vqtest::B64(second.seed), message);
    // Repaired before any check runs, because the size limit applies to the whole process,
    // including a log the test run may write to.
    c.mend_disk();
    EXPECT_FALSE(saved);
    EXPECT_EQ(message, "The key could not be written to disk, so it was not saved.");
    EXPECT_FALSE(fs::exists(KeyFile() + ".tmp"));
    std::string id;
    EXPECT_EQ(Held(ks, &id), key.seed);
    EXPECT_EQ(id, "key-1");
    if (c.old_file_kept) {
      EXPECT_EQ(vqtest::ReadFile(KeyFile()), file_before);
    }
  }
}

TEST_F(KeyStoreFiles, RestartLoadsAndEraseForgets) {
  {
    // This store goes out of scope before the next one is made, so the second can only get the key
    // from disk. The 64-byte form is saved and the 32-byte seed is expected back.
    KeyStore first;
    std::string message;
    ASSERT_TRUE(SaveKey(first, "key-1", vqtest::B64(key.seed + key.public_key), message));
  }
  KeyStore ks;
  ASSERT_TRUE(LoadKey(ks));
  std::string id;
  EXPECT_EQ(Held(ks, &id), key.seed);
  EXPECT_EQ(id, "key-1");
  // The loaded key signs requests the exchange accepts.
  EXPECT_EQ(SignedRequest(ks, "GET", "/v1/account/balances").status, 200);

  EraseKey(ks);
  EXPECT_FALSE(HasCompleteKey(ks));
  EXPECT_TRUE(Held(ks, &id).empty());
  EXPECT_TRUE(id.empty());
  EXPECT_FALSE(vqtest::FileExists(KeyFile()));
  // A new store shows that the key is gone from disk too, not just cleared from the memory of the
  // first.
  KeyStore after;
  EXPECT_FALSE(LoadKey(after));
  EXPECT_FALSE(HasCompleteKey(after));
  EraseKey(after);  // nothing to delete: ignored
  EXPECT_TRUE(api.rejections().empty());
}

TEST_F(KeyStoreFiles, ForeignOrDamagedFileLoadsNothing) {
  KeyStore ks;
  std::string message;
  ASSERT_TRUE(SaveKey(ks, "key-1", vqtest::B64(key.seed), message));
  const std::string blob = vqtest::ReadFile(KeyFile());

  // Another user's (another per-user key's) blob.
  platform::SetUserDirectory(tmp / "other-user");
  KeyStore foreign;
  EXPECT_FALSE(LoadKey(foreign));
  EXPECT_FALSE(HasCompleteKey(foreign));
  platform::SetUserDirectory(tmp / "user");

  // One changed bit in the middle, a missing last byte, an extra byte, an empty file and
  // unencrypted JSON must each be refused as a whole.
  std::string flipped = blob;
  flipped[flipped.size() / 2] ^= 0x01;
  const std::vector<std::string> damaged = {
      flipped, blob.substr(0, blob.size() - 1), blob + "x", "",
      R"({"k":"key-1","s":")" + vqtest::B64(key.seed) + R"("})",  // the clear text is no blob
  };
  for (const std::string& bytes : damaged) {
    vqtest::WriteFile(KeyFile(), bytes);
    KeyStore k;
    EXPECT_FALSE(LoadKey(k));
    EXPECT_FALSE(HasCompleteKey(k));
  }
  // The original bytes still load, which ties the failures above to the damage and not to the
  // folder switch.
  vqtest::WriteFile(KeyFile(), blob);
  KeyStore k;
  EXPECT_TRUE(LoadKey(k));
}

TEST_F(KeyStoreFiles, LoadKeyReadsWhatTheBlobHolds) {
  const std::string seed64 = key.seed + key.public_key;
  // The last two fields are what the store holds after the load, which is separate from the
  // result: a 31-byte secret is loaded yet the key counts as incomplete.
  struct Case {
    std::string plain;
    bool complete;
    std::string key_id;
    std::string secret;
  };
  // A missing field leaves its string empty, but a field of the wrong type, a non-object or
  // invalid JSON leaves the store as it was, even if the other field was good.
  const std::vector<Case> cases = {
      {R"({"k":"id-7","s":")" + vqtest::B64(key.seed) + R"("})", true, "id-7", key.seed},
      {R"({"k":"id-7","s":")" + vqtest::B64(seed64) + R"("})", true, "id-7", key.seed},
      {R"({"s":")" + vqtest::B64(key.seed) + R"(","k":"id-7","extra":1})", true, "id-7", key.seed},
      {R"({"k":"","s":")" + vqtest::B64(key.seed) + R"("})", false, "", key.seed},
      {R"({"s":")" + vqtest::B64(key.seed) + R"("})", false, "", key.seed},
      {R"({"k":"id-7"})", false, "id-7", ""},
      {R"({"k":"id-7","s":")" + vqtest::B64(key.seed.substr(0, 31)) + R"("})", false, "id-7",
       key.seed.substr(0, 31)},
      {R"({"k":5,"s":")" + vqtest::B64(key.seed) + R"("})", false, "untouched", "untouched"},
      {R"({"k":"id-7","s":7})", false, "untouched", "untouched"},
      {R"(["id-7"])", false, "untouched", "untouched"},
      {"not json", false, "untouched", "untouched"},
  };
  for (const Case& c : cases) {
    std::string blob;
    // Encrypts the text directly instead of going through SaveKey, so the blob is valid and only
    // its contents decide the outcome.
    ASSERT_TRUE(platform::ProtectForUser(c.plain, blob));
    vqtest::WriteFile(KeyFile(), blob);
    KeyStore ks;
    {
      std::lock_guard<std::mutex> g(ks.lock);
      // A marker value tells a field that was left alone from one that was set to empty.
      ks.key_id = "untouched";
      ks.secret = "untouched";
    }
    EXPECT_EQ(LoadKey(ks), c.complete) << c.plain;
    std::string id;
    EXPECT_EQ(Held(ks, &id), c.secret) << c.plain;
    EXPECT_EQ(id, c.key_id) << c.plain;
  }
}

TEST_F(KeyStoreFiles, SaveAndEraseWhileWorkersSign) {
  // Workers sign with the store while the key is saved and erased under
  // them: every request that goes out carries the whole saved key, and each
  // saved key really was used by a worker before it was erased.
  std::atomic<bool> stop{false};
  // Status 0 is not counted as sent, so the spells when no key is held don't upset the final
  // comparison of the two counters.
  std::atomic<int> sent{0}, answered{0};
  KeyStore ks;
  std::vector<std::thread> workers;
  for (int t = 0; t < 2; ++t)
    workers.emplace_back([&] {
      while (!stop.load()) {
        // The result is ignored; the call is here to read the store while another thread saves or
        // erases.
        HasCompleteKey(ks);
        const int status = SignedRequest(ks, "GET", "/v1/account/balances").status;
        if (status != 0) ++sent;
        if (status == 200) ++answered;
      }
    });
  int overlapped = 0;
  for (int i = 0; i < 6; ++i) {
    std::string message;
    EXPECT_TRUE(SaveKey(ks, "key-1", vqtest::B64(key.seed), message)) << message;
    // Erased only once a worker's request signed with the held key has been answered.
    const int before = answered.load();
    // The time limit turns a stall into a failed count instead of a test that never ends.
    const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered.load() == before && std::chrono::steady_clock::now() < ceiling)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Adds 1 for a round in which a worker got a 200 after the save, so six good rounds give 6.
    overlapped += answered.load() > before;
    EraseKey(ks);
  }
  stop.store(true);
  // The workers use the store and counters by reference, so they must finish before the totals are
  // read and those locals go away.
  for (auto& w : workers) w.join();
  EXPECT_EQ(overlapped, 6);
  EXPECT_EQ(answered.load(), sent.load());
  // The first rejection is read only if the check fails, when the list has at least one entry.
  EXPECT_TRUE(api.rejections().empty()) << api.rejections()[0];
  EXPECT_FALSE(HasCompleteKey(ks));
}
