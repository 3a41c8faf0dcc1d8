/*
 * Turns the exchange's JSON answers for one market into its top prices, its depth against a limit
 * or its settlement value. The book readers return a default-filled result unless the status is
 * 200 and the market is not closed, then walk the levels through shared lookup helpers that treat
 * missing members as null. Buying short is priced as 1 minus a bid in both of them. The fetching
 * and the reading of depth are separate, so an answer already held can be read again without a
 * request.
 */
#include "exchange/market_data.h"

#include "base/common.h"
#include "exchange/exchange_index.h"
#include "exchange/http.h"

namespace vq {

namespace {

// Returns a reference into `v` or to one shared null, so lookups can be chained without checks;
// `v` must outlive the result.
const Json& Member(const Json& v, const char* name) {
  static const Json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(name);
  return it == v.end() ? kNull : *it;
}

// The levels of one side; anything but an array counts as no levels.
const Json& Levels(const Json& market_data, const char* side) {
  static const Json kEmpty = Json::array();
  const Json& l = Member(market_data, side);
  return l.is_array() ? l : kEmpty;
}

// level."px"."value" as text: a JSON type error when it is not text.
std::string PriceText(const Json& level) {
  return Member(Member(level, "px"), "value").get<std::string>();
}

double Price(const Json& level) { return JsonNumberOr(Member(level, "px"), "value", 0); }

// A market is closed only when "state" is text other than MARKET_STATE_OPEN.
bool IsClosed(const Json& market_data) {
  const Json& state = Member(market_data, "state");
  return state.is_string() && state.get_ref<const std::string&>() != "MARKET_STATE_OPEN";
}

}  // namespace

OrderBook GetBookTop(const std::string& slug) {
  OrderBook book;
  int status = 0;
  Json doc = PublicGetJson(exchange_index::MarketBookPath(slug), &status);
  if (status != 200) return book;
  const Json& md = Member(doc, "marketData");
  if (IsClosed(md)) return book;

  // The starting values lie outside the 0 to 1 price range, so they also mark a side without
  // levels. The strict comparisons keep the first of equally priced levels.
  double best_bid = -1, bid_qty = 0;
  std::string bid_text;
  for (const Json& level : Levels(md, "bids")) {
    double bid = Price(level);
    if (bid > best_bid) {
      best_bid = bid;
      bid_qty = JsonNumberOr(level, "qty", 0);
      bid_text = PriceText(level);
    }
  }
  double best_offer = 2, offer_qty = 0;
  std::string offer_text;
  for (const Json& level : Levels(md, "offers")) {
    double offer = Price(level);
    if (offer < best_offer) {
      best_offer = offer;
      offer_qty = JsonNumberOr(level, "qty", 0);
      offer_text = PriceText(level);
    }
  }

  book.ok = true;
  if (best_offer <= 1) {
    book.long_ask = best_offer;
    book.long_ask_qty = offer_qty;
    book.long_ask_text = offer_text;
  }
  if (best_bid >= 0) {
    // A highest bid of 0.37 makes a short share cost 0.63; the text keeps the bid itself, 0.37.
    book.short_ask = 1 - best_bid;
    book.short_ask_qty = bid_qty;
    book.best_bid_text = bid_text;
  }
  return book;
}

BookDepth GetBookDepth(const std::string& slug, bool long_side, double limit) {
  int status = 0;
  Json doc = PublicGetJson(exchange_index::MarketBookPath(slug), &status);
  return BookDepthOf(doc, status, long_side, limit);
}

BookDepth BookDepthOf(const Json& doc, int status, bool long_side, double limit) {
  BookDepth depth;
  if (status != 200) return depth;
  const Json& md = Member(doc, "marketData");
  if (IsClosed(md)) return depth;

  for (const Json& level : Levels(md, long_side ? "offers" : "bids")) {
    std::string text = PriceText(level);
    size_t dot = text.find('.');
    // "0.525" gives 3. The last level with a point decides.
    if (dot != std::string::npos) depth.price_decimals = static_cast<int>(text.size() - dot - 1);
    double price = Price(level);
    if (!long_side) price = 1 - price;
    // Taken before the limit test, so the best price is known even when no level is within the
    // limit.
    if (depth.best_price < 0 || depth.best_price > price) depth.best_price = price;
    // The margin absorbs rounding: 1 - 0.7 comes out slightly above 0.3 in binary.
    if (price <= limit + 1e-9) {
      const double qty = JsonNumberOr(level, "qty", 0);
      depth.qty_within_limit += qty;
      depth.levels.emplace_back(price, qty);
    }
  }
  return depth;
}

bool GetSettlement(const std::string& slug, double& value) {
  int status = 0;
  Json doc = PublicGetJson(exchange_index::MarketSettlementPath(slug), &status);
  if (status != 200 || !doc.is_object()) return false;
  auto it = doc.find("settlement");
  if (it == doc.end() || it->is_null()) return false;
  // The fallback of -1 makes the final test fail, yet it is still written to `value`.
  double v = JsonNumberOr(doc, "settlement", -1);
  value = v;
  return v >= 0;
}

}  // namespace vq
