// Tests of the Windows side of the secure folder rule: the verdict read
// from a folder's owner and DACL, and what is made on disk.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"
#include "util/path.h"
#include "util/secure_folder.h"
#include "util/win_support.h"

namespace {

// Passed as the current user's SID to each parse, so cases naming this same SID as owner or
// trustee test the user's own rights.
constexpr wchar_t kUser[] = L"S-1-5-21-1-2-3-1000";

TEST(SecureFolderTest, VerdictFromOwnerAndDacl) {
  const uint32_t folder = FILE_ATTRIBUTE_DIRECTORY;
  // Attributes are kept apart from the SDDL, so the junction and file cases share one owner and
  // DACL and differ only in these bits.
  const struct {
    const char* name;
    uint32_t attributes;
    const wchar_t* sddl;
    util::FolderVerdict verdict;
  } cases[] = {
      {"what the helper sets", folder,
       L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;OW)(A;OICI;0x1200a9;;;BU)",
       util::FolderVerdict::kUse},
      {"SYSTEM's, only SYSTEM", folder, L"O:SYD:P(A;;FA;;;SY)", util::FolderVerdict::kUse},
      {"a deny entry grants nothing", folder, L"O:BAD:P(D;;FA;;;WD)(A;;FA;;;BA)",
       util::FolderVerdict::kUse},
      {"Users may write", folder, L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)",
       util::FolderVerdict::kRepair},
      {"Users may add files only", folder, L"O:BAD:P(A;;FA;;;BA)(A;;0x2;;;BU)",
       util::FolderVerdict::kRepair},
      {"Everyone may change the DACL", folder, L"O:BAD:P(A;;FA;;;BA)(A;;WD;;;WD)",
       util::FolderVerdict::kRepair},
      {"inherited entries", folder, L"O:BAD:(A;OICI;FA;;;BA)(A;OICIID;0x1200a9;;;BU)",
       util::FolderVerdict::kRepair},
      {"children writable by their creator", folder, L"O:BAD:P(A;;FA;;;BA)(A;OICIIO;FA;;;CO)",
       util::FolderVerdict::kRepair},
      {"no DACL at all", folder, L"O:BA", util::FolderVerdict::kRepair},
      {"the user owns it and may change the DACL", folder,
       L"O:S-1-5-21-1-2-3-1000D:P(A;;FA;;;SY)(A;;FA;;;BA)", util::FolderVerdict::kRepair},
      {"the user owns it, owner rights limited", folder,
       L"O:S-1-5-21-1-2-3-1000D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;OW)",
       util::FolderVerdict::kUse},
      {"the user may write", folder, L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;S-1-5-21-1-2-3-1000)",
       util::FolderVerdict::kRepair},
      {"another user's", folder, L"O:S-1-5-21-9-9-9-1001D:P(A;;FA;;;BA)",
       util::FolderVerdict::kRefuse},
      {"a junction", folder | FILE_ATTRIBUTE_REPARSE_POINT, L"O:BAD:P(A;;FA;;;BA)",
       util::FolderVerdict::kRefuse},
      {"a file", FILE_ATTRIBUTE_NORMAL, L"O:BAD:P(A;;FA;;;BA)", util::FolderVerdict::kRefuse},
  };
  for (const auto& c : cases) {
    // Names the failing case in every assertion message below, since all cases run in one test.
    SCOPED_TRACE(c.name);
    util::FolderFacts facts;
    // ASSERT stops at an SDDL that does not parse, so judgeFolder is never run on facts left
    // unfilled.
    ASSERT_TRUE(util::folderFactsFromSddl(c.attributes, c.sddl, kUser, facts));
    EXPECT_EQ(util::judgeFolder(facts), c.verdict);
  }
}

// Made where nothing is, kept where it is, refused where a file is.
TEST(SecureFolderTest, MakesTheFolderOrRefusesWhatIsInTheWay) {
  testing_support::ScopedTempDir temp;
  const std::wstring folder = temp.file(L"folder");
  std::string reason;
  // The folder does not exist yet, so this call has to create it; reason is streamed only when it
  // fails.
  EXPECT_TRUE(util::makeSecureFolder(folder, false, reason)) << reason;
  EXPECT_TRUE(util::isDirectory(folder));
  // A second call, with the flag set, must accept the folder the first call made.
  EXPECT_TRUE(util::makeSecureFolder(folder, true, reason)) << reason;

  const std::wstring file = temp.file(L"file");
  // A regular file at the path is what must be refused.
  testing_support::writeFileBytes(file, "x");
  // Cleared so that a non-empty reason below can only come from the refused call.
  reason.clear();
  EXPECT_FALSE(util::makeSecureFolder(file, false, reason));
  EXPECT_FALSE(reason.empty());
  // Refusing must leave what was in the way untouched: the file still holds its one byte.
  EXPECT_EQ(testing_support::readFileBytes(file), "x");
}

}  // namespace
