// ReadVersionOffer, the self-update's reading of the maker's GET /v1/version
// answer. An offer it accepts reads the same again once written back.
#include <cstdio>
#include <cstdlib>

#include "base/common.h"
#include "update/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vq::VersionOffer offer;
  if (!vq::ReadVersionOffer(std::string(reinterpret_cast<const char*>(data), size), offer)) return 0;
  const std::string again = vq::Json{{"build", offer.build},
                                     {"notes", offer.notes},
                                     {"sha256", offer.sha256},
                                     {"sig", offer.sig}}
                                .dump();
  vq::VersionOffer reread;
  if (!vq::ReadVersionOffer(again, reread) || reread.build != offer.build ||
      reread.notes != offer.notes || reread.sha256 != offer.sha256 || reread.sig != offer.sig) {
    std::fprintf(stderr, "offer does not read back: %s\n", again.c_str());
    std::abort();
  }
  return 0;
}
