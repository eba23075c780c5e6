#include "trust/validator.h"

#include <cwchar>
#include <fcntl.h>

#include "util/scoped_fd.h"
#include "util/text.h"

namespace trust_internal {

bool InputFile::open(const std::wstring& path) {
  close();
  std::string narrow;
  if (!util::toUtf8(path, narrow))
    return false;
  // Close-on-exec: the helper starts other programs, which must not inherit
  // the file.
  util::ScopedFd fd(::open(narrow.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return false;
  file_.reset(fdopen(fd.get(), "rb"));
  if (!file_.valid())
    return false;
  fd.release();  // now owned by the stream
  return true;
}

std::wstring formatUnsigned(uint32_t value) {
  wchar_t text[16];
  swprintf(text, 16, L"%u", static_cast<unsigned>(value));
  return text;
}

std::wstring formatSigned(long value) {
  wchar_t text[24];
  swprintf(text, 24, L"%ld", value);
  return text;
}

}  // namespace trust_internal
