#include <gtest/gtest.h>

#include "protocol/messages.h"
#include "tests/support/com_test.h"
#include "xml/xml_document.h"

namespace {

// The messages are read back through the DOM.
using MessagesTest = testing_support::ComTest;

TEST_F(MessagesTest, SyncHasOneMsgIdChild) {
  XmlDocumentPtr doc;
  ASSERT_TRUE(loadXmlFromString(messages::buildSync(), doc));
  int32_t count = -1;
  EXPECT_TRUE(selectNodeList(doc, L"/msg/*", &count));
  EXPECT_EQ(count, 1);
  std::wstring id;
  ASSERT_TRUE(getNodeText(doc, messages::kMsgIdPath, id));
  EXPECT_EQ(id, L"SYNC");
}

TEST_F(MessagesTest, AuthResponseFieldsInOrder) {
  XmlDocumentPtr doc;
  ASSERT_TRUE(loadXmlFromString(messages::buildAuthResponse(L"true", L"false"), doc));
  int32_t count = -1;
  XmlNodeListPtr children = selectNodeList(doc, L"/msg/*", &count);
  ASSERT_EQ(count, 3);
  const wchar_t* expected[][2] = {
      {L"msgId", L"AUTH_RESP"}, {L"eStatus", L"true"}, {L"signStatus", L"false"}};
  for (int32_t i = 0; i < count; ++i) {
    XmlElementPtr element = getListElement(doc, children, i);
    ASSERT_TRUE(element);
    std::wstring xml, text;
    ASSERT_TRUE(getNodeXml(element, xml));
    EXPECT_EQ(xml.rfind(std::wstring(L"<") + expected[i][0] + L">", 0), 0u) << xml;
    ASSERT_TRUE(getNodeText(element, L".", text));
    EXPECT_EQ(text, expected[i][1]);
  }
}

TEST_F(MessagesTest, ReceivedFieldsAreFoundByPath) {
  struct Case {
    const wchar_t* text;
    bool isAuth;
    const wchar_t* token;  // null: absent
    const wchar_t* pid;
  } cases[] = {
      {L"<msg><msgId>AUTH</msgId><token>ab12</token><pid>0x1A4</pid></msg>", true, L"ab12",
       L"0x1A4"},
      {L"<msg><pid>42</pid><token>t</token><msgId>AUTH</msgId></msg>", true, L"t", L"42"},
      {L"<msg><msgId>AUTH</msgId><extra/><token>first</token><token>second</token></msg>", true,
       L"first", nullptr},
      {L"<msg><msgId>auth</msgId><token>t</token><pid>1</pid></msg>", false, L"t", L"1"},
      {L"<msg msgId=\"AUTH\"><token>t</token></msg>", false, L"t", nullptr},
      {L"<other><msgId>AUTH</msgId><token>t</token></other>", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    XmlDocumentPtr doc;
    ASSERT_TRUE(loadXmlFromString(c.text, doc));
    std::wstring id, token = L"unset", pid = L"unset";
    EXPECT_EQ(getNodeText(doc, messages::kMsgIdPath, id) && id == messages::kAuth, c.isAuth);
    EXPECT_EQ(getNodeText(doc, messages::kTokenPath, token), c.token != nullptr);
    EXPECT_EQ(token, c.token ? c.token : L"unset");
    EXPECT_EQ(getNodeText(doc, messages::kPidPath, pid), c.pid != nullptr);
    EXPECT_EQ(pid, c.pid ? c.pid : L"unset");
  }
}

TEST_F(MessagesTest, ReinitIsRecognisedAndItsPipeNameRead) {
  struct Case {
    const wchar_t* text;
    bool isReinit;
    const wchar_t* pipeName;  // what the name is afterwards
  } cases[] = {
      {L"<msg><msgId>REINIT</msgId><pipeName>next</pipeName></msg>", true, L"next"},
      {L"<msg><pipeName>next</pipeName><extra/><msgId>REINIT</msgId></msg>", true, L"next"},
      {L"<msg><msgId>REINIT</msgId><pipeName>a</pipeName><pipeName>b</pipeName></msg>", true, L"a"},
      {L"<msg><msgId>REINIT</msgId><pipeName/></msg>", true, L""},
      // Without a pipeName element the name stays as it was.
      {L"<msg><msgId>REINIT</msgId></msg>", true, L"old"},
      {L"<msg><msgId>reinit</msgId><pipeName>next</pipeName></msg>", false, L"old"},
      {L"<msg><msgId>AUTH</msgId><pipeName>next</pipeName></msg>", false, L"old"},
      {L"<msg msgId=\"REINIT\"><pipeName>next</pipeName></msg>", false, L"old"},
      {L"<other><msgId>REINIT</msgId><pipeName>next</pipeName></other>", false, L"old"},
      {L"<action><actionType>createProcess</actionType></action>", false, L"old"},
      {L"REINIT", false, L"old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // As the session does: a text that is not XML leaves the document empty.
    XmlDocumentPtr doc;
    loadXmlFromString(c.text, doc);
    std::wstring pipeName = L"old";
    EXPECT_EQ(messages::readReinit(doc, pipeName), c.isReinit);
    EXPECT_EQ(pipeName, c.pipeName);
  }
}

TEST(MessageTextTest, TerminationTextsMatchOnlyWhole) {
  struct {
    std::wstring text;
    bool terminates;
  } cases[] = {
      {L"Terminate channel", true},
      {L"Pipe is closed on other end or is invalid", true},
      {L"Terminate channel\n", false},
      {L"Terminate channel ", false},
      {L"terminate channel", false},
      {L"Terminate", false},
      {L"Pipe is closed on other end", false},
      {L"", false},
      {std::wstring(L"Terminate channel\0x", 19), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(messages::isTerminationText(c.text), c.terminates) << c.text.size();
}

}  // namespace
