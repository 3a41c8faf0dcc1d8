// Placeholder until the store work lands.
#include "store/activity_log.h"
#include "app/bot.h"
namespace vq {
std::string LogPath() { return "data/vq_log.txt"; }
void AppendLog(Bot&, const std::string&) {}
void LoadLogTail(Bot&) {}
}  // namespace vq
