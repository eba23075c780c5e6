// What the log reader needs from the system: the log opened for reading
// without getting in the helper's way, the identity of the file a name
// points to, the names in a folder, a wait for changes in a folder that a
// stop request cuts short, and Ctrl-C turned into such a request. Every
// failure is reported by the result; nothing is thrown but std::bad_alloc.
#ifndef KESTREL_CLIENT_LOGREAD_LOG_READER_PLATFORM_H_
#define KESTREL_CLIENT_LOGREAD_LOG_READER_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "util/native_handle.h"

namespace kestrel_client {
namespace log_reader {

// Tells two files apart, whatever their names: device and inode on Linux,
// volume serial number and file index on Windows.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
};
inline bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.volume == b.volume && a.index == b.index;
}
inline bool operator!=(const FileIdentity& a, const FileIdentity& b) {
  return !(a == b);
}

enum class OpenResult {
  kOpened,
  kMissing,  // nothing has the name (yet), or its folder is missing
  kFailed,   // there is something, but it cannot be read as a plain file
};

// A plain file open for reading only. On Windows it shares reading,
// writing and deletion, so the helper keeps appending to it and can rename
// it while it is open; on Linux nothing locks a file. One thread at a time.
class SharedReadFile {
 public:
  // Opens the file at its start. Otherwise closed, with a short reason
  // ("no such file", "is a folder", the system's message).
  OpenResult open(const std::wstring& path, std::string& reason);
  bool isOpen() const { return handle_.valid(); }
  void close() { handle_.reset(); }
  // Reads up to `size` bytes at the current offset: the count, 0 at the
  // end, -1 on failure.
  int64_t read(char* buffer, size_t size);
  bool size(uint64_t& bytes) const;
  bool rewind();
  bool identity(FileIdentity& id) const;

 private:
  util::NativeHandle handle_;
};

// The identity of the plain file the path names now; false when there is
// none or it cannot be looked at. Never blocks a writer or a rename.
bool identityOfPath(const std::wstring& path, FileIdentity& id);

// The temporary folder of the helper this user starts, with a trailing
// separator: on Windows the elevated helper's protected folder (its
// manifest always elevates it); on Linux the helper's own choice for this
// user and environment (util::helperTempPath). Empty when there is none.
std::wstring helperTempFolder();

// The names of the entries in a folder, without "." and "..".
bool listFolderNames(const std::wstring& folder, std::vector<std::wstring>& names);

// A stop request that any thread may make, and on Linux a signal handler
// too; it wakes a FolderWatcher's wait. Stays set until reset.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void request();
  bool requested() const;
  void reset();

  struct Native;
  Native& native() const { return *native_; }

 private:
  std::unique_ptr<Native> native_;
};

// Waits for something to change in one folder: on Linux inotify (a file
// modified, created, moved in or out, deleted); on Windows a change
// notification (a name, a size or a write time) with a bounded wait,
// because Windows may report an appended file's size late. A folder that
// cannot be watched (missing now) is looked for again at each wait, which
// then only lasts a moment. Changes that happen after construction and
// before a wait end that wait at once.
class FolderWatcher {
 public:
  explicit FolderWatcher(const std::wstring& folder);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Returns after a change, a stop request, or the platform's bound.
  void wait(const StopSignal& stop);

  struct Native;

 private:
  std::unique_ptr<Native> native_;
};

// While alive, Ctrl-C (SIGINT; on Windows also Ctrl-Break) requests `stop`
// instead of ending the process, and on Linux a write to a closed pipe
// fails instead of raising SIGPIPE. One at a time per process; the signal
// must outlive every handler call, so give it static storage.
class ScopedInterruptHandler {
 public:
  explicit ScopedInterruptHandler(StopSignal& stop);
  ~ScopedInterruptHandler();
  ScopedInterruptHandler(const ScopedInterruptHandler&) = delete;
  ScopedInterruptHandler& operator=(const ScopedInterruptHandler&) = delete;

  struct Native;

 private:
  std::unique_ptr<Native> native_;
};

// While alive, `out`, when it is this process's standard output, writes
// "\n" as it is: on Windows the C runtime would make each one CR LF. Any
// other stream, and every stream on Linux, is left alone.
class ScopedBinaryOutput {
 public:
  explicit ScopedBinaryOutput(std::ostream& out);
  ~ScopedBinaryOutput();
  ScopedBinaryOutput(const ScopedBinaryOutput&) = delete;
  ScopedBinaryOutput& operator=(const ScopedBinaryOutput&) = delete;

  struct Native;

 private:
  std::unique_ptr<Native> native_;
};

}  // namespace log_reader
}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_LOGREAD_LOG_READER_PLATFORM_H_
