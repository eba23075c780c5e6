// What the signature test needs from the platform to hand the verifier open
// files of every kind.
#ifndef KESTREL_TRUST_SIGNATURE_TEST_PLATFORM_H_
#define KESTREL_TRUST_SIGNATURE_TEST_PLATFORM_H_

#include <string>

#include "trust/code_signature.h"

namespace signature_test {

// Owner of an open file as verifyOpenFileSignature takes it; closed on
// destruction.
class OpenedFile {
 public:
  OpenedFile();
  explicit OpenedFile(OpenFileRef file);
  ~OpenedFile();
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  bool valid() const;
  OpenFileRef get() const { return file_; }
  void reset();

 private:
  OpenFileRef file_;
};

// Opens a file, a folder or a device for reading, letting others write,
// rename and delete it meanwhile. Never blocks.
OpenedFile openForReading(const std::wstring& path);

// An anonymous pipe.
bool makePipe(OpenedFile& readEnd, OpenedFile& writeEnd);
// Writes all bytes, blocking as needed; false on error.
bool writeAll(OpenFileRef file, const std::string& bytes);
// Reads until the end of the stream.
void drain(OpenFileRef file);

// Renames from to `to`; fails when `to` exists.
bool renameFile(const std::wstring& from, const std::wstring& to);

// A device: /dev/zero, which reads without end; NUL.
extern const wchar_t kDevicePath[];

}  // namespace signature_test

#endif  // KESTREL_TRUST_SIGNATURE_TEST_PLATFORM_H_
