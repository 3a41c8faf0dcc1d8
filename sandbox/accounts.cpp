// Accounts of velquor-sandbox: API keys (public halves only), balances,
// positions, settlement payouts and their record, revocation, signature checks
// and the rate limit.
//
// Index
//   [SECTION] Ed25519
//   [SECTION] Account file
//   [SECTION] Keys
//   [SECTION] Settlement of positions
//   [SECTION] Signed requests
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <openssl/evp.h>

#include "sandbox.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] Ed25519
//-----------------------------------------------------------------------------

bool VerifyEd25519(const std::string& public_key, const std::string& message,
                   const std::string& signature) {
  // A raw Ed25519 public key is 32 bytes and a signature 64. Checking both here is what allows the
  // fixed lengths passed to OpenSSL below, which would read past the end of a shorter string.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes the message itself, so the digest argument stays null and the whole message
  // goes through in one call. The result must equal 1: a mismatch gives 0 and an error can give a
  // negative value, which a plain truth test would take for success.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), 64,
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  // Both free calls accept null, so a failed EVP_MD_CTX_new needs no branch of its own.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// The 32-byte seed is the raw form of an Ed25519 private key, and OpenSSL computes the public half
// from it. On failure the output string is left as it was.
bool PublicKeyOfSeed(const std::string& seed, std::string* public_key) {
  if (seed.size() != 32) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32);
  if (!pkey) return false;
  unsigned char pub[32];
  // len goes in as the size of the buffer and comes back as the number of bytes written.
  size_t len = sizeof pub;
  bool ok = EVP_PKEY_get_raw_public_key(pkey, pub, &len) == 1 && len == 32;
  EVP_PKEY_free(pkey);
  if (ok) public_key->assign(reinterpret_cast<char*>(pub), 32);
  return ok;
}

//-----------------------------------------------------------------------------
// [SECTION] Account file
//-----------------------------------------------------------------------------
// data/accounts.json keeps every key's public half, cash and positions, and the
// combinations positions may refer to, so a restart with the same data folder
// carries on where it stopped. Secrets are never written anywhere.

static std::string AccountsFile(Sandbox& sb) { return sb.data_dir + "/accounts.json"; }

// Restores the saved accounts first and adds the scenario's keys after them, so an account already
// in the file keeps its balance and positions over a restart. A missing file leaves just the
// scenario's keys.
void LoadAccounts(Sandbox& sb) {
  std::string text;
  if (ReadFileText(AccountsFile(sb), &text)) {
    // With exceptions off, text that is not JSON gives a discarded value, which fails both
    // is_object tests below.
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_object() && doc.contains("accounts") && doc["accounts"].is_array()) {
      for (const Json& a : doc["accounts"]) {
        if (!a.is_object()) continue;
        Account acc;
        acc.key_id = a.value("key_id", "");
        std::string pub;
        // An entry needs an id, the map's key, and a public half of exactly 32 bytes, without
        // which VerifyEd25519 would refuse its requests.
        if (acc.key_id.empty() || !Base64Decode(a.value("public_key", ""), &pub) || pub.size() != 32)
          continue;
        acc.public_key = pub;
        // The int64_t default makes value() return an integer, so money amounts never pass through
        // a double.
        acc.cash = a.value("cash", int64_t{0});
        acc.created = a.value("created", 0.0);
        // Zero means the key is active; a positive value is the time it was revoked.
        acc.revoked = a.value("revoked", 0.0);
        if (a.contains("positions") && a["positions"].is_object()) {
          for (auto it = a["positions"].begin(); it != a["positions"].end(); ++it) {
            Position p;
            p.long_qty = it.value().value("long", 0.0);
            p.short_qty = it.value().value("short", 0.0);
            p.cost = it.value().value("cost", int64_t{0});
            p.title = it.value().value("title", "");
            acc.positions[it.key()] = p;
          }
        }
        if (a.contains("settled") && a["settled"].is_array()) {
          for (const Json& r : a["settled"]) {
            if (!r.is_object()) continue;
            SettledPosition sp;
            sp.slug = r.value("slug", "");
            sp.title = r.value("title", "");
            sp.long_qty = r.value("long", 0.0);
            sp.short_qty = r.value("short", 0.0);
            sp.cost = r.value("cost", int64_t{0});
            sp.settlement = r.value("settlement", 0.0);
            sp.payout = r.value("payout", int64_t{0});
            sp.time = r.value("time", 0.0);
            // File order is kept, oldest first, because SettleAccounts trims the list from the
            // front.
            acc.settled.push_back(sp);
          }
        }
        // If an id occurs twice in the file, the later entry replaces the earlier one.
        sb.accounts[acc.key_id] = acc;
      }
    }
    if (doc.is_object() && doc.contains("combos") && doc["combos"].is_object()) {
      for (auto it = doc["combos"].begin(); it != doc["combos"].end(); ++it) {
        Combo c;
        c.id = it.key();
        if (!it.value().is_array()) continue;
        for (const Json& leg : it.value())
          if (leg.is_array() && leg.size() == 2 && leg[0].is_string() && leg[1].is_boolean())
            c.legs.emplace_back(leg[0].get<std::string>(), leg[1].get<bool>());
        sb.combos[c.id] = c;
      }
    }
  }
  // A negative cash in the key's spec selects the scenario's starting cash; see EnsureAccount.
  for (const KeySpec& k : sb.scenario.keys) EnsureAccount(sb, k.key_id, k.public_key, k.cash);
  SaveAccountsIfDirty(sb);
}

// Rewrites the whole document from memory, but only when accounts_dirty is set. Code that changes
// an account must set the flag, or the change waits for some later change to be written.
void SaveAccountsIfDirty(Sandbox& sb) {
  if (!sb.accounts_dirty) return;
  Json accounts = Json::array();
  for (const auto& [id, a] : sb.accounts) {
    Json positions = Json::object();
    for (const auto& [slug, p] : a.positions)
      positions[slug] = {{"long", p.long_qty}, {"short", p.short_qty}, {"cost", p.cost}, {"title", p.title}};
    Json settled = Json::array();
    for (const SettledPosition& r : a.settled)
      settled.push_back({{"slug", r.slug}, {"title", r.title}, {"long", r.long_qty}, {"short", r.short_qty},
                         {"cost", r.cost}, {"settlement", r.settlement}, {"payout", r.payout}, {"time", r.time}});
    accounts.push_back({{"key_id", a.key_id},
                        {"public_key", Base64Encode(a.public_key)},
                        {"cash", a.cash},
                        {"created", a.created},
                        {"revoked", a.revoked},
                        {"positions", positions},
                        {"settled", settled}});
  }
  Json combos = Json::object();
  for (const auto& [id, c] : sb.combos) {
    Json legs = Json::array();
    for (const auto& [slug, buy] : c.legs) legs.push_back(Json::array({slug, buy}));
    combos[id] = legs;
  }
  Json doc = {{"accounts", accounts}, {"combos", combos}};
  // The flag is cleared only after a successful write, so after a failure the next call tries
  // again.
  if (WriteFileAtomic(AccountsFile(sb), doc.dump(1) + "\n")) {
    sb.accounts_dirty = false;
  } else {
    std::fprintf(stderr, "velquor-sandbox: cannot write %s\n", AccountsFile(sb).c_str());
  }
}

//-----------------------------------------------------------------------------
// [SECTION] Keys
//-----------------------------------------------------------------------------

Account& EnsureAccount(Sandbox& sb, const std::string& key_id, const std::string& public_key,
                       double cash_dollars) {
  auto it = sb.accounts.find(key_id);
  // For a known id only the public key is brought up to date. Cash, positions and a revocation
  // stay as they are, and cash_dollars is ignored.
  if (it != sb.accounts.end()) {
    if (it->second.public_key != public_key) {
      it->second.public_key = public_key;
      sb.accounts_dirty = true;
    }
    return it->second;
  }
  Account a;
  a.key_id = key_id;
  a.public_key = public_key;
  // A negative amount asks for the scenario's default, while 0 is a real amount and opens an empty
  // account. The cap applies to requested amounts, not to the default.
  double cash = cash_dollars >= 0 ? std::min(cash_dollars, kMaxStartingCash) : sb.scenario.starting_cash;
  // Rounds to whole cents, then converts to the integer money unit at kTick per cent: 10.129
  // dollars becomes 1012.9, then 1013 cents, then 1013 * kTick.
  a.cash = RoundHalfAway(cash * 100.0) * kTick;
  a.created = WallNow();
  sb.accounts_dirty = true;
  return sb.accounts.emplace(key_id, a).first->second;
}

// Returns the new id and the base64 seed. The account receives just the public half, so the caller
// must pass the seed on: it cannot be recovered later.
std::pair<std::string, std::string> IssueKey(Sandbox& sb, double cash_dollars) {
  std::string r = RandomBytes(16);
  static const char* kHex = "0123456789abcdef";
  std::string id;
  for (size_t i = 0; i < r.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    // The unsigned cast matters where char is signed: a byte such as 0xA7 would be negative and
    // index outside kHex. Here it gives "a7".
    unsigned char b = static_cast<unsigned char>(r[i]);
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  std::string seed = RandomBytes(32), pub;
  if (!PublicKeyOfSeed(seed, &pub)) {
    std::fprintf(stderr, "velquor-sandbox: cannot make an Ed25519 key\n");
    std::abort();
  }
  EnsureAccount(sb, id, pub, cash_dollars);
  SaveAccountsIfDirty(sb);
  return {id, Base64Encode(seed)};
}

// Revoking keeps the account with its cash and positions, which still settle; Authenticate refuses
// the key from then on. A second call leaves the first revocation time unchanged.
RevokeResult RevokeKey(Sandbox& sb, const std::string& key_id, double wall) {
  auto it = sb.accounts.find(key_id);
  if (it == sb.accounts.end()) return RevokeResult::kUnknown;
  if (it->second.revoked > 0) return RevokeResult::kAlreadyRevoked;
  // Since revoked > 0 is the test for a revoked key, a time of zero or less is stored as 1.
  it->second.revoked = wall > 0 ? wall : 1;
  sb.accounts_dirty = true;
  SaveAccountsIfDirty(sb);
  return RevokeResult::kRevoked;
}

// The form for display: money becomes text and the revocation a yes or no, whereas
// SaveAccountsIfDirty writes the raw integers and times that LoadAccounts needs.
Json AccountJson(const Account& a) {
  Json positions = Json::object();
  for (const auto& [slug, p] : a.positions)
    positions[slug] = {{"long", p.long_qty}, {"short", p.short_qty}, {"cost", MoneyText(p.cost)}, {"title", p.title}};
  Json settled = Json::array();
  for (const SettledPosition& r : a.settled)
    settled.push_back({{"slug", r.slug}, {"long", r.long_qty}, {"short", r.short_qty}, {"cost", MoneyText(r.cost)},
                       {"settlement", r.settlement}, {"payout", MoneyText(r.payout)}});
  return Json{{"key_id", a.key_id}, {"cash", MoneyText(a.cash)}, {"revoked", a.revoked > 0},
              {"positions", positions}, {"settled", settled}};
}

//-----------------------------------------------------------------------------
// [SECTION] Settlement of positions
//-----------------------------------------------------------------------------

void SettleAccounts(Sandbox& sb, double wall) {
  // Accepted quotes become positions after their delay.
  for (auto it = sb.pending.begin(); it != sb.pending.end();) {
    // While stopping, quotes not yet due are booked at once, because the account file has no place
    // for pending ones and they would be lost.
    if (it->due > wall && !sb.stopping.load()) {
      ++it;
      continue;
    }
    auto acc = sb.accounts.find(it->key_id);
    if (acc != sb.accounts.end()) {
      // Creates the position on the first fill and adds to it afterwards: 10 shares for 4 dollars,
      // then 5 for 3, make one position of 15 shares costing 7.
      Position& p = acc->second.positions[it->combo_id];
      p.long_qty += it->qty;
      p.cost += it->cost;
      p.title = MarketBySlug(sb, it->combo_id, wall).title;
      sb.accounts_dirty = true;
    }
    // erase returns the following element, so this path must not advance the iterator again.
    it = sb.pending.erase(it);
  }
  // Settled markets pay one dollar per winning share (0.5 each when void).
  for (auto& [id, acc] : sb.accounts) {
    for (auto it = acc.positions.begin(); it != acc.positions.end();) {
      MarketInfo info = MarketBySlug(sb, it->first, wall);
      if (info.phase != Phase::kSettled) {
        ++it;
        continue;
      }
      // With 10 long and 4 short shares, a settlement of 1 pays 10 dollars, 0 pays 4, and 0.5 pays
      // 5 + 2 = 7.
      double payout = it->second.long_qty * info.settlement + it->second.short_qty * (1 - info.settlement);
      SettledPosition record;
      record.slug = it->first;
      record.title = it->second.title;
      record.long_qty = it->second.long_qty;
      record.short_qty = it->second.short_qty;
      record.cost = it->second.cost;
      record.settlement = info.settlement;
      // Rounded once to the integer money unit; the same integer is recorded and added to the
      // cash, so the two agree exactly.
      record.payout = RoundHalfAway(payout * static_cast<double>(kMicros));
      record.time = wall;
      acc.cash += record.payout;
      acc.settled.push_back(record);
      // One record was just added, so dropping the oldest one is enough to hold a list at
      // kSettledKept.
      if (acc.settled.size() > kSettledKept) acc.settled.erase(acc.settled.begin());
      // Removing the position is what keeps a market from paying again on the next call. The
      // payout, its record and the removal reach the file together in the save below.
      it = acc.positions.erase(it);
      sb.accounts_dirty = true;
    }
  }
  SaveAccountsIfDirty(sb);
}

//-----------------------------------------------------------------------------
// [SECTION] Signed requests
//-----------------------------------------------------------------------------

static bool Refuse(httplib::Response& res, const std::string& message) {
  // Returning false lets Authenticate send the answer and leave in one statement.
  SendJson(res, 401, ErrorBody(16, message));
  return false;
}

// Checks run from cheap to costly: headers, timestamp, key, signature, then the rate limit. On
// false the response is already filled in and the handler should just return; key_id is set only
// on success.
bool Authenticate(Sandbox& sb, const httplib::Request& req, httplib::Response& res,
                  std::string* key_id) {
  std::string key = req.get_header_value("X-PM-Access-Key");
  std::string ts = req.get_header_value("X-PM-Timestamp");
  std::string sig_b64 = req.get_header_value("X-PM-Signature");
  if (key.empty() || ts.empty() || sig_b64.empty())
    return Refuse(res, "missing X-PM-Access-Key, X-PM-Timestamp or X-PM-Signature");
  // Digits only, and at most 16 of them, so std::stod below can neither throw nor overflow.
  if (ts.size() > 16 || ts.find_first_not_of("0123456789") != std::string::npos)
    return Refuse(res, "X-PM-Timestamp must be whole milliseconds since 1970");
  double now = WallNow();
  // The absolute difference treats a client clock that is ahead like one that is behind; 1500 ms
  // either way is a skew of 1.5 seconds.
  double skew = std::fabs(now * 1000.0 - std::stod(ts)) / 1000.0;
  if (skew > sb.scenario.timestamp_window_s) return Refuse(res, "request timestamp is outside the allowed window");

  std::string public_key;
  {
    // The key is copied out under the lock, so the slower signature check runs without holding up
    // other users of the accounts.
    std::lock_guard<std::mutex> g(sb.lock);
    auto it = sb.accounts.find(key);
    if (it == sb.accounts.end()) return Refuse(res, "unknown access key");
    if (it->second.revoked > 0) return Refuse(res, "access key has been revoked");
    public_key = it->second.public_key;
  }
  // The signed path is the path exactly as sent, without the query.
  std::string path = req.target.substr(0, req.target.find('?'));
  std::string sig;
  if (!Base64Decode(sig_b64, &sig) || sig.size() != 64) return Refuse(res, "malformed signature");
  // The signed message is the timestamp text as sent, the method and the path joined without
  // separators, for example 1700000000000GET/path.
  if (!VerifyEd25519(public_key, ts + req.method + path, sig)) return Refuse(res, "invalid signature");

  {
    // Counting comes after the signature check, so requests that merely name someone's key do not
    // use up its allowance.
    std::lock_guard<std::mutex> g(sb.rate_lock);
    std::deque<double>& q = sb.recent[key];
    while (!q.empty() && q.front() <= now - 1.0) q.pop_front();
    // The queue holds the times of requests accepted within the last second. With a limit of 5, a
    // sixth in that second gets 429; it is not queued, so refused retries do not prolong the wait.
    if (static_cast<int>(q.size()) >= sb.scenario.rate_limit_per_s) {
      res.set_header("Retry-After", "1");
      SendJson(res, 429, ErrorBody(8, "rate limit exceeded: at most " +
                                          std::to_string(sb.scenario.rate_limit_per_s) +
                                          " requests per second per key"));
      return false;
    }
    q.push_back(now);
  }
  *key_id = key;
  return true;
}

}  // namespace vq
