// Linux-only launch defences: scripts run from a sealed copy under an
// interpreter only root can change, programs only from folders of the
// administrator or the client, in the folder that holds the held file, and
// never from a file system or a mount namespace a user controls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actions/action_factory.h"
#include "actions/executable_lock.h"
#include "actions/process_launcher.h"
#include "protocol/action_document.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tests/support/watchdog.h"
#include "util/path.h"
#include "util/process_info.h"
#include "util/scoped_fd.h"
#include "util/text.h"

namespace {

using testing_support::actionDocument;
using testing_support::errorEntry;
using testing_support::LogCapture;
using testing_support::LogEntries;
using testing_support::ScopedTempDir;
using testing_support::signedProbe;
using Args = std::vector<std::wstring>;

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr std::chrono::seconds kTimeLimit(30);

std::string narrow(const std::wstring& text) {
  return util::toUtf8(text);
}

std::wstring wide(const std::string& text) {
  std::wstring out;
  util::fromUtf8(text, out);
  return out;
}

template <typename Done>
bool pollUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The whole text of a file once it ends with a line end; empty when it did
// not in time.
std::string completeText(const std::wstring& path) {
  std::string text;
  pollUntil([&] {
    if (!util::fileExists(path))
      return false;
    text = testing_support::readFileBytes(path);
    return !text.empty() && text.back() == '\n';
  });
  return text;
}

void copyWithSignature(const std::wstring& from, const std::wstring& to) {
  std::filesystem::copy_file(std::filesystem::path(from), std::filesystem::path(to));
  std::filesystem::copy_file(std::filesystem::path(from + L".sig"),
                             std::filesystem::path(to + L".sig"));
}

std::wstring runAction(const std::wstring& document, const std::wstring& clientUser = L"") {
  ActionFactory factory;
  factory.setDocumentText(document);
  factory.setClientUser(clientUser);
  std::unique_ptr<ElevatedActionBase> action = factory.createAction();
  if (!action)
    return L"(no action)";
  testing_support::Watchdog limit(kTimeLimit, testing_support::currentTestName() + ", execute");
  return action_document::buildOutputDocument(action->execute());
}

testing_support::LogEntry refused(const std::wstring& path, const std::wstring& cause) {
  return errorEntry(L"Kestrel Helper: " + path + L" was refused: " + cause);
}
const testing_support::LogEntry kSignatureFailed =
    errorEntry(L"Kestrel Helper: Executable signature validation failed!");

class PosixLaunchTest : public testing::Test {
 protected:
  testing_support::ScopedTrustAnchor anchor_{testing_support::testPkiRoot(L"root.pem")};
  ScopedTempDir work_;
};

// The script's owner rewrites it while it runs, long after the lease that
// kept writers out until the start is gone: the interpreter reads a sealed
// copy of what was checked, so the line written then never runs.
TEST_F(PosixLaunchTest, ScriptRewrittenAfterTheStartRunsAsChecked) {
  const std::wstring script = work_.file(L"paused-script");
  copyWithSignature(testing_support::signedPausedScript(), script);
  const std::wstring output = work_.file(L"output.txt");
  const std::wstring pidFile = work_.file(L"pid.txt");
  const std::wstring go = work_.file(L"go");
  LogCapture log;
  ASSERT_EQ(runAction(actionDocument(script, L"", Args{output, pidFile, go})),
            action_document::kSuccessOutput);
  const std::string pid = completeText(pidFile);
  ASSERT_FALSE(pid.empty());
  struct Go {
    std::wstring path;
    ~Go() { testing_support::writeFileBytes(path, ""); }
  } goAtEnd{go};

  // What the shell reads: a memory file sealed against change, and nothing
  // of the script's own file.
  struct stat scriptFile;
  ASSERT_EQ(::stat(narrow(script).c_str(), &scriptFile), 0);
  const std::string fds = "/proc/" + pid.substr(0, pid.size() - 1) + "/fd";
  int sealedCopies = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    struct stat held;
    ASSERT_EQ(::stat(entry.path().c_str(), &held), 0);
    EXPECT_FALSE(held.st_dev == scriptFile.st_dev && held.st_ino == scriptFile.st_ino)
        << entry.path();
    util::ScopedFd copy(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
    const int seals = copy.valid() ? ::fcntl(copy.get(), F_GET_SEALS) : -1;
    if (seals >= 0) {
      EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
                F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
      ++sealedCopies;
    }
  }
  // The descriptor started, and the shell's own opening of it.
  EXPECT_GT(sealedCopies, 0);

  // The same number of bytes, in place, as the owner could write them; no
  // lease of the helper's holds them up any more.
  const std::string bytes = testing_support::readFileBytes(script);
  const size_t at = bytes.rfind("original");
  ASSERT_NE(at, std::string::npos);
  util::ScopedFd writer(::open(narrow(script).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer.valid()) << errno;
  ASSERT_EQ(::pwrite(writer.get(), "injected", 8, static_cast<off_t>(at)), 8);
  writer.reset();
  testing_support::writeFileBytes(go, "");

  EXPECT_EQ(completeText(output), "original\n");
  EXPECT_EQ(log.problems(), LogEntries{});
}

// The interpreter runs as root with the script: it must be a file only root
// can change. The script need not be signed: the lock refuses it first.
TEST(ScriptInterpreterTest, OnlyAnInterpreterOnlyRootCanChangeRunsAScript) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to give a folder to another user";
  ScopedTempDir work;
  const std::string base = narrow(work.path());
  const std::string othersFolder = base + "/others";
  ASSERT_EQ(::mkdir(othersFolder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(othersFolder.c_str(), kOtherUser, kOtherUser), 0);
  std::filesystem::copy_file("/bin/sh", othersFolder + "/sh");
  const std::string openFolder = base + "/open";
  ASSERT_EQ(::mkdir(openFolder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(openFolder.c_str(), 0777), 0);
  std::filesystem::copy_file("/bin/sh", openFolder + "/sh");

  const struct {
    const char* name;
    std::string firstLine;
    bool held;
    std::string detail;  // part of the reason
  } cases[] = {
      {"the system's shell", "#!/bin/sh", true, ""},
      {"blanks before the interpreter", "#! \t/bin/sh -e", true, ""},
      {"in another user's folder", "#!" + othersFolder + "/sh", false, "owned by user 65534"},
      {"in a folder anyone may write", "#!" + openFolder + "/sh", false, "writable"},
      {"a relative name", "#!sh", false, "not an absolute path"},
      {"no interpreter", "#!", false, "names no interpreter"},
      {"a missing interpreter", "#!" + base + "/never-made", false, "cannot be opened"},
      {"a folder", "#!/bin", false, "is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring script = work.file(L"script");
    testing_support::writeFileBytes(script, c.firstLine + "\nexit 0\n");
    ExecutableLock lock = lockExecutableForLaunch(script);
    EXPECT_EQ(lock.held(), c.held) << narrow(lock.detail());
    if (c.held) {
      // The copy is what is held, with the same bytes.
      struct stat copy;
      ASSERT_EQ(::fstat(lock.file(), &copy), 0);
      EXPECT_EQ(copy.st_size, static_cast<off_t>(c.firstLine.size() + 8));
      EXPECT_EQ(::fcntl(lock.file(), F_GET_SEALS) & F_SEAL_WRITE, F_SEAL_WRITE);
    } else {
      EXPECT_EQ(lock.refusal(), ExecutableLock::Refusal::kInterpreter);
      EXPECT_NE(narrow(lock.detail()).find(c.detail), std::string::npos) << narrow(lock.detail());
    }
  }
}

// A program may lie in folders of the administrator and of the client it
// serves; another user could swap what it finds beside itself.
TEST_F(PosixLaunchTest, ProgramInAFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to give a folder to another user";
  const std::wstring folder = work_.file(L"others");
  const std::string native = narrow(folder);
  ASSERT_EQ(::mkdir(native.c_str(), 0755), 0);
  ASSERT_EQ(::chown(native.c_str(), kOtherUser, kOtherUser), 0);
  const std::wstring program = folder + L"/probe";
  copyWithSignature(signedProbe(L"norvale"), program);
  const std::wstring cause = L"its place is not safe: " + wide(native) + L" is owned by user 65534";

  const struct {
    const char* name;
    std::wstring clientUser;
    std::wstring answer;
    LogEntries logged;
  } cases[] = {
      {"for the administrator",
       L"",
       action_document::kFailOutput,
       {refused(program, cause), kSignatureFailed}},
      {"for a third user",
       L"1234",
       action_document::kFailOutput,
       {refused(program, cause), kSignatureFailed}},
      {"for a client that is not a user id",
       L"65534x",
       action_document::kFailOutput,
       {refused(program, cause), kSignatureFailed}},
      {"for that user", L"65534", action_document::kSuccessOutput, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(runAction(actionDocument(program, L"", Args{L"--exit=0"}), c.clientUser), c.answer);
    EXPECT_EQ(log.problems(), c.logged);
  }
}

// Between the check and the start the program's folder is renamed and a
// folder of the same name put in its place: the program runs in the folder
// that holds it, never in the one its old name now leads to.
TEST_F(PosixLaunchTest, ProgramRunsInTheFolderThatHoldsItNotTheOneItsNameLeadsTo) {
  const std::wstring folder = work_.file(L"app");
  const std::wstring moved = work_.file(L"app-moved");
  ASSERT_EQ(util::createDirectoryTree(folder), 0);
  const std::wstring program = folder + L"/probe";
  copyWithSignature(signedProbe(L"norvale"), program);

  ExecutableLock lock = lockExecutableForLaunch(program);
  ASSERT_TRUE(lock.held());
  ASSERT_EQ(::rename(narrow(folder).c_str(), narrow(moved).c_str()), 0);
  ASSERT_EQ(util::createDirectoryTree(folder), 0);
  copyWithSignature(signedProbe(L"norvale"), program);

  const std::wstring cwdFile = work_.file(L"cwd.txt");
  LaunchResult launch;
  LogCapture log;
  {
    testing_support::Watchdog limit(kTimeLimit, testing_support::currentTestName());
    launch = launchProcess(program, {L"--cwd-file=" + cwdFile}, true, &lock);
  }
  ASSERT_TRUE(launch.started) << launch.errorCode;
  EXPECT_EQ(launch.returnCode, 0u);
  EXPECT_EQ(completeText(cwdFile), narrow(moved) + "\n");
  // The log names the file started, and the name asked for.
  const std::wstring started =
      L"Kestrel Helper: started " + moved + L"/probe (requested as " + program + L") as process ";
  const LogEntries entries = log.entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const testing_support::LogEntry& e) {
    return e.message.rfind(started, 0) == 0;
  })) << narrow(started);
}

// Once the file is gone from every folder, there is no folder to run in:
// the start fails rather than use the folder of the name sent.
TEST_F(PosixLaunchTest, ProgramWithoutAFolderIsNotStarted) {
  const std::wstring program = work_.file(L"probe");
  copyWithSignature(signedProbe(L"norvale"), program);
  ExecutableLock lock = lockExecutableForLaunch(program);
  ASSERT_TRUE(lock.held());
  ASSERT_EQ(::unlink(narrow(program).c_str()), 0);
  copyWithSignature(signedProbe(L"norvale"), work_.file(L"other"));
  ASSERT_EQ(::rename(narrow(work_.file(L"other")).c_str(), narrow(program).c_str()), 0);

  LogCapture log;
  const LaunchResult launch = launchProcess(program, {}, true, &lock);
  EXPECT_FALSE(launch.started);
  EXPECT_EQ(launch.errorCode, static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(log.problems(),
            LogEntries{errorEntry(L"Kestrel Helper: the folder to run " + program +
                                  L" in cannot be entered: the file has no path any more")});
}

// ---------------------------------------------------------------------------
// A mount namespace of its own, with an overlay: what any user can make in
// a user namespace of their own, and what root can make without one.

void writeText(int fd, const std::string& text) {
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
}

// args: "user" or "root", the program to put in the overlay, the report
// file. In a mount namespace of its own (as "nobody" in a user namespace,
// or as root), mounts a tmpfs over /tmp and an overlay at /tmp/kestrel-
// merged whose lower folder holds the program, tries to hold the program
// through it, and reports one line: "skip: WHY", or what the lock said.
// Then it waits to be ended, so that its namespace stays reachable through
// /proc/PID/root.
int overlayChild(const std::vector<std::wstring>& args) {
  if (args.size() != 3)
    return 2;
  const bool asUser = args[0] == L"user";
  const std::string program = testing_support::readFileBytes(args[1]);
  // Opened while this process may still write there.
  util::ScopedFd out(
      ::open(narrow(args[2]).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.valid() || program.empty())
    return 3;
  auto skip = [&out](const std::string& what) {
    writeText(out.get(), "skip: " + what + ": " + strerror(errno) + "\n");
    ::pause();
    return 0;
  };
  if (asUser) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)
      return skip("becoming nobody");
    // A change of user leaves /proc/self root's until this is said.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return skip("a user namespace for nobody");
    const std::string maps[][2] = {{"/proc/self/setgroups", "deny"},
                                   {"/proc/self/uid_map", "0 65534 1"},
                                   {"/proc/self/gid_map", "0 65534 1"}};
    for (const auto& map : maps) {
      util::ScopedFd file(::open(map[0].c_str(), O_WRONLY | O_CLOEXEC));
      if (!file.valid() || ::write(file.get(), map[1].data(), map[1].size()) < 0)
        return skip("writing " + map[0]);
    }
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return skip("a mount namespace");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return skip("making the mounts private");
  if (::mount("none", "/tmp", "tmpfs", 0, "mode=0755") != 0)
    return skip("a tmpfs over /tmp");
  for (const char* folder : {"/tmp/lower", "/tmp/upper", "/tmp/work", "/tmp/kestrel-merged"})
    ::mkdir(folder, 0755);
  testing_support::writeFileBytes(L"/tmp/lower/probe", program);
  ::chmod("/tmp/lower/probe", 0755);
  if (::mount("overlay", "/tmp/kestrel-merged", "overlay", 0,
              "lowerdir=/tmp/lower,upperdir=/tmp/upper,workdir=/tmp/work") != 0)
    return skip("an overlay");
  ExecutableLock lock = lockExecutableForLaunch(L"/tmp/kestrel-merged/probe");
  writeText(out.get(), std::string(lock.held() ? "held" : "refused") + " " +
                           std::to_string(static_cast<int>(lock.refusal())) + " " +
                           narrow(lock.detail()) + "\n");
  ::pause();
  return 0;
}
KESTREL_TEST_CHILD(overlay_namespace, overlayChild);

TEST_F(PosixLaunchTest, ProgramOnAnOverlayOrInAnotherNamespaceIsRefused) {
  const std::string refusedAsOverlay =
      "refused " + std::to_string(static_cast<int>(ExecutableLock::Refusal::kFileSystem)) +
      " overlay\n";
  const struct {
    const char* name;
    const wchar_t* mode;
  } cases[] = {
      {"nobody in a user namespace", L"user"},
      {"root in a mount namespace", L"root"},
  };
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring report = work_.file(std::wstring(c.mode) + L"-report");
    testing_support::ChildProcess child(
        util::ownProgramPath(),
        testing_support::childArgs("overlay_namespace", {c.mode, signedProbe(L"norvale"), report}),
        {});
    ASSERT_TRUE(child.started());
    const std::string result = completeText(report);
    if (result.rfind("skip: ", 0) == 0) {
      skipped += std::string(c.name) + ": " + result;
      continue;
    }
    // Nothing held through the overlay keeps its lower file still.
    EXPECT_EQ(result, refusedAsOverlay);

    // Reached from here through the child's root, as a user would point a
    // link at it: the magic link is not followed, nor is a link to it.
    const std::wstring throughProc =
        L"/proc/" + std::to_wstring(child.pid()) + L"/root/tmp/kestrel-merged/probe";
    ExecutableLock lock = lockExecutableForLaunch(throughProc);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.error(), static_cast<uint32_t>(ELOOP));
    const std::wstring link = work_.file(std::wstring(c.mode) + L"-link");
    ASSERT_EQ(::symlink(narrow(throughProc).c_str(), narrow(link).c_str()), 0);
    EXPECT_EQ(lockExecutableForLaunch(link).error(), static_cast<uint32_t>(ELOOP));
    LogCapture log;
    EXPECT_EQ(runAction(actionDocument(throughProc, L"", Args{})), action_document::kFailOutput);
    EXPECT_EQ(log.problems(),
              (LogEntries{
                  refused(throughProc, L"its path passes through a /proc link, or too many links"),
                  kSignatureFailed}));
  }
  if (skipped.size() > 0 && skipped.find("root in a mount namespace") != std::string::npos &&
      skipped.find("nobody in a user namespace") != std::string::npos)
    GTEST_SKIP() << "this machine allows no mount namespace here: " << skipped;
  if (!skipped.empty())
    std::cout << "not tried: " << skipped;
}

}  // namespace
