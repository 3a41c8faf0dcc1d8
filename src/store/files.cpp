// Placeholder until the store work lands.
#include "store/files.h"
namespace vq {
std::string DataDir() { return "data"; }
std::string ReadWholeFile(const std::string&) { return {}; }
bool WriteFileAtomic(const std::string&, const std::string&) { return false; }
}  // namespace vq
