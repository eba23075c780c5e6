// Each message built by the side that sends it and read back by the side
// that receives it, through the same calls the helper and the client use.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/action_document.h"
#include "protocol/client_documents.h"
#include "protocol/messages.h"
#include "protocol/wire_format.h"
#include "tests/support/com_test.h"
#include "xml/xml_document.h"

namespace {

using RoundTripTest = testing_support::ComTest;

// Reads the text at path and records a non-fatal failure that names the path when getNodeText
// cannot read it, so the comparison that follows also fails and shows which field was absent.
std::wstring field(const XmlDocumentPtr& doc, const std::wstring& path) {
  std::wstring value;
  EXPECT_TRUE(getNodeText(doc, path, value)) << path;
  return value;
}

// Helper to client.
TEST_F(RoundTripTest, SyncReachesTheClient) {
  std::wstring msgId;
  // ASSERT, not EXPECT, because msgId means nothing when the message could not be read.
  ASSERT_TRUE(kestrel_client::readMessageId(messages::buildSync(), msgId));
  EXPECT_EQ(msgId, kestrel_client::kSyncId);
}

TEST_F(RoundTripTest, AuthResponseReachesTheClient) {
  // The four combinations of the two status texts vary independently, so a reader that swapped
  // eStatus (admin) and signStatus (trusted) would fail the two mixed rows.
  const struct {
    const wchar_t* eStatus;
    const wchar_t* signStatus;
    bool admin;
    bool trusted;
  } cases[] = {
      {L"true", L"true", true, true},
      {L"true", L"false", true, false},
      {L"false", L"true", false, true},
      {L"false", L"false", false, false},
  };
  for (const auto& c : cases) {
    kestrel_client::AuthResponse response;
    ASSERT_TRUE(kestrel_client::parseAuthResponse(
        messages::buildAuthResponse(c.eStatus, c.signStatus), response));
    // The status text is streamed into the failure message so that it shows which row failed.
    EXPECT_EQ(response.helperIsAdmin(), c.admin) << c.eStatus;
    EXPECT_EQ(response.clientTrusted(), c.trusted) << c.signStatus;
  }
}

TEST_F(RoundTripTest, OutputReachesTheClient) {
  // Each row names the element texts the reader must find. For example, 0xC0000005 read as a
  // signed 32-bit value is 3221225477 - 4294967296 = -1073741819, which is the retCode text
  // expected.
  const struct {
    const char* name;
    ActionResult result;
    bool succeeded;
    const wchar_t* retCode;  // null: no retCode element
    const wchar_t* errCode;  // null: no errCode element
  } cases[] = {
      {"refused", ActionResult::refused(), false, nullptr, nullptr},
      {"start failed", ActionResult::startFailed(5), false, nullptr, L"5"},
      {"started", ActionResult::started(), true, nullptr, nullptr},
      {"finished", ActionResult::finished(3), true, L"3", nullptr},
      {"finished with zero", ActionResult::finished(0), true, L"0", nullptr},
      // The top bit set reads as a negative exit code (an NTSTATUS).
      {"finished with the top bit set", ActionResult::finished(0xC0000005u), true, L"-1073741819",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestrel_client::ActionOutput output;
    // ASSERT, so that the fields of a document that did not parse are never compared.
    ASSERT_TRUE(
        kestrel_client::parseActionOutput(action_document::buildOutputDocument(c.result), output));
    EXPECT_EQ(output.succeeded(), c.succeeded);
    // The reader's idea of success must agree with the builder's, not only with the table.
    EXPECT_EQ(output.succeeded(), c.result.succeeded());
    EXPECT_EQ(output.hasRetCode, c.retCode != nullptr);
    // An absent element must leave the text empty, not leave a stale or default value in it.
    EXPECT_EQ(output.retCode, c.retCode ? c.retCode : L"");
    EXPECT_EQ(output.hasErrCode, c.errCode != nullptr);
    EXPECT_EQ(output.errCode, c.errCode ? c.errCode : L"");
  }
}

// Client to helper.
TEST_F(RoundTripTest, AuthReachesTheHelper) {
  XmlDocumentPtr doc;
  // The pid 4294967295 is the largest uint32_t, so the expected text shows that it is written
  // unsigned and does not wrap to -1.
  ASSERT_TRUE(loadXmlFromString(kestrel_client::buildAuthDocument(L"0123abcd", 4294967295u), doc));
  EXPECT_EQ(field(doc, messages::kMsgIdPath), messages::kAuth);
  EXPECT_EQ(field(doc, messages::kTokenPath), L"0123abcd");
  EXPECT_EQ(field(doc, messages::kPidPath), L"4294967295");
  // An AUTH is no REINIT.
  std::wstring pipeName = L"kept";
  // pipeName starts as "kept" so that any write by readReinit on a document that is no REINIT
  // would show.
  EXPECT_FALSE(messages::readReinit(doc, pipeName));
  EXPECT_EQ(pipeName, L"kept");
}

TEST_F(RoundTripTest, ActionReachesTheHelper) {
  // One row has a path with a space and no arguments; the other has &, <, > and quotes in both
  // path and arguments, plus an empty argument, which must still count as one.
  const struct {
    const char* name;
    kestrel_client::RunAction action;
    const wchar_t* waitForFinish;
  } cases[] = {
      {"no arguments, no wait", {L"C:\\Program Files\\a.exe", {}, false}, L"false"},
      {"arguments kept in order, markup escaped",
       {L"/opt/a & b/<p>", {L"--x=1", L"", L"a <b> & \"c\""}, true},
       L"true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmlDocumentPtr doc;
    ASSERT_TRUE(loadXmlFromString(kestrel_client::buildActionDocument(c.action), doc));
    EXPECT_EQ(field(doc, action_document::kActionTypePath), action_document::kCreateProcess);
    EXPECT_EQ(field(doc, action_document::kExecPathPath), c.action.path);
    EXPECT_EQ(field(doc, action_document::kWaitForFinishPath), c.waitForFinish);
    // The wait flag round-trips only if the text the builder writes equals kTrue exactly when wait
    // is set.
    EXPECT_EQ(field(doc, action_document::kWaitForFinishPath) == action_document::kTrue,
              c.action.wait);
    int32_t lists = 0;
    selectNodeList(doc, action_document::kCmdArgsPath, &lists);
    // Exactly one cmdArgs element, even for the row with no arguments: the builder always writes
    // the list.
    EXPECT_EQ(lists, 1);
    int32_t count = 0;
    selectNodeList(doc, action_document::kCmdArgPath, &count);
    // ASSERT, so that the loop below never indexes past the end of args.
    ASSERT_EQ(static_cast<size_t>(count), c.action.args.size());
    for (int32_t i = 0; i < count; ++i) {
      std::wstring arg;
      // The test relies on "[i]" picking the argument at position i counting from zero, in
      // document order.
      getNodeText(
          doc, std::wstring(action_document::kCmdArgPath) + L"[" + std::to_wstring(i) + L"]", arg);
      EXPECT_EQ(arg, c.action.args[static_cast<size_t>(i)]) << i;
    }
  }
}

TEST_F(RoundTripTest, TerminationReachesTheHelper) {
  // The text the client sends to end the session must be what the helper recognises as
  // termination.
  EXPECT_TRUE(messages::isTerminationText(wire::kTerminateChannelText));
}

}  // namespace
