// The validationInfo loader of the MD5 validator on a saved description.
// The loader reads a path, so the input is served from an anonymous memory
// file (memfd) through /proc/self/fd: nothing is written to disk.
//
// Input: the bytes of the document file (any encoding the parser detects).
//
// Checked: a document that loads has a non-zero segment size and a last
// segment no larger than it; getTotalSize agrees with the table; a segment
// without a digest never validates. When its numbers fit
// the signed 32-bit range the document uses and its digests are plain
// alphanumeric text, saving what was loaded and loading that again gives the
// same sizes and segments.
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "trust/md5_validator.h"
#include "trust/validator.h"

namespace {

// An anonymous file that lives as long as the process.
class MemoryFile {
 public:
  explicit MemoryFile(const char* name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
    FUZZ_REQUIRE(fd_ >= 0, "memfd_create");
    path_ = L"/proc/self/fd/" + std::to_wstring(fd_);
  }

  void write(const uint8_t* data, size_t size) {
    FUZZ_REQUIRE(ftruncate(fd_, 0) == 0, "ftruncate");
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      FUZZ_REQUIRE(n > 0, "pwrite");
      done += static_cast<size_t>(n);
    }
  }

  const std::wstring& path() const { return path_; }

 private:
  int fd_;
  std::wstring path_;
};

bool plainDigest(const std::wstring& digest) {
  for (wchar_t c : digest) {
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z')))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile document("validation-info");
  static MemoryFile saved("validation-info-saved");
  document.write(data, size);

  MD5Validator validator;
  if (!validator.loadValidationInfo(document.path()))
    return 0;

  const uint32_t segmentSize = validator.getSegmentSize();
  const uint32_t last = validator.lastSegmentSize();
  FUZZ_REQUIRE(segmentSize != 0, "a zero segment size was accepted");
  FUZZ_REQUIRE(last != 0 && last <= segmentSize, "the last segment size was accepted",
               std::to_string(last) + " of " + std::to_string(segmentSize));
  const ValidatorBase::SegmentTable& segments = validator.segments();
  if (segments.empty()) {
    FUZZ_REQUIRE(validator.getTotalSize() == 0, "total size of an empty table");
  } else {
    FUZZ_REQUIRE(
        validator.getTotalSize() == static_cast<uint64_t>(segments.size() - 1) * segmentSize + last,
        "total size");
  }
  const uint8_t probe[] = {'k', 'e', 's', 't', 'r', 'e', 'l'};
  if (segments.empty() || segments.rbegin()->first != UINT32_MAX) {
    const uint32_t unknown = segments.empty() ? 0 : segments.rbegin()->first + 1;
    FUZZ_REQUIRE(!validator.validateSegment(probe, sizeof(probe), unknown),
                 "a segment without a digest validated");
  }
  for (const auto& segment : segments)
    validator.validateSegment(probe, sizeof(probe), segment.first);

  // Saved numbers are written unsigned but read back signed, clamped to the
  // 32-bit range; digests are written as text but read back as markup; an
  // empty table is saved with a segment count of 0, which no load accepts.
  bool roundTrips = segmentSize <= INT32_MAX && !segments.empty();
  for (const auto& segment : segments) {
    roundTrips = roundTrips && segment.first < static_cast<uint32_t>(INT32_MAX) &&
                 plainDigest(segment.second);
  }
  if (!roundTrips)
    return 0;
  FUZZ_REQUIRE(validator.saveValidationInfo(saved.path()), "saving a loaded description failed");
  MD5Validator reloaded;
  FUZZ_REQUIRE(reloaded.loadValidationInfo(saved.path()), "a saved description does not load");
  FUZZ_REQUIRE(reloaded.getSegmentSize() == segmentSize && reloaded.lastSegmentSize() == last,
               "sizes differ after saving and loading");
  FUZZ_REQUIRE(reloaded.segments() == segments, "segments differ after saving and loading");
  return 0;
}
