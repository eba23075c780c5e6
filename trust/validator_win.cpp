#include "trust/validator.h"

#include <share.h>
#include <stdio.h>

#include "util/win_support.h"

namespace trust_internal {

bool InputFile::open(const std::wstring& path) {
  close();
  // Others may go on reading and writing the file while we digest it.
  file_.reset(_wfsopen(path.c_str(), L"rb", _SH_DENYNO));
  return file_.valid();
}

std::wstring formatUnsigned(uint32_t value) {
  wchar_t text[16];
  wsprintfW(text, L"%u", static_cast<unsigned>(value));
  return text;
}

std::wstring formatSigned(long value) {
  wchar_t text[24];
  wsprintfW(text, L"%ld", value);
  return text;
}

}  // namespace trust_internal
