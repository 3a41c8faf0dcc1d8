// Placeholder until the platform work lands.
#include "platform/platform.h"
#include <cstdio>
namespace vq::platform {
std::string ExecutablePath() { return {}; }
int OpenInstanceLock(const std::string&) { return -1; }
bool TakeInstanceLock(int, int) { return true; }
void ShowMessageBox(const std::string& text, const std::string&) { std::fprintf(stderr, "%s\n", text.c_str()); }
bool ProtectForUser(const std::string&, std::string&) { return false; }
bool UnprotectForUser(const std::string&, std::string&) { return false; }
std::string UserDirectory() { return {}; }
void SetUserDirectory(const std::string&) {}
std::string MachineIdSource() { return {}; }
bool OpenUrl(const std::string&) { return false; }
bool MoveReplace(const std::string&, const std::string&) { return false; }
bool StartUpdatedProcess(const std::string&) { return false; }
}  // namespace vq::platform
