// The Linux helper's start: the umask and limits of whoever started it
// (pkexec keeps the caller's) must decide neither who may change the log
// nor whether it can be written.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/process_state.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "util/process_info.h"
#include "util/text.h"

namespace {

using testing_support::LogEntries;

// Child: sets the umask and the file size limits of args[0..2] (numbers,
// "keep" for a limit left as it is), then becomes the helper args[3].
int helperWithState(const std::vector<std::wstring>& args) {
  if (args.size() != 4)
    return 90;
  ::umask(static_cast<mode_t>(std::stoul(args[0], nullptr, 8)));
  struct rlimit size;
  if (::getrlimit(RLIMIT_FSIZE, &size) != 0)
    return 91;
  if (args[1] != L"keep")
    size.rlim_cur = std::stoull(args[1]);
  if (args[2] != L"keep")
    size.rlim_max = std::stoull(args[2]);
  if (::setrlimit(RLIMIT_FSIZE, &size) != 0)
    return 92;
  const std::string helper = util::toUtf8(args[3]);
  char* const argv[] = {const_cast<char*>(helper.c_str()), nullptr};
  ::execv(helper.c_str(), argv);
  return 93;
}
KESTREL_TEST_CHILD(helper_with_state, helperWithState);

mode_t modeOf(const std::wstring& path) {
  struct stat st;
  return ::stat(util::toUtf8(path).c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

TEST(HelperStartTest, TheStartersUmaskAndFileSizeLimitDoNotReachTheLog) {
  const struct {
    const char* name;
    const wchar_t* soft;
    const wchar_t* hard;
    uint32_t exitCode;
    bool logged;
  } cases[] = {
      // A soft limit of 0 once made the first write of the log fail (or
      // kill the helper with SIGXFSZ) while the session went on.
      {"no file may grow", L"0", L"keep", 0, true},
      {"one block", L"1024", L"keep", 0, true},
      // Nothing can raise a hard limit: the helper refuses to run.
      {"hard limit of one block", L"1024", L"1024", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedTempDir temp;
    testing_support::ChildResult run = testing_support::runProgram(
        util::ownProgramPath(),
        testing_support::childArgs("helper_with_state",
                                   {L"000", c.soft, c.hard, testing_support::helperProgram()}),
        testing_support::tempFolderEnvironment(temp.path()), 60000);
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, c.exitCode);
    const std::wstring folder = temp.file(L"NorvaleDownload");
    const std::wstring log = folder + L"/Marl_Native.log";
    if (!c.logged) {
      EXPECT_TRUE(testing_support::listFolder(temp.path()).empty());
      continue;
    }
    EXPECT_EQ(testing_support::logEntriesOf(log),
              LogEntries{testing_support::errorEntry(
                  L"Kestrel Helper: No pipe name argument passed. Quitting!")});
    // Under umask 000 nothing the helper made may be writable by others.
    EXPECT_EQ(modeOf(folder) & 022, 0u) << std::oct << modeOf(folder);
    EXPECT_EQ(modeOf(log) & 022, 0u) << std::oct << modeOf(log);
  }
}

// What the start leaves in place, seen from inside: run in a child, which
// reports each part of the state it finds afterwards as one bit of its
// exit status.
TEST(HelperStartTest, TheKnownStateReplacesWhatTheStarterLeft) {
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::umask(0);
    struct rlimit size;
    ::getrlimit(RLIMIT_FSIZE, &size);
    size.rlim_cur = 0;
    struct rlimit core;
    ::getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
    if (::setrlimit(RLIMIT_FSIZE, &size) != 0 || ::setrlimit(RLIMIT_CORE, &core) != 0)
      ::_exit(64);
    std::string problem;
    if (!process_state::setKnownProcessState(problem))
      ::_exit(65);
    int wrong = 0;
    const mode_t mask = ::umask(0);
    if (mask != 022)
      wrong |= 1;
    struct rlimit after;
    if (::getrlimit(RLIMIT_FSIZE, &after) != 0 || after.rlim_cur != after.rlim_max)
      wrong |= 2;
    // Only root's dumps are turned off: another user's core is that user's.
    const rlim_t expectedCore = ::geteuid() == 0 ? 0 : core.rlim_max;
    if (::getrlimit(RLIMIT_CORE, &after) != 0 || after.rlim_cur != expectedCore)
      wrong |= 4;
    ::_exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: umask, 2: file size limit, 4: core size limit";
}

TEST(HelperStartTest, AFileSizeLimitTooSmallForTheLogIsRefused) {
  const struct {
    uint64_t hard;
    bool allowed;
  } cases[] = {
      {0, false},
      {1024, false},
      {process_state::kMinimumFileSizeLimit - 1, false},
      {process_state::kMinimumFileSizeLimit, true},
      {UINT64_MAX, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(process_state::fileSizeLimitAllowsLog(c.hard), c.allowed) << c.hard;
}

}  // namespace
