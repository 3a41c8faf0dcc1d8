// [SECTION] The schema
// [SECTION] Checking a document
// [SECTION] The schema as JSON
#include "engines/rules_schema.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <set>

#include "engines/rules.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] The schema
//-----------------------------------------------------------------------------
//
// The ranges are what the engines need for a member to mean anything: prices
// and price steps within 0 to 1 (a "hi" of 97 meant as cents would let every
// price through), counts whole and not negative, a crypto window at least one
// minute long, lower bounds not above upper ones. Minutes since a game's start
// may be negative (a band from before the start). Members the engines can do
// without stay optional, with the readers' defaults; only what a reader
// cannot do without is required: a window's "step", and "sports" in "closer".

namespace {

// Sets only what every kind of node has; the helpers below fill in the rest, so a field they leave
// alone keeps the default of RulesNode.
RulesNode Node(const char* name, RulesType type, const char* about) {
  RulesNode n;
  n.name = name;
  n.type = type;
  n.about = about;
  return n;
}

// Both bounds are allowed values unless above_min is set later. An infinite bound means no limit
// on that side, and a NaN fallback means there is no fixed default to publish.
RulesNode Number(const char* name, double min, double max, double fallback, const char* about) {
  RulesNode n = Node(name, RulesType::kNumber, about);
  n.min = min;
  n.max = max;
  n.fallback = fallback;
  return n;
}

constexpr double kInf = std::numeric_limits<double>::infinity();
// Being NaN, this never equals anything, itself included, so it has to be tested with std::isnan,
// as NodeJson does before it writes "default".
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

RulesNode Price(const char* name, double fallback, const char* about) { return Number(name, 0, 1, fallback, about); }
RulesNode Seconds(const char* name, double fallback, const char* about) { return Number(name, 0, kInf, fallback, about); }
// With both ends infinite the range check passes every finite number; NumberOf has already refused
// the others.
RulesNode Minutes(const char* name, double fallback, const char* about) {
  return Number(name, -kInf, kInf, fallback, about);
}
// Whole refers to the value, not to how it is written: 3, 3.0 and the text "3" pass, 2.5 does not.
RulesNode Count(const char* name, double min, double fallback, const char* about) {
  RulesNode n = Number(name, min, kInf, fallback, about);
  n.whole = true;
  return n;
}

// Here `names` restricts the text itself, while in MapOf it restricts the keys.
RulesNode Text(const char* name, const char* about, bool not_empty = false, RulesNames names = RulesNames::kAny) {
  RulesNode n = Node(name, RulesType::kText, about);
  n.not_empty = not_empty;
  n.names = names;
  return n;
}

// Each pair in `ordered` names a lower and an upper member; CheckOrder looks them up by these
// names, so they must match the members' names exactly.
RulesNode Object(const char* name, const char* about, std::vector<RulesNode> members,
                 std::vector<std::pair<std::string, std::string>> ordered = {}) {
  RulesNode n = Node(name, RulesType::kObject, about);
  n.members = std::move(members);
  n.ordered = std::move(ordered);
  return n;
}

// The elements are kept in `members` by position. Pairs in `ordered` must be positions written as
// text, such as {"0", "1"}, because CheckOrder turns them into indexes; the elements' names serve
// only messages and the JSON form.
RulesNode Tuple(const char* name, const char* about, std::vector<RulesNode> elements,
                std::vector<std::pair<std::string, std::string>> ordered = {}) {
  RulesNode n = Object(name, about, std::move(elements), std::move(ordered));
  n.type = RulesType::kTuple;
  return n;
}

// `element` gets exactly one node, which Check applies to every item of the array.
RulesNode ArrayOf(const char* name, const char* about, RulesNode element) {
  RulesNode n = Node(name, RulesType::kArray, about);
  n.element.push_back(std::move(element));
  return n;
}

RulesNode MapOf(const char* name, const char* about, RulesNode element, RulesNames names = RulesNames::kAny) {
  RulesNode n = Node(name, RulesType::kMap, about);
  n.names = names;
  n.element.push_back(std::move(element));
  return n;
}

// Works on a copy, so the node passed in stays as it was. The flag takes effect only for members
// of an object, since CheckObject is what looks for absent ones.
RulesNode Required(RulesNode n) {
  n.required = true;
  return n;
}

// Builds from the inside out: the small nodes come first and are copied into the larger ones, so
// any change to a node must come before its use. The default-constructed reader structs supply
// fallbacks, which keeps the published defaults equal to the ones those structs start with.
RulesNode BuildSchema() {
  const SportsRules sports;
  const CloserRules closer;
  const ParlayRules parlay;
  const CryptoRules crypto;

  RulesNode band = Object(
      "band", "a favorites band, tried in order; also a parlay leg band",
      {Text("sport", "the sport label the band applies to", true, RulesNames::kSportLabel),
       Minutes("min_minutes", 0, "applies from this many minutes after the game's start (inclusive)"),
       Minutes("max_minutes", 0, "... up to this many minutes (exclusive)"),
       Price("lo", 0, "lowest price of the side bought (inclusive)"),
       Price("hi", 0, "the price bought must be below this; it also caps the limit price")},
      {{"min_minutes", "max_minutes"}, {"lo", "hi"}});

  RulesNode closer_window = Tuple(
      "window", "[min_minutes, max_minutes] since the game's start: at least the first, below the second",
      {Minutes("min_minutes", kNone, "from (inclusive)"), Minutes("max_minutes", kNone, "to (exclusive)")},
      {{"0", "1"}});
  // ReadCloserWindow throws unless both elements are JSON numbers, so a window such as ["10",
  // "30"] has to be refused here although other numbers may come as text.
  for (RulesNode& m : closer_window.members) m.strict = true;

  // No member has a fixed default: an absent one falls back to the window's or the crypto object's
  // value, which the schema cannot know, hence kNone throughout.
  RulesNode override_object = Object(
      "override", "a coin's own values in this window",
      {Number("a", 0, kInf, kNone, "bet only while the minutes left are at least this (replaces the window's)"),
       Number("b", 0, kInf, kNone, "... and at most this (replaces the window's)"),
       Number("z", 0, kInf, kNone, "smallest |z| worth a bet (replaces the window's)"),
       Price("lo", kNone, "lowest price bought (replaces the crypto object's)")},
      {{"a", "b"}});

  // ReadWindowStep takes only a JSON number and returns an int, hence strict and an upper limit
  // that fits an int easily. The minimum of 1 rules out a window of no length.
  RulesNode step = Count("step", 1, kNone, "the window's length in minutes; windows start at multiples of it");
  step.max = 1e6;
  step.strict = true;
  // "step" is wrapped in Required because ReadWindowStep throws without it. "z" has no fixed
  // fallback, since its default is whatever the crypto object holds.
  RulesNode window = Object(
      "window", "a window family, named in the event slugs and bet titles",
      {Required(step), Number("a", 0, kInf, 0, "bet only while the minutes left are at least this ..."),
       Number("b", 0, kInf, 0, "... and at most this"),
       Number("z", 0, kInf, kNone, "smallest |z| worth a bet (default: the crypto object's \"z\")"),
       MapOf("coins", "per-coin overrides in this window", override_object, RulesNames::kCoin)},
      {{"a", "b"}});

  RulesNode vol_cap = Number("vol_cap", 0, kInf, crypto.vol_cap, "largest ratio of recent to long-run volatility");
  // Shuts out the bound itself: 0 is refused, 0.01 passes.
  vol_cap.above_min = true;

  // Members that are required inside an optional object count only when that object is present: a
  // document without "closer" passes, but a "closer" without "sports" does not.
  RulesNode root = Object(
      "rules", "the trading rules document",
      {ArrayOf("sports", "[series prefix, sport label] pairs; the first prefix that starts an event's "
                         "lower-cased series slug names its sport",
               Tuple("pair", "[series prefix, sport label]",
                     {Text("prefix", "start of the lower-cased series slug (empty: every event)"),
                      Text("label", "the sport's label", true)})),
       ArrayOf("block", "series prefixes whose events are never traded",
               Text("prefix", "start of the lower-cased series slug (empty: every event)")),
       Price("max_spread", sports.max_spread, "largest overround of a game's market: long + short - 1"),
       Price("slip", sports.slip, "added to the leader's price for a favorites or closer limit price"),
       Seconds("retry_s", sports.retry_s, "seconds a game rests after a favorites or closer attempt that bought nothing"),
       ArrayOf("fav", "the favorites bands, tried in order", band),
       Count("fav_max_open", 0, sports.fav_max_open, "most open favorites bets in one mode"),
       Object("closer", "the closer engine",
              {Required(MapOf("sports", "the closer's time band per sport label", closer_window,
                              RulesNames::kSportLabel)),
               Price("lo", closer.lo, "lowest leader price (inclusive)"),
               Price("hi", closer.hi, "the leader's price must be below this"),
               Count("max_open", 0, closer.max_open, "most open closer bets in one mode")},
              {{"lo", "hi"}}),
       Object("parlay", "the parlay engine",
              {Count("max_open", 0, parlay.max_open, "most open parlays"),
               Count("min_legs", 2, parlay.min_legs, "fewest candidate legs for a parlay"),
               Count("max_legs", 2, parlay.max_legs, "most legs in one parlay"),
               Price("max_markup", parlay.max_markup,
                     "a quote is taken up to (1 + max_markup) times the product of the legs' prices")},
              {{"min_legs", "max_legs"}}),
       Object("crypto", "the crypto engine",
              {MapOf("coins", "coin name (first part of the event slug) to its price-feed product id",
                     Text("product", "the price feed's product id, e.g. BTC-USD", true)),
               MapOf("rules", "the window families traded, by name", window),
               Number("z", 0, kInf, crypto.z, "smallest |z| worth a bet, for windows without their own"),
               Price("lo", crypto.lo, "lowest price bought (inclusive), unless a coin's override sets it"),
               Price("hi", crypto.hi, "the price bought must be below this; it also caps the limit price"),
               Count("max_open", 0, crypto.max_open, "most open crypto bets in one mode"),
               vol_cap,
               Number("one_per_window", 0, kInf, crypto.one_per_window,
                      "above 0: one crypto bet per window name and end"),
               Price("slip", crypto.slip, "added to the seen price for the first limit price"),
               Seconds("retry_s", crypto.retry_s, "seconds a market rests after an attempt that bought nothing")},
              {{"lo", "hi"}})});
  return root;
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
// Initialization of a local static is thread-safe, and the tree is const afterwards.
const RulesNode& RulesSchema() {
  static const RulesNode schema = BuildSchema();
  return schema;
}

//-----------------------------------------------------------------------------
// [SECTION] Checking a document
//-----------------------------------------------------------------------------

namespace {

// The value as written, cut short when long.
std::string Shown(const Json& v) {
  // The replace handler substitutes invalid UTF-8; the default one would throw while an error
  // message is being put together.
  std::string s = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  // 37 bytes and the three dots make 40, the longest text returned.
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return s;
}

// A double such as 1.0 would be dumped as "1.0", so whole values go through an integer and read
// "1" in messages. The 1e15 limit keeps the cast well inside the range of long long.
std::string Plain(double v) {
  Json j = v;
  if (std::trunc(v) == v && std::fabs(v) < 1e15) j = static_cast<long long>(v);
  return j.dump();
}

// The number a value stands for: a JSON number, or (unless strict) text that
// is a decimal number from end to end, white space around it allowed.
bool NumberOf(const Json& v, bool strict, double& out) {
  if (v.is_number()) {
    out = v.get<double>();
    return std::isfinite(out);
  }
  if (strict || !v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  size_t i = 0, end = s.size();
  while (i < end && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  while (end > i && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  // The sign is taken off by hand because std::from_chars does not accept a leading plus. For "
  // -2.5 " the trimmed text starts at the minus, 2.5 is parsed, and the sign is put back at the
  // end.
  bool negative = false;
  if (i < end && s[i] == '+') ++i;
  else if (i < end && s[i] == '-') negative = true, ++i;
  // Requiring a digit or a point here keeps out "inf" and "nan", which from_chars would accept,
  // and a second sign as in "+-5". Blank text and a lone sign end here too.
  if (i >= end || !(std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) return false;
  auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + end, out, std::chars_format::general);
  // Parsing must reach the end of the trimmed text, so "0.5x" is refused, and so is "0x10", where
  // it stops after the 0. A value too large for a double, such as "1e999", fails through `ec`.
  if (ec != std::errc() || ptr != s.data() + end || !std::isfinite(out)) return false;
  if (negative) out = -out;
  return true;
}

// Gives the words that follow "must be" in an error, so they have to read on from there.
const char* TypeWanted(const RulesNode& n) {
  switch (n.type) {
    case RulesType::kObject:
    case RulesType::kMap: return "an object";
    case RulesType::kArray: return "an array";
    case RulesType::kTuple: return n.members.size() == 2 ? "an array of 2 elements" : "an array";
    case RulesType::kNumber:
      if (n.strict) return n.whole ? "a whole JSON number" : "a JSON number";
      return n.whole ? "a whole number" : "a number";
    case RulesType::kText: return "text";
  }
  return "";
}

// Called only for a number already found out of range, so at least one bound is finite then.
// above_min is looked at first because "at least" would be wrong for a bound that is itself
// refused.
std::string RangeText(const RulesNode& n) {
  const bool low = std::isfinite(n.min), high = std::isfinite(n.max);
  if (n.above_min) return "greater than " + Plain(n.min);
  if (low && high) return "from " + Plain(n.min) + " to " + Plain(n.max);
  if (low) return "at least " + Plain(n.min);
  if (high) return "at most " + Plain(n.max);
  return "";
}

// The root's path is empty, so its members start without a dot and deeper ones read like
// "fav.0.lo".
std::string Join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// Walks the schema and the document side by side and gathers every error instead of stopping at
// the first. `labels` and `coins` must be filled before Check runs, because "closer" or "fav" can
// be reached before "sports".
struct Checker {
  std::set<std::string> labels, coins;  // what names must come from
  std::vector<std::string> errors;

  void Error(const std::string& path, const std::string& what) {
    errors.push_back((path.empty() ? std::string("the document") : path) + ": " + what);
  }

  // Asked only after Known has returned false, so `names` is never kAny here. With labels NBA and
  // NHL the text ends in "(NBA, NHL)"; with no names at all it ends in "(none)".
  std::string NamesText(RulesNames names) const {
    const std::set<std::string>& from = names == RulesNames::kSportLabel ? labels : coins;
    std::string list;
    for (const std::string& s : from) list += (list.empty() ? "" : ", ") + s;
    return std::string(names == RulesNames::kSportLabel ? "a sport label of \"sports\"" : "a coin of crypto.coins") +
           " (" + (list.empty() ? "none" : list) + ")";
  }
  // The comparison is exact, upper and lower case included.
  bool Known(RulesNames names, const std::string& name) const {
    if (names == RulesNames::kAny) return true;
    return (names == RulesNames::kSportLabel ? labels : coins).count(name) > 0;
  }

  // False when the value is not valid (an error was given).
  bool Check(const RulesNode& n, const Json& v, const std::string& path) {
    // The error count before and after decides the result, so a fault deep inside a value makes
    // every value around it invalid too.
    const size_t before = errors.size();
    switch (n.type) {
      case RulesType::kObject: CheckObject(n, v, path); break;
      case RulesType::kTuple: CheckTuple(n, v, path); break;
      case RulesType::kMap:
        if (!v.is_object()) {
          Error(path, std::string("must be ") + TypeWanted(n) + ", not " + Shown(v));
          break;
        }
        // An unknown key does not spare its value: both are checked, so one pass can report the
        // two faults together.
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!Known(n.names, it.key())) Error(Join(path, it.key()), "not " + NamesText(n.names));
          Check(n.element.at(0), it.value(), Join(path, it.key()));
        }
        break;
      case RulesType::kArray:
        if (!v.is_array()) {
          Error(path, std::string("must be ") + TypeWanted(n) + ", not " + Shown(v));
          break;
        }
        // An empty array passes, as there is nothing to check.
        for (size_t i = 0; i < v.size(); ++i) Check(n.element.at(0), v[i], Join(path, std::to_string(i)));
        break;
      case RulesType::kNumber: CheckNumber(n, v, path); break;
      case RulesType::kText:
        // The branches exclude each other, so a text gives at most one error, and the name lookup
        // never sees an empty text where one is not allowed.
        if (!v.is_string()) {
          Error(path, std::string("must be ") + TypeWanted(n) + ", not " + Shown(v));
        } else if (n.not_empty && v.get_ref<const std::string&>().empty()) {
          Error(path, "must not be empty");
        } else if (!Known(n.names, v.get<std::string>())) {
          Error(path, "must be " + NamesText(n.names) + ", not " + Shown(v));
        }
        break;
    }
    return errors.size() == before;
  }

  void CheckNumber(const RulesNode& n, const Json& v, const std::string& path) {
    double x = 0;
    // A wrong type and a fraction where a whole number is wanted give the same kind of error, and
    // the range is then not looked at.
    if (!NumberOf(v, n.strict, x) || (n.whole && std::trunc(x) != x)) {
      Error(path, std::string("must be ") + TypeWanted(n) + ", not " + Shown(v));
      return;
    }
    // A price of 97 gives "must be from 0 to 1, not 97".
    if (x < n.min || x > n.max || (n.above_min && x == n.min)) Error(path, "must be " + RangeText(n) + ", not " + Shown(v));
  }

  // Low before high of `ordered`, for the members present and valid.
  void CheckOrder(const RulesNode& n, const Json& v, const std::string& path, const std::set<std::string>& valid) {
    for (const auto& [low, high] : n.ordered) {
      // Must come before the lookups below: a name in `valid` is sure to exist in `v`, and reading
      // an absent key of a const JSON object is undefined behavior. It also avoids a second error
      // about a member already refused.
      if (!valid.count(low) || !valid.count(high)) continue;
      // The pair holds member names for an object and positions as text for a tuple, so an array
      // needs the conversion to an index.
      const Json& a = v.is_array() ? v[std::stoul(low)] : v[low];
      const Json& b = v.is_array() ? v[std::stoul(high)] : v[high];
      double x = 0, y = 0;
      // Strictness was settled when each member was checked, so text is accepted here. Equal
      // values pass.
      if (NumberOf(a, false, x) && NumberOf(b, false, y) && x > y) {
        const std::string low_name = v.is_array() ? n.members.at(std::stoul(low)).name : low;
        // The error is placed on the upper member. A closer window [30, 10] for NBA gives
        // "closer.sports.NBA.1: must be at least min_minutes (30), not 10".
        Error(Join(path, high), "must be at least " + low_name + " (" + Shown(a) + "), not " + Shown(b));
      }
    }
  }

  void CheckObject(const RulesNode& n, const Json& v, const std::string& path) {
    if (!v.is_object()) {
      Error(path, std::string("must be ") + TypeWanted(n) + ", not " + Shown(v));
      return;
    }
    // Names of the members that passed their own check, gathered for CheckOrder.
    std::set<std::string> valid;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const RulesNode* member = nullptr;
      for (const RulesNode& m : n.members)
        if (m.name == it.key()) member = &m;
      if (!member) {
        // Unknown members are errors, so a misspelled optional name is reported rather than
        // quietly replaced by its default.
        Error(Join(path, it.key()), "unknown member");
        continue;
      }
      if (Check(*member, it.value(), Join(path, it.key()))) valid.insert(it.key());
    }
    // Looks for presence only; a required member that is there but wrong was reported in the loop
    // above.
    for (const RulesNode& m : n.members)
      if (m.required && !v.contains(m.name)) Error(Join(path, m.name), "missing");
    CheckOrder(n, v, path, valid);
  }

  void CheckTuple(const RulesNode& n, const Json& v, const std::string& path) {
    // The lengths must be equal, since the loop below uses one index for both lists. A lone prefix
    // in "sports" gives: must be an array of 2 elements [prefix, label], not ["nba"].
    if (!v.is_array() || v.size() != n.members.size()) {
      std::string names;
      for (const RulesNode& m : n.members) names += (names.empty() ? "" : ", ") + m.name;
      Error(path, std::string("must be ") + TypeWanted(n) + " [" + names + "], not " + Shown(v));
      return;
    }
    // Holds positions as text, the form the tuple's `ordered` pairs use.
    std::set<std::string> valid;
    for (size_t i = 0; i < v.size(); ++i)
      if (Check(n.members[i], v[i], Join(path, std::to_string(i)))) valid.insert(std::to_string(i));
    CheckOrder(n, v, path, valid);
  }
};

}  // namespace

// An empty result means the document fits the schema. The names are collected in a pass of their
// own, before any check needs them.
std::vector<std::string> CheckRulesDocument(const Json& doc) {
  Checker c;
  // The names other members refer to, from wherever they are well formed.
  if (doc.is_object()) {
    // Only the label has to be well formed: [5, "NBA"] still provides NBA, so its bad prefix is
    // reported once and not again at each band that names the sport.
    auto sports = doc.find("sports");
    if (sports != doc.end() && sports->is_array())
      for (const Json& pair : *sports)
        if (pair.is_array() && pair.size() == 2 && pair[1].is_string()) c.labels.insert(pair[1].get<std::string>());
    // Keys count even when their product id is faulty, for the same reason.
    auto crypto = doc.find("crypto");
    if (crypto != doc.end() && crypto->is_object()) {
      auto coins = crypto->find("coins");
      if (coins != crypto->end() && coins->is_object())
        for (auto it = coins->begin(); it != coins->end(); ++it) c.coins.insert(it.key());
    }
  }
  // The empty path stands for the root, which Error writes as "the document".
  c.Check(RulesSchema(), doc, "");
  return c.errors;
}

//-----------------------------------------------------------------------------
// [SECTION] The schema as JSON
//-----------------------------------------------------------------------------

namespace {

// Recurses through members and elements. A node does not write its own name: in an object it
// becomes the key, and for tuple and array elements the caller adds it as "name".
Json NodeJson(const RulesNode& n) {
  // Indexed by the enum's numeric value, so the order must follow the declaration of RulesType; a
  // new type needs its entry at the same place.
  static const char* kTypes[] = {"object", "map", "array", "tuple", "number", "text"};
  Json j = Json::object();
  j["type"] = kTypes[static_cast<int>(n.type)];
  j["about"] = n.about;
  if (n.required) j["required"] = true;
  if (n.type == RulesType::kNumber) {
    // JSON has no infinity, so an open end is left out altogether. The key "above" instead of
    // "min" tells that the bound itself is not allowed.
    if (std::isfinite(n.min)) j[n.above_min ? "above" : "min"] = n.min;
    if (std::isfinite(n.max)) j["max"] = n.max;
    if (n.whole) j["whole"] = true;
    if (n.strict) j["strict"] = true;
    // Whole defaults are written as integers, 4 rather than 4.0.
    if (!std::isnan(n.fallback)) j["default"] = n.whole ? Json(static_cast<long long>(n.fallback)) : Json(n.fallback);
  }
  if (n.not_empty) j["not_empty"] = true;
  // The key tells what is restricted: the names of a map's members, or the value of a text.
  if (n.names == RulesNames::kSportLabel) j[n.type == RulesType::kMap ? "names_from" : "value_from"] = "sports labels";
  if (n.names == RulesNames::kCoin) j[n.type == RulesType::kMap ? "names_from" : "value_from"] = "crypto.coins";
  if (n.type == RulesType::kObject) {
    j["members"] = Json::object();
    for (const RulesNode& m : n.members) j["members"][m.name] = NodeJson(m);
  }
  if (n.type == RulesType::kTuple) {
    // An array keeps the positions, which carry the meaning in a tuple.
    j["elements"] = Json::array();
    for (const RulesNode& m : n.members) {
      Json e = NodeJson(m);
      e["name"] = m.name;
      j["elements"].push_back(e);
    }
  }
  if (!n.element.empty()) {
    j["element"] = NodeJson(n.element[0]);
    j["element"]["name"] = n.element[0].name;
  }
  if (!n.ordered.empty()) {
    // Made an array first so that each pair is appended as a two-element array such as ["lo",
    // "hi"].
    j["ordered"] = Json::array();
    for (const auto& [low, high] : n.ordered) j["ordered"].push_back({low, high});
  }
  return j;
}

}  // namespace

// Converts the whole tree anew on each call; the root's own name does not appear in the result.
Json RulesSchemaJson() { return NodeJson(RulesSchema()); }

}  // namespace vq
