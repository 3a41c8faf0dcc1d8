// Placeholder until the store work lands.
#include "store/ledger.h"
#include "app/bot.h"
namespace vq {
std::string StatePath() { return "data/vq_state.json"; }
std::string StateText(const Bot&) { return {}; }
void LoadState(Bot&) {}
void SaveState(Bot&) {}
bool HasActiveBet(Bot&, const std::string&) { return false; }
}  // namespace vq
