// Scenario file of velquor-sandbox: the seed, the sports and their teams, the
// coins and window families, the time scale, starting cash and API keys.
//
// Reading is strict: a misspelt member or a value of the wrong type stops the
// program with a message instead of quietly giving a different world. Members
// whose names begin with "_" are comments and are skipped.
#include <cmath>

#include "sandbox.h"

namespace vq {

namespace {

// Keeps one error for the whole load. The helpers return false on failure, but LoadScenario
// ignores their results and runs on to the end, so later steps must cope with fields that still
// hold their defaults.
struct Reader {
  std::string error;

  // Keeps only the first message; follow-on failures of the same bad member are dropped. A missing
  // "league", for example, also fails the slug test, but the user sees the "is missing" text.
  // Returning false lets a helper report and leave in one statement.
  bool Fail(const std::string& where, const std::string& what) {
    if (error.empty()) error = where + ": " + what;
    return false;
  }

  // The object must already be known to be a JSON object, since the loop asks for keys. A new
  // scenario member has to be added to the list at the matching call, or files that use it are
  // refused.
  bool Known(const Json& obj, const std::string& where, std::initializer_list<const char*> names) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      // The emptiness test comes first so that an empty key is not indexed; it falls through and
      // is reported as unknown.
      if (!it.key().empty() && it.key()[0] == '_') continue;
      bool found = false;
      for (const char* n : names) found = found || it.key() == n;
      if (!found) return Fail(where, "unknown member \"" + it.key() + "\"");
    }
    return true;
  }

  // An absent optional member leaves *out untouched, so whatever the caller stored there
  // beforehand is the default. Integers and fractions both pass; null does not.
  bool Number(const Json& obj, const char* name, const std::string& where, double* out,
              bool required = false) {
    // Must come before the lookup below, because indexing a const object with a missing name is
    // not allowed.
    if (!obj.contains(name)) return required ? Fail(where, std::string("\"") + name + "\" is missing") : true;
    const Json& v = obj[name];
    if (!v.is_number()) return Fail(where, std::string("\"") + name + "\" must be a number");
    *out = v.get<double>();
    if (!std::isfinite(*out)) return Fail(where, std::string("\"") + name + "\" must be finite");
    return true;
  }

  // Unlike Number, a member is required unless the caller passes false. An empty text is accepted
  // here; callers that need content test for it themselves.
  bool Text(const Json& obj, const char* name, const std::string& where, std::string* out,
            bool required = true) {
    if (!obj.contains(name)) return required ? Fail(where, std::string("\"") + name + "\" is missing") : true;
    if (!obj[name].is_string()) return Fail(where, std::string("\"") + name + "\" must be text");
    *out = obj[name].get<std::string>();
    return true;
  }
};

// Slug parts: lower-case letters and digits only, so slugs can be taken apart again.
bool SlugWord(const std::string& s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Looser than SlugWord: hyphens may appear anywhere and the limit is 64 characters, so a value
// that passes here may hold several slug parts.
bool SlugText(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

// Fills a local Scenario and copies it to *out only when no check failed, so on false *out is
// unchanged and *error holds the first message. On success *error is not touched.
bool LoadScenario(const std::string& text, Scenario* out, std::string* error) {
  Reader r;
  Scenario sc;
  // With exceptions turned off, malformed text gives a discarded value, which the next line turns
  // into an ordinary error.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = "the scenario is not a JSON object";
    return false;
  }
  const std::string top = "scenario";
  r.Known(doc, top, {"seed", "time_scale", "starting_cash", "price_decimals", "void_share",
                     "settle_after_min", "crypto_settle_s", "book_levels", "rate_limit_per_s",
                     "timestamp_window_s", "sports", "coins", "windows", "keys", "rfq"});
  // The one top-level member that must be present. A number written as 5.0 is refused, being a
  // fraction type in JSON terms. The sign test reads the value as signed 64-bit, so the largest
  // seed accepted is 2^63 - 1.
  if (!doc.contains("seed") || !doc["seed"].is_number_integer() || doc["seed"].get<int64_t>() < 0) {
    r.Fail(top, "\"seed\" must be a whole number of 0 or more");
  } else {
    sc.seed = doc["seed"].get<uint64_t>();
  }
  r.Number(doc, "time_scale", top, &sc.time_scale);
  r.Number(doc, "starting_cash", top, &sc.starting_cash);
  // Number writes doubles, so the integer settings pass through temporaries. These start from the
  // Scenario defaults, and an absent member therefore gets its default back after the casts.
  double decimals = sc.price_decimals, levels = sc.book_levels, rate = sc.rate_limit_per_s;
  r.Number(doc, "price_decimals", top, &decimals);
  r.Number(doc, "void_share", top, &sc.void_share);
  r.Number(doc, "settle_after_min", top, &sc.settle_after_min);
  r.Number(doc, "crypto_settle_s", top, &sc.crypto_settle_s);
  r.Number(doc, "book_levels", top, &levels);
  r.Number(doc, "rate_limit_per_s", top, &rate);
  r.Number(doc, "timestamp_window_s", top, &sc.timestamp_window_s);
  sc.price_decimals = static_cast<int>(decimals);
  sc.book_levels = static_cast<int>(levels);
  sc.rate_limit_per_s = static_cast<int>(rate);
  // From here on the checks see defaults as well as given values, so a default changed to lie
  // outside its range would make every scenario that omits the member fail. A time scale of
  // exactly 0 is allowed.
  if (sc.time_scale < 0 || sc.time_scale > 100000) r.Fail(top, "\"time_scale\" must be from 0 to 100000");
  // The limit is written out as digits in this message and in the one for a key's "cash"; both
  // texts must follow if kMaxStartingCash changes.
  if (sc.starting_cash < 0 || sc.starting_cash > kMaxStartingCash)
    r.Fail(top, "\"starting_cash\" must be from 0 to 10000000");
  if (sc.price_decimals < 2 || sc.price_decimals > 6) r.Fail(top, "\"price_decimals\" must be from 2 to 6");
  if (sc.void_share < 0 || sc.void_share > 1) r.Fail(top, "\"void_share\" must be from 0 to 1");
  if (sc.settle_after_min < 0) r.Fail(top, "\"settle_after_min\" must not be negative");
  if (sc.crypto_settle_s < 0) r.Fail(top, "\"crypto_settle_s\" must not be negative");
  if (sc.book_levels < 1 || sc.book_levels > 20) r.Fail(top, "\"book_levels\" must be from 1 to 20");
  if (sc.rate_limit_per_s < 1) r.Fail(top, "\"rate_limit_per_s\" must be 1 or more");
  if (sc.timestamp_window_s <= 0) r.Fail(top, "\"timestamp_window_s\" must be above 0");

  // Sports.
  if (doc.contains("sports")) {
    // The section is optional, as are coins, windows, keys and rfq; an absent one adds no entries
    // and is no error.
    if (!doc["sports"].is_array()) r.Fail(top, "\"sports\" must be an array");
    else {
      std::set<std::string> leagues;
      for (size_t i = 0; i < doc["sports"].size(); ++i) {
        const Json& s = doc["sports"][i];
        std::string where = "sports[" + std::to_string(i) + "]";
        // Leaves the loop at once, because Known below needs an object to iterate over.
        if (!s.is_object()) { r.Fail(where, "must be an object"); break; }
        r.Known(s, where, {"league", "series", "duration_min", "interval_min", "first_start_min",
                           "fee_coefficient", "periods", "teams"});
        SportSpec sp;
        r.Text(s, "league", where, &sp.league);
        r.Text(s, "series", where, &sp.series);
        r.Number(s, "duration_min", where, &sp.duration_min);
        r.Number(s, "interval_min", where, &sp.interval_min);
        // The default depends on the duration, so it must be set after "duration_min" is read and
        // before "first_start_min" can replace it. A duration of 150 gives -139.5.
        sp.first_start_min = -0.93 * sp.duration_min;
        r.Number(s, "first_start_min", where, &sp.first_start_min);
        // An explicit null is stored as -1, which differs from leaving the member out: that keeps
        // the SportSpec default. Null has to be caught here because Number would reject it.
        if (s.contains("fee_coefficient") && s["fee_coefficient"].is_null()) sp.fee_coefficient = -1;
        else r.Number(s, "fee_coefficient", where, &sp.fee_coefficient);
        if (!SlugWord(sp.league)) r.Fail(where, "\"league\" must be lower-case letters and digits");
        if (!SlugText(sp.series)) r.Fail(where, "\"series\" must be a slug (a-z, 0-9, -)");
        // insert reports false in .second when the value was already in the set. Only the league
        // must be unique; two sports may share a series.
        if (!leagues.insert(sp.league).second) r.Fail(where, "league \"" + sp.league + "\" is listed twice");
        if (sp.duration_min <= 0) r.Fail(where, "\"duration_min\" must be above 0");
        if (sp.interval_min < 0.05) r.Fail(where, "\"interval_min\" must be 0.05 or more");
        // A given list replaces the default periods completely rather than adding to them.
        if (s.contains("periods")) {
          if (!s["periods"].is_array() || s["periods"].empty()) r.Fail(where, "\"periods\" must be a non-empty array of texts");
          else
            for (const Json& p : s["periods"]) {
              if (!p.is_string()) { r.Fail(where, "\"periods\" must hold texts"); break; }
              sp.periods.push_back(p.get<std::string>());
            }
        } else {
          sp.periods = {"Q1", "Q2", "HT", "Q3", "Q4"};
        }
        if (!s.contains("teams") || !s["teams"].is_array() || s["teams"].size() < 2) {
          r.Fail(where, "\"teams\" must list at least two [abbreviation, name] pairs");
        } else {
          std::set<std::string> abbrs;
          for (const Json& t : s["teams"]) {
            // The order matters: type and size are tested before t[0] and t[1] are read, so a
            // short or non-array entry is never indexed.
            if (!t.is_array() || t.size() != 2 || !t[0].is_string() || !t[1].is_string()) {
              r.Fail(where, "every team must be [abbreviation, name]");
              break;
            }
            Team team{t[0].get<std::string>(), t[1].get<std::string>()};
            if (!SlugWord(team.abbr)) r.Fail(where, "team abbreviation \"" + team.abbr + "\" must be a-z, 0-9");
            if (team.name.empty()) r.Fail(where, "a team has no name");
            // The set is created anew for each sport, so the same abbreviation may appear in two
            // leagues but not twice in one. With the size test above, an accepted sport has at
            // least two distinct teams.
            if (!abbrs.insert(team.abbr).second) r.Fail(where, "team \"" + team.abbr + "\" is listed twice");
            sp.teams.push_back(team);
          }
        }
        // Added even when a check failed; the whole scenario is then discarded at the end.
        sc.sports.push_back(sp);
      }
    }
  }

  // Coins.
  if (doc.contains("coins")) {
    if (!doc["coins"].is_array()) r.Fail(top, "\"coins\" must be an array");
    else {
      std::set<std::string> names, products;
      for (size_t i = 0; i < doc["coins"].size(); ++i) {
        const Json& c = doc["coins"][i];
        std::string where = "coins[" + std::to_string(i) + "]";
        if (!c.is_object()) { r.Fail(where, "must be an object"); break; }
        r.Known(c, where, {"coin", "product", "name", "start_price", "annual_vol", "quote_vol", "decimals"});
        CoinSpec cs;
        r.Text(c, "coin", where, &cs.coin);
        r.Text(c, "product", where, &cs.product);
        // The display name falls back to the coin's own slug, so this must follow the reading of
        // "coin" and precede that of "name".
        cs.name = cs.coin;
        r.Text(c, "name", where, &cs.name, false);
        // Price and yearly volatility have no fallback and must be given for every coin.
        r.Number(c, "start_price", where, &cs.start_price, true);
        r.Number(c, "annual_vol", where, &cs.annual_vol, true);
        r.Number(c, "quote_vol", where, &cs.quote_vol);
        double d = cs.decimals;
        r.Number(c, "decimals", where, &d);
        cs.decimals = static_cast<int>(d);
        if (!SlugWord(cs.coin)) r.Fail(where, "\"coin\" must be lower-case letters and digits");
        // Only emptiness and a slash are refused: "BTC-USD" passes, "BTC/USD" does not. Case is
        // not checked.
        if (cs.product.empty() || cs.product.find('/') != std::string::npos)
          r.Fail(where, "\"product\" must be a product id such as BTC-USD");
        if (cs.start_price <= 0) r.Fail(where, "\"start_price\" must be above 0");
        if (cs.annual_vol < 0 || cs.annual_vol > 10) r.Fail(where, "\"annual_vol\" must be from 0 to 10");
        // The range is tested only for a given value. Without one, the next step copies
        // annual_vol, which has just been checked against the same range; an annual_vol of 0.6
        // then gives a quote_vol of 0.6.
        if (c.contains("quote_vol") && (cs.quote_vol < 0 || cs.quote_vol > 10))
          r.Fail(where, "\"quote_vol\" must be from 0 to 10");
        if (!c.contains("quote_vol")) cs.quote_vol = cs.annual_vol;
        if (cs.decimals < 0 || cs.decimals > 8) r.Fail(where, "\"decimals\" must be from 0 to 8");
        // Coin and product are checked in separate sets, so two coins cannot share one product
        // either.
        if (!names.insert(cs.coin).second) r.Fail(where, "coin \"" + cs.coin + "\" is listed twice");
        if (!products.insert(cs.product).second) r.Fail(where, "product \"" + cs.product + "\" is listed twice");
        sc.coins.push_back(cs);
      }
    }
  }

  // Window families.
  if (doc.contains("windows")) {
    if (!doc["windows"].is_array()) r.Fail(top, "\"windows\" must be an array");
    else {
      std::set<std::string> names;
      for (size_t i = 0; i < doc["windows"].size(); ++i) {
        const Json& w = doc["windows"][i];
        std::string where = "windows[" + std::to_string(i) + "]";
        if (!w.is_object()) { r.Fail(where, "must be an object"); break; }
        r.Known(w, where, {"name", "minutes", "fee_coefficient"});
        WindowSpec ws;
        r.Text(w, "name", where, &ws.name);
        // The raw double is kept beside the cast value so that the check below can still see a
        // fraction.
        double m = 0;
        r.Number(w, "minutes", where, &m, true);
        ws.minutes = static_cast<int>(m);
        // Same rule as for sports: null becomes -1, absent keeps the default.
        if (w.contains("fee_coefficient") && w["fee_coefficient"].is_null()) ws.fee_coefficient = -1;
        else r.Number(w, "fee_coefficient", where, &ws.fee_coefficient);
        if (!SlugWord(ws.name)) r.Fail(where, "\"name\" must be lower-case letters and digits");
        // For 15.5 the cast gives 15, which is in range, but floor(15.5) differs from 15.5 and the
        // entry is refused. The upper limit of 1440 is one day.
        if (m != std::floor(m) || ws.minutes < 1 || ws.minutes > 1440)
          r.Fail(where, "\"minutes\" must be a whole number from 1 to 1440");
        if (!names.insert(ws.name).second) r.Fail(where, "window \"" + ws.name + "\" is listed twice");
        sc.windows.push_back(ws);
      }
    }
  }

  // API keys. A key is given by its public half, or (development keys of the
  // demo only) by its 32-byte seed, from which the public half is derived; the
  // seed itself is not kept.
  if (doc.contains("keys")) {
    if (!doc["keys"].is_array()) r.Fail(top, "\"keys\" must be an array");
    else {
      std::set<std::string> ids;
      for (size_t i = 0; i < doc["keys"].size(); ++i) {
        const Json& k = doc["keys"][i];
        std::string where = "keys[" + std::to_string(i) + "]";
        if (!k.is_object()) { r.Fail(where, "must be an object"); break; }
        r.Known(k, where, {"key_id", "seed", "public_key", "cash"});
        KeySpec ks;
        r.Text(k, "key_id", where, &ks.key_id);
        // When absent, the KeySpec default stays in place.
        r.Number(k, "cash", where, &ks.cash);
        std::string seed_b64, pub_b64, raw;
        r.Text(k, "seed", where, &seed_b64, false);
        r.Text(k, "public_key", where, &pub_b64, false);
        if (ks.key_id.empty() || ks.key_id.size() > 128) r.Fail(where, "\"key_id\" must be 1 to 128 characters");
        if (ks.cash > kMaxStartingCash) r.Fail(where, "\"cash\" must be at most 10000000");
        // Uniqueness covers the id only; two ids may carry the same public key.
        if (!ids.insert(ks.key_id).second) r.Fail(where, "key \"" + ks.key_id + "\" is listed twice");
        // The two emptiness tests are equal when both texts are given or neither is, and both
        // cases are errors. A member given as empty text counts as not given.
        if (seed_b64.empty() == pub_b64.empty()) {
          r.Fail(where, "give exactly one of \"seed\" and \"public_key\"");
        } else if (!seed_b64.empty()) {
          // The length is tested on the decoded bytes, and the public key is derived only from a
          // seed that passed. The decoded seed lives in a local of this loop pass.
          if (!Base64Decode(seed_b64, &raw) || raw.size() != 32) r.Fail(where, "\"seed\" must be base64 of 32 bytes");
          else if (!PublicKeyOfSeed(raw, &ks.public_key)) r.Fail(where, "\"seed\" is not a usable Ed25519 seed");
        } else if (!Base64Decode(pub_b64, &ks.public_key) || ks.public_key.size() != 32) {
          // Decoding writes straight into ks.public_key, so the stored key is the 32 raw bytes and
          // not the base64 text.
          r.Fail(where, "\"public_key\" must be base64 of 32 bytes");
        }
        sc.keys.push_back(ks);
      }
    }
  }

  if (doc.contains("rfq")) {
    const Json& q = doc["rfq"];
    if (!q.is_object()) r.Fail(top, "\"rfq\" must be an object");
    else {
      r.Known(q, "rfq", {"markup_start", "markup_end", "improve_s", "fill_delay_s", "expire_s"});
      // The two markups are checked only for being finite numbers; no range or order between them
      // is enforced.
      r.Number(q, "markup_start", "rfq", &sc.rfq.markup_start);
      r.Number(q, "markup_end", "rfq", &sc.rfq.markup_end);
      r.Number(q, "improve_s", "rfq", &sc.rfq.improve_s);
      r.Number(q, "fill_delay_s", "rfq", &sc.rfq.fill_delay_s);
      r.Number(q, "expire_s", "rfq", &sc.rfq.expire_s);
      // A fill delay of 0 is accepted, while the improve and expire times must be above 0.
      if (sc.rfq.improve_s <= 0 || sc.rfq.fill_delay_s < 0 || sc.rfq.expire_s <= 0)
        r.Fail("rfq", "times must be positive");
    }
  }

  // The single point where the collected error decides the outcome; any new check must run before
  // it.
  if (!r.error.empty()) {
    *error = r.error;
    return false;
  }
  // Hashes the exact input text, so even a changed space or "_" comment gives another digest
  // although the settings are the same.
  sc.digest = Sha256Hex(text);
  *out = sc;
  return true;
}

}  // namespace vq
