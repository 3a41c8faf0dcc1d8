// LoadSettings over arbitrary settings-file text; what it keeps must save and
// load back unchanged.
#include <cstdio>
#include <cstdlib>

#include "harness.h"
#include "store/settings.h"

// Each input is written as the settings file in an emptied temporary folder, loaded, and turned
// back into text. That text goes through the same path again, and any difference aborts the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseTemporaryDataFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ClearDataFolder();
  fuzz::WriteFile(vq::SettingsPath(), std::string(reinterpret_cast<const char*>(data), size));
  vq::Settings s;
  vq::LoadSettings(s);
  const std::string saved = vq::SettingsText(s);

  fuzz::WriteFile(vq::SettingsPath(), saved);
  vq::Settings again;
  vq::LoadSettings(again);
  // Compared with the first saved text, not the input.
  if (vq::SettingsText(again) != saved) {
    std::fprintf(stderr, "settings round trip differs:\n%s\n", saved.c_str());
    std::abort();
  }
  return 0;
}
