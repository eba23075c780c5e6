// Shared test support: temporary folders, files, child processes and the
// child-role dispatch of the test executables.
#ifndef KESTREL_TESTS_SUPPORT_TEST_SUPPORT_H_
#define KESTREL_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system temporary folder, removed with everything
// in it when the object goes away. path() ends without a separator.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::wstring& path() const { return path_; }
  // path() + separator + name
  std::wstring file(const std::wstring& name) const;

 private:
  std::wstring path_;
};

std::string readFileBytes(const std::wstring& path);
void writeFileBytes(const std::wstring& path, const std::string& bytes);
// UTF-16 LE bytes (no byte-order mark expected) as a wide string.
std::wstring decodeUtf16Le(const std::string& bytes);
// The lines of a log file: its FF FE mark is checked and dropped, the text
// is split at CR LF. Empty when the file is missing or has no mark.
std::vector<std::wstring> readLogLines(const std::wstring& path);

// Names of the entries of a folder, sorted.
std::vector<std::wstring> listFolder(const std::wstring& path);

// A pipe name no other pipe of this machine has: this process's id, a
// number drawn once per process and a counter. Each call gives a new one.
std::wstring uniquePipeName();
// Makes the calling process run as the unprivileged user "nobody", as
// another local user would. Only root on Linux can do that; elsewhere (not
// root, or Windows, where every process of a Wine prefix runs as one user)
// it changes nothing and returns false. A child role calls it first thing.
bool dropToUnprivilegedUser();
// Whether dropToUnprivilegedUser would work in this process.
bool canDropToUnprivilegedUser();

// What a running process holds, for tests that look for leaks.
struct ProcessResources {
  uint64_t handles = 0;  // open descriptors, or handles
  uint64_t threads = 0;
  uint64_t residentBytes = 0;
};
bool readProcessResources(uint32_t pid, ProcessResources& resources);

// The folder that holds the running test executable and the other binaries
// of the build, with a trailing separator.
std::wstring binaryFolder();
// The running test executable.
// File name of a built program: name + ".exe" on Windows.
std::wstring programName(const std::wstring& baseName);

// Sets (or, with an empty value, removes) a variable of this process.
void setEnvironment(const std::wstring& name, const std::wstring& value);

// Points the directory link at `link` to the folder `target`, replacing the
// link that is there: atomically on Linux (a new symlink renamed over the
// old one); on Windows the old link is removed and a new one made, so the
// name is missing for a moment. False when the system cannot make the link.
bool replaceDirectoryLink(const std::wstring& link, const std::wstring& target);

// A pipe at `path` (a full pipe path, "\\.\pipe\..._OUT") that exists but
// takes no one: a Windows pipe whose only instance this object has
// connected to itself; a Linux listening socket whose backlog it has filled
// and which never accepts. An open of the pipe by anyone else fails
// (Windows, ERROR_PIPE_BUSY) or, if made blocking, waits for ever (Linux).
class PipeThatTakesNoOne {
 public:
  explicit PipeThatTakesNoOne(const std::wstring& path);
  ~PipeThatTakesNoOne();
  PipeThatTakesNoOne(const PipeThatTakesNoOne&) = delete;
  PipeThatTakesNoOne& operator=(const PipeThatTakesNoOne&) = delete;
  bool valid() const { return valid_; }

 private:
  std::vector<intptr_t> held_;  // handles or descriptors, closed at the end
  bool valid_ = false;
};

// Whether the folder can be renamed while it is held open the way the
// Windows start holds the folders of the program it starts: for reading,
// without delete sharing (Windows), or open at all (Linux, where nothing
// keeps a name). The folder keeps its name either way.
bool heldFolderCanBeRenamed(const std::wstring& folder);

// How the helper starts programs on each target. Windows starts only fully
// qualified local paths ("X:\...") and refuses every other form with its
// cause; Linux has no such forms. Windows hands the started program the
// helper's environment without the variables that load code into it; Linux
// hands on the environment as it is.
extern const bool kStartChecksWindowsPathForms;
extern const bool kStartFiltersEnvironment;

// Points this process's temporary folder at a folder until destroyed.
class ScopedTempFolderOverride {
 public:
  explicit ScopedTempFolderOverride(const std::wstring& folder);
  ~ScopedTempFolderOverride();

 private:
  std::map<std::wstring, std::wstring> saved_;
};

// Temporary-folder variables for a child process: TMPDIR on Linux, TMP and
// TEMP on Windows, all set to folder.
std::map<std::wstring, std::wstring> tempFolderEnvironment(const std::wstring& folder);

struct ChildResult {
  bool started = false;
  bool timedOut = false;
  uint32_t exitCode = 0;
};

// Runs a program with the given arguments (argv[0] is added) and extra
// environment variables, waits at most timeoutMs and kills it on time-out.
ChildResult runProgram(const std::wstring& program,
                       const std::vector<std::wstring>& args,
                       const std::map<std::wstring, std::wstring>& env,
                       int timeoutMs);

// A started child that the test waits for later.
class ChildProcess {
 public:
  ChildProcess(const std::wstring& program,
               const std::vector<std::wstring>& args,
               const std::map<std::wstring, std::wstring>& env);
  ~ChildProcess();  // kills a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool started() const;
  ChildResult wait(int timeoutMs);
  uint32_t pid() const;

  struct State;

 private:
  State* state_;
};

// Child roles: a test starts its own executable with "--child=NAME args...";
// the test main then runs the registered function instead of the tests and
// exits with its result.
using ChildMain = std::function<int(const std::vector<std::wstring>& args)>;
bool registerChild(const std::string& name, ChildMain fn);
#define KESTREL_TEST_CHILD(name, fn) \
  static const bool kestrel_child_##name = ::testing_support::registerChild(#name, fn)

std::vector<std::wstring> childArgs(const std::string& name, const std::vector<std::wstring>& args);

}  // namespace testing_support

#endif  // KESTREL_TESTS_SUPPORT_TEST_SUPPORT_H_
