// Linux only: the secure folder rule of util/secure_folder.h on a folder
// that the caller goes on to work in by descriptor.
#ifndef KESTREL_UTIL_SECURE_FOLDER_POSIX_H_
#define KESTREL_UTIL_SECURE_FOLDER_POSIX_H_

#include <string>
#include <sys/types.h>

#include "util/scoped_fd.h"

namespace util {

// Opens the folder at the absolute `path`, creating it with `mode` (0755 or
// 0700) when missing, and keeps the descriptor only when the folder is the
// effective user's and, after a repair where needed, nobody else may write
// it (with a mode of 0700: nobody else may use it at all). Otherwise an
// empty descriptor and the reason.
ScopedFd openSecureFolder(const std::string& path, mode_t mode, std::string& reason);

}  // namespace util

#endif  // KESTREL_UTIL_SECURE_FOLDER_POSIX_H_
