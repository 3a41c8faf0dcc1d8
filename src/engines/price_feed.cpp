// Price feed: ticker and one-minute candles per product.
//
// Index
// [SECTION] Base URL
// [SECTION] Statistics
// [SECTION] ReadSpotAndVolatility
#include "engines/price_feed.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "app/bot.h"
#include "base/clock.h"
#include "exchange/endpoints.h"
#include "exchange/http.h"
#include "velquor_config.h"

namespace vq {

//-----------------------------------------------------------------------------
// [SECTION] Base URL
//-----------------------------------------------------------------------------

namespace {

std::mutex g_feed_url_lock;
std::string g_feed_url_override;  // empty: the configured value

// Seconds a volatility reading is reused.
constexpr double kVolatilityReuseSeconds = 60;
// Time-out of each feed request.
constexpr long kFeedTimeoutSeconds = 10;
// Closes needed (70 give 69 returns: 60 for the recent deviation and more for the long run).
constexpr size_t kMinCloses = 70;
// At most the 300 oldest closes are used.
constexpr size_t kMaxCloses = 300;
// Returns in the recent deviation.
constexpr size_t kRecentReturns = 60;

}  // namespace

std::string PriceFeedBaseUrl() {
  std::lock_guard<std::mutex> g(g_feed_url_lock);
  return g_feed_url_override.empty() ? std::string(config::kPriceFeedUrl) : g_feed_url_override;
}

void SetPriceFeedBaseUrl(const std::string& url) {
  std::lock_guard<std::mutex> g(g_feed_url_lock);
  g_feed_url_override = url;
}

//-----------------------------------------------------------------------------
// [SECTION] Statistics
//-----------------------------------------------------------------------------

double NormalCdf(double x) { return 0.5 * (1.0 + std::erf(x / std::sqrt(2.0))); }

double SampleStdDev(const std::vector<double>& values, size_t start) {
  if (start >= values.size()) return 0;
  const size_t n = values.size() - start;
  double mean = 0;
  for (size_t i = start; i < values.size(); ++i) mean += values[i];
  mean /= static_cast<double>(n);
  double squares = 0;
  for (size_t i = start; i < values.size(); ++i) squares += (values[i] - mean) * (values[i] - mean);
  return std::sqrt(squares / static_cast<double>(std::max<size_t>(n - 1, 1)));
}

//-----------------------------------------------------------------------------
// [SECTION] ReadSpotAndVolatility
//-----------------------------------------------------------------------------

namespace {

Json ParseOrDiscard(const std::string& body) {
  return Json::parse(body, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
}

// Spot price from the ticker; false unless "price" is text holding a number above 0.
bool ReadSpot(const std::string& base, const std::string& product, double& spot) {
  HttpResponse r =
      PublicGet("feed", base, "/products/" + EncodePathSegment(product) + "/ticker", {}, kFeedTimeoutSeconds);
  Json doc = ParseOrDiscard(r.body);
  if (!doc.is_object()) return false;
  auto it = doc.find("price");
  std::string text = "0";
  if (it != doc.end()) {
    if (!it->is_string()) return false;
    text = it->get<std::string>();
  }
  spot = ParseLeadingNumber(text, 0);
  return spot > 0;
}

// Closing prices (element 4 of each candle), newest first as the feed lists
// them; false for any other shape.
bool ReadCloses(const std::string& base, const std::string& product, std::vector<double>& closes) {
  HttpResponse r = PublicGet("feed", base, "/products/" + EncodePathSegment(product) + "/candles?granularity=60",
                             {}, kFeedTimeoutSeconds);
  Json doc = ParseOrDiscard(r.body);
  if (!doc.is_array()) return false;
  closes.clear();
  closes.reserve(doc.size());
  for (const Json& candle : doc) {
    if (!candle.is_array() || candle.size() < 5 || !candle[4].is_number()) return false;
    closes.push_back(candle[4].get<double>());
  }
  return true;
}

}  // namespace

bool ReadSpotAndVolatility(Bot& bot, const std::string& product, double& spot,
                           double& volatility, double& vol_ratio) {
  const std::string base = PriceFeedBaseUrl();
  if (!ReadSpot(base, product, spot)) return false;

  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    auto it = bot.price_cache.find(product);
    if (it != bot.price_cache.end() && WallNow() - it->second.fetched_at < kVolatilityReuseSeconds) {
      volatility = it->second.volatility;
      vol_ratio = it->second.vol_ratio;
      return true;
    }
  }

  std::vector<double> closes;
  if (!ReadCloses(base, product, closes) || closes.size() < kMinCloses) return false;
  std::reverse(closes.begin(), closes.end());  // oldest first

  std::vector<double> returns;
  for (size_t i = 1; i < closes.size() && i < kMaxCloses; ++i)
    if (closes[i - 1] > 0 && closes[i] > 0) returns.push_back(std::log(closes[i] / closes[i - 1]));

  const size_t n = returns.size();
  const double recent = SampleStdDev(returns, n > kRecentReturns ? n - kRecentReturns : 0);
  const double long_run = SampleStdDev(returns, 0);
  const double ratio = long_run > 0 ? recent / long_run : 1;

  {
    std::lock_guard<std::mutex> g(bot.state_lock);
    bot.price_cache[product] = PriceEntry{WallNow(), ratio, recent};
  }
  volatility = recent;
  vol_ratio = ratio;
  return true;
}

}  // namespace vq
