#include "logging/logging_test_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/scoped_fd.h"
#include "util/text.h"

namespace logging_test {

namespace {

std::string narrow(const std::wstring& path) {
  std::string out;
  util::toUtf8(path, out);
  return out;
}

}  // namespace

const Plantable kCanPlant = {true, true, true, true};

bool plantFileLink(const std::wstring& link, const std::wstring& target) {
  return ::symlink(narrow(target).c_str(), narrow(link).c_str()) == 0;
}

bool plantFolderLink(const std::wstring& link, const std::wstring& target) {
  return ::symlink(narrow(target).c_str(), narrow(link).c_str()) == 0;
}

bool plantHardLink(const std::wstring& link, const std::wstring& target) {
  return ::link(narrow(target).c_str(), narrow(link).c_str()) == 0;
}

bool plantFifo(const std::wstring& path) {
  return ::mkfifo(narrow(path).c_str(), 0600) == 0;
}

struct HeldFile {
  util::ScopedFd fd;
};

void HeldFileCloser::operator()(HeldFile* file) const {
  delete file;
}

std::unique_ptr<HeldFile, HeldFileCloser> holdLikeMarkTest(const std::wstring& path) {
  auto held = std::unique_ptr<HeldFile, HeldFileCloser>(new HeldFile);
  held->fd.reset(::open(narrow(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!held->fd.valid())
    held.reset();
  return held;
}

}  // namespace logging_test
