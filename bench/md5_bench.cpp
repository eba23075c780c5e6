// Times generateValidationInfo over one file and prints the best of a few
// runs in MB/s (10^6 bytes per second), to compare with `openssl dgst -md5`.
//
//   md5_bench FILE [SEGMENT_SIZE [REPEAT]]
//
// SEGMENT_SIZE defaults to 1 MiB and REPEAT to 3. The description is written
// to FILE + ".validation.xml". Paths are taken as UTF-8.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "trust/md5_validator.h"
#include "util/text.h"
#include "xml/com_apartment.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: %s FILE [SEGMENT_SIZE [REPEAT]]\n", argv[0]);
    return 2;
  }
  std::wstring file;
  if (!util::fromUtf8(argv[1], file)) {
    fprintf(stderr, "md5_bench: bad path\n");
    return 2;
  }
  const unsigned long segmentSize = argc > 2 ? strtoul(argv[2], nullptr, 10) : 1048576;
  const int repeat = argc > 3 ? atoi(argv[3]) : 3;
  if (segmentSize == 0 || segmentSize > 0xFFFFFFFFul || repeat < 1) {
    fprintf(stderr, "md5_bench: bad segment size or repeat count\n");
    return 2;
  }
  const std::wstring document = file + L".validation.xml";

  ComApartment apartment;
  if (!apartment.ok()) {
    fprintf(stderr, "md5_bench: no COM apartment\n");
    return 1;
  }
  double best = 0;
  uint64_t bytes = 0;
  for (int run = 0; run < repeat; ++run) {
    // A fresh validator each time, as a caller would use one.
    MD5Validator validator;
    const auto start = std::chrono::steady_clock::now();
    if (!validator.generateValidationInfo(file, document, static_cast<uint32_t>(segmentSize))) {
      fprintf(stderr, "md5_bench: generateValidationInfo failed\n");
      return 1;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    bytes = validator.getTotalSize();
    const double rate = static_cast<double>(bytes) / elapsed.count() / 1e6;
    printf("run %d: %.3f s, %.1f MB/s\n", run + 1, elapsed.count(), rate);
    if (rate > best)
      best = rate;
  }
  printf("%llu bytes, segment size %lu: best %.1f MB/s\n", static_cast<unsigned long long>(bytes),
         segmentSize, best);
  return 0;
}
