#include "actions/actions_test_platform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include "util/scoped_fd.h"
#include "util/text.h"

namespace actions_test {

const bool kLockHoldsFile = false;
const bool kHasSystemSplitter = false;
const int32_t kExitMinusOneCode = 255;
const int32_t kEndedFromOutsideCode = 128 + SIGTERM;
const uint32_t kNotAProgramError = ENOEXEC;
const uint32_t kNoFolderError = ENOENT;

bool canOpenForWriting(const std::wstring& path) {
  std::string native;
  util::toUtf8(path, native);
  util::ScopedFd fd(::open(native.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.valid();
}

bool processGone(uint32_t pid) {
  struct stat st;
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
  pthread_sigmask(SIG_BLOCK, &block, &saved_->mask);
}

ScopedEndSignalShield::~ScopedEndSignalShield() {
  pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
  sigaction(SIGTERM, &saved_->action, nullptr);
  delete saved_;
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
  return stat(link.c_str(), &held) == 0 && stat(native.c_str(), &file) == 0 &&
         held.st_dev == file.st_dev && held.st_ino == file.st_ino;
}

bool systemSplitCommandLine(const std::wstring&, std::vector<std::wstring>&) {
  return false;
}

}  // namespace actions_test
