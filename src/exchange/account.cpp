#include "exchange/account.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>

#include "app/bot.h"
#include "exchange/endpoints.h"
#include "exchange/exchange_index.h"
#include "exchange/http.h"
#include "exchange/signed_request.h"

namespace vq {

bool GetBuyingPower(KeyStore& key, double& amount, int* status) {
  HttpResponse r = SignedRequest(key, "GET", exchange_index::kBalancesPath);
  if (status) *status = r.status;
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

// Pages read at most in one walk of the positions; an account with more
// positions than that many pages hold is beyond what the program can tell.
constexpr int kMaxPositionPages = 100;

}  // namespace

PageWalk WalkPositionPages(KeyStore& key, long timeout_s, const PositionPageVisitor& visit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_s > 0 ? timeout_s : 0);
  std::set<std::string> cursors;
  std::string cursor;
  for (int page = 0; page < kMaxPositionPages; ++page) {
    long limit = 0;
    if (timeout_s > 0) {
      // One time-out for the whole walk: each page gets what is left of it.
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
      if (page > 0 && left < 1) return PageWalk::kUnreadable;
      limit = std::max<long>(1, static_cast<long>(left));
    }
    std::string target = exchange_index::kPositionsPath;
    if (!cursor.empty()) target += "?cursor=" + EncodeQueryValue(cursor);
    HttpResponse r = SignedRequest(key, "GET", target, std::nullopt, limit);
    if (r.status < 200 || r.status > 299) return PageWalk::kUnreadable;
    Json doc = Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return PageWalk::kUnreadable;
    // No "positions" member: nothing on this page.
    auto positions = doc.find("positions");
    const Json none = Json::object();
    switch (visit(positions == doc.end() ? none : *positions)) {
      case PageVisit::kFound: return PageWalk::kFound;
      case PageVisit::kUnreadable: return PageWalk::kUnreadable;
      case PageVisit::kNext: break;
    }
    // The next page: "nextCursor" unless "eof" says this was the last. No
    // paging members at all is a one-page answer; a page that says more
    // follows but names no cursor cannot be followed.
    auto eof = doc.find("eof");
    auto next = doc.find("nextCursor");
    if (eof != doc.end() && !eof->is_boolean()) return PageWalk::kUnreadable;
    if (next != doc.end() && !next->is_string() && !next->is_null()) return PageWalk::kUnreadable;
    const bool last = eof != doc.end() && eof->get<bool>();
    cursor = next != doc.end() && next->is_string() ? next->get<std::string>() : std::string();
    if (last) return PageWalk::kEnd;
    if (cursor.empty()) {
      if (eof != doc.end()) return PageWalk::kUnreadable;  // "eof": false without a cursor
      return PageWalk::kEnd;
    }
    if (!cursors.insert(cursor).second) return PageWalk::kUnreadable;  // a cursor seen before
  }
  return PageWalk::kUnreadable;
}

bool GetPosition(KeyStore& key, const std::string& slug, double& quantity, double& cost) {
  bool held = false;
  const PageWalk walk = WalkPositionPages(key, 0, [&](const Json& positions) {
    if (positions.is_object()) {
      auto it = positions.find(slug);
      if (it == positions.end()) return PageVisit::kNext;
      ReadPositionEntry(*it, quantity, cost);
      held = quantity > 0;
      return PageVisit::kFound;
    }
    if (!positions.is_array()) return PageVisit::kUnreadable;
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
          held = quantity > 0;
          return PageVisit::kFound;
        }
      }
    } catch (const Json::exception&) {
      return PageVisit::kUnreadable;
    }
    return PageVisit::kNext;
  });
  return walk == PageWalk::kFound && held;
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

// The slug's entry on one page, strictly: kNext when the page does not hold it.
PageVisit FindEntryStrict(const Json& positions, const std::string& slug, const Json*& found) {
  if (positions.is_object()) {
    auto it = positions.find(slug);
    if (it == positions.end()) return PageVisit::kNext;
    found = &*it;
    return PageVisit::kFound;
  }
  if (!positions.is_array()) return PageVisit::kUnreadable;
  for (const Json& entry : positions) {
    if (!entry.is_object()) return PageVisit::kUnreadable;
    auto ms = entry.find("marketSlug");
    bool match = false;
    if (ms != entry.end()) {
      if (!ms->is_string()) return PageVisit::kUnreadable;
      match = ms->get<std::string>() == slug;
    }
    if (!match) {
      auto meta = entry.find("marketMetadata");
      if (meta != entry.end() && meta->is_object()) {
        auto s = meta->find("slug");
        if (s != meta->end() && !s->is_string()) return PageVisit::kUnreadable;
        match = s != meta->end() && s->get<std::string>() == slug;
      }
    }
    if (match) {
      found = &entry;
      return PageVisit::kFound;
    }
  }
  return PageVisit::kNext;
}

}  // namespace

PositionRead ReadPosition(KeyStore& key, const std::string& slug, double& quantity, double& cost,
                          double* net, long timeout_s) {
  if (net) *net = 0;
  PositionRead result = PositionRead::kNone;
  const PageWalk walk = WalkPositionPages(key, timeout_s, [&](const Json& positions) {
    const Json* entry = nullptr;
    const PageVisit v = FindEntryStrict(positions, slug, entry);
    if (v == PageVisit::kFound) result = ReadEntryStrict(*entry, quantity, cost, net);
    return v;
  });
  if (walk == PageWalk::kUnreadable) return PositionRead::kUnreadable;
  if (walk == PageWalk::kEnd) return PositionRead::kNone;  // on no page
  return result;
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
