#include "exchange/orders.h"

#include <cmath>

#include "base/metrics.h"
#include "exchange/exchange_index.h"
#include "exchange/http.h"
#include "exchange/signed_request.h"

namespace vq {

Json OrderBody(const std::string& slug, bool long_side, const std::string& price_text,
               int quantity) {
  Json body = Json::object();
  body["intent"] = long_side ? "ORDER_INTENT_BUY_LONG" : "ORDER_INTENT_BUY_SHORT";
  body["manualOrderIndicator"] = "MANUAL_ORDER_INDICATOR_AUTOMATIC";
  body["marketSlug"] = slug;
  body["price"] = Json{{"currency", "USD"}, {"value", price_text}};
  body["quantity"] = quantity;
  body["synchronousExecution"] = true;
  body["tif"] = "TIME_IN_FORCE_IMMEDIATE_OR_CANCEL";
  body["type"] = "ORDER_TYPE_LIMIT";
  return body;
}

namespace {

// Shares of one execution's "lastShares": an object's "value", numeric text, or
// a number; anything else counts 0. False for text holding no number, which
// stops the reading of the answer.
bool LastShares(const Json& execution, double& shares) {
  shares = 0;
  auto it = execution.find("lastShares");
  if (it == execution.end()) return true;
  if (it->is_object()) {
    shares = JsonNumberOr(*it, "value", 0);
  } else if (it->is_string()) {
    shares = ParseLeadingNumber(it->get_ref<const std::string&>(), NAN);
    if (std::isnan(shares)) return false;
  } else if (it->is_number()) {
    shares = it->get<double>();
  }
  return true;
}

// Price per share on the side bought of one execution whose "lastPx" is `px`
// (0: none), for an order whose limit on that side is `limit`. The answer may
// write a short buy's price for either side, so px and 1 - px are the
// candidates, the one closer to the limit preferred (px when equally close).
// A limit order never fills above its limit, so a candidate above it is not
// the price: a long buy's px within the limit is its price as written, and a
// fill far below the limit, or near 50c on a short buy, is not mistaken for
// the mirror price above the limit.
double ExecutionPrice(double px, double limit, bool long_side) {
  if (!(px > 0)) return limit;
  constexpr double kTolerance = 1e-9;
  const double mirror = 1 - px;
  const bool px_fits = px <= limit + kTolerance, mirror_fits = mirror <= limit + kTolerance;
  if (long_side && px_fits) return px;
  if (px_fits != mirror_fits) return px_fits ? px : mirror;
  return std::fabs(px - limit) <= std::fabs(mirror - limit) ? px : mirror;
}

}  // namespace

double PlaceOrder(KeyStore& key, const std::string& slug, bool long_side,
                  const std::string& price_text, int quantity, int& status,
                  double* notional, OrderAnswer* answer) {
  if (answer) *answer = OrderAnswer();
  HttpResponse r = SignedRequest(key, "POST", exchange_index::kOrdersPath,
                                 OrderBody(slug, long_side, price_text, quantity));
  status = r.status;
  NoteOrderAnswer(r.status);
  if (r.status < 1 || r.status > 399) return 0;

  Json doc = Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return 0;
  auto ex = doc.find("executions");
  if (ex == doc.end() || !ex->is_array()) return 0;

  // Price per share on the side bought.
  double expected = ParseLeadingNumber(price_text, 0);
  if (!long_side) expected = 1 - expected;

  double filled = 0;
  bool complete = true;
  for (const Json& execution : *ex) {
    if (!execution.is_object()) {
      complete = false;
      break;
    }
    auto type = execution.find("type");
    std::string type_text;
    if (type != execution.end()) {
      if (!type->is_string()) {
        complete = false;
        break;
      }
      type_text = type->get<std::string>();
    }
    if (type_text != "EXECUTION_TYPE_FILL" && type_text != "EXECUTION_TYPE_PARTIAL_FILL") continue;
    double shares = 0;
    if (!LastShares(execution, shares)) {
      complete = false;
      break;
    }
    filled += shares;
    double px = 0;
    auto last_px = execution.find("lastPx");
    if (last_px != execution.end() && last_px->is_object()) px = JsonNumberOr(*last_px, "value", 0);
    if (notional) *notional += shares * ExecutionPrice(px, expected, long_side);
    if (answer) answer->fills.push_back(OrderFill{shares, px > 0 ? px : 0});
  }
  if (answer) answer->complete = complete;
  return filled;
}

}  // namespace vq
