/*
 * Shared test helpers built on the standard library: a temporary folder deleted with its contents,
 * whole-file reads and writes, UTF-16 LE log files split into lines, sorted folder listings,
 * unique pipe names and the argument list for a child role. Environment access and process start
 * come from the per-platform files, and ScopedTempFolderOverride and runProgram are built on them
 * here.
 */
#include "tests/support/test_support.h"
#include "util/process_info.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "util/path.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace testing_support {

// test_support_{win,posix}.cpp
std::wstring getEnvironment(const std::wstring& name);

ScopedTempDir::ScopedTempDir() {
  static std::atomic<int> counter{0};
  std::wstring base;
  util::getTempPath(base);
  // Names differ by process id and by a counter shared by every instance in this process; if all
  // 100 creates fail, path_ stays empty, the destructor removes nothing and file() returns only a
  // separator and the name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstringstream name;
    name << base << L"kestrel-test-" << util::currentProcessId() << L"-" << counter++;
    std::error_code ec;
    if (fs::create_directory(fs::path(name.str()), ec)) {
      // Open to nobody else whatever the umask: a root helper honours only
      // a temporary folder that no other user may write.
      fs::permissions(fs::path(name.str()), fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove, ec);
      path_ = name.str();
      return;
    }
  }
}

ScopedTempDir::~ScopedTempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(fs::path(path_), ec);
  }
}

std::wstring ScopedTempDir::file(const std::wstring& name) const {
  return path_ + util::kPathSeparator + name;
}

std::wstring uniquePipeName() {
  // The number drawn once per process separates runs that reuse a process id; the counter
  // separates calls within a run.
  static const unsigned run = std::random_device{}();
  static std::atomic<int> counter{0};
  return L"kestrel-test-" + std::to_wstring(util::currentProcessId()) + L"-" +
         std::to_wstring(run) + L"-" + std::to_wstring(counter++);
}

std::string readFileBytes(const std::wstring& path) {
  std::ifstream in(fs::path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFileBytes(const std::wstring& path, const std::string& bytes) {
  std::ofstream out(fs::path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::wstring decodeUtf16Le(const std::string& bytes) {
  std::wstring out;
  // Bytes are read in pairs, low byte first; an odd last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t unit =
        static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    // Join surrogate pairs where wchar_t is UTF-32.
    if (sizeof(wchar_t) == 4 && unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t low = static_cast<unsigned char>(bytes[i + 2]) |
                     (static_cast<unsigned char>(bytes[i + 3]) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Example: bytes 3D D8 00 DE give 0xD83D and 0xDE00, so 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600; with a 16-bit wchar_t, or no low surrogate after it, each unit is kept as read.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    out += static_cast<wchar_t>(unit);
  }
  return out;
}

std::vector<std::wstring> readLogLines(const std::wstring& path) {
  std::vector<std::wstring> lines;
  const std::string bytes = readFileBytes(path);
  // A missing or empty file also has no mark, so it gives no lines.
  if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0)
    return lines;
  const std::wstring text = decodeUtf16Le(bytes.substr(2));
  size_t start = 0;
  // Example: "a\r\nb" gives "a", then "b" from the tail; "a\r\n" gives only "a", with no empty
  // line after it.
  for (size_t end; (end = text.find(L"\r\n", start)) != std::wstring::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size())
    lines.push_back(text.substr(start));  // an unterminated last line
  return lines;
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
  std::wstring folder = util::ownProgramPath();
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
    // An unset variable is saved as empty, and setEnvironment removes a variable given an empty
    // value, so the destructor also removes variables that did not exist before.
    saved_[kv.first] = getEnvironment(kv.first);
    setEnvironment(kv.first, kv.second);
  }
}

ScopedTempFolderOverride::~ScopedTempFolderOverride() {
  for (const auto& kv : saved_)
    setEnvironment(kv.first, kv.second);
}

ChildResult runProgram(const std::wstring& program,
                       const std::vector<std::wstring>& args,
                       const std::map<std::wstring, std::wstring>& env,
                       int timeoutMs) {
  ChildProcess child(program, args, env);
  return child.wait(timeoutMs);
}

}  // namespace testing_support
