// The auth token and the documents the client builds and reads.
#include "client/cli/client_test_support.h"

namespace kestrel_client {
namespace {

// The time text is day, month and year, then hours and minutes, so 06:45:30 on 6 December 2024
// gives "06122024:06:45" and the seconds are dropped; the token built from the same time must
// equal the guide's worked value.
TEST(ClientToken, MatchesTheWorkedExampleOfTheProtocolGuide) {
  // 06:45:30 UTC on 6 December 2024, in 100 ns units since 1601 (docs/protocol.md).
  const UtcTime time = 133779411300000000ULL;
  std::string text;
  ASSERT_TRUE(formatAuthTimeText(time, text));
  EXPECT_EQ("06122024:06:45", text);
  EXPECT_EQ(L"e6cf22d28be59248263715c71b45693c", computeAuthToken(time));
}

// ---------------------------------------------------------------------------
// Documents, read back through the XML layer.

using ClientDocuments = testing_support::ComTest;

// compactXml drops the layout between tags, so this comparison checks only the element order
// msgId, token, pid and their texts, not the indentation the builder writes.
TEST_F(ClientDocuments, AuthHoldsIdTokenAndPidInThatOrder) {
  const std::wstring text = buildAuthDocument(L"0123456789abcdef0123456789abcdef", 4242);
  EXPECT_EQ(
      L"<msg><msgId>AUTH</msgId><token>0123456789abcdef0123456789abcdef</token>"
      L"<pid>4242</pid></msg>",
      compactXml(text));
}

// Each argument gets its own cmdArg inside cmdArgs, in the order given, and a true wait is written
// as the text true.
TEST_F(ClientDocuments, ActionHasTheLayoutTheHelperReads) {
  EXPECT_EQ(
      L"<action><actionType>createProcess</actionType><actionArgs>"
      L"<execPath>/opt/p</execPath><waitForFinish>true</waitForFinish>"
      L"<cmdArgs><cmdArg>a</cmdArg><cmdArg>--b=1</cmdArg></cmdArgs></actionArgs></action>",
      compactXml(buildActionDocument({L"/opt/p", {L"a", L"--b=1"}, true})));
}

TEST_F(ClientDocuments, ActionTextsSurviveTheRoundTrip) {
  // The cases cover no arguments at all, texts that XML must escape, non-ASCII text, a repeated
  // argument and a path with an ampersand; each must read back unchanged through the XML layer.
  const RunAction cases[] = {
      {L"/opt/p", {}, false},
      {L"C:\\Program Files\\p.exe", {L"<&>\"'", L"a b", L"\u00e9\u20ac"}, true},
      {L"/p&q", {L"x", L"x"}, false},
  };
  for (const RunAction& action : cases) {
    SCOPED_TRACE(utf8(action.path));
    const std::wstring text = buildActionDocument(action);
    XmlDocumentPtr doc;
    ASSERT_TRUE(loadXmlFromString(text, doc)) << utf8(text);
    std::wstring value;
    EXPECT_TRUE(getNodeText(doc, L"/action/actionType", value));
    EXPECT_EQ(L"createProcess", value);
    EXPECT_TRUE(getNodeText(doc, L"/action/actionArgs/execPath", value));
    EXPECT_EQ(action.path, value);
    EXPECT_TRUE(getNodeText(doc, L"/action/actionArgs/waitForFinish", value));
    EXPECT_EQ(action.wait ? L"true" : L"false", value);
    // Always there, so that the helper does not log a missing element.
    EXPECT_TRUE(hasNodes(doc, L"/action/actionArgs/cmdArgs"));
    std::vector<std::wstring> args;
    // The loop counts from 0 and stops at the first index with no node, so it expects the layer to
    // number cmdArg from 0; an empty cmdArgs gives an empty list, matching the first case.
    for (size_t i = 0;; ++i) {
      const std::wstring query = L"/action/actionArgs/cmdArgs/cmdArg[" + std::to_wstring(i) + L"]";
      if (!hasNodes(doc, query))
        break;
      ASSERT_TRUE(getNodeText(doc, query, value));
      args.push_back(value);
    }
    EXPECT_EQ(action.args, args);
  }
}

TEST_F(ClientDocuments, ReadsAuthResponses) {
  // parsed says whether parseAuthResponse accepts the text; admin and trusted are what eStatus and
  // signStatus give.
  const struct {
    const wchar_t* text;
    bool parsed;
    bool admin;
    bool trusted;
  } cases[] = {
      {L"<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus><signStatus>true</signStatus></msg>",
       true, true, true},
      {L"<msg>\r\n\t<msgId>AUTH_RESP</msgId>\r\n\t<eStatus>false</eStatus>\r\n\t"
       L"<signStatus>true</signStatus>\r\n</msg>\r\n",
       true, false, true},
      {L"<msg><signStatus>false</signStatus><eStatus>true</eStatus><msgId>AUTH_RESP</msgId></msg>",
       true, true, false},
      {L"<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus></msg>", true, true, false},
      {L"<msg><msgId>AUTH_RESP</msgId><eStatus>TRUE</eStatus><signStatus>True</signStatus></msg>",
       true, false, false},
      {L"<msg><msgId>SYNC</msgId></msg>", false, false, false},
      {L"<msg><msgId>auth_resp</msgId><signStatus>true</signStatus></msg>", false, false, false},
      {L"<other><msgId>AUTH_RESP</msgId><signStatus>true</signStatus></other>", false, false,
       false},
      {L"<msg msgId=\"AUTH_RESP\"><signStatus>true</signStatus></msg>", false, false, false},
      {L"Terminate channel", false, false, false},
      {L"", false, false, false},
  };
  // The rows show that element order and layout whitespace do not matter and that a missing
  // signStatus only leaves trust false. Only the exact text true counts. The text is refused
  // unless the root is msg and its msgId child reads AUTH_RESP exactly, so an attribute, other
  // text or an empty string are refused too.
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    AuthResponse response;
    ASSERT_EQ(c.parsed, parseAuthResponse(c.text, response));
    // These checks also run for refused texts, and every refused row expects both flags false.
    EXPECT_EQ(c.admin, response.helperIsAdmin());
    EXPECT_EQ(c.trusted, response.clientTrusted());
  }
}

TEST_F(ClientDocuments, ReadsOutputDocuments) {
  // Only the exact text Success counts: success in lower case is read but not succeeded, while a
  // missing result, another root, an unclosed element or plain text are refused.
  const struct {
    const wchar_t* text;
    bool parsed;
    bool succeeded;
    const wchar_t* retCode;  // null: none
    const wchar_t* errCode;
  } cases[] = {
      {L"<output><result>Success</result></output>", true, true, nullptr, nullptr},
      {L"<output>\r\n\t<result>Success</result>\r\n\t<retCode>3</retCode>\r\n</output>\r\n", true,
       true, L"3", nullptr},
      {L"<output><result>Success</result><retCode>-1</retCode></output>", true, true, L"-1",
       nullptr},
      {L"<output><result>Fail</result></output>", true, false, nullptr, nullptr},
      {L"<output><result>Fail</result><errCode>2</errCode></output>", true, false, nullptr, L"2"},
      {L"<output><result>success</result></output>", true, false, nullptr, nullptr},
      {L"<output/>", false, false, nullptr, nullptr},
      {L"<msg><result>Success</result></msg>", false, false, nullptr, nullptr},
      {L"<output><result>Success</result>", false, false, nullptr, nullptr},
      {L"hello", false, false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    ActionOutput output;
    ASSERT_EQ(c.parsed, parseActionOutput(c.text, output));
    EXPECT_EQ(c.succeeded, output.succeeded());
    // retCode and errCode are kept as text, with -1 unchanged, and both stay empty with their has
    // flag false when the element is absent.
    EXPECT_EQ(c.retCode != nullptr, output.hasRetCode);
    EXPECT_EQ(c.retCode ? c.retCode : L"", output.retCode);
    EXPECT_EQ(c.errCode != nullptr, output.hasErrCode);
    EXPECT_EQ(c.errCode ? c.errCode : L"", output.errCode);
  }
}

TEST_F(ClientDocuments, ReadsTheMessageId) {
  // readMessageId needs the root msg and a msgId child, and layout whitespace around the child is
  // allowed.
  std::wstring msgId;
  EXPECT_TRUE(readMessageId(L"<msg>\r\n\t<msgId>SYNC</msgId>\r\n</msg>\r\n", msgId));
  EXPECT_EQ(L"SYNC", msgId);
  EXPECT_FALSE(readMessageId(L"<msg/>", msgId));
  EXPECT_FALSE(readMessageId(L"<output><msgId>SYNC</msgId></output>", msgId));
  EXPECT_FALSE(readMessageId(L"SYNC", msgId));
}

// Whitespace that fills the whole gap between two tags is removed; whitespace beside other text,
// inside an element or before plain text stays, and text that is no XML passes through as it is.
TEST(ClientDocumentText, CompactsOnlyLayoutBetweenTags) {
  const struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"<a>\r\n\t<b>x</b>\r\n</a>\r\n", L"<a><b>x</b></a>"},
      {L"<a> <b> two words </b> </a>", L"<a><b> two words </b></a>"},
      {L"<a>x y</a>", L"<a>x y</a>"},
      {L"  lead", L"  lead"},
      {L"Terminate channel", L"Terminate channel"},
      {L"", L""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.out, compactXml(c.in)) << utf8(c.in);
}

}  // namespace
}  // namespace kestrel_client
