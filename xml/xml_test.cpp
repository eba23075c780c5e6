/*
 * Tests the query-text helpers and the DOM wrappers together. A typical case loads text or a file
 * into an XmlDocumentPtr, reads it back through getNodeText, hasNodes, selectNodeList,
 * getListElement and getAttributeMap, or builds onto it with appendTextElement and
 * setElementAttribute, then serialises it with getNodeXml or saveXmlToFile and loads the result
 * again. Throughout, a call that fails returns false or an empty handle and leaves its output
 * argument as it was; many cases check this by seeding the output first. The last two cases load
 * hostile documents and expect no outside file content and no unbounded entity expansion.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <map>

#include "tests/support/com_test.h"
#include "tests/support/test_support.h"
#include "xml/xml_document.h"
#include "xml/xml_query.h"
#include "xml/xml_test_platform.h"

using testing_support::ScopedTempDir;

namespace {

// Every case touches the DOM.
using XmlTest = testing_support::ComTest;

// Holds two sibling cmdArg elements for the index cases, one empty element in each form, and text
// split across entities and a CDATA section that must read back joined as "a<b&c<d>".
const wchar_t kActionXml[] =
    L"<action><actionType>createProcess</actionType><actionArgs>"
    L"<execPath>C:\\tools\\run.exe</execPath><waitForFinish></waitForFinish><noWait/>"
    L"<cmdArgs><cmdArg>first</cmdArg><cmdArg>second</cmdArg></cmdArgs>"
    L"<escaped>a&lt;b&amp;c<![CDATA[<d>]]></escaped>"
    L"</actionArgs></action>";

// The three segments differ on purpose. The first has both attributes, one with an escaped
// ampersand; the second has text but no attributes; the third has an attribute but no text. So the
// text() and @segmentNumber queries below each match exactly two nodes.
const wchar_t kValidationXml[] =
    L"<validationInfo><segmentSize>4096</segmentSize><segments>"
    L"<segment segmentNumber=\"1\" kind=\"a &amp; b\">00ff</segment>"
    L"<segment>11ee</segment>"
    L"<segment segmentNumber=\"3\"/>"
    L"</segments></validationInfo>";

// Non-ASCII text in and out of the DOM, with a character outside the BMP
// (a surrogate pair on Windows).
const wchar_t kUnicodeText[] = L"gr\u00fc\u00df \u20ac \U0001F600";

std::wstring textAt(const XmlNodePtr& context, const std::wstring& query) {
  std::wstring text = L"<none>";
  getNodeText(context, query, text);
  return text;
}

// Traces: "[9]" carries to "[10]"; "[ 199 ]" keeps its blanks and becomes "[ 200 ]"; in "/a[b[0]]"
// the outer bracket holds no digits, but the inner one is rewritten. "[-1]" and "[1.5]" are kept
// because the digits are not followed by "]". An unterminated quote copies the rest of the text
// unchanged, and "[0" with no closing bracket stays as it is.
TEST(XmlQueryTest, IndexPredicatesCountFromOneInXPath) {
  const struct {
    const wchar_t* query;
    const wchar_t* expected;
  } cases[] = {
      {L"/msg/msgId", L"/msg/msgId"},
      {L"/action/actionArgs/cmdArgs/cmdArg[0]", L"/action/actionArgs/cmdArgs/cmdArg[1]"},
      {L"/a/b[9]", L"/a/b[10]"},
      {L"/a[ 199 ]/b[0][0]", L"/a[ 200 ]/b[1][1]"},
      {L"/a[b[0]]", L"/a[b[1]]"},
      {L"/a[@n='[0]'][2]", L"/a[@n='[0]'][3]"},
      {L"/a[@n=\"x[7]\"]", L"/a[@n=\"x[7]\"]"},
      {L"/a[last()]", L"/a[last()]"},
      {L"/a[-1]", L"/a[-1]"},
      {L"/a[1.5]", L"/a[1.5]"},
      {L"/a['[0]", L"/a['[0]"},
      {L"/a[0", L"/a[0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.query)));
    EXPECT_EQ(xml_internal::toXPathIndexes(c.query), c.expected);
  }
}

// Each case reloads a known document first, then expects the refused load to leave the handle on
// that same document. The last case's text has its length given explicitly so that it keeps the
// leading NUL; only the text before the NUL is parsed, so nothing is left to load.
TEST_F(XmlTest, RefusedTextKeepsThePreviousDocument) {
  const struct {
    const char* name;
    std::wstring text;
  } cases[] = {
      {"empty", L""},
      {"not XML", L"hello"},
      {"unclosed", L"<msg><msgId>SYNC</msgId>"},
      {"mismatched tags", L"<msg></gsm>"},
      {"junk after the root", L"<msg/>junk"},
      {"two roots", L"<msg/><msg/>"},
      {"duplicate attributes", L"<msg a=\"1\" a=\"2\"/>"},
      {"undefined entity", L"<msg>&undefined;</msg>"},
      {"nothing before the NUL", std::wstring(L"\0<msg/>", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmlDocumentPtr doc;
    ASSERT_TRUE(loadXmlFromString(L"<keep>yes</keep>", doc));
    XmlDocumentPtr before = doc;
    EXPECT_FALSE(loadXmlFromString(c.text, doc));
    EXPECT_EQ(textAt(doc, L"/keep"), L"yes");
    // The content check alone would also pass if the handle had been swapped for a fresh document
    // with the same text; comparing the objects rules that out.
    EXPECT_EQ(doc.object(), before.object());
  }
}

TEST_F(XmlTest, TextAfterANulIsNotParsed) {
  XmlDocumentPtr doc;
  // The explicit length 12 (six characters of "<msg/>", the NUL, and five of "<junk") keeps the
  // tail; a plain literal would end at the NUL and leave nothing to check.
  ASSERT_TRUE(loadXmlFromString(std::wstring(L"<msg/>\0<junk", 12), doc));
  EXPECT_TRUE(hasNodes(doc, L"/msg"));
}

// A missing path and a default-constructed document both report false from getNodeText and
// hasNodes, and neither writes the output string.
TEST_F(XmlTest, MissingFieldLeavesTheTextUnchanged) {
  XmlDocumentPtr doc;
  ASSERT_TRUE(loadXmlFromString(L"<msg/>", doc));
  std::wstring text = L"unchanged";
  EXPECT_FALSE(getNodeText(doc, L"/msg/msgId", text));
  EXPECT_FALSE(hasNodes(doc, L"/msg/msgId"));
  EXPECT_TRUE(hasNodes(doc, L"/msg"));
  EXPECT_EQ(text, L"unchanged");

  XmlDocumentPtr none;
  EXPECT_FALSE(getNodeText(none, L"/msg", text));
  EXPECT_FALSE(hasNodes(none, L"/msg"));
  EXPECT_EQ(text, L"unchanged");
}

// Zero-based [0] and [1] pick the first and second cmdArg, and [2] finds nothing. A query with
// several matches gives the first one; a parent's text joins its descendants' text
// ("firstsecond"); an empty element matches with "". "/actionArgs/execPath" fails because an
// absolute path starts at the root element, action.
TEST_F(XmlTest, NodeTextOfQueries) {
  XmlDocumentPtr doc;
  ASSERT_TRUE(loadXmlFromString(kActionXml, doc));
  const struct {
    const wchar_t* query;
    const wchar_t* text;  // nullptr: no match
  } cases[] = {
      {L"/action/actionType", L"createProcess"},
      {L"/action/actionArgs/execPath", L"C:\\tools\\run.exe"},
      {L"/action/actionArgs/cmdArgs/cmdArg", L"first"},
      {L"/action/actionArgs/cmdArgs/cmdArg[0]", L"first"},
      {L"/action/actionArgs/cmdArgs/cmdArg[1]", L"second"},
      {L"/action/actionArgs/cmdArgs/cmdArg[2]", nullptr},
      {L"/action/actionArgs/cmdArgs", L"firstsecond"},
      {L"/action/actionArgs/waitForFinish", L""},
      {L"/action/actionArgs/noWait", L""},
      {L"/action/actionArgs/escaped", L"a<b&c<d>"},
      {L"/action/actionArgs/missing", nullptr},
      {L"/actionArgs/execPath", nullptr},
      {L"//execPath", L"C:\\tools\\run.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.query)));
    std::wstring text = L"unchanged";
    // The return value has to agree with whether a text is expected, and a miss must leave the
    // seeded "unchanged" in place.
    EXPECT_EQ(getNodeText(doc, c.query, text), c.text != nullptr);
    EXPECT_EQ(text, c.text != nullptr ? c.text : L"unchanged");
  }
}

// Both targets read documents by one rule: a node's text has the white
// space at its ends removed (blank means space, tab, line feed or carriage
// return) and keeps the white space inside it as sent, whatever MSXML's
// text property would make of it; text nodes that are only blanks between
// elements do not count. A query names elements as they are written, so a
// default namespace does not hide them.
TEST_F(XmlTest, SameTextAndMatchesOnBothTargets) {
  // Worked examples: removing the comment from "a <!-- note --> b" leaves "a  b" with two spaces.
  // In "/msg/args", " x  y " plus "z" gives " x  y z", trimmed to "x  y z". Newline-only text
  // between <a> and <b> is dropped, which gives "12". Attribute values are trimmed the same way. A
  // prefixed element does not match an unprefixed step, even when the prefix is declared on the
  // root.
  const struct {
    const wchar_t* document;
    const wchar_t* query;
    const wchar_t* text;  // nullptr: no match
  } cases[] = {
      {L"<msg><token>  ab  </token></msg>", L"/msg/token", L"ab"},
      {L"<msg><token>\n\t ab\r\n</token></msg>", L"/msg/token", L"ab"},
      {L"<msg><token>a  b</token></msg>", L"/msg/token", L"a  b"},
      {L"<msg><cmdArg> a \t\n  b </cmdArg></msg>", L"/msg/cmdArg", L"a \t\n  b"},
      {L"<msg><cmdArg>a&#32;&#32;b&#9;&#9;c</cmdArg></msg>", L"/msg/cmdArg", L"a  b\t\tc"},
      {L"<msg><cmdArg><![CDATA[  a   b  ]]></cmdArg></msg>", L"/msg/cmdArg", L"a   b"},
      {L"<msg><cmdArg>a  <![CDATA[b  c]]>  d</cmdArg></msg>", L"/msg/cmdArg", L"a  b  c  d"},
      {L"<msg><cmdArg>  <![CDATA[ x ]]>  </cmdArg></msg>", L"/msg/cmdArg", L"x"},
      {L"<msg><cmdArg>a <!-- note --> b</cmdArg></msg>", L"/msg/cmdArg", L"a  b"},
      {L"<msg><args><a> x  y </a><b>z</b></args></msg>", L"/msg/args", L"x  y z"},
      {L"<msg><args>\n  <a>1</a>\n  <b>2</b>\n</args></msg>", L"/msg/args", L"12"},
      {L"<msg a=\"x   y\"/>", L"/msg/@a", L"x   y"},
      {L"<msg a=\"x&#9;&#9;y\"/>", L"/msg/@a", L"x\t\ty"},
      {L"<msg><token>   </token></msg>", L"/msg/token", L""},
      {L"<msg><pid> 42 </pid></msg>", L"/msg/pid", L"42"},
      {L"<msg>\n  <msgId>AUTH</msgId>\n</msg>", L"/msg/msgId", L"AUTH"},
      {L"<msg a=\"  v  \"/>", L"/msg/@a", L"v"},
      {L"<msg xmlns=\"urn:x\"><msgId>SYNC</msgId></msg>", L"/msg/msgId", L"SYNC"},
      {L"<msg xmlns=\"urn:x\"><msgId xmlns=\"urn:y\">SYNC</msgId></msg>", L"//msgId", L"SYNC"},
      {L"<x:msg xmlns:x=\"urn:x\"><x:msgId>SYNC</x:msgId></x:msg>", L"/msg/msgId", nullptr},
      {L"<msg xmlns:x=\"urn:x\"><x:msgId>SYNC</x:msgId></msg>", L"/msg/msgId", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.document)));
    XmlDocumentPtr doc;
    ASSERT_TRUE(loadXmlFromString(c.document, doc));
    std::wstring text = L"unchanged";
    EXPECT_EQ(getNodeText(doc, c.query, text), c.text != nullptr);
    EXPECT_EQ(text, c.text != nullptr ? c.text : L"unchanged");
  }
}

// A document in a default namespace is written back with its declaration.
TEST_F(XmlTest, DefaultNamespaceIsKeptInTheWrittenText) {
  XmlDocumentPtr doc;
  ASSERT_TRUE(loadXmlFromString(L"<msg xmlns=\"urn:x\"><msgId>SYNC</msgId></msg>", doc));
  std::wstring xml;
  ASSERT_TRUE(getNodeXml(doc, xml));
  // Looks for the exact start tag with its declaration, then reparses the output and queries
  // without prefixes to show the round trip still matches.
  EXPECT_NE(xml.find(L"<msg xmlns=\"urn:x\">"), std::wstring::npos) << testing::PrintToString(xml);
  XmlDocumentPtr again;
  ASSERT_TRUE(loadXmlFromString(xml, again));
  EXPECT_EQ(textAt(again, L"/msg/msgId"), L"SYNC");
}

// Two msgId elements follow a pid; the unindexed query gives the earlier one, AUTH.
TEST_F(XmlTest, FirstMatchInDocumentOrder) {
  XmlDocumentPtr doc;
  ASSERT_TRUE(
      loadXmlFromString(L"<msg><pid>1</pid><msgId>AUTH</msgId><msgId>SYNC</msgId></msg>", doc));
  EXPECT_EQ(textAt(doc, L"/msg/msgId"), L"AUTH");
}

// From an element, a relative query resolves against that element, while an absolute one still
// starts at the document root. From the document, a relative query starts above the root element,
// so it must name msg. A failed getDocumentElement leaves the element handle as it was.
TEST_F(XmlTest, ElementsAndDocumentsAreQueryContexts) {
  XmlDocumentPtr doc;
  XmlElementPtr root;
  ASSERT_TRUE(loadXmlFromString(L"<msg><msgId>SYNC</msgId></msg>", doc));
  ASSERT_TRUE(getDocumentElement(doc, root));
  EXPECT_EQ(textAt(root, L"msgId"), L"SYNC");
  EXPECT_EQ(textAt(root, L"/msg/msgId"), L"SYNC");
  EXPECT_EQ(textAt(doc, L"msg/msgId"), L"SYNC");

  XmlDocumentPtr none;
  XmlElementPtr untouched = root;
  EXPECT_FALSE(getDocumentElement(none, untouched));
  EXPECT_EQ(untouched.object(), root.object());
}

// The document handles go out of scope at the closing braces, yet the element and the list taken
// from them stay readable, so each handle must keep its document alive.
TEST_F(XmlTest, HandlesKeepTheirDocumentAlive) {
  XmlElementPtr segment;
  {
    XmlDocumentPtr doc;
    ASSERT_TRUE(loadXmlFromString(kValidationXml, doc));
    segment = getListElement(doc, selectNodeList(doc, L"//validationInfo/segments/segment"), 0);
  }
  std::wstring xml;
  EXPECT_TRUE(getNodeXml(segment, xml));
  EXPECT_EQ(textAt(segment, L"."), L"00ff");

  XmlNodeListPtr list;
  {
    XmlDocumentPtr doc;
    ASSERT_TRUE(loadXmlFromString(kValidationXml, doc));
    list = selectNodeList(doc, L"//validationInfo/segments/segment");
  }
  // The document argument is only tested for presence.
  XmlDocumentPtr other;
  ASSERT_TRUE(loadXmlFromString(L"<other/>", other));
  EXPECT_EQ(textAt(getListElement(other, list, 1), L"."), L"11ee");
}

TEST_F(XmlTest, SelectNodeListAndListElements) {
  XmlDocumentPtr doc;
  ASSERT_TRUE(loadXmlFromString(kValidationXml, doc));

  // Indexes into the list are zero-based: 1 is the second segment, while 3 and -1 are out of
  // range. A null document or a null list gives no element.
  int32_t count = 0;
  XmlNodeListPtr segments = selectNodeList(doc, L"//validationInfo/segments/segment", &count);
  ASSERT_TRUE(segments);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(textAt(getListElement(doc, segments, 1), L"."), L"11ee");
  EXPECT_FALSE(getListElement(doc, segments, 3));
  EXPECT_FALSE(getListElement(doc, segments, -1));
  EXPECT_FALSE(getListElement(XmlDocumentPtr(), segments, 0));
  EXPECT_FALSE(getListElement(doc, XmlNodeListPtr(), 0));
  EXPECT_TRUE(selectNodeList(doc, L"/validationInfo/segmentSize")) << "no count asked for";

  // An empty match is a failure rather than a list of zero items, and on either failure the count
  // is not written, so the seeded 7 survives.
  int32_t untouched = 7;
  EXPECT_FALSE(selectNodeList(doc, L"/validationInfo/missing", &untouched));
  EXPECT_FALSE(selectNodeList(XmlDocumentPtr(), L"/validationInfo", &untouched));
  EXPECT_EQ(untouched, 7);

  // Items that are not elements give no element.
  for (const wchar_t* query : {L"/validationInfo/segments/segment/text()",
                               L"/validationInfo/segments/segment/@segmentNumber"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(query)));
    // Each query matches two items that are not elements, so the count is still filled in, but
    // asking for an element gives nothing.
    XmlNodeListPtr others = selectNodeList(doc, query, &count);
    ASSERT_TRUE(others);
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(getListElement(doc, others, 0));
  }
}

// Values come back unescaped ("a &amp; b" reads as "a & b"). A node without attributes, a null
// document, a null node or the document itself gives an empty map.
TEST_F(XmlTest, AttributeMaps) {
  XmlDocumentPtr doc;
  ASSERT_TRUE(loadXmlFromString(kValidationXml, doc));
  XmlNodeListPtr segments = selectNodeList(doc, L"//validationInfo/segments/segment");
  ASSERT_TRUE(segments);

  const std::map<std::wstring, std::wstring> both = {{L"kind", L"a & b"}, {L"segmentNumber", L"1"}};
  EXPECT_EQ(getAttributeMap(doc, getListElement(doc, segments, 0)), both);
  EXPECT_TRUE(getAttributeMap(doc, getListElement(doc, segments, 1)).empty());
  EXPECT_TRUE(getAttributeMap(XmlDocumentPtr(), getListElement(doc, segments, 0)).empty());
  EXPECT_TRUE(getAttributeMap(doc, XmlNodePtr()).empty());
  EXPECT_TRUE(getAttributeMap(doc, doc).empty()) << "a document has no attributes";
}

TEST_F(XmlTest, BuildSerialiseAndReadBack) {
  XmlDocumentPtr doc;
  XmlElementPtr root;
  ASSERT_TRUE(loadXmlFromString(L"<msg/>", doc));
  ASSERT_TRUE(getDocumentElement(doc, root));
  ASSERT_TRUE(appendTextElement(doc, L"msgId", L"SYNC", root));
  XmlElementPtr field;
  // Length 11 is the seven visible characters, the NUL and "cut"; the read-back below expects only
  // the part before the NUL.
  ASSERT_TRUE(appendTextElement(doc, L"note", std::wstring(L"a<b&\"c'\0cut", 11), root, &field));
  ASSERT_TRUE(field);
  ASSERT_TRUE(setElementAttribute(doc, field, L"segmentNumber", L"1 & <2>"));
  ASSERT_TRUE(setElementAttribute(doc, field, L"unicode", kUnicodeText));
  ASSERT_TRUE(appendTextElement(doc, L"empty", L"", root));

  std::wstring text;
  ASSERT_TRUE(getNodeXml(doc, text));
  EXPECT_EQ(text.find(L"<?xml"), std::wstring::npos) << "no declaration in the sent text";

  XmlDocumentPtr back;
  ASSERT_TRUE(loadXmlFromString(text, back)) << testing::PrintToString(text);
  int32_t count = 0;
  ASSERT_TRUE(selectNodeList(back, L"/msg/*", &count));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(textAt(back, L"/msg/*[0]"), L"SYNC");
  EXPECT_EQ(textAt(back, L"/msg/msgId"), L"SYNC");
  EXPECT_EQ(textAt(back, L"/msg/note"), L"a<b&\"c'");
  EXPECT_EQ(textAt(back, L"/msg/empty"), L"");
  XmlNodeListPtr notes = selectNodeList(back, L"/msg/note");
  const std::map<std::wstring, std::wstring> attributes = {{L"segmentNumber", L"1 & <2>"},
                                                           {L"unicode", kUnicodeText}};
  EXPECT_EQ(getAttributeMap(back, getListElement(back, notes, 0)), attributes);
}

// With a null document or a null parent, nothing is built: the output element stays null, no msgId
// appears, and the root gains no attributes.
TEST_F(XmlTest, BuildingNeedsADocumentAndAParent) {
  XmlDocumentPtr doc;
  XmlElementPtr root;
  ASSERT_TRUE(loadXmlFromString(L"<msg/>", doc));
  ASSERT_TRUE(getDocumentElement(doc, root));
  XmlElementPtr untouched;
  EXPECT_FALSE(appendTextElement(XmlDocumentPtr(), L"msgId", L"SYNC", root, &untouched));
  EXPECT_FALSE(appendTextElement(doc, L"msgId", L"SYNC", XmlNodePtr(), &untouched));
  EXPECT_FALSE(untouched);
  EXPECT_FALSE(setElementAttribute(XmlDocumentPtr(), root, L"a", L"1"));
  EXPECT_FALSE(setElementAttribute(doc, XmlElementPtr(), L"a", L"1"));
  EXPECT_FALSE(hasNodes(doc, L"/msg/msgId"));
  EXPECT_TRUE(getAttributeMap(doc, root).empty());
}

// The first segment's first child is its text node, whose markup is just "00ff". The empty segment
// has no child, so the call fails. The root's first child is the whole segments element, and its
// markup reparses as a document of its own with two segments.
TEST_F(XmlTest, FirstChildXml) {
  XmlDocumentPtr doc;
  ASSERT_TRUE(loadXmlFromString(
      L"<validationInfo><segments><segment>00ff</segment><segment/></segments></validationInfo>",
      doc));
  XmlNodeListPtr segments = selectNodeList(doc, L"/validationInfo/segments/segment");
  std::wstring text = L"unchanged";
  EXPECT_TRUE(getFirstChildXml(doc, getListElement(doc, segments, 0), text));
  EXPECT_EQ(text, L"00ff");

  text = L"unchanged";
  EXPECT_FALSE(getFirstChildXml(doc, getListElement(doc, segments, 1), text)) << "no children";
  EXPECT_FALSE(getFirstChildXml(XmlDocumentPtr(), getListElement(doc, segments, 0), text));
  EXPECT_FALSE(getFirstChildXml(doc, XmlNodePtr(), text));
  EXPECT_EQ(text, L"unchanged");

  XmlElementPtr root;
  ASSERT_TRUE(getDocumentElement(doc, root));
  ASSERT_TRUE(getFirstChildXml(doc, root, text));
  XmlDocumentPtr child;
  ASSERT_TRUE(loadXmlFromString(text, child)) << testing::PrintToString(text);
  int32_t count = 0;
  EXPECT_TRUE(selectNodeList(child, L"/segments/segment", &count));
  EXPECT_EQ(count, 2);
}

// Covers both parsing non-ASCII text and writing it back, including the character outside the BMP.
TEST_F(XmlTest, NonAsciiTextRoundTrips) {
  XmlDocumentPtr doc;
  ASSERT_TRUE(loadXmlFromString(std::wstring(L"<m>") + kUnicodeText + L"</m>", doc));
  EXPECT_EQ(textAt(doc, L"/m"), kUnicodeText);

  XmlElementPtr root;
  ASSERT_TRUE(getDocumentElement(doc, root));
  ASSERT_TRUE(appendTextElement(doc, L"v", kUnicodeText, root));
  std::wstring text;
  ASSERT_TRUE(getNodeXml(doc, text));
  XmlDocumentPtr back;
  ASSERT_TRUE(loadXmlFromString(text, back));
  EXPECT_EQ(textAt(back, L"/m/v"), kUnicodeText);
}

// Writes through a real file and reads it back, then checks that saving fails for a null document
// or a folder that does not exist. Loading must refuse a missing file, a folder path and a
// truncated document.
TEST_F(XmlTest, SaveAndLoadThroughAFile) {
  ScopedTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  XmlDocumentPtr doc;
  XmlElementPtr root;
  XmlElementPtr segment;
  ASSERT_TRUE(loadXmlFromString(L"<validationInfo/>", doc));
  ASSERT_TRUE(getDocumentElement(doc, root));
  ASSERT_TRUE(appendTextElement(doc, L"segment", kUnicodeText, root, &segment));
  ASSERT_TRUE(setElementAttribute(doc, segment, L"segmentNumber", L"1"));

  const std::wstring path = dir.file(L"validation.xml");
  ASSERT_TRUE(saveXmlToFile(doc, path));
  XmlDocumentPtr loaded;
  ASSERT_TRUE(loadXmlFromFile(path, loaded));
  EXPECT_EQ(textAt(loaded, L"//validationInfo/segment"), kUnicodeText);
  XmlNodeListPtr list = selectNodeList(loaded, L"//validationInfo/segment");
  EXPECT_EQ(getAttributeMap(loaded, getListElement(loaded, list, 0)),
            (std::map<std::wstring, std::wstring>{{L"segmentNumber", L"1"}}));

  EXPECT_FALSE(saveXmlToFile(XmlDocumentPtr(), dir.file(L"none.xml")));
  EXPECT_FALSE(saveXmlToFile(doc, dir.file(L"missing") + L"/" + L"x.xml"));

  // Failures keep the document the handle held.
  const struct {
    const char* name;
    std::wstring path;
    const char* contents;  // written first unless nullptr
  } refused[] = {
      {"missing file", dir.file(L"missing.xml"), nullptr},
      {"folder", dir.path(), nullptr},
      {"malformed file", dir.file(L"bad.xml"), "<validationInfo>"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    if (c.contents != nullptr)
      testing_support::writeFileBytes(c.path, c.contents);
    // The handle starts as a copy of the loaded document, so the identity check shows that the
    // refused load did not replace it.
    XmlDocumentPtr kept = loaded;
    EXPECT_FALSE(loadXmlFromFile(c.path, kept));
    EXPECT_EQ(kept.object(), loaded.object());
  }
}

// The helper parses what another process sends, with raised rights: nothing
// outside the text may be read into a document.
TEST_F(XmlTest, ExternalResourcesAreNeverRead) {
  ScopedTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::wstring secret = dir.file(L"secret.txt");
  const std::wstring dtd = dir.file(L"secret.dtd");
  testing_support::writeFileBytes(secret, "TOPSECRET-42");
  testing_support::writeFileBytes(dtd, "<!ENTITY leak \"TOPSECRET-42\">");

  // Each of the four ways would pull the marker text in from outside the document: an external
  // general entity named by plain path or by file URL, a parameter entity whose file defines leak,
  // and an external DTD that defines leak.
  const struct {
    const char* name;
    std::wstring text;
  } cases[] = {
      {"entity naming a path",
       L"<!DOCTYPE msg [<!ENTITY ext SYSTEM \"" + secret + L"\">]><msg><msgId>&ext;</msgId></msg>"},
      {"entity naming a file URL", L"<?xml version=\"1.0\"?><!DOCTYPE msg [<!ENTITY ext SYSTEM \"" +
                                       xml_test::fileUrl(secret) +
                                       L"\">]><msg><msgId>&ext;</msgId></msg>"},
      {"parameter entity", L"<!DOCTYPE msg [<!ENTITY % p SYSTEM \"" + xml_test::fileUrl(dtd) +
                               L"\"> %p;]><msg><msgId>&leak;</msgId></msg>"},
      {"external DTD", L"<!DOCTYPE msg SYSTEM \"" + xml_test::fileUrl(dtd) +
                           L"\"><msg><msgId>&leak;</msgId></msg>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each hostile text is loaded both from a string and from a file written with the same bytes.
    for (bool fromFile : {false, true}) {
      SCOPED_TRACE(fromFile ? "from a file" : "from a string");
      XmlDocumentPtr doc;
      bool loaded = false;
      if (fromFile) {
        const std::wstring path = dir.file(L"hostile.xml");
        std::string bytes;
        for (wchar_t ch : c.text)
          bytes += static_cast<char>(ch);  // the texts are ASCII
        testing_support::writeFileBytes(path, bytes);
        loaded = loadXmlFromFile(path, doc);
      } else {
        loaded = loadXmlFromString(c.text, doc);
      }
      // Refusing the document is acceptable; a document that does load must show the marker
      // nowhere in its markup, the root's text or msgId's text.
      if (!loaded)
        continue;
      std::wstring xml;
      ASSERT_TRUE(getNodeXml(doc, xml));
      EXPECT_EQ(xml.find(L"TOPSECRET"), std::wstring::npos) << testing::PrintToString(xml);
      EXPECT_EQ(textAt(doc, L"/msg").find(L"TOPSECRET"), std::wstring::npos);
      EXPECT_EQ(textAt(doc, L"/msg/msgId").find(L"TOPSECRET"), std::wstring::npos);
    }
  }
}

// Nine levels, each referring to the previous one ten times, so lol9 would expand to 10^9 copies
// of "lol", about 3×10^9 characters. The case accepts a refusal, or a load whose markup and text
// stay under a million characters.
TEST_F(XmlTest, EntityExpansionIsBounded) {
  std::wstring text = L"<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  std::wstring previous = L"lol";
  for (int level = 1; level <= 9; ++level) {
    const std::wstring name = L"lol" + std::to_wstring(level);
    text += L"<!ENTITY " + name + L" \"";
    for (int i = 0; i < 10; ++i)
      text += L"&" + previous + L";";
    text += L"\">";
    previous = name;
  }
  text += L"]><lolz>&" + previous + L";</lolz>";

  const auto start = std::chrono::steady_clock::now();
  XmlDocumentPtr doc;
  if (loadXmlFromString(text, doc)) {
    std::wstring xml;
    std::wstring content;
    ASSERT_TRUE(getNodeXml(doc, xml));
    ASSERT_TRUE(getNodeText(doc, L"/lolz", content));
    EXPECT_LT(xml.size(), 1000000u);
    EXPECT_LT(content.size(), 1000000u);
  }
  // The ten-second limit covers the load and, when it succeeds, the two reads as well.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
