#include "exchange/account.h"

#include <cmath>
#include <mutex>

#include "app/bot.h"
#include "exchange/exchange_index.h"
#include "exchange/http.h"
#include "exchange/signed_request.h"

namespace vq {

bool GetBuyingPower(KeyStore& key, double& amount) {
  HttpResponse r = SignedRequest(key, "GET", exchange_index::kBalancesPath);
  if (r.status < 200 || r.status > 299) return false;
  Json doc = Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return false;
  if (doc.is_null()) doc = Json::object();
  if (!doc.is_object()) return false;
  auto it = doc.find("balances");
  if (it == doc.end() || !it->is_array() || it->empty()) {
    amount = 0;
    return true;
  }
  amount = JsonNumberOr((*it)[0], "buyingPower", 0);
  return true;
}

namespace {

void ReadPositionEntry(const Json& entry, double& quantity, double& cost) {
  quantity = std::fabs(JsonNumberOr(entry, "netPositionDecimal",
                                    JsonNumberOr(entry, "netPosition", 0)));
  cost = 0;
  if (entry.is_object()) {
    auto c = entry.find("cost");
    if (c != entry.end() && c->is_object()) cost = JsonNumberOr(*c, "value", 0);
  }
}

}  // namespace

bool GetPosition(KeyStore& key, const std::string& slug, double& quantity, double& cost) {
  HttpResponse r = SignedRequest(key, "GET", exchange_index::kPositionsPath);
  if (r.status < 200 || r.status > 299) return false;
  Json doc = Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  Json positions = doc.value("positions", Json::object());

  if (positions.is_object()) {
    auto it = positions.find(slug);
    if (it == positions.end()) return false;
    ReadPositionEntry(*it, quantity, cost);
    return quantity > 0;
  }
  if (!positions.is_array()) return false;
  // An entry of the wrong shape (not an object, a slug that is not text) is a
  // type error that ends the search with no position.
  try {
    for (const Json& entry : positions) {
      bool match = entry.value("marketSlug", std::string()) == slug;
      if (!match) {
        Json meta = entry.value("marketMetadata", Json::object());
        match = meta.is_object() && meta.contains("slug") &&
                meta["slug"].get<std::string>() == slug;
      }
      if (match) {
        ReadPositionEntry(entry, quantity, cost);
        return quantity > 0;
      }
    }
  } catch (const Json::exception&) {
    return false;
  }
  return false;
}

namespace {

// One entry's shares and cost, strictly: the quantity must be a number or
// numeric text, the cost (when present) an amount object.
PositionRead ReadEntryStrict(const Json& entry, double& quantity, double& cost, double* net) {
  if (!entry.is_object()) return PositionRead::kUnreadable;
  const double nan = std::nan("");
  double q = JsonNumberOr(entry, "netPositionDecimal", nan);
  if (std::isnan(q)) q = JsonNumberOr(entry, "netPosition", nan);
  if (std::isnan(q)) return PositionRead::kUnreadable;
  double c = 0;
  auto it = entry.find("cost");
  if (it != entry.end() && it->is_object()) c = JsonNumberOr(*it, "value", 0);
  if (std::fabs(q) == 0) return PositionRead::kNone;
  quantity = std::fabs(q);
  cost = c;
  if (net) *net = q;
  return PositionRead::kHeld;
}

}  // namespace

PositionRead ReadPosition(KeyStore& key, const std::string& slug, double& quantity, double& cost,
                          double* net, long timeout_s) {
  if (net) *net = 0;
  HttpResponse r = SignedRequest(key, "GET", exchange_index::kPositionsPath, std::nullopt, timeout_s);
  if (r.status < 200 || r.status > 299) return PositionRead::kUnreadable;
  Json doc = Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return PositionRead::kUnreadable;
  // No "positions" member: an account that holds nothing.
  auto positions = doc.find("positions");
  if (positions == doc.end()) return PositionRead::kNone;
  if (positions->is_object()) {
    auto it = positions->find(slug);
    if (it == positions->end()) return PositionRead::kNone;
    return ReadEntryStrict(*it, quantity, cost, net);
  }
  if (!positions->is_array()) return PositionRead::kUnreadable;
  for (const Json& entry : *positions) {
    if (!entry.is_object()) return PositionRead::kUnreadable;
    auto ms = entry.find("marketSlug");
    bool match = false;
    if (ms != entry.end()) {
      if (!ms->is_string()) return PositionRead::kUnreadable;
      match = ms->get<std::string>() == slug;
    }
    if (!match) {
      auto meta = entry.find("marketMetadata");
      if (meta != entry.end() && meta->is_object()) {
        auto s = meta->find("slug");
        if (s != meta->end() && !s->is_string()) return PositionRead::kUnreadable;
        match = s != meta->end() && s->get<std::string>() == slug;
      }
    }
    if (match) return ReadEntryStrict(entry, quantity, cost, net);
  }
  return PositionRead::kNone;
}

double AccountCash(Bot& bot, const Mode& mode) {
  if (mode == "paper") {
    std::lock_guard<std::mutex> g(bot.state_lock);
    return bot.paper_cash;
  }
  double amount = 0;
  if (GetBuyingPower(bot.key_store, amount)) {
    std::lock_guard<std::mutex> g(bot.state_lock);
    bot.live_balance = amount;
    return amount;
  }
  std::lock_guard<std::mutex> g(bot.state_lock);
  return bot.live_balance > 0 ? bot.live_balance : 0;
}

}  // namespace vq
