/*
 * Answers ticker and candle requests from two per-product maps that the setters fill, and counts
 * requests per product. The handlers run on the server's own threads, so one mutex guards maps and
 * counters in handlers, setters and getters alike. Each request looks up the current answer, so a
 * test can change it before or after Start. A product without an entry gets the default Answer, a
 * 404.
 */
#include "support/fake_feed.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "engines/price_feed.h"

namespace vqtest {

// The server stops first because its handlers capture `this` and use members that are destroyed
// before `http`.
FakeFeed::~FakeFeed() {
  http.Stop();
  vq::SetPriceFeedBaseUrl("");
}

void FakeFeed::Start() {
  http.server.Get(R"(/products/([^/]+)/ticker)", [this](const httplib::Request& req,
                                                         httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu_);
    const std::string product = req.matches[1];
    ++ticker_counts_[product];
    const Answer a = tickers_.count(product) ? tickers_[product] : Answer{};
    res.status = a.status;
    res.set_content(a.body, "application/json");
  });
  http.server.Get(R"(/products/([^/]+)/candles)", [this](const httplib::Request& req,
                                                          httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu_);
    const std::string product = req.matches[1];
    ++candle_counts_[product];
    const Answer a = candles_.count(product) ? candles_[product] : Answer{};
    // Anything but one-minute candles gets 400, though still with the stored body, and the request
    // has already been counted.
    res.status = req.get_param_value("granularity") == "60" ? a.status : 400;
    res.set_content(a.body, "application/json");
  });
  http.Start();
  vq::SetPriceFeedBaseUrl(http.url());
}

void FakeFeed::SetSpot(const std::string& product, const std::string& price_text) {
  nlohmann::json body = {{"ask", price_text}, {"bid", price_text}, {"price", price_text},
                         {"time", "2025-06-01T14:12:30.000000Z"}, {"trade_id", 1}};
  SetTickerBody(product, 200, body.dump());
}

void FakeFeed::SetTickerBody(const std::string& product, int status, const std::string& raw_body) {
  std::lock_guard<std::mutex> g(mu_);
  tickers_[product] = Answer{status, raw_body};
}

void FakeFeed::SetCloses(const std::string& product, const std::vector<double>& closes) {
  nlohmann::json list = nlohmann::json::array();
  const long long newest = 1748786400;  // a whole minute
  // Walks from the last close to the first, so three closes get newest, newest - 60 and newest -
  // 120. Testing before the decrement ends the unsigned loop at zero, and an empty input gives an
  // empty JSON array.
  for (size_t i = closes.size(); i-- > 0;) {
    const double c = closes[i];
    const long long t = newest - static_cast<long long>(closes.size() - 1 - i) * 60;
    list.push_back({t, c * 0.999, c * 1.001, c, c, 12.5});
  }
  SetCandlesBody(product, 200, list.dump());
}

void FakeFeed::SetCandlesBody(const std::string& product, int status, const std::string& raw_body) {
  std::lock_guard<std::mutex> g(mu_);
  candles_[product] = Answer{status, raw_body};
}

size_t FakeFeed::TickerCount(const std::string& product) {
  std::lock_guard<std::mutex> g(mu_);
  return ticker_counts_[product];
}

size_t FakeFeed::CandleCount(const std::string& product) {
  std::lock_guard<std::mutex> g(mu_);
  return candle_counts_[product];
}

std::vector<double> SwingCloses(size_t count, double base, double r_recent, double r_old,
                                size_t old_count) {
  std::vector<double> closes;
  double c = base;
  closes.push_back(c);
  for (size_t i = 1; i < count; ++i) {
    // Odd steps go up and even ones down: count 5 with old_count 2 gives +r_old, -r_old,
    // +r_recent, -r_recent. A count below 2 returns just the base.
    const double r = (i <= old_count ? r_old : r_recent) * (i % 2 ? 1 : -1);
    c *= std::exp(r);
    closes.push_back(c);
  }
  return closes;
}

}  // namespace vqtest
