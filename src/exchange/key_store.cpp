#include "exchange/key_store.h"

namespace vq {

bool HasCompleteKey(KeyStore& ks) {
  std::lock_guard<std::mutex> g(ks.lock);
  return !ks.key_id.empty() && ks.secret.size() == 32;
}

}  // namespace vq
