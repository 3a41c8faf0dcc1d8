// [SECTION] Opening a box
// [SECTION] Download
// [SECTION] Refresh and install
// [SECTION] Readers
#include "engines/rules.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <atomic>
#include <cmath>
#include <mutex>

#include "app/bot.h"
#include "base/clock.h"
#include "exchange/http.h"
#include "update/base64.h"
#include "update/identity.h"
#include "velquor_config.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] Opening a box
//-----------------------------------------------------------------------------

BoxResult OpenRulesBoxWithKey(const std::string& box_b64, const std::string& key_b64,
                              std::string& plain) {
  // Cleared before the first check, so every failing return leaves the caller with empty text
  // instead of an earlier result.
  plain.clear();
  const std::string key = DecodeBase64Lenient(key_b64);
  if (key.size() != 32) return BoxResult::kBadKey;
  const std::string box = DecodeBase64Lenient(box_b64);
  const size_t n = box.size();
  // Box layout: nonce (16 bytes), ciphertext, tag (32 bytes). 48 bytes is a box with an empty
  // text; anything shorter would make the unsigned subtractions below wrap round.
  if (n < 48) return BoxResult::kTooShort;

  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* b = reinterpret_cast<const unsigned char*>(box.data());

  // Authenticate first: nothing is deciphered from a box that was not sealed
  // with this key. The comparison takes the same time wherever it differs.
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int tag_len = 0;
  // The tag covers the nonce and the ciphertext, that is everything before the last 32 bytes. A
  // failure inside HMAC is reported like a tag that does not match.
  if (!HMAC(EVP_sha256(), k, 32, b, n - 32, tag, &tag_len) || tag_len != 32)
    return BoxResult::kBadTag;
  if (CRYPTO_memcmp(tag, b + n - 32, 32) != 0) return BoxResult::kBadTag;

  const size_t text_len = n - 48;
  std::string out(text_len, '\0');
  unsigned char block[EVP_MAX_MD_SIZE];
  unsigned char input[52];  // key (32) | nonce (16) | counter (4, big-endian)
  std::copy(k, k + 32, input);
  std::copy(b, b + 16, input + 32);
  // XOR with a key stream whose 32-byte blocks are SHA-256 of key, nonce and block number. Byte 40
  // of the text, for example, has counter 1, uses block[8] and is read from b[56], after the
  // 16-byte nonce.
  for (size_t i = 0; i < text_len; ++i) {
    if (i % 32 == 0) {
      // Only these last four bytes of the input change from block to block. Their big-endian order
      // is part of the format, so a different order would garble everything after the first 32
      // bytes.
      uint32_t counter = static_cast<uint32_t>(i / 32);
      input[48] = static_cast<unsigned char>(counter >> 24);
      input[49] = static_cast<unsigned char>(counter >> 16);
      input[50] = static_cast<unsigned char>(counter >> 8);
      input[51] = static_cast<unsigned char>(counter);
      unsigned int len = 0;
      if (!EVP_Digest(input, sizeof input, block, &len, EVP_sha256(), nullptr) || len != 32) {
        OPENSSL_cleanse(input, sizeof input);
        return BoxResult::kBadTag;
      }
    }
    out[i] = static_cast<char>(block[i % 32] ^ b[16 + i]);
  }
  OPENSSL_cleanse(input, sizeof input);
  OPENSSL_cleanse(block, sizeof block);
  // The text reaches the caller only here, once every block has been computed; a digest failure
  // midway hands out no partial text.
  plain.swap(out);
  return BoxResult::kOpened;
}

bool OpenRulesBox(const std::string& box_b64, std::string& plain) {
  return OpenRulesBoxWithKey(box_b64, config::kRulesKey, plain) == BoxResult::kOpened;
}

//-----------------------------------------------------------------------------
// [SECTION] Download
//-----------------------------------------------------------------------------

bool FetchRulesDocument(std::string& reply) {
  Json request = Json::object();
  request["machine"] = ComputeMachineId();
  request["product"] = ProductId;
  HttpResponse res = VendorPost("/v1/presets", request.dump(), 20);
  // Any other status is a failure and leaves the caller's reply untouched.
  if (res.status != 200) return false;
  reply = std::move(res.body);
  return true;
}

//-----------------------------------------------------------------------------
// [SECTION] Refresh and install
//-----------------------------------------------------------------------------

namespace {

// Atomic because it may be set on one thread while another is refreshing. Null means that nobody
// is observing.
std::atomic<RulesBoxObserver> g_box_observer{nullptr};

// The whole download-check-open-parse road; false at the first failure.
bool DownloadRules(Json& doc, std::string& box) {
  try {
    std::string reply;
    if (!FetchRulesDocument(reply)) return false;
    Json parsed = Json::parse(reply);
    if (!parsed.is_object()) return false;
    auto it = parsed.find("box");
    // A reply without "box" is not refused here: the box stays as the caller passed it, and
    // OpenRulesBox decides.
    if (it != parsed.end()) {
      if (!it->is_string()) return false;
      box = it->get<std::string>();
    }
    std::string plain;
    if (!OpenRulesBox(box, plain)) return false;
    // Only JSON syntax is checked here. Wrong member types surface later, when one of the Read
    // functions below throws on them.
    doc = Json::parse(plain);
    return true;
  } catch (...) {
    // A reply or a plaintext that is not JSON, or anything else thrown on the
    // way: the refresh is dropped and tried again on the next pass.
    return false;
  }
}

}  // namespace

void SetRulesBoxObserver(RulesBoxObserver fn) { g_box_observer.store(fn); }

// The document and its three status fields change under one lock, so a thread holding state_lock
// never sees new rules with an old load time.
void InstallRules(Bot& bot, Json doc) {
  std::lock_guard<std::mutex> g(bot.state_lock);
  bot.rules = std::move(doc);
  bot.rules_loaded_at = WallNow();
  bot.rules_loaded = true;
  bot.rules_status.clear();
}

void RefreshRules(Bot& bot) {
  {
    // The lock is held for the age check only. The download below runs without it, so a slow
    // server does not block other threads that need state_lock.
    std::lock_guard<std::mutex> g(bot.state_lock);
    if (bot.rules_loaded && WallNow() - bot.rules_loaded_at < kRulesRefreshSeconds) return;
  }

  Json doc;
  std::string box;
  bool ok = DownloadRules(doc, box);

  if (ok) {
    InstallRules(bot, std::move(doc));
    // Seen once installed: a recording then holds the moment from which the
    // other loops had these rules.
    if (RulesBoxObserver observe = g_box_observer.load()) observe(box);
    return;
  }
  std::lock_guard<std::mutex> g(bot.state_lock);
  // Rules installed earlier stay in force after a failed refresh. Their load time is not moved
  // either, so the next call tries again at once instead of waiting out kRulesRefreshSeconds.
  if (!bot.rules_loaded) bot.rules_status = kRulesNeedInternetText;
}

// Works on values passed in and takes no lock itself. Loaded rules give an empty line whatever the
// status holds.
std::string RulesStatusLine(bool rules_loaded, const std::string& rules_status) {
  if (rules_loaded) return {};
  return rules_status.empty() ? std::string(kRulesDownloadingText) : rules_status;
}

//-----------------------------------------------------------------------------
// [SECTION] Readers
//-----------------------------------------------------------------------------

namespace {

// Throws the JSON library's own type error, with the id it uses for a wrong type in get(), so a
// caller can catch these and the library's errors in one handler.
[[noreturn]] void ThrowRulesTypeError(const std::string& what) {
  throw Json::type_error::create(302, "rules: " + what, nullptr);
}

// A missing key, an explicit null and a parent that is not an object all come back as null, so
// lookups can be chained without checks. The reference points into `object` or to the static null;
// the object must outlive it.
const Json& MemberOrNull(const Json& object, const std::string& key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

}  // namespace

Json CopyRules(Bot& bot) {
  // Returns a full copy, so a caller can read it at leisure while InstallRules replaces the
  // original.
  std::lock_guard<std::mutex> g(bot.state_lock);
  return bot.rules;
}

int RulesCount(const Json& object, const std::string& key, int def) {
  double v = JsonNumberOr(object, key, def);
  if (std::isnan(v)) return def;
  // Clamped before the cast, because converting a double outside int's range is undefined. 1e12
  // gives INT_MAX, 2.9 gives 2 and -2.9 gives -2.
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);  // truncation toward zero
}

SportsRules ReadSportsRules(const Json& rules) {
  SportsRules r;
  // The struct's own initial values serve as fallbacks, so the defaults live in one place, the
  // type's definition.
  r.max_spread = JsonNumberOr(rules, "max_spread", r.max_spread);
  r.slip = JsonNumberOr(rules, "slip", r.slip);
  r.retry_s = JsonNumberOr(rules, "retry_s", r.retry_s);
  r.fav_max_open = RulesCount(rules, "fav_max_open", r.fav_max_open);
  return r;
}

std::vector<SportPrefix> ReadSportPrefixes(const Json& rules) {
  std::vector<SportPrefix> out;
  const Json& sports = MemberOrNull(rules, "sports");
  if (sports.is_null()) return out;
  if (!sports.is_array()) ThrowRulesTypeError("\"sports\" must be an array");
  for (const Json& pair : sports) {
    if (!pair.is_array() || pair.size() != 2)
      ThrowRulesTypeError("each \"sports\" element must be [prefix, label]");
    // A prefix or label that is not a string throws from get(). List order is kept, since
    // SportOfSeries depends on it.
    out.push_back({pair.at(0).get<std::string>(), pair.at(1).get<std::string>()});
  }
  return out;
}

std::vector<std::string> ReadBlockedPrefixes(const Json& rules) {
  std::vector<std::string> out;
  const Json& block = MemberOrNull(rules, "block");
  if (block.is_null()) return out;
  if (!block.is_array()) ThrowRulesTypeError("\"block\" must be an array");
  for (const Json& prefix : block) out.push_back(prefix.get<std::string>());
  return out;
}

std::string SportOfSeries(const std::vector<SportPrefix>& sports, const std::string& series_lower) {
  // The first match wins, so a longer prefix must stand before a shorter one it begins with: with
  // "ab" listed before "abc", the series "abcd" gets the label of "ab". Prefixes are compared as
  // written, so one with capitals does not match a lower-cased series.
  for (const SportPrefix& p : sports)
    if (series_lower.compare(0, p.prefix.size(), p.prefix) == 0) return p.label;
  return {};
}

bool SeriesBlocked(const std::vector<std::string>& block, const std::string& series_lower) {
  for (const std::string& prefix : block)
    if (series_lower.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// Returns a reference into `rules`, so the document must be kept in a variable while the list is
// used; a temporary from CopyRules would leave it dangling.
const Json& FavBandList(const Json& rules) {
  static const Json kNone = Json::array();
  const Json& fav = MemberOrNull(rules, "fav");
  if (fav.is_null()) return kNone;
  if (!fav.is_array()) ThrowRulesTypeError("\"fav\" must be an array of bands");
  return fav;
}

FavBand ReadFavBand(const Json& band) {
  FavBand b;
  b.sport = band.value("sport", std::string());  // throws on a band that is not an object
  // Missing limits become 0. A band lacking both minute limits covers 0 up to but excluding 0, and
  // so matches nothing.
  b.min_minutes = JsonNumberOr(band, "min_minutes", 0);
  b.max_minutes = JsonNumberOr(band, "max_minutes", 0);
  b.lo = JsonNumberOr(band, "lo", 0);
  b.hi = JsonNumberOr(band, "hi", 0);
  return b;
}

bool BandMatches(const FavBand& band, const std::string& sport, double mins, double price) {
  // Both ranges include the lower end and exclude the upper, so adjoining bands do not overlap: at
  // minute 45, a band 0 to 45 fails and a band 45 to 90 matches.
  return band.sport == sport && mins >= band.min_minutes && mins < band.max_minutes &&
         price >= band.lo && price < band.hi;
}

CloserRules ReadCloserRules(const Json& rules) {
  CloserRules r;
  const Json& closer = MemberOrNull(rules, "closer");
  r.lo = JsonNumberOr(closer, "lo", r.lo);
  r.hi = JsonNumberOr(closer, "hi", r.hi);
  r.max_open = RulesCount(closer, "max_open", r.max_open);
  return r;
}

bool ReadCloserWindow(const Json& rules, const std::string& sport, double& start, double& end) {
  const Json& closer = MemberOrNull(rules, "closer");
  // Stricter than ReadCloserRules, which falls back to defaults when "closer" is missing. Here
  // false means only that the sport is not listed, and start and end are then left unchanged.
  if (!closer.is_object()) ThrowRulesTypeError("\"closer\" must be an object holding \"sports\"");
  const Json& sports = MemberOrNull(closer, "sports");
  if (!sports.is_object()) ThrowRulesTypeError("\"closer\".\"sports\" must be an object");
  auto it = sports.find(sport);
  if (it == sports.end()) return false;
  const Json& w = *it;
  if (!w.is_array() || w.size() != 2 || !w[0].is_number() || !w[1].is_number())
    ThrowRulesTypeError("closer window of " + sport + " must be [min_minutes, max_minutes]");
  start = w[0].get<double>();
  end = w[1].get<double>();
  return true;
}

ParlayRules ReadParlayRules(const Json& rules) {
  ParlayRules r;
  const Json& parlay = MemberOrNull(rules, "parlay");
  r.max_open = RulesCount(parlay, "max_open", r.max_open);
  r.min_legs = RulesCount(parlay, "min_legs", r.min_legs);
  r.max_legs = RulesCount(parlay, "max_legs", r.max_legs);
  r.max_markup = JsonNumberOr(parlay, "max_markup", r.max_markup);
  return r;
}

// Expects the crypto object itself, unlike ReadParlayRules, which takes the whole rules document
// and looks up its own section.
CryptoRules ReadCryptoRules(const Json& crypto) {
  CryptoRules r;
  r.z = JsonNumberOr(crypto, "z", r.z);
  r.lo = JsonNumberOr(crypto, "lo", r.lo);
  r.hi = JsonNumberOr(crypto, "hi", r.hi);
  r.max_open = RulesCount(crypto, "max_open", r.max_open);
  r.vol_cap = JsonNumberOr(crypto, "vol_cap", r.vol_cap);
  r.one_per_window = JsonNumberOr(crypto, "one_per_window", r.one_per_window);
  r.slip = JsonNumberOr(crypto, "slip", r.slip);
  r.retry_s = JsonNumberOr(crypto, "retry_s", r.retry_s);
  return r;
}

int ReadWindowStep(const Json& window) {
  const Json& step = MemberOrNull(window, "step");
  if (!step.is_number()) ThrowRulesTypeError("a crypto window needs a numeric \"step\"");
  // A step below one minute would make a window of no length (a division by
  // zero when the window is placed), so it is refused like a missing one.
  double v = std::trunc(step.get<double>());
  // Tested after truncation, so 0.5 becomes 0 and is refused while 5.9 becomes 5. Written as a
  // negated range so that NaN fails too; the upper limit keeps the cast within int.
  if (!(v >= 1 && v <= 1e6)) ThrowRulesTypeError("a crypto window's \"step\" is out of range");
  return static_cast<int>(v);
}

WindowParams ReadWindowParams(const Json& crypto, const Json& window, const std::string& coin) {
  const Json& coins = MemberOrNull(window, "coins");
  const Json& o = MemberOrNull(coins, coin);  // no override: null, every read falls through
  WindowParams p;
  p.a = JsonNumberOr(o, "a", JsonNumberOr(window, "a", 0));
  p.b = JsonNumberOr(o, "b", JsonNumberOr(window, "b", 0));
  // The most specific value wins: coin, then window, then the crypto section. With no coin value,
  // 1.2 in the window and 0.8 in the section, the result is 1.2.
  p.z_min = JsonNumberOr(o, "z", JsonNumberOr(window, "z", JsonNumberOr(crypto, "z", 0)));
  // Here the window level is skipped: a "lo" written directly in the window is not read, only the
  // coin's or the crypto section's.
  p.lo = JsonNumberOr(o, "lo", JsonNumberOr(crypto, "lo", 0));
  return p;
}

}  // namespace vq
