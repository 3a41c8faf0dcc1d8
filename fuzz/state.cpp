// LoadState over arbitrary state-file text. Whatever it accepts must save and
// load back to the same text: a ledger that cannot survive its own round trip
// loses or changes bets at the next start.
#include <cstdio>
#include <cstdlib>

#include "app/bot.h"
#include "harness.h"
#include "store/files.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryDataFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vq::KeyStore keys;
  static vq::Settings settings;
  fuzz::ClearDataFolder();
  fuzz::WriteFile(vq::StatePath(), std::string(reinterpret_cast<const char*>(data), size));

  std::string saved;
  {
    vq::Bot bot(keys, settings);
    vq::LoadState(bot);
    saved = vq::StateText(bot);
  }
  fuzz::WriteFile(vq::StatePath(), saved);
  vq::Bot again(keys, settings);
  vq::LoadState(again);
  const std::string resaved = vq::StateText(again);
  if (resaved != saved) {
    std::fprintf(stderr, "state round trip differs:\n%s\n%s\n", saved.c_str(), resaved.c_str());
    std::abort();
  }
  return 0;
}
