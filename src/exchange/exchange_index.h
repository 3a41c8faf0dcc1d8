// Every request the program makes of the exchange, in one place.
//
// Public reads go to the gateway base URL without authentication (PublicGetJson);
// account, order, combination and request-for-quote calls go to the API base URL
// and are signed (SignedRequest). The builders below are the only way a path is
// made: every slug or id from outside is percent-encoded as a path segment or a
// query value, so real slugs come out unchanged and no text can reshape the
// request. The path a builder returns is the path that is sent and signed.
//
//  Method  Path                                                    Base      Read by
//  GET     /v1/markets/{slug}/book                                 gateway   GetBookTop, GetBookDepth
//  GET     /v1/markets/{slug}/settlement                           gateway   GetSettlement
//  GET     /v1/events/slug/{event slug}                            gateway   crypto engine
//  GET     /v1/events?live=true&closed=false&active=true&limit=100&offset={n}
//                                                                  gateway   live sports scan
//  GET     /v1/account/balances                                    API       GetBuyingPower
//  GET     /v1/portfolio/positions                                 API       GetPosition, parlays
//  POST    /v1/orders                                              API       PlaceOrder
//  POST    /v1/combos                                              API       parlay engine
//  POST    /v1/rfqs                                                API       parlay engine
//  GET     /v1/rfqs/quotes?rfqId={id}                              API       parlay engine
//  PUT     /v1/rfqs/{id}/quotes/{quote id}/accept                  API       parlay engine
//  DELETE  /v1/rfqs/{id}                                           API       parlay engine
#pragma once

#include <string>

#include "exchange/endpoints.h"

namespace vq::exchange_index {

// --- Gateway (public, unsigned) ---------------------------------------------

inline std::string MarketBookPath(const std::string& slug) {
  return "/v1/markets/" + EncodePathSegment(slug) + "/book";
}

inline std::string MarketSettlementPath(const std::string& slug) {
  return "/v1/markets/" + EncodePathSegment(slug) + "/settlement";
}

inline std::string EventBySlugPath(const std::string& event_slug) {
  return "/v1/events/slug/" + EncodePathSegment(event_slug);
}

inline std::string LiveEventsPath(long long offset) {
  return "/v1/events?live=true&closed=false&active=true&limit=100&offset=" +
         EncodeQueryValue(std::to_string(offset));
}

// --- API (signed) -------------------------------------------------------------

inline constexpr const char* kBalancesPath = "/v1/account/balances";
inline constexpr const char* kPositionsPath = "/v1/portfolio/positions";
inline constexpr const char* kOrdersPath = "/v1/orders";
inline constexpr const char* kCombosPath = "/v1/combos";
inline constexpr const char* kRfqsPath = "/v1/rfqs";

inline std::string RfqQuotesPath(const std::string& rfq_id) {
  return "/v1/rfqs/quotes?rfqId=" + EncodeQueryValue(rfq_id);
}

inline std::string RfqAcceptQuotePath(const std::string& rfq_id, const std::string& quote_id) {
  return "/v1/rfqs/" + EncodePathSegment(rfq_id) + "/quotes/" + EncodePathSegment(quote_id) +
         "/accept";
}

inline std::string RfqCancelPath(const std::string& rfq_id) {
  return "/v1/rfqs/" + EncodePathSegment(rfq_id);
}

}  // namespace vq::exchange_index
