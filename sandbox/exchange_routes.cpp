// The exchange of velquor-sandbox: the gateway's public reads and the signed API.
//
// Answers carry the members the program reads, in the exchange's shapes:
// prices and quantities as decimal text, prices as amount objects
// ({"value": "0.550", "currency": "USD"}), errors as {"code", "message"}.
//
// Index
//   [SECTION] Small readers
//   [SECTION] Gateway: books, settlement, events
//   [SECTION] API: balances and positions
//   [SECTION] API: orders
//   [SECTION] API: combos and requests for quotes
#include <algorithm>
#include <cmath>

#include "sandbox.h"

namespace vq {

namespace {

//-----------------------------------------------------------------------------
// [SECTION] Small readers
//-----------------------------------------------------------------------------

void BadRequest(httplib::Response& res, const std::string& message) {
  SendJson(res, 400, ErrorBody(3, message));
}

void NotFound(httplib::Response& res, const std::string& message) {
  SendJson(res, 404, ErrorBody(5, message));
}

// Parses the request body as a JSON object, or answers 400.
bool BodyObject(const httplib::Request& req, httplib::Response& res, Json* out) {
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // check turns into a 400. PostOrder repeats this parse itself because its refusals also have to
  // be recorded.
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    BadRequest(res, "request body must be a JSON object");
    return false;
  }
  *out = j;
  return true;
}

// A value within 1e-9 of a whole number is written without decimals, so noise from double
// arithmetic doesn't show: 12.0 gives "12", while 2.5 gives "2.500".
std::string QtyText(double q) {
  if (std::fabs(q - std::round(q)) < 1e-9) return std::to_string(static_cast<int64_t>(std::llround(q)));
  return FixedText(q, 3);
}

// 1, 0, 0.5: settlement values as short decimal text.
std::string ValueText(double v) {
  // Six decimals are written first and the tail is then trimmed: "0.500000" becomes "0.5". The
  // loop stops at the decimal point, so zeros before it survive: "0.000000" becomes "0." and then
  // "0".
  std::string t = FixedText(v, 6);
  while (!t.empty() && t.back() == '0') t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

Json Amount(const std::string& value) { return Json{{"value", value}, {"currency", "USD"}}; }

// Writes the highest four bits first and keeps leading zeros, so every id is the prefix plus
// exactly 16 digits, however small the hash is.
std::string HexId(const std::string& prefix, uint64_t h) {
  static const char* kHex = "0123456789abcdef";
  std::string out = prefix;
  for (int i = 15; i >= 0; --i) out.push_back(kHex[(h >> (i * 4)) & 15]);
  return out;
}

// Gives the state that a market's phase implies. GetBook and PostOrder use it only when the book
// carries no state of its own. A missing market falls to the default.
const char* BookState(Phase p) {
  switch (p) {
    case Phase::kUpcoming: return "MARKET_STATE_PREOPEN";
    case Phase::kOpen: return "MARKET_STATE_OPEN";
    case Phase::kClosed: return "MARKET_STATE_CLOSED";
    case Phase::kSettled: return "MARKET_STATE_EXPIRED";
    default: return "MARKET_STATE_UNSPECIFIED";
  }
}

// A level that brings its own price text is shown with that text as it stands; otherwise the text
// is made from px with the scenario's number of decimals. Matching in PostOrder compares px and
// never this text.
std::string PxText(Sandbox& sb, const Level& l) {
  return l.px_text.empty() ? MicrosText(l.px, sb.scenario.price_decimals) : l.px_text;
}

//-----------------------------------------------------------------------------
// [SECTION] Gateway: books, settlement, events
//-----------------------------------------------------------------------------

void GetBook(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  std::string slug = req.matches[1];
  // Read once, so the market's phase, the book and transactTime all belong to the same moment.
  double now = WallNow();
  // Held until the answer is built, since the market and book helpers work on shared state. The
  // mutex is not recursive: in-process callers such as the exporter must release sb.lock before
  // they run a handler.
  std::lock_guard<std::mutex> g(sb.lock);
  MarketRef ref = ParseMarketSlug(sb, slug);
  // Combos are turned away along with unknown slugs, because they are priced through requests for
  // quotes and have no book here.
  if (ref.kind == MarketRef::kNone || ref.kind == MarketRef::kCombo) return NotFound(res, "market not found");
  MarketInfo info = MarketAt(sb, ref, now);
  Book book = CurrentBook(sb, slug, info);
  Json bids = Json::array(), offers = Json::array();
  for (const Level& l : book.bids) bids.push_back({{"px", Amount(PxText(sb, l))}, {"qty", std::to_string(l.qty)}});
  for (const Level& l : book.offers) offers.push_back({{"px", Amount(PxText(sb, l))}, {"qty", std::to_string(l.qty)}});
  // A state set on the book overrides the one implied by the phase. PostOrder applies the same
  // rule, so an order is judged by the state a reader of the book sees.
  Json data = {{"marketSlug", slug},
               {"state", book.state.empty() ? BookState(info.phase) : book.state},
               {"bids", bids},
               {"offers", offers},
               {"transactTime", IsoUtcMillis(now)}};
  SendJson(res, 200, Json{{"marketData", data}});
}

void GetSettlement(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  std::string slug = req.matches[1];
  std::lock_guard<std::mutex> g(sb.lock);
  // Looks the slug up with MarketBySlug, the call that ComboJson also uses for combo ids, and
  // doesn't turn combos away as GetBook does.
  MarketInfo info = MarketBySlug(sb, slug, WallNow());
  if (info.phase == Phase::kMissing) return NotFound(res, "market not found");
  // A known market that has not settled is also a 404, with another message. Pollers must take 404
  // as "not yet": the exporter keeps a market on its watch list until this read answers 200.
  if (info.phase != Phase::kSettled) return NotFound(res, "market has not settled");
  SendJson(res, 200, Json{{"marketSlug", slug}, {"settlement", ValueText(info.settlement)}});
}

void GetEventBySlug(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  std::string slug = req.matches[1];
  double now = WallNow();
  std::lock_guard<std::mutex> g(sb.lock);
  MarketRef ref = ParseEventSlug(sb, slug);
  if (ref.kind == MarketRef::kNone) return NotFound(res, "event not found");
  SendJson(res, 200, Json{{"event", EventJson(sb, ref, now)}});
}

// Yields three values: -1 when the parameter is absent, 1 for "true" and 0 for "false". Other
// text, including an empty value or "1", is answered with 400 here, so the caller must only return
// when this gives false.
bool BoolParam(const httplib::Request& req, const char* name, int* out, httplib::Response& res) {
  *out = -1;
  if (!req.has_param(name)) return true;
  std::string v = req.get_param_value(name);
  if (v == "true") *out = 1;
  else if (v == "false") *out = 0;
  else {
    BadRequest(res, std::string(name) + " must be true or false");
    return false;
  }
  return true;
}

// An absent parameter gives def, which is not checked against lo and hi. When this returns false
// the 400 has already been written.
bool IntParam(const httplib::Request& req, const char* name, int64_t def, int64_t lo, int64_t hi,
              int64_t* out, httplib::Response& res) {
  *out = def;
  if (!req.has_param(name)) return true;
  std::string v = req.get_param_value(name);
  // The order of the tests matters: std::stoll runs only on one to nine digits, so it can neither
  // throw nor overflow. A sign counts as a non-digit, so "-1" fails before the range is looked at.
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos ||
      std::stoll(v) < lo || std::stoll(v) > hi) {
    BadRequest(res, std::string(name) + " must be a whole number from " + std::to_string(lo) + " to " +
                        std::to_string(hi));
    return false;
  }
  *out = std::stoll(v);
  return true;
}

void ListEvents(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  // These stay unset if an earlier reader fails, which is harmless because the condition below
  // then returns before they are used.
  int live, closed, active;
  int64_t limit, offset;
  if (!BoolParam(req, "live", &live, res) || !BoolParam(req, "closed", &closed, res) ||
      !BoolParam(req, "active", &active, res) ||
      !IntParam(req, "limit", 20, 1, 100, &limit, res) ||
      !IntParam(req, "offset", 0, 0, 100000000, &offset, res))
    return;
  double now = WallNow();
  std::lock_guard<std::mutex> g(sb.lock);
  Json events = Json::array();
  int64_t seen = 0;
  for (const MarketRef& ref : ListedEvents(sb, now)) {
    Json ev = EventJson(sb, ref, now);
    // A filter of -1 lets everything through. All three filters come before the offset count, so
    // offset and limit count matching events, not listed ones.
    if (live >= 0 && ev["live"].get<bool>() != (live == 1)) continue;
    if (closed >= 0 && ev["closed"].get<bool>() != (closed == 1)) continue;
    if (active >= 0 && ev["active"].get<bool>() != (active == 1)) continue;
    // With offset=100 and limit=100, the first 100 matches are passed over, the next 100 are
    // collected and the loop ends at match 201. A page shorter than limit is therefore the last
    // one, which is how the exporter knows when to stop.
    if (seen++ < offset) continue;
    if (static_cast<int64_t>(events.size()) >= limit) break;
    events.push_back(std::move(ev));
  }
  SendJson(res, 200, Json{{"events", events}});
}

//-----------------------------------------------------------------------------
// [SECTION] API: balances and positions
//-----------------------------------------------------------------------------

void GetBalances(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  std::string key;
  // On failure the handler returns without sending anything, so the refusal is left to
  // Authenticate. On success key names the account used below.
  if (!Authenticate(sb, req, res, &key)) return;
  double now = WallNow();
  std::lock_guard<std::mutex> g(sb.lock);
  // Must come before the account is read, so that cash and positions already reflect whatever has
  // settled by now.
  SettleAccounts(sb, now);
  // The lookup throws for an unknown key, so it relies on Authenticate accepting only keys that
  // have an account.
  const Account& a = sb.accounts.at(key);
  int64_t notional = 0;
  // Position cost includes the fees paid, as PostOrder adds notional plus fee to it, so this total
  // is money spent and not current market value.
  for (const auto& [slug, p] : a.positions) notional += p.cost;
  Json bal = {{"currentBalance", MoneyText(a.cash)},
              {"currency", "USD"},
              {"buyingPower", MoneyText(a.cash)},
              {"assetNotional", MoneyText(notional)},
              {"openOrders", "0.00"},
              {"unsettledFunds", "0.00"},
              {"lastUpdated", IsoUtcMillis(now)}};
  SendJson(res, 200, Json{{"balances", Json::array({bal})}});
}

void GetPositions(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  std::string key;
  if (!Authenticate(sb, req, res, &key)) return;
  double now = WallNow();
  std::lock_guard<std::mutex> g(sb.lock);
  SettleAccounts(sb, now);
  const Account& a = sb.accounts.at(key);
  // Pages in slug order; the cursor is the number of positions before the page.
  size_t first = 0;
  // Without a cursor the page starts at the first position. "p50" means that 50 positions come
  // before the page.
  if (req.has_param("cursor")) {
    const std::string c = req.get_param_value("cursor");
    // At most nine digits can follow the "p", which keeps std::stoul from throwing or overflowing.
    // A bare "p" is too short and is refused.
    if (c.size() < 2 || c.size() > 10 || c[0] != 'p' || c.find_first_not_of("0123456789", 1) != std::string::npos)
      return BadRequest(res, "cursor is not one this exchange gave");
    first = static_cast<size_t>(std::stoul(c.substr(1)));
  }
  // A setting of zero or less turns paging off, as one page then has room for every position.
  const size_t per_page = sb.positions_per_page > 0 ? static_cast<size_t>(sb.positions_per_page) : a.positions.size();
  Json positions = Json::object();
  size_t index = 0;
  for (const auto& [slug, p] : a.positions) {
    if (index++ < first) continue;
    if (positions.size() >= per_page) break;
    // Long and short holdings are kept apart in the account and netted only here: 10 long and 4
    // short give a net of 6, while qtyBought reports 14. A net short position comes out negative.
    double net = p.long_qty - p.short_qty;
    positions[slug] = {{"netPosition", std::to_string(static_cast<int64_t>(net))},
                       {"netPositionDecimal", FixedText(net, 3)},
                       {"qtyBought", QtyText(p.long_qty + p.short_qty)},
                       {"cost", Amount(MoneyText(p.cost))},
                       {"marketMetadata", {{"slug", slug}, {"title", p.title}}},
                       {"expired", false},
                       {"updateTime", IsoUtcMillis(now)}};
  }
  // With 5 positions and pages of 2, the cursors given are "p2" and "p4", and the third page ends
  // with eof and an empty cursor. A cursor past the end gives an empty page with eof set, so a
  // reader's loop still finishes.
  const size_t next = first + positions.size();
  const bool eof = next >= a.positions.size();
  SendJson(res, 200, Json{{"positions", positions}, {"nextCursor", eof ? "" : "p" + std::to_string(next)}, {"eof", eof}});
}

//-----------------------------------------------------------------------------
// [SECTION] API: orders
//-----------------------------------------------------------------------------

// One order: checks, matching, the account's cash and position, the answer.
// Every order that passed the signature check is kept for the admin read-back.
void PostOrder(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  std::string key;
  if (!Authenticate(sb, req, res, &key)) return;
  double now = WallNow();
  std::lock_guard<std::mutex> g(sb.lock);
  // The counter moves on for every authenticated order, refused ones too, and is shared with
  // PostRfq. Mixing in the word "order" keeps the two series apart, and the seed makes ids
  // repeatable for the same sequence of requests. The increment needs sb.lock.
  std::string order_id = HexId("ord-", HashWords({sb.scenario.seed, HashText("order"), ++sb.counter}));
  Json record = {{"id", order_id}, {"received", now}, {"key_id", key}, {"body", req.body}, {"filled", 0}};
  // Stores the record as filled in so far and answers 400. Every refusal happens before the book
  // or the account is touched, so a refused order leaves only its record behind. Callers must
  // return right after it.
  auto refuse = [&](const std::string& message) {
    record["status"] = 400;
    record["error"] = message;
    sb.orders.push_back(record);
    BadRequest(res, message);
  };

  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return refuse("request body must be a JSON object");
  // A member of the wrong type reads the same as a missing one, so the checks below need to deal
  // only with strings.
  auto text = [&](const char* name) -> std::string {
    return body.contains(name) && body[name].is_string() ? body[name].get<std::string>() : "";
  };
  std::string slug = text("marketSlug"), intent = text("intent"), type = text("type"), tif = text("tif");
  record["marketSlug"] = slug;
  record["intent"] = intent;
  if (slug.empty()) return refuse("marketSlug is required");
  if (intent != "ORDER_INTENT_BUY_LONG" && intent != "ORDER_INTENT_BUY_SHORT")
    return refuse("intent must be ORDER_INTENT_BUY_LONG or ORDER_INTENT_BUY_SHORT");
  if (type != "ORDER_TYPE_LIMIT") return refuse("type must be ORDER_TYPE_LIMIT");
  if (tif != "TIME_IN_FORCE_IMMEDIATE_OR_CANCEL" && tif != "TIME_IN_FORCE_FILL_OR_KILL")
    return refuse("tif must be TIME_IN_FORCE_IMMEDIATE_OR_CANCEL or TIME_IN_FORCE_FILL_OR_KILL");
  // Compared as JSON, so only the boolean true passes; the text "true" and the number 1 are
  // refused.
  if (!body.contains("synchronousExecution") || body["synchronousExecution"] != true)
    return refuse("synchronousExecution must be true");
  if (!body.contains("price") || !body["price"].is_object()) return refuse("price must be an amount object");
  // Refers into body, and order_json reads it again when the answer is built, so body must stay
  // unchanged until then.
  const Json& price = body["price"];
  if (!price.contains("currency") || price["currency"] != "USD") return refuse("price.currency must be USD");
  if (!price.contains("value") || !price["value"].is_string()) return refuse("price.value must be decimal text");
  int64_t px = 0;
  if (!ParseDecimalMicros(price["value"].get<std::string>(), &px)) return refuse("price.value is not a decimal number");
  record["price"] = price["value"];
  if (px < 1 * kTick || px > 99 * kTick) return refuse("price must be from 0.01 to 0.99");
  // Prices are held in millionths of a dollar, so this is an exact integer test: "0.55" passes,
  // while "0.555" leaves half a tick over and is refused.
  if (px % kTick != 0) return refuse("price must be a whole number of ticks of 0.01");
  int64_t qty = 0;
  // Accepts a JSON integer or decimal text. The text "10.0" counts as 10, but a JSON 10.0 is a
  // float and is refused. Text that is not a whole number, such as "2.5", leaves qty at 0 and is
  // caught by the range check below.
  if (body.contains("quantity") && body["quantity"].is_number_integer()) {
    qty = body["quantity"].get<int64_t>();
  } else if (body.contains("quantity") && body["quantity"].is_string()) {
    int64_t micros = 0;
    if (ParseDecimalMicros(body["quantity"].get<std::string>(), &micros) && micros % kMicros == 0)
      qty = micros / kMicros;
  } else {
    return refuse("quantity must be a whole number of shares");
  }
  record["quantity"] = qty;
  if (qty < 1 || qty > 1000000) return refuse("quantity must be from 1 to 1000000 shares");

  MarketRef ref = ParseMarketSlug(sb, slug);
  if (ref.kind == MarketRef::kNone || ref.kind == MarketRef::kCombo) return refuse("unknown market " + slug);
  MarketInfo info = MarketAt(sb, ref, now);
  Book book = CurrentBook(sb, slug, info);
  std::string state = book.state.empty() ? BookState(info.phase) : book.state;
  if (state != "MARKET_STATE_OPEN") return refuse("market is not open for trading");

  // The order price is written for the long side: buying long takes offers at
  // or under it, buying short sells long to bids at or over it.
  bool buy_long = intent == "ORDER_INTENT_BUY_LONG";
  // A negative fee on the market is treated as no fee.
  double coef = info.fee >= 0 ? info.fee : 0;
  // Turns a long-side price into what the buyer pays per share. Buying short at a long price of
  // 0.60 costs 0.40, so short buyers gain from higher bids.
  auto side_price = [&](int64_t long_px) { return buy_long ? long_px : kMicros - long_px; };
  double sl = static_cast<double>(side_price(px)) / kMicros;
  // The most the order can cost if it all fills at its limit, with the fee rounded up to a whole
  // cent. For 100 shares at 0.50 and a coefficient of 0.05, the fee is 0.05 * 100 * 0.25 = 1.25
  // dollars and the total 51.25. The 1e-9 stops floating-point noise from adding a cent to an
  // exact result.
  int64_t worst = qty * side_price(px) +
                  static_cast<int64_t>(std::ceil(coef * static_cast<double>(qty) * sl * (1 - sl) * 100 - 1e-9)) * kTick;
  Account& acc = sb.accounts.at(key);
  if (worst > acc.cash) return refuse("insufficient buying power");

  // Sorted on a copy, best price first, so matching doesn't depend on how the book lists its
  // levels. The stable sort keeps levels of equal price in book order.
  std::vector<Level> levels = buy_long ? book.offers : book.bids;
  std::stable_sort(levels.begin(), levels.end(), [&](const Level& a, const Level& b) {
    return buy_long ? a.px < b.px : a.px > b.px;
  });
  std::vector<std::pair<Level, int64_t>> fills;
  int64_t left = qty;
  for (const Level& l : levels) {
    if (left == 0) break;
    // The sort makes this a valid end to the loop: once one level is beyond the limit, the rest
    // are too. A level exactly at the limit still trades.
    if (buy_long ? l.px > px : l.px < px) break;
    int64_t take = std::min(left, l.qty);
    if (take <= 0) continue;
    fills.emplace_back(l, take);
    left -= take;
  }
  // Up to here the fills are only a plan, so a fill-or-kill order that falls short can be dropped
  // whole. The book is first changed in the loop below and the account after it.
  if (tif == "TIME_IN_FORCE_FILL_OR_KILL" && left > 0) {
    fills.clear();
    left = qty;
  }

  int64_t filled = qty - left, notional = 0;
  double fee_base = 0;
  for (const auto& [l, take] : fills) {
    int64_t sp = side_price(l.px);
    notional += take * sp;
    double p = static_cast<double>(sp) / kMicros;
    fee_base += static_cast<double>(take) * p * (1 - p);
    // The book is kept in long-side prices, so it gets l.px and not the buyer's price sp. The flag
    // is true when bids were taken.
    TakeFromBook(sb, slug, info, !buy_long, l.px, take);
  }
  // The fee is rounded once over the whole order, not per fill. With a coefficient of 0.05, 100
  // shares at 0.50 and 100 at 0.40 give a base of 25 + 24 = 49 and a fee of 2.45 dollars.
  int64_t fee = RoundHalfAway(coef * fee_base * 100.0) * kTick;
  // The guard matters because indexing positions creates an entry: without it, an order that
  // filled nothing would leave an empty position for GetPositions to list.
  if (filled > 0) {
    acc.cash -= notional + fee;
    Position& pos = acc.positions[slug];
    (buy_long ? pos.long_qty : pos.short_qty) += static_cast<double>(filled);
    pos.cost += notional + fee;
    pos.title = info.title;
    // Marked only after cash, quantity and cost have all changed, so the save that follows sees
    // the whole trade.
    sb.accounts_dirty = true;
    SaveAccountsIfDirty(sb);
  }

  Json executions = Json::array();
  int64_t cum = 0;
  int n = 0;
  // Captures cum by reference and describes the order as of the call, so cum has to be raised
  // before each use.
  auto order_json = [&](const char* state) {
    Json o = {{"id", order_id},
              {"marketSlug", slug},
              {"intent", intent},
              {"type", type},
              {"tif", tif},
              {"price", Amount(price["value"].get<std::string>())},
              {"quantity", std::to_string(qty)},
              {"cumQuantity", std::to_string(cum)},
              {"leavesQuantity", std::to_string(qty - cum)},
              {"state", state}};
    return o;
  };
  // Gives one execution per level taken, each with the order as it stood after that fill. For 10
  // shares filled as 4 and 6, the first is partial with 6 left and the second is the final fill.
  for (const auto& [l, take] : fills) {
    cum += take;
    bool done = cum == qty;
    Json o = order_json(done ? "ORDER_STATE_FILLED" : "ORDER_STATE_PARTIALLY_FILLED");
    // lastPx is normally the long-side price, even for a short buy. With last_px_side_bought set,
    // a short buy that hit a bid of 0.60 reports 0.40 instead.
    executions.push_back({{"id", order_id + "-" + std::to_string(++n)},
                          {"type", done ? "EXECUTION_TYPE_FILL" : "EXECUTION_TYPE_PARTIAL_FILL"},
                          {"lastShares", std::to_string(take)},
                          {"lastPx", Amount(sb.last_px_side_bought && !buy_long
                                                ? MicrosText(kMicros - l.px, sb.scenario.price_decimals)
                                                : PxText(sb, l))},
                          {"order", o},
                          {"transactTime", IsoUtcMillis(now)}});
  }
  // Also reached by a killed fill-or-kill order, whose only execution is then this cancellation
  // with a cumQuantity of 0.
  if (cum < qty) {
    // Immediate-or-cancel: what did not fill at once is cancelled.
    Json o = order_json("ORDER_STATE_CANCELED");
    // order_json would report the unfilled shares as still open, but after the cancellation
    // nothing is left working.
    o["leavesQuantity"] = "0";
    executions.push_back({{"id", order_id + "-" + std::to_string(++n)},
                          {"type", "EXECUTION_TYPE_CANCELED"},
                          {"lastShares", "0"},
                          {"order", o},
                          {"transactTime", IsoUtcMillis(now)}});
  }
  // An order that filled nothing is still accepted and recorded with 200; only failed checks are
  // recorded with 400.
  record["status"] = 200;
  record["filled"] = filled;
  record["notional"] = MoneyText(notional);
  record["fee"] = MoneyText(fee);
  record["cost"] = MoneyText(notional + fee);
  record["executions"] = executions;
  sb.orders.push_back(record);
  SendJson(res, 200, Json{{"id", order_id}, {"executions", executions}});
}

//-----------------------------------------------------------------------------
// [SECTION] API: combos and requests for quotes
//-----------------------------------------------------------------------------

Json ComboJson(Sandbox& sb, const Combo& c, double now) {
  // Expects sb.lock to be held by the caller, as it looks up the combo's market state.
  Json legs = Json::array();
  for (const auto& [slug, buy] : c.legs) legs.push_back({{"side", buy ? "SIDE_BUY" : "SIDE_SELL"}, {"symbol", slug}});
  MarketInfo info = MarketBySlug(sb, c.id, now);
  // Every phase other than open and settled is reported as closed, a missing market included.
  const char* status = info.phase == Phase::kOpen ? "COMBO_STATUS_ACTIVE"
                       : info.phase == Phase::kSettled ? "COMBO_STATUS_SETTLED" : "COMBO_STATUS_CLOSED";
  return Json{{"id", c.id}, {"symbol", c.id}, {"legs", legs}, {"status", status}};
}

void PostCombo(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  std::string key;
  if (!Authenticate(sb, req, res, &key)) return;
  Json body;
  if (!BodyObject(req, res, &body)) return;
  if (!body.contains("legs") || !body["legs"].is_array() || body["legs"].size() < 2 || body["legs"].size() > 10)
    return BadRequest(res, "legs must be an array of 2 to 10 legs");
  double now = WallNow();
  std::lock_guard<std::mutex> g(sb.lock);
  Combo c;
  // Markets must differ between legs whatever their sides, so buying and selling the same market
  // in one combo is refused.
  std::set<std::string> seen;
  for (const Json& leg : body["legs"]) {
    if (!leg.is_object() || !leg.contains("side") || !leg["side"].is_string() || !leg.contains("symbol") ||
        !leg["symbol"].is_string())
      return BadRequest(res, "every leg needs a side and a symbol");
    std::string side = leg["side"].get<std::string>(), symbol = leg["symbol"].get<std::string>();
    if (side != "SIDE_BUY" && side != "SIDE_SELL") return BadRequest(res, "side must be SIDE_BUY or SIDE_SELL");
    if (!seen.insert(symbol).second) return BadRequest(res, "market " + symbol + " is named twice");
    MarketRef ref = ParseMarketSlug(sb, symbol);
    if (ref.kind == MarketRef::kNone || ref.kind == MarketRef::kCombo) return BadRequest(res, "unknown market " + symbol);
    if (MarketAt(sb, ref, now).phase != Phase::kOpen) return BadRequest(res, "market " + symbol + " is not open");
    c.legs.emplace_back(symbol, side == "SIDE_BUY");
  }
  // The same legs always name the same combination, in whatever order they come.
  std::vector<std::string> parts;
  // Each leg becomes text with its side, and sorting removes the request's order. Selling B and
  // buying A gives "A:buy|B:sell|" either way round, and its hash gives the id. Changing this text
  // would give known combos new ids.
  for (const auto& [slug, buy] : c.legs) parts.push_back(slug + (buy ? ":buy" : ":sell"));
  std::sort(parts.begin(), parts.end());
  std::string canon;
  for (const std::string& p : parts) canon += p + "|";
  c.id = "cmb-" + Sha256Hex(canon).substr(0, 16);
  // A repeated request gets the stored combo back, with its legs in the order of the first
  // request. Only a new combo is saved.
  auto it = sb.combos.find(c.id);
  if (it == sb.combos.end()) {
    it = sb.combos.emplace(c.id, c).first;
    sb.accounts_dirty = true;
    SaveAccountsIfDirty(sb);
  }
  SendJson(res, 200, Json{{"combo", ComboJson(sb, it->second, now)}});
}

void PostRfq(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  std::string key;
  if (!Authenticate(sb, req, res, &key)) return;
  Json body;
  if (!BodyObject(req, res, &body)) return;
  if (!body.contains("symbol") || !body["symbol"].is_string()) return BadRequest(res, "symbol is required");
  if (!body.contains("cashOrderQty") || !body["cashOrderQty"].is_string())
    return BadRequest(res, "cashOrderQty must be decimal text");
  // Zero, negative amounts and unreadable text all share one refusal. The amount stays in
  // millionths until QuotesOf divides by kMicros.
  int64_t cash = 0;
  if (!ParseDecimalMicros(body["cashOrderQty"].get<std::string>(), &cash) || cash <= 0)
    return BadRequest(res, "cashOrderQty must be a positive amount");
  if (body.contains("restRemainder") && !body["restRemainder"].is_boolean())
    return BadRequest(res, "restRemainder must be true or false");
  double now = WallNow();
  std::lock_guard<std::mutex> g(sb.lock);
  std::string symbol = body["symbol"].get<std::string>();
  // A combo must have been made through PostCombo first; its id is the symbol used here.
  auto combo = sb.combos.find(symbol);
  if (combo == sb.combos.end()) return BadRequest(res, "unknown combo " + symbol);
  MarketInfo info = MarketBySlug(sb, symbol, now);
  if (info.phase != Phase::kOpen) return BadRequest(res, "combo " + symbol + " is not open");
  Rfq r;
  r.id = HexId("rfq-", HashWords({sb.scenario.seed, HashText("rfq"), ++sb.counter}));
  r.key_id = key;
  r.combo_id = symbol;
  r.cash = cash;
  r.created = now;
  // The fair price is fixed when the request is made, and every later quote is worked out from it,
  // so quotes don't follow the market during the request's life.
  r.fair = info.fair;
  r.state = "open";
  sb.rfqs[r.id] = r;
  SendJson(res, 200, Json{{"rfqId", r.id}, {"status", "RFQ_STATUS_OPEN"}});
}

// The quotes of a request at `now`. Three makers answer: the first quotes at
// once and improves toward its best price over the first seconds; the second
// is cheaper but never active; the third arrives later and improves as well.
struct Quote {
  std::string id;
  double price = 0;
  // Shares the request's cash buys at price, rounded down to hundredths.
  double qty = 0;
  std::string status;
};

// Quotes are not stored but computed from the request and the time, so GetQuotes and AcceptQuote
// agree without shared quote state. The caller must hold sb.lock.
std::vector<Quote> QuotesOf(Sandbox& sb, const Rfq& r, double now) {
  const RfqSpec& q = sb.scenario.rfq;
  double t = now - r.created;
  std::vector<Quote> out;
  struct Maker {
    double appears;
    double best_markup;
    bool active;
  };
  // Columns are seconds until the maker appears, its best markup, and whether its quotes can be
  // taken. Before 0.3 s the list is empty.
  const Maker makers[] = {{0.3, q.markup_end, true},
                          {0.6, q.markup_end - 0.01, false},
                          {1.2, q.markup_end - 0.004, true}};
  for (int i = 0; i < 3; ++i) {
    const Maker& m = makers[i];
    if (t < m.appears) continue;
    // Runs from 0 when the maker appears to 1 after improve_s seconds and stays there. With a
    // starting markup of 0.10 and a best of 0.04, halfway gives 0.07.
    double progress = std::min(1.0, (t - m.appears) / q.improve_s);
    double markup = m.best_markup + (q.markup_start - m.best_markup) * (1 - progress);
    Quote quote;
    // Built from the maker's place in the table, so a quote keeps its id while its price moves.
    quote.id = r.id + "-q" + std::to_string(i + 1);
    // A fair price of 0.20 with a markup of 0.07 gives 0.2140. The lower clamp also keeps the
    // division on the next line away from zero.
    quote.price = std::clamp(std::round(r.fair * (1 + markup) * 10000) / 10000, 0.0001, 0.99);
    // Rounds down so that quantity times price stays within the cash: 10 dollars at 0.2140 buys
    // 46.72 shares, not 46.73.
    quote.qty = std::floor(static_cast<double>(r.cash) / kMicros / quote.price * 100) / 100;
    // The request's own state is tested before time, so an accepted quote stays accepted after
    // expire_s has passed.
    if (r.state == "accepted") quote.status = quote.id == r.accepted_quote ? "QUOTE_STATUS_ACCEPTED" : "QUOTE_STATUS_CANCELLED";
    else if (r.state == "cancelled") quote.status = "QUOTE_STATUS_CANCELLED";
    else if (t > q.expire_s || !m.active) quote.status = "QUOTE_STATUS_EXPIRED";
    else quote.status = "QUOTE_STATUS_ACTIVE";
    out.push_back(quote);
  }
  return out;
}

void GetQuotes(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  std::string key;
  if (!Authenticate(sb, req, res, &key)) return;
  if (!req.has_param("rfqId") || req.get_param_value("rfqId").empty()) return BadRequest(res, "rfqId is required");
  double now = WallNow();
  std::lock_guard<std::mutex> g(sb.lock);
  auto it = sb.rfqs.find(req.get_param_value("rfqId"));
  // Another key's request gets the same answer as one that doesn't exist.
  if (it == sb.rfqs.end() || it->second.key_id != key) return NotFound(res, "request for quotes not found");
  const Rfq& r = it->second;
  Json quotes = Json::array();
  for (const Quote& q : QuotesOf(sb, r, now)) {
    // Mirrors the buy markup below the fair price: with a fair price of 0.20 and a buy price of
    // 0.2140, the sell price is 0.1860. It is floored at 0.0001.
    double sell = std::max(0.0001, std::round(r.fair * (1 - (q.price / r.fair - 1)) * 10000) / 10000);
    quotes.push_back({{"id", q.id},
                      {"rfqId", r.id},
                      {"symbol", r.combo_id},
                      {"buyPrice", FixedText(q.price, 4)},
                      {"buyQtyDecimal", FixedText(q.qty, 2)},
                      {"sellPrice", FixedText(sell, 4)},
                      {"status", q.status},
                      {"expireTime", IsoUtc(r.created + sb.scenario.rfq.expire_s)}});
  }
  SendJson(res, 200, Json{{"rfqId", r.id}, {"quotes", quotes}});
}

void AcceptQuote(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  std::string key;
  if (!Authenticate(sb, req, res, &key)) return;
  Json body;
  if (!BodyObject(req, res, &body)) return;
  if (!body.contains("acceptedSide") || body["acceptedSide"] != "SIDE_BUY")
    return BadRequest(res, "acceptedSide must be SIDE_BUY");
  std::string rfq_id = req.matches[1], quote_id = req.matches[2];
  double now = WallNow();
  std::lock_guard<std::mutex> g(sb.lock);
  auto it = sb.rfqs.find(rfq_id);
  if (it == sb.rfqs.end() || it->second.key_id != key) return NotFound(res, "request for quotes not found");
  Rfq& r = it->second;
  // Acceptance moves the state away from "open", so a second accept stops here and can't charge
  // the account again.
  if (r.state != "open") return BadRequest(res, "request for quotes is " + r.state);
  std::optional<Quote> chosen;
  // Recomputed at the current time, so the deal is made at the price the quote has now, which may
  // differ from the one last read.
  for (const Quote& q : QuotesOf(sb, r, now))
    if (q.id == quote_id) chosen = q;
  if (!chosen) return NotFound(res, "quote not found");
  if (chosen->status != "QUOTE_STATUS_ACTIVE") return BadRequest(res, "quote is not active");
  if (MarketBySlug(sb, r.combo_id, now).phase != Phase::kOpen) return BadRequest(res, "combo is no longer open");
  double p = chosen->price, qn = chosen->qty;
  // The price of the shares plus a charge that depends on p. For 10 shares at 0.50 the factor is
  // 0.00375 + 0.03475 = 0.0385, so 5 dollars becomes 5.1925, rounded to 5.19.
  double dollars = qn * p * (0.06 * std::pow(1 - p, 4) + 0.0695 * (1 - p)) + qn * p;
  int64_t cost = RoundHalfAway(dollars * 100) * kTick;
  Account& acc = sb.accounts.at(key);
  // The last check; nothing has been changed before this point, so each refusal above leaves the
  // request open and the cash as it was.
  if (cost > acc.cash) return BadRequest(res, "insufficient buying power");
  acc.cash -= cost;
  sb.accounts_dirty = true;
  r.state = "accepted";
  r.accepted_quote = quote_id;
  // The cash is taken at once, but the shares wait in pending with their due time, fill_delay_s
  // from now. The position is not touched here.
  sb.pending.push_back({now + sb.scenario.rfq.fill_delay_s, key, r.combo_id, qn, cost});
  SaveAccountsIfDirty(sb);
  SendJson(res, 200, Json{{"rfqId", r.id},
                          {"quoteId", quote_id},
                          {"status", "RFQ_STATUS_ACCEPTED"},
                          {"price", Amount(FixedText(p, 4))},
                          {"quantity", FixedText(qn, 2)}});
}

void CancelRfq(Sandbox& sb, const httplib::Request& req, httplib::Response& res) {
  std::string key;
  if (!Authenticate(sb, req, res, &key)) return;
  std::string rfq_id = req.matches[1];
  std::lock_guard<std::mutex> g(sb.lock);
  auto it = sb.rfqs.find(rfq_id);
  if (it == sb.rfqs.end() || it->second.key_id != key) return NotFound(res, "request for quotes not found");
  // Cancelling twice succeeds with the same answer. Only an accepted request is refused, because
  // its cash has already been taken.
  if (it->second.state == "accepted") return BadRequest(res, "request for quotes was already accepted");
  it->second.state = "cancelled";
  SendJson(res, 200, Json{{"rfqId", rfq_id}, {"status", "RFQ_STATUS_CANCELLED"}});
}

}  // namespace

// One table serves both the HTTP server and the exporter's in-process reads, so a route added here
// reaches both. The single-item handlers read their slug from capture group 1, so patterns must
// keep it there.
const std::vector<PublicRead>& GatewayReads() {
  static const std::vector<PublicRead> reads = {
      {R"(/v1/markets/([^/]+)/book)", GetBook},
      {R"(/v1/markets/([^/]+)/settlement)", GetSettlement},
      {R"(/v1/events/slug/([^/]+))", GetEventBySlug},
      {"/v1/events", ListEvents},
  };
  return reads;
}

void AddGatewayRoutes(Sandbox& sb, httplib::Server& svr) {
  for (const PublicRead& read : GatewayReads()) {
    // The handler is copied into the closure, while sb is held by reference and must outlive the
    // server.
    ReadHandler handler = read.handler;
    svr.Get(read.pattern, Recorded(sb, "gateway", [&sb, handler](const httplib::Request& q, httplib::Response& r) {
              handler(sb, q, r);
            }));
  }
}

void AddApiRoutes(Sandbox& sb, httplib::Server& svr) {
  using R = const httplib::Request&;
  using W = httplib::Response&;
  svr.Get("/v1/account/balances", Recorded(sb, "api", [&sb](R q, W r) { GetBalances(sb, q, r); }));
  svr.Get("/v1/portfolio/positions", Recorded(sb, "api", [&sb](R q, W r) { GetPositions(sb, q, r); }));
  svr.Post("/v1/orders", Recorded(sb, "api", [&sb](R q, W r) { PostOrder(sb, q, r); }));
  svr.Post("/v1/combos", Recorded(sb, "api", [&sb](R q, W r) { PostCombo(sb, q, r); }));
  svr.Post("/v1/rfqs", Recorded(sb, "api", [&sb](R q, W r) { PostRfq(sb, q, r); }));
  svr.Get("/v1/rfqs/quotes", Recorded(sb, "api", [&sb](R q, W r) { GetQuotes(sb, q, r); }));
  // Group 1 is the request's id and group 2 the quote's, in the order AcceptQuote reads them.
  svr.Put(R"(/v1/rfqs/([^/]+)/quotes/([^/]+)/accept)", Recorded(sb, "api", [&sb](R q, W r) { AcceptQuote(sb, q, r); }));
  svr.Delete(R"(/v1/rfqs/([^/]+))", Recorded(sb, "api", [&sb](R q, W r) { CancelRfq(sb, q, r); }));
}

}  // namespace vq
