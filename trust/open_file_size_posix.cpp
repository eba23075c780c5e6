// The size of an open file, for the bound the signature check keeps.
#include <sys/stat.h>

#include "trust/code_signature.h"

namespace trust_internal {

bool openFileSize(OpenFileRef file, uint64_t& size) {
  struct stat st;
  if (fstat(file, &st) != 0 || st.st_size < 0)
    return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace trust_internal
