// The signature check as plain OpenSSL calls on a trust store built once:
// what a check costs when nothing is set up again. Linux only; on Windows
// the system's verifier keeps its own caches.
#ifndef KESTREL_BENCH_TRUST_BASELINE_H_
#define KESTREL_BENCH_TRUST_BASELINE_H_

#include <memory>
#include <string>

namespace bench {

class TrustBaseline {
 public:
  // False where there is no such baseline.
  static bool available();

  TrustBaseline();
  ~TrustBaseline();
  bool ready() const;
  // Verifies the file against path + ".sig" and builds the signer's chain,
  // as the helper does.
  bool verify(const std::wstring& path);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace bench

#endif  // KESTREL_BENCH_TRUST_BASELINE_H_
