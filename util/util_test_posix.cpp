// Tests of the helpers that exist on Linux only: whole reads and writes of
// a descriptor, the abstract-socket address, the secure folder rule on
// modes and owners, and paths a user cannot redirect.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <vector>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "util/abstract_socket_posix.h"
#include "util/fd_io_posix.h"
#include "util/process_info.h"
#include "util/safe_path_posix.h"
#include "util/scoped_fd.h"
#include "util/secure_folder.h"
#include "util/text.h"
#include "tests/support/test_support.h"

namespace {

// A pipe whose ends close with the test.
struct TestPipe {
  TestPipe() {
    int fds[2];
    // If pipe fails both owners stay empty, and each test checks read.valid() before going on.
    if (::pipe(fds) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
  util::ScopedFd read;
  util::ScopedFd write;
};

// Bytes cycle through the 23 letters "a" to "w", so i = 23 gives "a" again; a chunk read at a
// wrong offset that is no multiple of 23 shows as different bytes.
std::string patternBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

TEST(FdIoTest, ReadAllStopsAtTheEndOrTheLimit) {
  const struct {
    const char* name;
    size_t available;
    size_t limit;
    size_t expected;
  } cases[] = {
      {"empty", 0, SIZE_MAX, 0},
      {"a few bytes", 5, SIZE_MAX, 5},
      {"more than one chunk", 40000, SIZE_MAX, 40000},
      {"limit below the end", 5, 2, 2},
      {"limit at the end", 5, 5, 5},
      {"limit beyond the end", 5, 9, 5},
      {"no bytes wanted", 5, 0, 0},
  };
  for (const auto& c : cases) {
    TestPipe pipe;
    ASSERT_TRUE(pipe.read.valid()) << c.name;
    // Fits in the pipe, so it can all be written before the read.
    const std::string sent = patternBytes(c.available);
    ASSERT_TRUE(util::writeAll(pipe.write.get(), sent.data(), sent.size())) << c.name;
    // Closing the write end lets readAll see the end of the data instead of blocking.
    pipe.write.reset();
    // Starting from "stale" shows the read replaces the string rather than appending.
    std::string bytes = "stale";
    // A limit of 0 reads nothing; SIZE_MAX reads to the end.
    EXPECT_TRUE(util::readAll(pipe.read.get(), bytes, c.limit)) << c.name;
    EXPECT_EQ(bytes, sent.substr(0, c.expected)) << c.name;
    // A limit leaves the rest where it was.
    std::string rest;
    // With no limit, the second read takes whatever the first left in the pipe.
    EXPECT_TRUE(util::readAll(pipe.read.get(), rest)) << c.name;
    EXPECT_EQ(rest, sent.substr(c.expected)) << c.name;
  }
}

TEST(FdIoTest, FailedTransfersReportTheSystemError) {
  TestPipe pipe;
  ASSERT_TRUE(pipe.read.valid());
  std::string bytes = "stale";
  errno = 0;
  // The write end cannot be read: the call fails with EBADF and still empties the string.
  EXPECT_FALSE(util::readAll(pipe.write.get(), bytes));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(bytes, "");
  errno = 0;
  EXPECT_FALSE(util::writeAll(pipe.read.get(), "x", 1));
  EXPECT_EQ(errno, EBADF);
  // Nothing to write is done at once, whatever the descriptor.
  EXPECT_TRUE(util::writeAll(-1, "", 0));
}

// A handler without SA_RESTART: a blocked read or write is cut short with
// EINTR, or with a short count, when the signal comes.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    // sa_flags stays 0, so SA_RESTART is off and blocked calls return instead of resuming; the
    // captureless lambda converts to the plain function pointer sa_handler takes.
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    // The previous handler is kept only when installing succeeds, and only then restored.
    installed_ = ::sigaction(SIGUSR1, &action, &previous_) == 0;
  }
  ~InterruptingSignal() {
    if (installed_)
      ::sigaction(SIGUSR1, &previous_, nullptr);
  }
  bool installed() const { return installed_; }

 private:
  struct sigaction previous_ = {};
  bool installed_ = false;
};

// Signals `target` a few times while it blocks, then lets `release` run.
void interruptThenRelease(pthread_t target, const std::function<void()>& release) {
  // Five signals 20 ms apart, about 100 ms, while target is expected to be blocked.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::pthread_kill(target, SIGUSR1);
  }
  // Only after the signals does release do what unblocks target.
  release();
}

TEST(FdIoTest, SignalsDoNotCutTransfersShort) {
  InterruptingSignal signal;
  ASSERT_TRUE(signal.installed());
  // The helper threads signal this thread, the one that blocks in readAll or writeAll.
  const pthread_t self = ::pthread_self();

  {
    // The read blocks on an empty pipe until the bytes come.
    TestPipe pipe;
    ASSERT_TRUE(pipe.read.valid());
    const std::string sent = patternBytes(1000);
    // The writer signals the main thread while its read waits on the empty pipe, then writes and
    // closes so the read can end.
    std::thread writer(interruptThenRelease, self, [&] {
      util::writeAll(pipe.write.get(), sent.data(), sent.size());
      pipe.write.reset();
    });
    std::string bytes;
    // readAll must go on past each EINTR and return all 1000 bytes.
    const bool read = util::readAll(pipe.read.get(), bytes);
    writer.join();
    EXPECT_TRUE(read);
    EXPECT_EQ(bytes, sent);
  }
  {
    // The write fills the pipe and blocks until a reader drains it.
    TestPipe pipe;
    ASSERT_TRUE(pipe.read.valid());
    // 1 MiB is more than the pipe holds, so writeAll blocks and may see EINTR or a short count.
    const std::string sent = patternBytes(1 << 20);
    std::string bytes;
    std::thread reader(interruptThenRelease, self, [&] { util::readAll(pipe.read.get(), bytes); });
    const bool written = util::writeAll(pipe.write.get(), sent.data(), sent.size());
    // Closed before join, since the reader's readAll returns only once it sees the end of the
    // data.
    pipe.write.reset();
    reader.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(bytes, sent);
  }
}

TEST(AbstractSocketTest, AddressHoldsTheNameAfterANul) {
  // One byte of sun_path goes to the leading NUL of an abstract name, so the name may take every
  // byte but one.
  const size_t kLongest = sizeof(sockaddr_un{}.sun_path) - 1;
  const struct {
    const char* name;
    std::wstring path;
    bool made;
    std::string bytes;  // the name as it is in sun_path
  } cases[] = {
      {"pipe path", L"\\\\.\\pipe\\kestrel-x_OUT", true, "\\\\.\\pipe\\kestrel-x_OUT"},
      {"one character", L"a", true, "a"},
      {"non-ASCII, as UTF-8", L"p\u00e9-\u4e2d", true, "p\xc3\xa9-\xe4\xb8\xad"},
      {"longest that fits", std::wstring(kLongest, L'n'), true, std::string(kLongest, 'n')},
      {"one too long", std::wstring(kLongest + 1, L'n'), false, ""},
      {"fits as characters, not as UTF-8", std::wstring(kLongest - 1, L'n') + L"\u00e9", false, ""},
      {"empty", L"", false, ""},
  };
  for (const auto& c : cases) {
    sockaddr_un address;
    socklen_t length = 0;
    ASSERT_EQ(util::abstractSocketAddress(c.path, address, length), c.made) << c.name;
    if (!c.made)
      continue;
    EXPECT_EQ(address.sun_family, AF_UNIX) << c.name;
    EXPECT_EQ(address.sun_path[0], '\0') << c.name;
    // The length covers the family, the leading NUL and the name, with no terminating NUL.
    ASSERT_EQ(length, offsetof(sockaddr_un, sun_path) + 1 + c.bytes.size()) << c.name;
    EXPECT_EQ(std::string(address.sun_path + 1, c.bytes.size()), c.bytes) << c.name;
  }
}

// The length counts the name's bytes only: a client that builds the same
// address reaches the listener.
TEST(AbstractSocketTest, ListenerIsReachedByTheSameName) {
  // The process id keeps the name apart from listeners of other processes.
  const std::wstring name = L"kestrel-test-abstract-" + std::to_wstring(util::currentProcessId());
  sockaddr_un address;
  socklen_t length = 0;
  ASSERT_TRUE(util::abstractSocketAddress(name, address, length));
  util::ScopedFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  // Bound with exactly the computed length, the length a client must pass to reach it.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length), 0)
      << errno;
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  sockaddr_un again;
  socklen_t againLength = 0;
  ASSERT_TRUE(util::abstractSocketAddress(name, again, againLength));
  util::ScopedFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.valid());
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&again), againLength), 0)
      << errno;
  // A longer name is another address.
  ASSERT_TRUE(util::abstractSocketAddress(name + L"x", again, againLength));
  util::ScopedFd stranger(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(stranger.valid());
  EXPECT_NE(::connect(stranger.get(), reinterpret_cast<const sockaddr*>(&again), againLength), 0);
}

// ---------------------------------------------------------------------------
// Paths a user cannot redirect (safe_path_posix.h).

constexpr uid_t kOtherUser = 65534;  // nobody

std::string narrow(const std::wstring& text) {
  return util::toUtf8(text);
}

std::wstring wide(const std::string& text) {
  std::wstring out;
  // The result is not checked; on Linux the conversion never refuses.
  util::fromUtf8(text, out);
  return out;
}

bool sameFile(int fd, const std::string& path) {
  struct stat opened;
  struct stat named;
  // The same file means the same device and inode; a negative descriptor is never the same.
  return fd >= 0 && ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

TEST(SafePathTest, WalkChecksEveryEntryOnTheWay) {
  // chown to another user needs root.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to give entries to another user";
  testing_support::ScopedTempDir temp;
  const std::string base = narrow(temp.path());
  auto folder = [&base](const std::string& name, mode_t mode, uid_t owner) {
    const std::string path = base + "/" + name;
    // Created as 0700 and then set by chmod, since mkdir's mode is cut by the umask and chmod
    // gives the exact bits, sticky bit included.
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    // Group 0 for every entry; only the owner differs between cases.
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0) << path;
    return path;
  };
  auto file = [](const std::string& path, mode_t mode, uid_t owner) {
    testing_support::writeFileBytes(wide(path), "bytes");
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0) << path;
    return path;
  };
  // A root folder of mode 0755 holding root's plain file, the target most cases reach.
  const std::string plain = file(folder("root", 0755, 0) + "/file", 0755, 0);
  const std::string othersFile = file(base + "/root/others-file", 0644, kOtherUser);
  const std::string writableFile = file(base + "/root/writable-file", 0666, 0);
  const std::string inOthersFolder = file(folder("others", 0755, kOtherUser) + "/file", 0755, 0);
  const std::string inOpenFolder = file(folder("open", 0777, 0) + "/file", 0755, 0);
  const std::string inGroupFolder = file(folder("group", 0775, 0) + "/file", 0755, 0);
  const std::string inStickyFolder = file(folder("sticky", 01777, 0) + "/file", 0755, 0);
  // An absolute link in the root folder to the plain file.
  EXPECT_EQ(::symlink(plain.c_str(), (base + "/root/link").c_str()), 0);
  // Relative to the sticky folder, so it leads up and back into root/file.
  EXPECT_EQ(::symlink("../root/file", (base + "/sticky/relative-link").c_str()), 0);
  EXPECT_EQ(::symlink(plain.c_str(), (base + "/sticky/others-link").c_str()), 0);
  // lchown, not chown, gives the link itself to the other user, leaving its target root's.
  EXPECT_EQ(::lchown((base + "/sticky/others-link").c_str(), kOtherUser, 0), 0);
  // Two links naming each other, a loop the walk must stop.
  EXPECT_EQ(::symlink("loop-b", (base + "/root/loop-a").c_str()), 0);
  EXPECT_EQ(::symlink("loop-a", (base + "/root/loop-b").c_str()), 0);

  const std::vector<uid_t> rootOnly = {0};
  const std::vector<uid_t> rootAndOther = {0, kOtherUser};
  const struct {
    const char* name;
    std::string path;
    std::vector<uid_t> owners;
    bool groupOrOthersMayWrite;
    // canonical doubles as the outcome: a case with one is expected to pass.
    std::string canonical;  // empty: refused
    std::string problem;    // part of the reason given
  } cases[] = {
      {"root's file in root's folders", plain, rootOnly, false, plain, ""},
      {"a file of another user", othersFile, rootOnly, false, "", "owned by user 65534"},
      {"a file of an allowed user", othersFile, rootAndOther, false, othersFile, ""},
      {"a file others may write", writableFile, rootOnly, false, "", "writable"},
      {"a folder of another user", inOthersFolder, rootOnly, false, "", "owned by user 65534"},
      {"a folder of an allowed user", inOthersFolder, rootAndOther, false, inOthersFolder, ""},
      {"a folder others may write", inOpenFolder, rootOnly, false, "", "writable"},
      {"a folder its group may write", inGroupFolder, rootOnly, false, "", "writable"},
      {"writable folders allowed", inGroupFolder, rootOnly, true, inGroupFolder, ""},
      {"a sticky folder", inStickyFolder, rootOnly, false, inStickyFolder, ""},
      {"a link to root's file", base + "/root/link", rootOnly, false, plain, ""},
      {"a relative link up and back", base + "/sticky/relative-link", rootOnly, false, plain, ""},
      // In a sticky folder its owner could replace it.
      {"a link of another user", base + "/sticky/others-link", rootOnly, false, "",
       "owned by user 65534"},
      {"dot and dot-dot", base + "/sticky/../root/./file", rootOnly, false, plain, ""},
      // Every folder passed counts, even one left again.
      {"through a writable folder and back", base + "/open/../root/file", rootOnly, false, "",
       "writable"},
      {"a link loop", base + "/root/loop-a", rootOnly, false, "", "too many symbolic links"},
      {"no such file", base + "/root/never-made", rootOnly, false, "", "cannot be opened"},
      {"a folder", base + "/root", rootOnly, false, "", "is a folder"},
      {"a file as a folder", plain + "/x", rootOnly, false, "", "is not a folder"},
      {"a relative path", "root/file", rootOnly, false, "", "not an absolute path"},
      // /proc/self/root is followed by its text, "/": into our own tree.
      {"through a /proc link", "/proc/self/root" + plain, rootOnly, false, plain, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::SafePathRule rule;
    rule.owners = c.owners;
    rule.groupOrOthersMayWrite = c.groupOrOthersMayWrite;
    util::SafePath result;
    // The walk gives the canonical path, the opened file and its parent folder, or a problem and
    // no descriptors.
    const bool safe = util::walkSafePath(c.path, rule, result);
    EXPECT_EQ(safe, !c.canonical.empty()) << result.problem;
    if (safe) {
      EXPECT_EQ(result.canonical, c.canonical);
      // The descriptors must be of the canonical file and of the folder up to its last "/", not of
      // whatever the path now names.
      EXPECT_TRUE(sameFile(result.file.get(), c.canonical));
      const std::string parent = c.canonical.substr(0, c.canonical.rfind('/'));
      EXPECT_TRUE(sameFile(result.folder.get(), parent));
    } else {
      // Each expected problem is a part of the reason, such as "writable" or "owned by user
      // 65534".
      EXPECT_NE(result.problem.find(c.problem), std::string::npos) << result.problem;
      EXPECT_FALSE(result.file.valid());
      EXPECT_FALSE(result.folder.valid());
    }
  }
  // Anyone may own what the walk passes when no owner is named.
  util::SafePath any;
  // A default rule names no owners, and then any owner passes.
  EXPECT_TRUE(util::walkSafePath(inOthersFolder, util::SafePathRule(), any)) << any.problem;
}

TEST(SafePathTest, OpenDoesNotPassThroughProcLinks) {
  testing_support::ScopedTempDir temp;
  const std::string path = narrow(temp.file(L"file"));
  testing_support::writeFileBytes(temp.file(L"file"), "bytes");
  // Kept open so that /proc/self/fd holds a link to it.
  util::ScopedFd held(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  const struct {
    const char* name;
    std::string path;
    bool opens;
  } cases[] = {
      {"the path", path, true},
      {"the file through /proc/self/root", "/proc/self/root" + path, false},
      {"a descriptor's link", "/proc/self/fd/" + std::to_string(held.get()), false},
      {"the folder through /proc/self/cwd", "/proc/self/cwd/" + path, false},
      {"a plain /proc file", "/proc/self/status", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::ScopedFd fd(util::openWithoutMagicLinks(c.path, O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(fd.valid(), c.opens);
    if (!c.opens) {
      // Each refusal is reported with ELOOP.
      EXPECT_EQ(errno, ELOOP);
    }
  }
}

TEST(SafePathTest, OnlyFileSystemsThatKeepBytesStillAreAllowed) {
  const struct {
    unsigned long type;
    const char* name;
    bool allowed;
  } cases[] = {
      {0xEF53, "ext4", true},           {0x58465342, "xfs", true},   {0x9123683E, "btrfs", true},
      {0x01021994, "tmpfs", true},      {0x4D44, "vfat", true},      {0x2011BAB0, "exfat", true},
      {0x73717368, "squashfs", true},   {0x2FC12FC1, "zfs", true},   {0x9660, "iso9660", true},
      {0x794C7630, "overlay", false},   {0x65735546, "fuse", false}, {0x6969, "nfs", false},
      {0xFF534D42, "cifs", false},      {0xFE534D42, "smb", false},  {0x01021997, "9p", false},
      {0x12345, "type 0x12345", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind comes from the file-system type number alone; an unknown number is named "type 0x"
    // with it in lower-case hex.
    const util::FileSystemKind kind = util::fileSystemKind(c.type);
    EXPECT_EQ(kind.name, c.name);
    EXPECT_EQ(kind.keepsBytesStill, c.allowed);
  }
  // A real descriptor is named by its file system: /proc's is none of the
  // allowed ones.
  util::ScopedFd proc(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  util::FileSystemKind kind;
  // /proc's type is not among the named ones, so it gets the hex name and is not allowed.
  ASSERT_TRUE(util::fileSystemOf(proc.get(), kind));
  EXPECT_FALSE(kind.keepsBytesStill);
  EXPECT_EQ(kind.name, "type 0x9fa0");
}

TEST(SafePathTest, PathOfAnOpenFileIsNoneOnceDeleted) {
  testing_support::ScopedTempDir temp;
  testing_support::writeFileBytes(temp.file(L"file"), "bytes");
  const std::string path = narrow(temp.file(L"file"));
  util::ScopedFd held(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string found;
  // While the file has a name, the path found must reach the same file.
  ASSERT_TRUE(util::pathOfOpenFile(held.get(), found));
  EXPECT_TRUE(sameFile(held.get(), found));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // After unlink no path reaches it, and the call fails instead of giving a stale name.
  EXPECT_FALSE(util::pathOfOpenFile(held.get(), found));
}

}  // namespace

namespace {

// The facts fstat gives, judged for the effective user `user`: the sticky
// bit of the shared /tmp makes no folder private.
TEST(SecureFolderTest, VerdictFromModeAndOwner) {
  const struct {
    const char* name;
    uint32_t mode;
    uint32_t owner;
    uint32_t user;
    util::FolderVerdict verdict;
  } cases[] = {
      {"root's, closed", S_IFDIR | 0755, 0, 0, util::FolderVerdict::kUse},
      {"root's, private", S_IFDIR | 0700, 0, 0, util::FolderVerdict::kUse},
      {"a user's own", S_IFDIR | 0755, 1000, 1000, util::FolderVerdict::kUse},
      {"group may write", S_IFDIR | 0775, 0, 0, util::FolderVerdict::kRepair},
      {"others may write", S_IFDIR | 0757, 0, 0, util::FolderVerdict::kRepair},
      {"like /tmp: sticky and open", S_IFDIR | 01777, 0, 0, util::FolderVerdict::kRepair},
      {"open without sticky", S_IFDIR | 0777, 0, 0, util::FolderVerdict::kRepair},
      {"another user's, closed", S_IFDIR | 0755, 65534, 0, util::FolderVerdict::kRefuse},
      {"another user's, open", S_IFDIR | 01777, 65534, 0, util::FolderVerdict::kRefuse},
      {"root's, for a user", S_IFDIR | 0755, 0, 1000, util::FolderVerdict::kRefuse},
      {"a link", S_IFLNK | 0777, 0, 0, util::FolderVerdict::kRefuse},
      {"a plain file", S_IFREG | 0644, 0, 0, util::FolderVerdict::kRefuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::judgeFolder(util::folderFactsFromStat(c.mode, c.owner, c.user)), c.verdict);
  }
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  // lstat, so a link shows its own type and mode; a failure gives 0, which no expected mode
  // equals.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// What makeSecureFolder does with what it finds at the name, under an
// umask that would leave everything open: creates, closes, or refuses and
// leaves alone.
TEST(SecureFolderTest, CreatesRepairsOrRefusesWhatItFinds) {
  const bool root = ::geteuid() == 0;
  enum class Found { kNothing, kFolder, kLinkToFolder, kFile, kFolderOfAnotherUser };
  const struct {
    const char* name;
    Found found;
    // For a folder this is set by chmod, so the umask does not cut it.
    mode_t mode;  // of what is found
    bool privateToUser;
    bool result;
    // With the umask at 0, a created folder's mode comes from makeSecureFolder alone: 0755, or
    // 0700 when private.
    mode_t after;  // the mode at the name afterwards, type included
  } cases[] = {
      {"nothing: created", Found::kNothing, 0, false, true, S_IFDIR | 0755},
      {"nothing: created private", Found::kNothing, 0, true, true, S_IFDIR | 0700},
      {"closed folder kept", Found::kFolder, 0750, false, true, S_IFDIR | 0750},
      {"open folder closed", Found::kFolder, 0777, false, true, S_IFDIR | 0755},
      {"sticky open folder closed", Found::kFolder, 01777, false, true, S_IFDIR | 0755},
      {"readable folder made private", Found::kFolder, 0755, true, true, S_IFDIR | 0700},
      {"link refused", Found::kLinkToFolder, 0777, false, false, S_IFLNK | 0777},
      {"file refused", Found::kFile, 0666, false, false, S_IFREG | 0666},
      {"another user's folder refused", Found::kFolderOfAnotherUser, 0777, false, false,
       S_IFDIR | 0777},
  };
  // Cleared so that nothing the umask takes away hides what makeSecureFolder sets; the old mask
  // comes back after the loop.
  const mode_t savedMask = ::umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.found == Found::kFolderOfAnotherUser && !root)
      continue;  // only root can give a folder away; the verdict table covers it
    testing_support::ScopedTempDir temp;
    const std::string path = util::toUtf8(temp.file(L"folder"));
    const std::string elsewhere = util::toUtf8(temp.file(L"elsewhere"));
    // The folder a link points to, open to all; it must still be 0777 after each case.
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
    switch (c.found) {
      case Found::kNothing:
        break;
      case Found::kFolder:
      case Found::kFolderOfAnotherUser:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (c.found == Found::kFolderOfAnotherUser) {
          // Given to nobody, user and group 65534, so it is no longer the effective user's.
          ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        break;
      case Found::kLinkToFolder:
        ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
        break;
      case Found::kFile:
        testing_support::writeFileBytes(temp.file(L"folder"), "x");
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        break;
    }
    std::string reason;
    // A reason is given exactly when the call fails.
    EXPECT_EQ(util::makeSecureFolder(temp.file(L"folder"), c.privateToUser, reason), c.result);
    EXPECT_EQ(reason.empty(), c.result) << reason;
    // Streamed in octal, so a mismatch reads like the modes in the table.
    EXPECT_EQ(modeOf(path), c.after) << std::oct << modeOf(path);
    // The folder a link names is never the one changed.
    EXPECT_EQ(modeOf(elsewhere), S_IFDIR | 0777u);
  }
  ::umask(savedMask);
}

}  // namespace
