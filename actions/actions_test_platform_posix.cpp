/*
 * Gives the launcher's tests their Linux side. It defines constants for how this platform behaves,
 * such as exit codes, error numbers and whether names may hold quotes. Its helpers open, read,
 * move and swap files, watch and end processes, and check which file a process holds, working on
 * UTF-8 forms of the wide paths the tests pass. WaitingPipe, WritingFile and InheritableFile each
 * keep one value, checked through valid(). ScopedEndSignalShield saves the SIGTERM action and mask
 * when built and puts both back when destroyed.
 */
#include "actions/actions_test_platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/path.h"
#include "util/scoped_fd.h"
#include "util/text.h"

namespace actions_test {

const bool kLockKeepsNameBound = false;
const bool kNamesMayHoldQuotes = true;
const bool kSignedScriptRuns = true;
const wchar_t kDevicePath[] = L"/dev/zero";
const uint32_t kInUseError = ETXTBSY;
const bool kHasSystemSplitter = false;
// An exit status keeps only its low 8 bits, so a program calling exit(-1) is seen with 255.
const int32_t kExitMinusOneCode = 255;
// A process ended by a signal is reported as 128 plus the signal number, so 143 where SIGTERM is
// 15.
const int32_t kEndedFromOutsideCode = 128 + SIGTERM;
const uint32_t kNotAProgramError = ENOEXEC;
const uint32_t kEmptyPathError = ENOENT;

bool canOpenForWriting(const std::wstring& path) {
  std::string native;
  util::toUtf8(path, native);
  // Without blocking: a file the launcher holds makes a writer wait.
  util::ScopedFd fd(::open(native.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  return fd.valid();
}

bool moveFile(const std::wstring& from, const std::wstring& to) {
  return ::rename(util::toUtf8(from).c_str(), util::toUtf8(to).c_str()) == 0;
}

std::string readOpenFile(OpenFileRef file) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    // Reading at offset bytes.size() goes on from where the last read ended, starting at 0, and
    // leaves the descriptor's own position alone; end of file or an error returns what was
    // gathered.
    ssize_t n = pread(file, buffer, sizeof(buffer), static_cast<off_t>(bytes.size()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// No descriptor is kept for the fifo: server_ is 0 when mkfifo made it and -1 otherwise.
WaitingPipe::WaitingPipe(const std::wstring& folder) : path_(folder + L"/fifo"), server_(-1) {
  if (mkfifo(util::toUtf8(path_).c_str(), 0600) == 0)
    server_ = 0;
}

WaitingPipe::~WaitingPipe() {
  // Only a fifo this object made is removed.
  if (valid())
    ::unlink(util::toUtf8(path_).c_str());
}

bool WaitingPipe::valid() const {
  return server_ == 0;
}

uint64_t swapProgramsUntilStopped(const SwapFiles& files) {
  const std::string target = util::toUtf8(files.target);
  const std::string spare = util::toUtf8(files.spare);
  uint64_t swaps = 0;
  while (!util::fileExists(files.stop)) {
    // RENAME_EXCHANGE swaps both names in one step, so target always names one of the two files; a
    // failed exchange is retried and not counted.
    if (renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) != 0)
      continue;
    // After the first swap the ready file is created and closed at once, telling the waiting side
    // that swapping has begun.
    if (++swaps == 1)
      util::ScopedFd(
          ::open(util::toUtf8(files.ready).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  return swaps;
}

bool processGone(uint32_t pid) {
  struct stat st;
  // Only ENOENT counts as gone; any other stat failure, such as refused access, reports the
  // process as still there.
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 && errno == ENOENT;
}

bool endProcess(uint32_t pid) {
  return kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

struct ScopedEndSignalShield::Saved {
  struct sigaction action;
  sigset_t mask;
};

ScopedEndSignalShield::ScopedEndSignalShield() : saved_(new Saved) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &saved_->action);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // SIGTERM is ignored for the whole process but blocked only in the calling thread; the old
  // action and mask go into saved_.
  pthread_sigmask(SIG_BLOCK, &block, &saved_->mask);
}

ScopedEndSignalShield::~ScopedEndSignalShield() {
  // The mask is put back while SIGTERM is still ignored, and only then the old action.
  pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
  sigaction(SIGTERM, &saved_->action, nullptr);
  delete saved_;
}

WritingFile::WritingFile(const std::wstring& path) : value_(-1) {
  std::string native;
  if (util::toUtf8(path, native))
    value_ = ::open(native.c_str(), O_WRONLY | O_CLOEXEC);
}

WritingFile::~WritingFile() {
  util::ScopedFd close(static_cast<int>(value_));
}

bool WritingFile::valid() const {
  return value_ >= 0;
}

InheritableFile::InheritableFile(const std::wstring& path) : value_(-1) {
  std::string native;
  if (util::toUtf8(path, native))
    value_ = ::open(native.c_str(), O_RDONLY);  // no O_CLOEXEC, on purpose
}

InheritableFile::~InheritableFile() {
  util::ScopedFd close(static_cast<int>(value_));
}

bool InheritableFile::valid() const {
  return value_ >= 0;
}

bool processHoldsFile(uint32_t pid, uint64_t number, const std::wstring& path) {
  std::string native;
  util::toUtf8(path, native);
  struct stat held;
  struct stat file;
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(number);
  // stat through /proc/PID/fd/N follows that descriptor to its file; the same device and inode
  // mean the same file, and a failed stat on either side gives false.
  return stat(link.c_str(), &held) == 0 && stat(native.c_str(), &file) == 0 &&
         held.st_dev == file.st_dev && held.st_ino == file.st_ino;
}

// No system splitter here, matching kHasSystemSplitter; args is left untouched.
bool systemSplitCommandLine(const std::wstring&, std::vector<std::wstring>&) {
  return false;
}

}  // namespace actions_test
