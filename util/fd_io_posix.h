// Whole transfers on a blocking POSIX descriptor: a read or write that a
// signal interrupts is tried again, a short one is continued. Linux only.
// The descriptor stays the caller's; errno says why a transfer failed.
#ifndef KESTREL_UTIL_FD_IO_POSIX_H_
#define KESTREL_UTIL_FD_IO_POSIX_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace util {

// Reads from the current position until the end of the file, or until limit
// bytes are in, and puts them in bytes in place of what it held. False when
// a read fails; bytes then holds what was read before the failure.
bool readAll(int fd, std::string& bytes, size_t limit = SIZE_MAX);

// Writes all size bytes of data. False when a write fails, or writes nothing
// (errno is then left as it was); part of data may have been written.
bool writeAll(int fd, const void* data, size_t size);

}  // namespace util

#endif  // KESTREL_UTIL_FD_IO_POSIX_H_
