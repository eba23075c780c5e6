/*
 * Stands in on Windows, where no baseline exists: available(), ready() and verify() all return
 * false.
 */
#include "bench/trust_baseline.h"

namespace bench {

struct TrustBaseline::State {};

bool TrustBaseline::available() {
  return false;
}
TrustBaseline::TrustBaseline() = default;
TrustBaseline::~TrustBaseline() = default;
bool TrustBaseline::ready() const {
  return false;
}
bool TrustBaseline::verify(const std::wstring&) {
  return false;
}

}  // namespace bench
