// Linux stand-ins: /proc for processes and their images; no debug privilege
// and no version before 6 to care about.
#include "trust/process_verification.h"

#include <cstdio>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "trust/code_signature.h"
#include "util/fd_io_posix.h"
#include "util/pinned_process.h"
#include "util/scoped_fd.h"
#include "util/text.h"

namespace {

std::string procPath(uint32_t pid, const char* entry) {
  std::string path = "/proc/" + std::to_string(pid);
  if (entry != nullptr)
    path += std::string("/") + entry;
  return path;
}

// The whole of a small /proc file; false when it cannot be read.
bool readProcFile(const std::string& path, std::string& text) {
  util::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return false;
  return util::readAll(fd.get(), text);
}

}  // namespace

namespace trust_internal {

PrivilegeChange changeDebugPrivilege(unsigned long&, bool* wasEnabled) {
  if (wasEnabled != nullptr)
    *wasEnabled = false;
  return PrivilegeChange::kDone;
}

void disableDebugPrivilege() {}

bool debugPrivilegeEnabled() {
  return false;
}

ImageLookup checkProcessImage(const util::PinnedProcess& process, ImageCheck& check) {
  // The folder is the pinned process's own if the process is still there
  // once it is open: its id cannot have been reused before that.
  util::ScopedFd folder(
      ::open(procPath(process.pid(), nullptr).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || !process.alive())
    return ImageLookup::kNoProcess;
  char buffer[PATH_MAX];
  ssize_t n = ::readlinkat(folder.get(), "exe", buffer, sizeof(buffer));
  // A full buffer may be a cut path.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer))
    return ImageLookup::kNoPath;
  const std::string name(buffer, static_cast<size_t>(n));
  std::wstring path;
  if (!util::fromUtf8(name, path))
    return ImageLookup::kNoPath;
  // The kernel marks a deleted image so; a file now at that name, or at the
  // marked name itself, is not the program that runs.
  static const std::string kDeletedMark = " (deleted)";
  if (name.size() >= kDeletedMark.size() &&
      name.compare(name.size() - kDeletedMark.size(), kDeletedMark.size(), kDeletedMark) == 0)
    return ImageLookup::kDeleted;
  // The running image itself, even if its name has since been given to
  // another file.
  util::ScopedFd image(::openat(folder.get(), "exe", O_RDONLY | O_CLOEXEC));
  if (!image.valid())
    return ImageLookup::kNoPath;
  check.verdict = checkOpenFileSignature(image.get(), path);
  check.path = path;
  return ImageLookup::kFound;
}

}  // namespace trust_internal

uint32_t getParentProcessId(uint32_t pid) {
  std::string stat;
  if (!readProcFile(procPath(pid, "stat"), stat))
    return 0;
  // "pid (name) state ppid ...": the name may hold blanks and parentheses of
  // its own, so the fields resume after the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return 0;
  char state = 0;
  long parent = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2 || parent <= 0 ||
      parent > INT_MAX)
    return 0;
  return static_cast<uint32_t>(parent);
}

bool isOsVersionBelow6() {
  return false;
}
