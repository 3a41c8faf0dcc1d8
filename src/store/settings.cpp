// Placeholder until the store work lands.
#include "store/settings.h"
namespace vq {
std::string SettingsPath() { return "data/vq_settings.json"; }
void LoadSettings(Settings&) {}
std::string SettingsText(const Settings&) { return {}; }
void SaveSettings(const Settings&) {}
}  // namespace vq
