// A client that runs as root starts only a helper root alone can change.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"
#include "client/lib/helper_process.h"
#include "client/lib/helper_process_posix.h"
#include "util/text.h"

namespace {

// The refusal reasons in the cases below expect "owned by user 65534", so this value and those
// strings must change together.
constexpr uid_t kOtherUser = 65534;  // nobody

// writeFileBytes and startHelperProcess take wide paths, while the POSIX calls here need the UTF-8
// form.
std::wstring wide(const std::string& text) {
  std::wstring out;
  util::fromUtf8(text, out);
  return out;
}

TEST(HelperPlaceTest, RootStartsOnlyAHelperRootAloneCanChange) {
  // Making files owned by another user needs root, and a client that is not root has nothing to
  // check.
  if (::geteuid() != 0)
    GTEST_SKIP() << "the check applies to a client that runs as root";
  testing_support::ScopedTempDir temp;
  const std::string base = util::toUtf8(temp.path());
  // Each folder is made 0700 and then set with chmod, so its final mode does not depend on the
  // umask; its group is always 0.
  auto makeFolder = [&base](const std::string& name, mode_t mode, uid_t owner) {
    const std::string path = base + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    return path;
  };
  // Each helper is a shell script that exits at once. Its mode is set after writing so the umask
  // cannot narrow it.
  auto makeHelper = [](const std::string& path, mode_t mode, uid_t owner) {
    testing_support::writeFileBytes(wide(path), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    return path;
  };
  const std::string safe = makeHelper(makeFolder("root", 0755, 0) + "/kestrel-helper", 0755, 0);
  // The file itself is root's and 0755; only its folder belongs to kOtherUser, so the refusal has
  // to come from the folder above it.
  const std::string planted =
      makeHelper(makeFolder("others", 0755, kOtherUser) + "/kestrel-helper", 0755, 0);
  // Both of these sit in root's own folder, so the only fault in each is the file itself.
  const std::string othersFile = makeHelper(base + "/root/others-helper", 0755, kOtherUser);
  const std::string writable = makeHelper(base + "/root/writable-helper", 0777, 0);
  // For the link case, startsFrom expects the link's target, not the link path.
  EXPECT_EQ(::symlink(safe.c_str(), (base + "/root/link").c_str()), 0);

  const struct {
    const char* name;
    std::string path;
    std::string startsFrom;  // empty: refused
    std::string reason;
  } cases[] = {
      {"root's helper in root's folders", safe, safe, ""},
      {"a link to it", base + "/root/link", safe, ""},
      // A signed client copied into another user's folder finds a
      // "helper" that user put beside it.
      {"beside a copy in another user's folder", planted, "", "owned by user 65534"},
      {"owned by another user", othersFile, "", "owned by user 65534"},
      {"writable by others", writable, "", "writable"},
      {"missing", base + "/root/never-made", "", "cannot be opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string startsFrom;
    std::string error;
    // A true result means the place is accepted and startsFrom is filled in; the streamed error
    // shows why a case failed.
    EXPECT_EQ(kestrel_client::checkHelperPlace(c.path, startsFrom, error), !c.startsFrom.empty())
        << error;
    if (c.startsFrom.empty()) {
      EXPECT_NE(error.find("is not safe to start as root: "), std::string::npos) << error;
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
      // The real start refuses it the same way.
      std::string startError;
      // The real start must return no process and give the very same message, so both paths judge
      // a place the same way.
      EXPECT_EQ(kestrel_client::startHelperProcess({wide(c.path), L"unused", false}, startError),
                nullptr);
      EXPECT_EQ(startError, error);
    } else {
      EXPECT_EQ(startsFrom, c.startsFrom);
    }
  }
}

}  // namespace
