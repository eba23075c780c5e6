// The size of an open file, for the bound the signature check keeps.
#include "trust/code_signature.h"
#include "util/win_support.h"

namespace trust_internal {

bool openFileSize(OpenFileRef file, uint64_t& size) {
  LARGE_INTEGER value = {};
  if (!GetFileSizeEx(static_cast<HANDLE>(file), &value) || value.QuadPart < 0)
    return false;
  size = static_cast<uint64_t>(value.QuadPart);
  return true;
}

}  // namespace trust_internal
