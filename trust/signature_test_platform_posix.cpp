/*
 * POSIX side of the signature test's platform hooks. Paths are opened by their UTF-8 form, pipes
 * are close-on-exec, and writes and reads on descriptors retry after EINTR. Renames go through
 * renameat2 and never replace an existing file. The constants name /dev/zero as the device and
 * record that this verifier checks root and usage, while privilege and version are constants.
 */
#include "trust/signature_test_platform.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "util/scoped_fd.h"
#include "util/text.h"

namespace signature_test {

const wchar_t kDevicePath[] = L"/dev/zero";
const bool kVerifierChecksRootAndUsage = true;
const bool kAsksSystemForPrivilegeAndVersion = false;

OpenedFile openForReading(const std::wstring& path) {
  // O_NONBLOCK keeps open from waiting, for example on a FIFO with no writer, and O_CLOEXEC keeps
  // the descriptor out of child processes; a failed open hands its -1 straight to OpenedFile.
  return OpenedFile(::open(util::toUtf8(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

bool makePipe(OpenedFile& readEnd, OpenedFile& writeEnd) {
  int ends[2];
  // pipe2 sets close-on-exec on both ends in one step; on failure neither argument is touched.
  if (pipe2(ends, O_CLOEXEC) != 0)
    return false;
  readEnd = OpenedFile(ends[0]);
  writeEnd = OpenedFile(ends[1]);
  return true;
}

bool writeAll(OpenFileRef file, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file, bytes.data() + done, bytes.size() - done);
    // An interrupted write retries the same remaining span instead of failing.
    if (n < 0 && errno == EINTR)
      continue;
    // Any other error, or a write of zero bytes, ends with false so the loop cannot spin.
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void drain(OpenFileRef file) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(file, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    // A return of 0 is the end of the stream; a read error also ends the drain, with nothing
    // reported.
    if (n <= 0)
      return;
  }
}

bool renameFile(const std::wstring& from, const std::wstring& to) {
  return renameat2(AT_FDCWD, util::toUtf8(from).c_str(), AT_FDCWD, util::toUtf8(to).c_str(),
                   RENAME_NOREPLACE) == 0;
}

}  // namespace signature_test
