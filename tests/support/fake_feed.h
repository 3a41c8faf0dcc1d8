// A loopback price feed for the crypto engine's tests: per product a ticker
// answer and a candle list, both scripted by the test, with request counts.
// Start() points the program's price feed at it; the destructor points it back.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace vqtest {

class FakeFeed {
 public:
  FakeFeed() = default;
  ~FakeFeed();
  FakeFeed(const FakeFeed&) = delete;
  FakeFeed& operator=(const FakeFeed&) = delete;

  void Start();
  std::string url() const { return http.url(); }

  // The ticker answers {"price": text} (as the feed writes it), or `raw_body`
  // as given when set with SetTickerBody.
  void SetSpot(const std::string& product, const std::string& price_text);
  void SetTickerBody(const std::string& product, int status, const std::string& raw_body);
  // Candles [time, low, high, open, close, volume], newest first as the feed
  // lists them, built from closes given oldest first.
  void SetCloses(const std::string& product, const std::vector<double>& closes_oldest_first);
  void SetCandlesBody(const std::string& product, int status, const std::string& raw_body);

  size_t TickerCount(const std::string& product);
  size_t CandleCount(const std::string& product);

  LoopbackServer http;

 private:
  struct Answer {
    int status = 404;
    std::string body = R"({"message":"NotFound"})";
  };
  std::mutex mu_;
  std::map<std::string, Answer> tickers_;
  std::map<std::string, Answer> candles_;
  std::map<std::string, size_t> ticker_counts_;
  std::map<std::string, size_t> candle_counts_;
};

// Closes whose one-minute log returns alternate +r, -r, ... around `base`,
// with a wider swing `r_old` for the oldest `old_count` returns: a series whose
// recent and long-run volatility the tests can tell apart.
std::vector<double> SwingCloses(size_t count, double base, double r_recent, double r_old,
                                size_t old_count);

}  // namespace vqtest
