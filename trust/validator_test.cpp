/*
 * Checks the MD5 validator and the shared segment logic of ValidatorBase: signatures of byte
 * buffers, hex formatting, and the trip from a file to a validationInfo document and back. The
 * file cases use ValidatorFileTest. Its temp directory holds the input, the generated document and
 * hand-made documents, and it runs in the COM test fixture because document work goes through the
 * XML layer. ScriptedValidator overrides computeDigest so a case can make digests fail and count
 * how many were asked for, which shows which paths skip digests or still compute them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/com_test.h"
#include "tests/support/test_support.h"
#include "trust/md5_validator.h"
#include "util/path.h"
#include "xml/xml_document.h"

using testing_support::ScopedTempDir;
using testing_support::writeFileBytes;

namespace {

// The pointer is into s's own storage, so s must outlive its use. When a literal is passed, the
// temporary string lasts until the end of the full expression that holds the call.
const uint8_t* bytesOf(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// A fresh validator gives the reference signature. If it fails, EXPECT_TRUE records the failure,
// but the still-empty string is returned, so the comparison that uses it fails as well.
std::wstring md5Of(const std::string& data) {
  MD5Validator validator;
  std::wstring signature;
  EXPECT_TRUE(validator.getSignatureStringOfData(bytesOf(data), static_cast<uint32_t>(data.size()),
                                                 signature));
  return signature;
}

// MD5 whose digest can be made to fail, and which counts the digests asked
// of it.
class ScriptedValidator : public MD5Validator {
 public:
  bool computeDigest(const uint8_t* data,
                     uint32_t length,
                     uint8_t* digest,
                     uint32_t* digestLength) override {
    // Counted before failDigest is checked, so a refused digest still counts. With failDigest set,
    // the short-circuit skips the base digest entirely.
    ++digests;
    return !failDigest && MD5Validator::computeDigest(data, length, digest, digestLength);
  }

  bool failDigest = false;
  int digests = 0;
};

TEST(MD5ValidatorTest, MatchesTheRfc1321TestSuite) {
  const struct {
    std::string data;
    const wchar_t* md5;
  } cases[] = {
      {"", L"d41d8cd98f00b204e9800998ecf8427e"},
      {"a", L"0cc175b9c0f1b6a831c399e269772661"},
      {"abc", L"900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", L"f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", L"c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       L"d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       L"57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    MD5Validator md5;
    // Called through the base reference, so the calls go through virtual dispatch, as callers of
    // the interface make them.
    ValidatorBase& validator = md5;
    std::wstring signature;
    ASSERT_TRUE(validator.getSignatureStringOfData(
        bytesOf(c.data), static_cast<uint32_t>(c.data.size()), signature));
    EXPECT_EQ(signature, c.md5);

    // A larger buffer is fine; the length comes back as the digest's size.
    uint8_t digest[20] = {};
    // 20 goes in only as a capacity; the test expects 16 back.
    uint32_t digestLength = sizeof(digest);
    ASSERT_TRUE(validator.computeDigest(bytesOf(c.data), static_cast<uint32_t>(c.data.size()),
                                        digest, &digestLength));
    EXPECT_EQ(digestLength, 16u);
  }
  // The algorithm text is fixed by the MD5 validator and is the same text the generated document
  // carries.
  EXPECT_EQ(MD5Validator().algorithm(), L"TYPE1");
}

TEST(MD5ValidatorTest, RefusesADigestBufferTooSmall) {
  MD5Validator validator;
  uint8_t digest[16] = {};
  // One byte short of the 16 that an MD5 digest needs.
  uint32_t digestLength = 15;
  EXPECT_FALSE(validator.computeDigest(bytesOf("abc"), 3, digest, &digestLength));
}

TEST(MD5ValidatorTest, FailedDigestLeavesTheOutputAsItWas) {
  ScriptedValidator validator;
  validator.failDigest = true;
  std::wstring output = L"previous";
  EXPECT_FALSE(validator.getSignatureStringOfData(bytesOf("abc"), 3, output));
  EXPECT_EQ(output, L"previous");
}

TEST(ValidatorBaseTest, ToHexStringNeedsRoomForEveryDigitAndTheTerminator) {
  // The bytes put 0 and f in both nibble positions, so zero padding and lower case both show: the
  // five bytes become "000ff0ff9a".
  const std::string bytes("\x00\x0f\xf0\xff\x9a", 5);
  const struct {
    const char* name;
    uint32_t length;
    size_t capacity;
    bool ok;
    std::wstring written;  // up to and including the terminator
  } cases[] = {
      {"exactly 2n+1", 5, 11, true, std::wstring(L"000ff0ff9a") + L'\0'},
      {"2n", 5, 10, false, L""},
      {"empty input writes the terminator", 0, 1, true, std::wstring(1, L'\0')},
      {"no room at all", 0, 0, false, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MD5Validator validator;
    // Filled with X well past what any case needs. Any character written beyond the expected
    // terminator, or any write at all on failure, then breaks the comparison.
    std::wstring buffer(16, L'X');
    // Capacity 11 is 2 × 5 + 1. Capacity 10 leaves no room for the terminator, so nothing may be
    // written; an empty input still needs 1 for the terminator.
    EXPECT_EQ(validator.toHexString(bytesOf(bytes), c.length, &buffer[0], c.capacity), c.ok);
    EXPECT_EQ(buffer, c.written + std::wstring(16 - c.written.size(), L'X'));
  }
}

// Each case touches the DOM.
class ValidatorFileTest : public testing_support::ComTest {
 protected:
  std::wstring writeInput(const std::string& bytes) {
    // Every call reuses input.bin, so each case overwrites the previous case's input.
    const std::wstring path = dir_.file(L"input.bin");
    writeFileBytes(path, bytes);
    return path;
  }
  std::wstring writeDocument(const std::wstring& xml) {
    const std::wstring path = dir_.file(L"written.xml");
    XmlDocumentPtr doc;
    // A malformed case string fails here, not as a load result.
    EXPECT_TRUE(loadXmlFromString(xml, doc));
    EXPECT_TRUE(saveXmlToFile(doc, path));
    return path;
  }
  std::wstring documentPath() const { return dir_.file(L"validation.xml"); }
  std::wstring documentText(const std::wstring& query) {
    XmlDocumentPtr doc;
    std::wstring text = L"<none>";
    if (loadXmlFromFile(documentPath(), doc))
      getNodeText(doc, query, text);
    return text;
  }

  ScopedTempDir dir_;
};

// Bytes that differ from segment to segment, so a digest stored under the
// wrong index shows.
std::string patternBytes(size_t size) {
  // Byte i is (i × 7 + 3) mod 256, giving 3, 10, 17, 24 and so on. Since 7 and 256 share no
  // factor, the pattern repeats only every 256 bytes.
  std::string bytes;
  for (size_t i = 0; i < size; ++i)
    bytes += static_cast<char>(i * 7 + 3);
  return bytes;
}

TEST_F(ValidatorFileTest, DescribesAFileAsSegments) {
  // 10 bytes in fours are 4, 4 and 2, so 3 entries and a last size of 2. 8 bytes give 2 entries
  // and a last size of 4, not 0. 2102152 bytes in 3000s are 700 full segments plus 2152. 2096000
  // is 2 × 1048000, the largest multiple of 1000 within 1048576, so the file ends on a full
  // segment. 2097164 bytes in 1048577s are 2 full segments plus 10.
  const struct {
    const char* name;
    size_t fileSize;
    uint32_t segmentSize;
    size_t entries;
    uint32_t lastSegmentSize;
  } cases[] = {
      {"ten bytes in fours", 10, 4, 3, 2},
      {"exact multiple", 8, 4, 2, 4},
      {"shorter than one segment", 3, 4, 1, 3},
      {"one-byte segments", 5, 1, 5, 1},
      // Small segments are read a block of about 1 MiB at a time.
      {"segments across several read blocks", 2 * 1048576 + 5000, 3000, 701, 2152},
      {"exactly two read blocks", 2096000, 1000, 2096, 1000},
      {"segments larger than a read block", 2 * 1048577 + 10, 1048577, 3, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = patternBytes(c.fileSize);
    MD5Validator validator;
    ASSERT_TRUE(
        validator.generateValidationInfo(writeInput(content), documentPath(), c.segmentSize));
    std::map<uint32_t, std::wstring> expected;
    for (uint32_t i = 0; i < c.entries; ++i)
      expected[i] = md5Of(content.substr(i * c.segmentSize, c.segmentSize));
    EXPECT_EQ(validator.segments(), expected);
    EXPECT_EQ(validator.getSegmentSize(), c.segmentSize);
    EXPECT_EQ(validator.lastSegmentSize(), c.lastSegmentSize);
    // Matches (entries − 1) × segmentSize + lastSegmentSize, for example 2 × 4 + 2 = 10.
    EXPECT_EQ(validator.getTotalSize(), c.fileSize);
    EXPECT_EQ(documentText(L"/validationInfo/segmentCount"), std::to_wstring(c.entries));
  }
}

TEST_F(ValidatorFileTest, WritesTheDocumentInItsFixedForm) {
  const std::string content = patternBytes(10);
  MD5Validator validator;
  ASSERT_TRUE(validator.generateValidationInfo(writeInput(content), documentPath(), 4));

  XmlDocumentPtr doc;
  ASSERT_TRUE(loadXmlFromFile(documentPath(), doc));
  const struct {
    const wchar_t* query;
    const wchar_t* text;
  } values[] = {
      {L"/validationInfo/segmentSize", L"4"},     {L"/validationInfo/version", L"1.0"},
      {L"/validationInfo/algorithm", L"TYPE1"},   {L"/validationInfo/segmentCount", L"3"},
      {L"/validationInfo/lastSegmentSize", L"2"},
  };
  for (const auto& v : values)
    EXPECT_EQ(documentText(v.query), v.text) << testing::PrintToString(std::wstring(v.query));

  int32_t count = 0;
  XmlNodeListPtr list = selectNodeList(doc, L"/validationInfo/segments/segment", &count);
  ASSERT_EQ(count, 3);
  for (int32_t i = 0; i < count; ++i) {
    XmlElementPtr segment = getListElement(doc, list, i);
    ASSERT_TRUE(segment);
    // Each segment element carries exactly one attribute, its 1-based number, while the table key
    // is 0-based.
    EXPECT_EQ(getAttributeMap(doc, segment),
              (std::map<std::wstring, std::wstring>{{L"segmentNumber", std::to_wstring(i + 1)}}));
    std::wstring text;
    EXPECT_TRUE(getNodeText(segment, L".", text));
    EXPECT_EQ(text, md5Of(content.substr(i * 4, 4)));
  }

  // The elements come in a fixed order.
  std::wstring xml;
  ASSERT_TRUE(getNodeXml(doc, xml));
  std::vector<size_t> positions;
  for (const wchar_t* name : {L"<segmentSize>", L"<version>", L"<algorithm>", L"<segmentCount>",
                              L"<lastSegmentSize>", L"<segments>"})
    positions.push_back(xml.find(name));
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << testing::PrintToString(xml);
  // A missing element gives npos, the largest value, which still sorts last and passes is_sorted;
  // this count catches that case.
  EXPECT_EQ(std::count(positions.begin(), positions.end(), std::wstring::npos), 0);
}

TEST_F(ValidatorFileTest, ChecksSegmentsAgainstTheDescription) {
  const std::string content = patternBytes(10);
  ScriptedValidator validator;
  ASSERT_TRUE(validator.generateValidationInfo(writeInput(content), documentPath(), 4));
  std::string altered = content.substr(4, 4);
  // Flips the lowest bit of the middle segment's last byte.
  altered[3] ^= 1;
  // The padded case adds two zero bytes to the 2-byte last segment. The digest then differs, so a
  // short segment has to be checked at its true length.
  const struct {
    const char* name;
    std::string data;
    uint32_t index;
    bool valid;
  } cases[] = {
      {"first segment", content.substr(0, 4), 0, true},
      {"short last segment", content.substr(8), 2, true},
      {"another segment's data", content.substr(0, 4), 1, false},
      {"one bit changed", altered, 1, false},
      {"last segment padded", content.substr(8) + std::string(2, '\0'), 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        validator.validateSegment(bytesOf(c.data), static_cast<uint32_t>(c.data.size()), c.index),
        c.valid);
  }

  // No entry: refused before any digest is made.
  validator.digests = 0;
  // Index 3 lies past the last entry (2) of the 10-byte file. The zero count shows the lookup
  // comes before any digest.
  EXPECT_FALSE(validator.validateSegment(bytesOf(content), 4, 3));
  EXPECT_EQ(validator.digests, 0);

  // A failed digest never matches, whatever is stored.
  validator.failDigest = true;
  // Segment 0 is given its own matching bytes, so only the failed digest makes the result false.
  EXPECT_FALSE(validator.validateSegment(bytesOf(content), 4, 0));
}

TEST_F(ValidatorFileTest, EmptyFileIsDescribedButItsDocumentIsRefused) {
  MD5Validator validator;
  // An empty file still yields a document, with segmentCount and lastSegmentSize both 0.
  ASSERT_TRUE(validator.generateValidationInfo(writeInput(""), documentPath(), 4));
  EXPECT_TRUE(validator.segments().empty());
  EXPECT_EQ(validator.getTotalSize(), 0u);
  EXPECT_EQ(documentText(L"/validationInfo/segmentCount"), L"0");
  EXPECT_EQ(documentText(L"/validationInfo/lastSegmentSize"), L"0");

  MD5Validator loader;
  // A count of 0 is refused on load, as LoadChecksSizesAndCount also shows.
  EXPECT_FALSE(loader.loadValidationInfo(documentPath()));
  EXPECT_EQ(loader.getTotalSize(), 0u);
}

TEST_F(ValidatorFileTest, WritesNoDocumentWhenTheFileCannotBeDescribed) {
  const std::wstring input = writeInput(patternBytes(10));
  const struct {
    const char* name;
    std::wstring path;
    uint32_t segmentSize;
  } cases[] = {
      {"missing file", dir_.file(L"missing.bin"), 4},
      // Opens on Linux but cannot be read: a read error is no end of file.
      {"a folder", dir_.path(), 4},
      {"segment size 0", input, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MD5Validator validator;
    EXPECT_FALSE(validator.generateValidationInfo(c.path, documentPath(), c.segmentSize));
    // No case writes the document, so the shared path stays absent from case to case.
    EXPECT_FALSE(util::fileExists(documentPath()));
  }

  // A failed digest fails the whole description, but the other segments
  // are still read.
  ScriptedValidator validator;
  validator.failDigest = true;
  EXPECT_FALSE(validator.generateValidationInfo(input, documentPath(), 4));
  EXPECT_FALSE(util::fileExists(documentPath()));
  // 10 bytes in fours are 3 segments. Every one is digested and entered, even after the first
  // failure has decided the result.
  EXPECT_EQ(validator.digests, 3);
  EXPECT_EQ(validator.segments().size(), 3u);
}

TEST_F(ValidatorFileTest, SavedDescriptionLoadsBackTheSame) {
  const std::string content = patternBytes(10);
  MD5Validator generated;
  ASSERT_TRUE(generated.generateValidationInfo(writeInput(content), documentPath(), 4));

  MD5Validator loaded;
  ASSERT_TRUE(loaded.loadValidationInfo(documentPath()));
  EXPECT_EQ(loaded.segments(), generated.segments());
  EXPECT_EQ(loaded.getSegmentSize(), 4u);
  EXPECT_EQ(loaded.lastSegmentSize(), 2u);
  EXPECT_EQ(loaded.getTotalSize(), 10u);
  // Bytes 8 and 9 are the 2-byte last segment, index 2.
  EXPECT_TRUE(loaded.validateSegment(bytesOf(content) + 8, 2, 2));

  // And once more through saveValidationInfo of the loaded description.
  const std::wstring copy = dir_.file(L"copy.xml");
  // Saving from loaded state rather than from generation has to write the same fields, so that a
  // second load agrees.
  ASSERT_TRUE(loaded.saveValidationInfo(copy));
  MD5Validator reloaded;
  ASSERT_TRUE(reloaded.loadValidationInfo(copy));
  EXPECT_EQ(reloaded.segments(), generated.segments());
  EXPECT_EQ(reloaded.getTotalSize(), 10u);
}

// A document with two segments; a null field leaves its element out.
std::wstring validationXml(const wchar_t* segmentSize,
                           const wchar_t* lastSegmentSize,
                           const wchar_t* segmentCount,
                           const std::wstring& segments =
                               L"<segment segmentNumber=\"1\">aa</segment>"
                               L"<segment segmentNumber=\"2\">bb</segment>") {
  // Elements follow the order the generator writes. A null field drops its element, which is how
  // the missing-field cases are built.
  std::wstring xml = L"<validationInfo>";
  if (segmentSize)
    xml += std::wstring(L"<segmentSize>") + segmentSize + L"</segmentSize>";
  xml += L"<version>1.0</version><algorithm>TYPE1</algorithm>";
  if (segmentCount)
    xml += std::wstring(L"<segmentCount>") + segmentCount + L"</segmentCount>";
  if (lastSegmentSize)
    xml += std::wstring(L"<lastSegmentSize>") + lastSegmentSize + L"</lastSegmentSize>";
  return xml + L"<segments>" + segments + L"</segments></validationInfo>";
}

TEST_F(ValidatorFileTest, LoadChecksSizesAndCount) {
  // Traced through parseNumber: " \t+4" and "4 bytes" both read 4, "-1" reads 0xFFFFFFFF, and
  // "99999999999" stops at 0x7FFFFFFF. "four" reads 0 and is refused like a real 0. A
  // lastSegmentSize of -1 becomes 0xFFFFFFFF, above 4, so it is refused. segmentCount must equal
  // the number of segment elements exactly.
  const struct {
    const char* name;
    std::wstring xml;
    bool ok;
    uint32_t segmentSize;  // when ok
  } cases[] = {
      {"as written", validationXml(L"4", L"2", L"2"), true, 4},
      {"last segment of full size", validationXml(L"4", L"4", L"2"), true, 4},
      {"blanks and a sign before the digits", validationXml(L" \t+4", L"2", L"2"), true, 4},
      {"text after the digits", validationXml(L"4 bytes", L"2", L"2"), true, 4},
      {"negative taken as unsigned", validationXml(L"-1", L"2", L"2"), true, 0xFFFFFFFFu},
      {"too many digits stop at the 32-bit limit", validationXml(L"99999999999", L"2", L"2"), true,
       0x7FFFFFFFu},
      {"no segmentSize", validationXml(nullptr, L"2", L"2"), false, 0},
      {"segmentSize 0", validationXml(L"0", L"2", L"2"), false, 0},
      {"segmentSize not a number", validationXml(L"four", L"2", L"2"), false, 0},
      {"no lastSegmentSize", validationXml(L"4", nullptr, L"2"), false, 0},
      {"lastSegmentSize 0", validationXml(L"4", L"0", L"2"), false, 0},
      {"lastSegmentSize above segmentSize", validationXml(L"4", L"5", L"2"), false, 0},
      {"negative lastSegmentSize is huge", validationXml(L"4", L"-1", L"2"), false, 0},
      {"no segmentCount", validationXml(L"4", L"2", nullptr), false, 0},
      {"segmentCount 0", validationXml(L"4", L"2", L"0", L""), false, 0},
      {"segmentCount above the elements", validationXml(L"4", L"2", L"3"), false, 0},
      {"segmentCount below the elements", validationXml(L"4", L"2", L"1"), false, 0},
      {"no segment elements", validationXml(L"4", L"2", L"2", L""), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MD5Validator validator;
    EXPECT_EQ(validator.loadValidationInfo(writeDocument(c.xml)), c.ok);
    if (c.ok) {
      EXPECT_EQ(validator.getSegmentSize(), c.segmentSize);
      // Keys are segmentNumber minus 1.
      EXPECT_EQ(validator.segments(), (ValidatorBase::SegmentTable{{0, L"aa"}, {1, L"bb"}}));
    }
  }

  MD5Validator validator;
  // The missing file and the unclosed root both fail to load.
  EXPECT_FALSE(validator.loadValidationInfo(dir_.file(L"missing.xml")));
  writeFileBytes(dir_.file(L"junk.xml"), "<validationInfo>");
  EXPECT_FALSE(validator.loadValidationInfo(dir_.file(L"junk.xml")));
}

TEST_F(ValidatorFileTest, SegmentsWithoutANumberAreSkippedButCounted) {
  // The first element has no number and the second has 0, so neither is stored. " 3" reads 3 past
  // the blank and lands at key 2. The self-closed 1 stores empty text at key 0.
  const std::wstring segments =
      L"<segment>aa</segment>"
      L"<segment segmentNumber=\"0\">bb</segment>"
      L"<segment segmentNumber=\" 3\">cc</segment>"
      L"<segment segmentNumber=\"1\"/>";
  MD5Validator validator;
  ASSERT_TRUE(
      validator.loadValidationInfo(writeDocument(validationXml(L"4", L"2", L"4", segments))));
  EXPECT_EQ(validator.segments(), (ValidatorBase::SegmentTable{{0, L""}, {2, L"cc"}}));

  MD5Validator counted;
  // The same four elements fail against a count of 2, because the count is compared with every
  // segment element, stored or skipped.
  EXPECT_FALSE(
      counted.loadValidationInfo(writeDocument(validationXml(L"4", L"2", L"2", segments))));
}

}  // namespace
