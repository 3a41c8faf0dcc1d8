// The intent file vq_intents.json: writing, reading, the damaged copy.
//
// Index
// [SECTION] Writing: IntentsText, SaveIntents
// [SECTION] Reading: LoadIntents
// [SECTION] Queries and the test switch
//
// The file is compact JSON with keys in byte order, like the state file. It is
// rewritten whole on every change, and always present once anything has been
// bought live: an empty record reads {"bets":{},"parlays":{}}.
#include "store/intents.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "app/bot.h"
#include "base/clock.h"
#include "store/files.h"

namespace vq {

namespace {

std::atomic<bool> g_enabled{true};

struct Damaged : std::runtime_error {
  explicit Damaged(const std::string& what) : std::runtime_error(what) {}
};

const Json& Member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Damaged(std::string(key) + " is missing");
  return *it;
}
std::string Text(const Json& obj, const char* key) {
  const Json& v = Member(obj, key);
  if (!v.is_string()) throw Damaged(std::string(key) + " is not a string");
  return v.get<std::string>();
}
double Number(const Json& obj, const char* key) {
  const Json& v = Member(obj, key);
  if (!v.is_number()) throw Damaged(std::string(key) + " is not a number");
  return v.get<double>();
}
bool Boolean(const Json& obj, const char* key) {
  const Json& v = Member(obj, key);
  if (!v.is_boolean()) throw Damaged(std::string(key) + " is not a boolean");
  return v.get<bool>();
}
const Json& Object(const Json& v, const char* what) {
  if (!v.is_object()) throw Damaged(std::string(what) + " is not an object");
  return v;
}

// Every member is required: an intent missing its slug's side or limit cannot
// be booked correctly, so such a record counts as damage.
BetIntent BetIntentFromJson(const Json& j) {
  Object(j, "bet intent");
  BetIntent b;
  b.end = Number(j, "end");
  b.engine = Text(j, "engine");
  b.fee_coefficient = Number(j, "fee_coefficient");
  b.limit = Number(j, "limit");
  b.long_side = Boolean(j, "long");
  b.mode = Text(j, "mode");
  b.pick = Text(j, "pick");
  b.qty = Number(j, "qty");
  b.title = Text(j, "title");
  b.ts = Number(j, "ts");
  // Written since the position before the order is recorded; a record
  // without it, or with null, is one whose earlier position is unknown.
  auto prior = j.find("prior");
  if (prior != j.end() && !prior->is_null()) {
    Object(*prior, "prior");
    b.prior_cost = Number(*prior, "cost");
    b.prior_net = Number(*prior, "net");
    b.prior_known = true;
  }
  return b;
}

ParlayIntent ParlayIntentFromJson(const Json& j) {
  Object(j, "parlay intent");
  ParlayIntent p;
  const Json& legs = Member(j, "legs");
  if (!legs.is_array()) throw Damaged("legs is not an array");
  for (const Json& l : legs) {
    Object(l, "leg");
    Leg leg;
    leg.long_side = Boolean(l, "long");
    leg.name = Text(l, "name");
    leg.price = Number(l, "price");
    leg.slug = Text(l, "slug");
    leg.won = -1;
    p.legs.push_back(std::move(leg));
  }
  p.price = Number(j, "price");
  p.qty = Number(j, "qty");
  p.quote_id = Text(j, "quote_id");
  p.rfq_id = Text(j, "rfq_id");
  p.ts = Number(j, "ts");
  return p;
}

// Keeps `text` beside the intent file, under "<name>.<what>-<unix time>"
// (".2", ".3" ... if taken). Returns the file name of the copy, or empty when
// it could not be written.
std::string KeepCopy(const std::string& what, const std::string& text) {
  const std::string base =
      IntentsPath() + "." + what + "-" + std::to_string(static_cast<long long>(WallNow()));
  std::string name = base;
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(name, ec) && n < 1000; ++n)
    name = base + "." + std::to_string(n);
  if (!WriteFileAtomic(name, text)) return {};
  return std::filesystem::path(name).filename().string();
}

}  // namespace

std::string IntentsPath() { return DataDir() + "/vq_intents.json"; }

//-----------------------------------------------------------------------------
// [SECTION] Writing: IntentsText, SaveIntents
//-----------------------------------------------------------------------------

namespace {

Json BetIntentJson(const BetIntent& b) {
  Json prior = b.prior_known ? Json{{"cost", b.prior_cost}, {"net", b.prior_net}} : Json(nullptr);
  return Json{{"end", b.end},     {"engine", b.engine},  {"fee_coefficient", b.fee_coefficient},
              {"limit", b.limit}, {"long", b.long_side}, {"mode", b.mode},
              {"pick", b.pick},   {"prior", prior},      {"qty", b.qty},
              {"title", b.title}, {"ts", b.ts}};
}

Json ParlayIntentJson(const ParlayIntent& p) {
  Json legs = Json::array();
  for (const Leg& l : p.legs)
    legs.push_back(Json{{"long", l.long_side}, {"name", l.name}, {"price", l.price}, {"slug", l.slug}});
  return Json{{"legs", std::move(legs)}, {"price", p.price},  {"qty", p.qty},
              {"quote_id", p.quote_id},  {"rfq_id", p.rfq_id}, {"ts", p.ts}};
}

std::string Compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string BetIntentText(const BetIntent& intent) { return Compact(BetIntentJson(intent)); }
std::string ParlayIntentText(const ParlayIntent& intent) { return Compact(ParlayIntentJson(intent)); }

std::string SetIntentAside(const std::string& text) { return KeepCopy("aside", text); }

std::string IntentsText(const Bot& bot) {
  Json bets = Json::object();
  for (const auto& [slug, b] : bot.bet_intents) bets[slug] = BetIntentJson(b);
  Json parlays = Json::object();
  for (const auto& [id, p] : bot.parlay_intents) parlays[id] = ParlayIntentJson(p);
  Json doc = Json::object();
  doc["bets"] = std::move(bets);
  doc["parlays"] = std::move(parlays);
  return Compact(doc);
}

bool WriteIntentsText(Bot& bot, const std::string& text, uint64_t seq) {
  std::lock_guard<std::mutex> g(bot.intents_save_lock);
  if (seq < bot.intents_saved_seq) return true;
  if (!WriteFileAtomic(IntentsPath(), text)) return false;
  bot.intents_saved_seq = seq;
  return true;
}

bool SaveIntents(Bot& bot) { return WriteIntentsText(bot, IntentsText(bot), ++bot.intents_seq); }

bool SaveIntentsAndUnlock(Bot& bot, std::unique_lock<std::mutex>& held) {
  std::string text = IntentsText(bot);
  const uint64_t seq = ++bot.intents_seq;
  held.unlock();
  return WriteIntentsText(bot, text, seq);
}

//-----------------------------------------------------------------------------
// [SECTION] Reading: LoadIntents
//-----------------------------------------------------------------------------

std::string LoadIntents(Bot& bot) {
  const std::string text = ReadWholeFile(IntentsPath());
  if (text.empty()) return {};  // no file (or an empty one): nothing was in flight
  try {
    const Json doc = Json::parse(text);
    Object(doc, "intents");
    for (const auto& [slug, j] : Object(Member(doc, "bets"), "bets").items())
      bot.bet_intents[slug] = BetIntentFromJson(j);
    for (const auto& [id, j] : Object(Member(doc, "parlays"), "parlays").items())
      bot.parlay_intents[id] = ParlayIntentFromJson(j);
  } catch (const std::exception&) {
    // What was read stays open; the rest is unknown. The bytes are kept aside
    // for the user before the next save replaces them.
    std::string copy = KeepCopy("damaged", text);
    return copy.empty() ? std::string("vq_intents.json (no copy could be written)") : copy;
  }
  return {};
}

//-----------------------------------------------------------------------------
// [SECTION] Queries and the test switch
//-----------------------------------------------------------------------------

bool HasBetIntent(Bot& bot, const std::string& slug) {
  std::lock_guard<std::mutex> g(bot.state_lock);
  return bot.bet_intents.count(slug) > 0;
}

void SetIntentRecordEnabled(bool enabled) { g_enabled.store(enabled); }
bool IntentRecordEnabled() { return g_enabled.load(); }

}  // namespace vq
