// Digest-based validators: hex signature strings of byte buffers, and a file
// described as fixed-size segments, each with its own digest, kept in a
// "validationInfo" XML document.
//
// A validator is used by one thread for one file or document and then
// dropped; nothing is shared between instances. Failures are false results
// (an output string is left as it was); nothing logs and nothing is thrown
// except std::bad_alloc. The document operations go through the XML layer,
// so on Windows they must run inside a ComApartment.
#ifndef KESTREL_TRUST_VALIDATOR_H_
#define KESTREL_TRUST_VALIDATOR_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "util/scoped_stdio_file.h"

namespace trust_internal {

// Owner of the file that generateValidationInfo reads, open only during that
// call. The file is opened for reading only, with other readers and writers
// still allowed (and close-on-exec on Linux). Closed exactly once: by
// close(), by the next open() or when the owner goes.
class InputFile {
 public:
  bool open(const std::wstring& path);
  // Reads until size bytes are in or the file ends or fails; returns the
  // count read.
  size_t read(void* buffer, size_t size);
  // True when no file is open or a read has failed.
  bool failed() const;
  void close();

 private:
  util::ScopedStdioFile file_;
};

// Number texts of the document: "%u" and "%ld" as wsprintfW writes them.
std::wstring formatUnsigned(uint32_t value);
std::wstring formatSigned(long value);
// Signed decimal: leading blanks, an optional sign, then the digits up to
// the first other character; anything else gives 0. A value beyond the
// signed 32-bit range sticks at its limit. The result is taken as unsigned,
// so "-1" is 0xFFFFFFFF.
uint32_t parseNumber(const std::wstring& text);

}  // namespace trust_internal

class ValidatorBase {
 public:
  // Segment index (0-based) to the hex digest of that segment.
  using SegmentTable = std::map<uint32_t, std::wstring>;

  // The virtual operations are declared in the order callers of the
  // interface expect them to be laid out.
  virtual ~ValidatorBase();
  // Describes the file at filePath in segments of segmentSize bytes and
  // saves the description at documentPath. A segment whose digest fails
  // makes the result false but the rest are still computed; the document is
  // then not written.
  virtual bool generateValidationInfo(const std::wstring& filePath,
                                      const std::wstring& documentPath,
                                      uint32_t segmentSize);
  // Adds the segments of a saved description to the table (nothing is
  // removed first). segmentSize and lastSegmentSize keep what was read even
  // when a later check refuses the document.
  virtual bool loadValidationInfo(const std::wstring& documentPath);
  // True when the digest of data equals the stored one for segmentIndex.
  virtual bool validateSegment(const uint8_t* data, uint32_t length, uint32_t segmentIndex);
  virtual bool getSignatureStringOfData(const uint8_t* data,
                                        uint32_t length,
                                        std::wstring& output) = 0;
  // Bytes of the described file; 0 for an empty table.
  virtual uint64_t getTotalSize() const;
  virtual uint32_t getSegmentSize() const;
  // digestLength: in, the size of digest; out, the size of the digest made.
  virtual bool computeDigest(const uint8_t* data,
                             uint32_t length,
                             uint8_t* digest,
                             uint32_t* digestLength) = 0;
  // Writes 2 * length lower-case hex digits and a NUL. When capacity (in
  // wide characters) is smaller than that, writes nothing and fails.
  virtual bool toHexString(const uint8_t* bytes,
                           uint32_t length,
                           wchar_t* buffer,
                           size_t capacity) const;
  virtual bool saveValidationInfo(const std::wstring& documentPath) const;

  uint32_t lastSegmentSize() const { return lastSegmentSize_; }
  const SegmentTable& segments() const { return segments_; }
  const std::wstring& algorithm() const { return algorithm_; }

 protected:
  ValidatorBase();
  ValidatorBase(const ValidatorBase&) = delete;
  ValidatorBase& operator=(const ValidatorBase&) = delete;

  uint32_t segmentSize_ = 0;
  uint32_t lastSegmentSize_ = 0;
  SegmentTable segments_;
  std::wstring algorithm_;
  // Open only while generateValidationInfo runs.
  trust_internal::InputFile input_;
};

#endif  // KESTREL_TRUST_VALIDATOR_H_
