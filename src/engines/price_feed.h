// The price feed: a coin's spot price and the volatility of its one-minute
// log returns, from a public market-data API (ticker and one-minute candles).
#pragma once

#include <string>
#include <vector>

namespace vq {
struct Bot;

// Scheme and host of the price feed, no trailing slash; "/products/..." is
// appended. The configured value unless a test has pointed it elsewhere.
std::string PriceFeedBaseUrl();

// Tests only: points the feed at a loopback server. Empty restores the
// configured value.
void SetPriceFeedBaseUrl(const std::string& url);

// Spot price, volatility (standard deviation of one-minute log returns over the
// last 60 returns) and volatility ratio (that over the long-run deviation of all
// returns) of price-feed product `product`. The spot is read on every call;
// volatility and ratio are reused from bot.price_cache for 60 s. False when the
// ticker or the candles cannot be read, or there are fewer than 70 candles.
bool ReadSpotAndVolatility(Bot& bot, const std::string& product, double& spot,
                           double& volatility, double& vol_ratio);

// 0.5 x (1 + erf(x / sqrt 2)).
double NormalCdf(double x);

// Sample standard deviation of values[start..]: sum of squared deviations from
// their mean over max(n - 1, 1), square-rooted; 0 when there are none.
double SampleStdDev(const std::vector<double>& values, size_t start);

}  // namespace vq
