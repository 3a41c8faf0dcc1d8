// What the engines publish for the dashboard, and the price-feed cache entry.
#pragma once

#include <string>

namespace vq {

// One row of the live games board.
struct GameRow {
  std::string slug;        // moneyline market slug
  std::string sport;       // sport label
  std::string title;       // event title
  std::string period;      // game phase, upper-case
  std::string leader;      // side priced at one half or more
  double leader_price = 0; // 0.5 to 1
  double mins = 0;         // minutes since the game's start
};

// One row of the crypto table.
struct CryptoRow {
  std::string coin;        // upper-cased coin name
  std::string window;      // window family name as in the rules
  std::string holding;     // "UP"/"DOWN" of a held bet on this window; empty when none
  double minutes_left = 0; // minutes until the window ends
  double up_price = -1;    // cost of a long share; -1 unknown
  double down_price = -1;  // cost of a short share; -1 unknown
};

// Price-feed reading per product, reused for 60 s.
struct PriceEntry {
  double fetched_at = 0;   // Unix seconds
  double vol_ratio = 0;
  double volatility = 0;
};

}  // namespace vq
