// Types shared by every module: the JSON value and the trading mode.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vq {

// JSON value. Objects keep their members in ascending byte order of their keys,
// which is the order every file and request body of the program is written in.
using Json = nlohmann::json;

// "live" or "paper". Never stored: computed afresh by Bot::CurrentMode.
using Mode = std::string;

}  // namespace vq
