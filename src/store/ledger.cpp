// The ledger's state file vq_state.json and the ledger query HasActiveBet.
//
// Index
// [SECTION] Reading members with exact JSON types
// [SECTION] Writing: StateText, SaveState
// [SECTION] Reading: LoadState
// [SECTION] HasActiveBet
//
// The file is compact JSON, keys in byte order, every number but a leg's "won"
// written as a double. Loading goes member by member and stops at the first
// failure, keeping what it has read; paper_cash then falls back to paper_start.
// A file that had content but failed to load is copied aside first, because
// the next SaveState overwrites it with the partial ledger.
#include "store/ledger.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "app/bot.h"
#include "base/clock.h"
#include "store/files.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] Reading members with exact JSON types
//-----------------------------------------------------------------------------

namespace {

// Thrown when a member has the wrong JSON type; ends the load at that member.
struct WrongType : std::runtime_error {
  explicit WrongType(const std::string& what) : std::runtime_error(what) {}
};

const Json& ObjectOrThrow(const Json& v, const std::string& what) {
  if (!v.is_object()) throw WrongType(what + " is not an object");
  return v;
}

std::string TextOr(const Json& obj, const char* key, const std::string& def) {
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  if (!it->is_string()) throw WrongType(std::string(key) + " is not a string");
  return it->get<std::string>();
}

double NumberOr(const Json& obj, const char* key, double def) {
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  if (!it->is_number()) throw WrongType(std::string(key) + " is not a number");
  return it->get<double>();
}

bool BoolOr(const Json& obj, const char* key, bool def) {
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  if (!it->is_boolean()) throw WrongType(std::string(key) + " is not a boolean");
  return it->get<bool>();
}

// A signed 32-bit integer. A whole number written with a fraction part (1.0)
// is taken; a fraction or a value out of range is damage.
int IntOr(const Json& obj, const char* key, int def) {
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  if (!it->is_number()) throw WrongType(std::string(key) + " is not a number");
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT32_MAX)) return static_cast<int>(u);
  } else if (it->is_number_integer()) {
    auto i = it->get<std::int64_t>();
    if (i >= INT32_MIN && i <= INT32_MAX) return static_cast<int>(i);
  } else {
    double v = it->get<double>();
    if (std::isfinite(v) && v == std::floor(v) && v >= INT32_MIN && v <= INT32_MAX)
      return static_cast<int>(v);
  }
  throw WrongType(std::string(key) + " is not a 32-bit integer");
}

Bet BetFromJson(const Json& j) {
  ObjectOrThrow(j, "bet");
  Bet b;
  b.engine = TextOr(j, "engine", "");
  b.mode = TextOr(j, "mode", "");
  b.title = TextOr(j, "title", "");
  b.pick = TextOr(j, "pick", "");
  b.result = TextOr(j, "result", "");
  b.long_side = BoolOr(j, "long", true);
  b.price = NumberOr(j, "price", 0);
  b.filled = NumberOr(j, "filled", 0);
  b.cost = NumberOr(j, "cost", 0);
  b.fee = NumberOr(j, "fee", 0);
  b.pnl = NumberOr(j, "pnl", 0);
  b.ts = NumberOr(j, "ts", 0);
  b.end = NumberOr(j, "end", 0);
  b.retry_at = 0;  // memory only
  return b;
}

Leg LegFromJson(const Json& j) {
  ObjectOrThrow(j, "leg");
  Leg l;
  l.slug = TextOr(j, "slug", "");
  l.name = TextOr(j, "name", "");
  l.long_side = BoolOr(j, "long", true);
  l.price = NumberOr(j, "price", 0);
  l.won = IntOr(j, "won", -1);
  return l;
}

Parlay ParlayFromJson(const std::string& id, const Json& j) {
  ObjectOrThrow(j, "parlay");
  Parlay p;
  p.id = id;
  p.result = TextOr(j, "result", "");
  p.price = NumberOr(j, "price", 0);
  p.filled = NumberOr(j, "filled", 0);
  p.cost = NumberOr(j, "cost", 0);
  p.pnl = NumberOr(j, "pnl", 0);
  p.ts = NumberOr(j, "ts", 0);
  auto legs = j.find("legs");
  if (legs != j.end()) {
    if (!legs->is_array()) throw WrongType("legs is not an array");
    for (const Json& leg : *legs) p.legs.push_back(LegFromJson(leg));
  }
  return p;
}

// Keeps the bytes of a state file that failed to load, next to it, under
// "vq_state.json.damaged-<unix time>" (".2", ".3" ... appended if that name is
// taken, so an earlier copy is never overwritten).
std::string KeepDamagedCopy(const std::string& text) {
  const std::string base =
      StatePath() + ".damaged-" + std::to_string(static_cast<long long>(WallNow()));
  std::string name = base;
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(name, ec) && n < 1000; ++n)
    name = base + "." + std::to_string(n);
  WriteFileAtomic(name, text);
  return std::filesystem::path(name).filename().string();
}

}  // namespace

std::string StatePath() { return DataDir() + "/vq_state.json"; }

//-----------------------------------------------------------------------------
// [SECTION] Writing: StateText, SaveState
//-----------------------------------------------------------------------------

namespace {

// The text is written directly rather than through a JSON document: a save
// holds state_lock while it builds the text, and a document of a long ledger
// costs many allocations. The bytes are those of the JSON library's compact
// dump: its shortest round-trip numbers, "null" for a non-finite number, and
// its escaping (with invalid UTF-8 replaced by U+FFFD) for any text that is
// not plain printable ASCII.

void PutNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(end - buf));
}

void PutText(std::string& out, const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
      out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

// `"key":` for a member; a comma first unless it is the object's first.
void PutKey(std::string& out, const char* key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void PutBet(std::string& out, const Bet& b) {
  out += '{';
  PutKey(out, "cost", true);
  PutNumber(out, b.cost);
  PutKey(out, "end");
  PutNumber(out, b.end);
  PutKey(out, "engine");
  PutText(out, b.engine);
  PutKey(out, "fee");
  PutNumber(out, b.fee);
  PutKey(out, "filled");
  PutNumber(out, b.filled);
  PutKey(out, "long");
  out += b.long_side ? "true" : "false";
  PutKey(out, "mode");
  PutText(out, b.mode);
  PutKey(out, "pick");
  PutText(out, b.pick);
  PutKey(out, "pnl");
  PutNumber(out, b.pnl);
  PutKey(out, "price");
  PutNumber(out, b.price);
  PutKey(out, "result");
  PutText(out, b.result);
  PutKey(out, "title");
  PutText(out, b.title);
  PutKey(out, "ts");
  PutNumber(out, b.ts);
  out += '}';
}

void PutParlay(std::string& out, const Parlay& p) {
  out += '{';
  PutKey(out, "cost", true);
  PutNumber(out, p.cost);
  PutKey(out, "filled");
  PutNumber(out, p.filled);
  PutKey(out, "legs");
  out += '[';
  for (size_t i = 0; i < p.legs.size(); ++i) {
    const Leg& l = p.legs[i];
    if (i) out += ',';
    out += '{';
    PutKey(out, "long", true);
    out += l.long_side ? "true" : "false";
    PutKey(out, "name");
    PutText(out, l.name);
    PutKey(out, "price");
    PutNumber(out, l.price);
    PutKey(out, "slug");
    PutText(out, l.slug);
    PutKey(out, "won");
    out += std::to_string(l.won);
    out += '}';
  }
  out += ']';
  PutKey(out, "pnl");
  PutNumber(out, p.pnl);
  PutKey(out, "price");
  PutNumber(out, p.price);
  PutKey(out, "result");
  PutText(out, p.result);
  PutKey(out, "ts");
  PutNumber(out, p.ts);
  out += '}';
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// True when `a` writes exactly the same text as `b` (numbers compared bit for
// bit: 0 and -0 are written differently).
bool SameText(const Bet& a, const Bet& b) {
  return SameBits(a.cost, b.cost) && SameBits(a.end, b.end) && SameBits(a.fee, b.fee) &&
         SameBits(a.filled, b.filled) && a.long_side == b.long_side && SameBits(a.pnl, b.pnl) &&
         SameBits(a.price, b.price) && SameBits(a.ts, b.ts) && a.engine == b.engine &&
         a.mode == b.mode && a.pick == b.pick && a.result == b.result && a.title == b.title;
}

// Appends `"slug":{...}` for every saved bet, reusing the cached text of each
// bet that has not changed and dropping cache entries of bets that are gone.
// Both maps are in slug order, so one walk over each does it.
void PutBets(std::string& out, const Bot& bot) {
  auto& cache = bot.bet_texts.entries;
  auto c = cache.begin();
  bool first = true;
  for (const auto& [slug, b] : bot.bets) {
    while (c != cache.end() && c->first < slug) c = cache.erase(c);
    if (b.filled == 0) continue;  // no-fill markers live in memory only
    if (c == cache.end() || c->first != slug) {
      c = cache.emplace_hint(c, slug, BetTextCache::Entry{});
      c->second.text.clear();
    }
    BetTextCache::Entry& e = c->second;
    if (!first) out += ',';
    first = false;
    if (e.text.empty() || !SameText(e.bet, b)) {
      const size_t start = out.size();
      PutText(out, slug);
      out += ':';
      PutBet(out, b);
      e.bet = b;
      e.text.assign(out, start, std::string::npos);
    } else {
      out += e.text;
    }
    ++c;
  }
  cache.erase(c, cache.end());
}

}  // namespace

std::string StateText(const Bot& bot) {
  std::string out;
  out.reserve(std::max(bot.bet_texts.last_size + 4096,
                       256 * bot.bets.size() + 512 * bot.parlays.size() + 256));
  // Keys in byte order: the maps are ordered the same way.
  out += '{';
  PutKey(out, "bets", true);
  out += '{';
  PutBets(out, bot);
  out += '}';
  PutKey(out, "day");
  PutText(out, bot.day);
  PutKey(out, "day_live");
  PutNumber(out, bot.day_live);
  PutKey(out, "day_paper");
  PutNumber(out, bot.day_paper);
  PutKey(out, "paper_cash");
  PutNumber(out, bot.paper_cash);
  PutKey(out, "parlays");
  out += '{';
  bool first = true;
  for (const auto& [id, p] : bot.parlays) {
    if (!first) out += ',';
    first = false;
    PutText(out, id);
    out += ':';
    PutParlay(out, p);
  }
  out += "}}";
  bot.bet_texts.last_size = out.size();
  return out;
}

bool WriteStateText(Bot& bot, const std::string& text, uint64_t seq) {
  std::lock_guard<std::mutex> g(bot.save_lock);
  if (seq < bot.saved_seq) return true;
  if (!WriteFileAtomic(StatePath(), text)) return false;
  bot.saved_seq = seq;
  return true;
}

bool SaveState(Bot& bot) { return WriteStateText(bot, StateText(bot), ++bot.save_seq); }

bool SaveStateAndUnlock(Bot& bot, std::unique_lock<std::mutex>& held) {
  if (bot.state_at_end_only) {
    ++bot.save_seq;
    held.unlock();
    return true;
  }
  std::string text = StateText(bot);
  const uint64_t seq = ++bot.save_seq;
  held.unlock();
  return WriteStateText(bot, text, seq);
}

//-----------------------------------------------------------------------------
// [SECTION] Reading: LoadState
//-----------------------------------------------------------------------------

std::string LoadState(Bot& bot) {
  const std::string text = ReadWholeFile(StatePath());
  // A file with content that failed to load is kept aside first.
  if (!LoadStateText(bot, text) && !text.empty()) return KeepDamagedCopy(text);
  return {};
}

bool LoadStateText(Bot& bot, const std::string& text) {
  try {
    const Json doc = Json::parse(text);
    ObjectOrThrow(doc, "state");
    bot.paper_cash = NumberOr(doc, "paper_cash", bot.settings.paper_start.load());
    bot.day = TextOr(doc, "day", "");
    bot.day_live = NumberOr(doc, "day_live", 0);
    bot.day_paper = NumberOr(doc, "day_paper", 0);

    auto bets = doc.find("bets");
    if (bets != doc.end()) {
      ObjectOrThrow(*bets, "bets");
      for (const auto& [slug, j] : bets->items()) bot.bets[slug] = BetFromJson(j);
    }
    auto parlays = doc.find("parlays");
    if (parlays != doc.end()) {
      ObjectOrThrow(*parlays, "parlays");
      for (const auto& [id, j] : parlays->items()) bot.parlays[id] = ParlayFromJson(id, j);
    }
  } catch (const std::exception&) {
    // Whatever was read before the failure stays; the balance does not, since
    // it may be missing or stale.
    bot.paper_cash = bot.settings.paper_start.load();
    return false;
  }
  return true;
}

//-----------------------------------------------------------------------------
// [SECTION] HasActiveBet
//-----------------------------------------------------------------------------

bool HasActiveBet(Bot& bot, const std::string& slug) {
  std::lock_guard<std::mutex> g(bot.state_lock);
  if (bot.bet_intents.count(slug)) return true;
  auto it = bot.bets.find(slug);
  if (it == bot.bets.end()) return false;
  return it->second.filled > 0 || it->second.retry_at > WallNow();
}

}  // namespace vq
