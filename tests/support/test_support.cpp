#include "tests/support/test_support.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "util/path.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace testing_support {

// test_support_{win,posix}.cpp
uint32_t currentProcessId();
std::wstring getEnvironment(const std::wstring& name);

ScopedTempDir::ScopedTempDir() {
  static std::atomic<int> counter{0};
  std::wstring base;
  util::getTempPath(base);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstringstream name;
    name << base << L"kestrel-test-" << currentProcessId() << L"-" << counter++;
    std::error_code ec;
    if (fs::create_directory(fs::path(name.str()), ec)) {
      path_ = name.str();
      return;
    }
  }
}

ScopedTempDir::~ScopedTempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(fs::path(path_), ec);
  }
}

std::wstring ScopedTempDir::file(const std::wstring& name) const {
  return path_ + util::kPathSeparator + name;
}

std::string readFileBytes(const std::wstring& path) {
  std::ifstream in(fs::path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFileBytes(const std::wstring& path, const std::string& bytes) {
  std::ofstream out(fs::path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::wstring> listFolder(const std::wstring& path) {
  std::vector<std::wstring> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(path), ec))
    names.push_back(entry.path().filename().wstring());
  std::sort(names.begin(), names.end());
  return names;
}

std::wstring binaryFolder() {
  std::wstring folder = selfPath();
  util::stripFileName(folder);
  return folder + util::kPathSeparator;
}

std::vector<std::wstring> childArgs(const std::string& name,
                                    const std::vector<std::wstring>& args) {
  std::wstring wideName;
  util::fromUtf8(name, wideName);
  std::vector<std::wstring> all{L"--child=" + wideName};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

ScopedTempFolderOverride::ScopedTempFolderOverride(const std::wstring& folder) {
  for (const auto& kv : tempFolderEnvironment(folder)) {
    saved_[kv.first] = getEnvironment(kv.first);
    setEnvironment(kv.first, kv.second);
  }
}

ScopedTempFolderOverride::~ScopedTempFolderOverride() {
  for (const auto& kv : saved_)
    setEnvironment(kv.first, kv.second);
}

ChildResult runProgram(const std::wstring& program, const std::vector<std::wstring>& args,
                       const std::map<std::wstring, std::wstring>& env, int timeoutMs) {
  ChildProcess child(program, args, env);
  return child.wait(timeoutMs);
}

}  // namespace testing_support
