// The log file as the file target sees it: open for appending, created with
// its byte-order mark, probed for a UTF-16 mark, renamed aside. The helper
// runs elevated but the folder belongs to the unprivileged user, so nothing
// here follows a symbolic link, junction or other reparse point, opens
// anything but a plain file with a single name, or works in a folder that is
// itself a link: such a file counts as one that cannot be opened. Nor does
// it use a folder or file that belongs to another ordinary user: on Linux
// the owner must be root or the effective user, on Windows the current
// user, Administrators or SYSTEM. Otherwise that user could read or
// truncate what the helper writes.
// Failures are reported by the result only; nothing is logged or thrown.
#ifndef KESTREL_LOGGING_LOG_FILE_H_
#define KESTREL_LOGGING_LOG_FILE_H_

#include <cstdint>
#include <string>

#include "util/native_handle.h"

namespace kiln {

// Owner of an open log file (a HANDLE on Windows, a descriptor on Linux);
// closed exactly once. Not synchronised: the target's named mutex orders
// appends.
class LogFile {
 public:
  LogFile() = default;

  bool isOpen() const { return handle_.valid(); }
  void close() { handle_.reset(); }
  // Current size in bytes; false when it cannot be read.
  bool size(uint64_t& bytes) const;
  // Writes the bytes at the current end of the file in one write, so a
  // line stays whole even when another process appends at the same time
  // without the mutex. False when not all of them were written.
  bool append(const std::string& bytes);
  // Whether the open file is still the one named by path, rather than one
  // another process has renamed aside. False when that cannot be told.
  bool namesFileAt(const std::wstring& path) const;

  // The open file itself, for the platform half of this file.
  util::NativeHandle& handle() { return handle_; }

 private:
  util::NativeHandle handle_;
};

// Opens an existing plain file for appending, shared for reading, writing
// and renaming (so another process can rotate it while it is open).
bool openLogFileForAppend(const std::wstring& path, LogFile& file);

// Creates the file, which must not exist yet, holding exactly `mark`, and
// leaves it open for appending. No other process ever sees the file without
// its mark. `existed` is set when the name was already taken.
bool createLogFile(const std::wstring& path, const std::string& mark, LogFile& file, bool& existed);

enum class ByteOrderMark {
  kUtf16,       // FF FE or FE FF
  kOther,       // readable, but starts with something else or is too short
  kUnreadable,  // missing, in use for writing (Windows), or not a plain file
};
ByteOrderMark probeByteOrderMark(const std::wstring& path);

// Renames a file; fails, leaving both names alone, when `to` exists.
bool renameNoReplace(const std::wstring& from, const std::wstring& to);

}  // namespace kiln

#endif  // KESTREL_LOGGING_LOG_FILE_H_
