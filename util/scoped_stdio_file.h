// Owner of a C stream (absent at null, closed with fclose). A caller that
// must know whether the last buffered bytes reached the file closes it
// itself: std::fclose(file.release()).
#ifndef KESTREL_UTIL_SCOPED_STDIO_FILE_H_
#define KESTREL_UTIL_SCOPED_STDIO_FILE_H_

#include <cstdio>

#include "util/scoped_resource.h"

namespace util {

struct StdioFileTraits {
  using Value = std::FILE*;
  static Value empty() { return nullptr; }
  static void close(Value file) { std::fclose(file); }
};

using ScopedStdioFile = ScopedResource<StdioFileTraits>;

}  // namespace util

#endif  // KESTREL_UTIL_SCOPED_STDIO_FILE_H_
