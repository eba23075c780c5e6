// The client SDK (kestrel/client.h): its statuses are kestrel-client's, it
// refuses what it cannot send before it starts anything, a session it runs
// reports through the session code, it finds the helper kestrel-client
// finds, a refused program's result says why, and it prints nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/cli/client_cli.h"
#include "client/cli/client_test_support.h"
#include "client/lib/client_session.h"
#include "client/lib/client_setup.h"
#include "client/lib/client_system.h"
#include "client/sdk/sdk_internal.h"
#include "kestrel/client.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"
#include "util/text.h"

namespace {

using kestrel_client::ExitStatus;

TEST(SdkTest, StatusesAreTheClientsWithTheirDescriptions) {
  for (const kestrel_client::ExitStatusEntry& entry : kestrel_client::kExitStatuses) {
    const int value = static_cast<int>(entry.status);
    EXPECT_STREQ(entry.description, kestrel::describeStatus(value)) << value;
  }
  EXPECT_STREQ("unknown status", kestrel::describeStatus(14));
  EXPECT_STREQ("unknown status", kestrel::describeStatus(-1));
  EXPECT_STRNE("unknown status", kestrel::describeStatus(kestrel::kOk));
}

TEST(SdkTest, VersionIsTheClients) {
  EXPECT_STREQ(kestrel_client::clientVersion(), kestrel::version());
  EXPECT_NE('\0', kestrel::version()[0]);
}

bool anyHolds(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos)
      return true;
  }
  return false;
}

kestrel::Action action(const std::string& program) {
  kestrel::Action result;
  result.program = program;
  return result;
}

// Options that no session could start with: usage, the reason in the
// report, nothing printed, no results.
TEST(SdkTest, RefusesWhatItCannotSend) {
  struct Case {
    const char* name;
    kestrel::Options options;
    std::vector<kestrel::Action> actions;
    const char* reason;
  };
  kestrel::Options zeroTimeout;
  zeroTimeout.replyTimeoutMs = 0;
  kestrel::Options negativeTimeout;
  negativeTimeout.exitTimeoutMs = -5;
  kestrel::Options badHelper;
  badHelper.helperPath = "helper\xff";
  kestrel::Action badArgument = action("program");
  badArgument.arguments = {"fine", "bad\xc3"};
  kestrel::Action nulInArgument = action("program");
  nulInArgument.arguments = {std::string("cut\0here", 8)};
  // Named rather than written {} in the table: GCC 12 at -O3 takes the
  // value-initialised member for an uninitialised one
  // (-Wmaybe-uninitialized).
  const kestrel::Options defaults;
  const Case cases[] = {
      {"zero timeout", zeroTimeout, {action("program")}, "timeout"},
      {"negative timeout", negativeTimeout, {}, "timeout"},
      {"helper path not UTF-8", badHelper, {action("program")}, "helper path"},
      {"program not UTF-8", defaults, {action("program"), action("pro\x80gram")}, "action 2"},
      {"argument not UTF-8", defaults, {badArgument}, "action 1"},
      {"argument with a NUL", defaults, {nulInArgument}, "action 1"},
      {"no program", defaults, {action("")}, "names no program"},
  };
  for (const Case& c : cases) {
    kestrel_client::StdOutputCapture printed;
    const kestrel::Report report = kestrel::runActions(c.options, c.actions);
    printed.end();
    EXPECT_EQ("", printed.out() + printed.err()) << c.name;
    EXPECT_EQ(kestrel::kUsage, report.status) << c.name;
    ASSERT_EQ(1u, report.errors.size()) << c.name;
    EXPECT_NE(std::string::npos, report.errors[0].find(c.reason))
        << c.name << ": " << report.errors[0];
    EXPECT_TRUE(report.results.empty()) << c.name;
  }
}

// A program that is no helper ends without connecting: the session code's
// status and error, and no answers. Arguments the helper would pass on
// differently are warned about first. Nothing is printed.
TEST(SdkTest, ReportsTheSessionsEnd) {
  kestrel::Options options;
  // The probe prints nothing itself, so all that is printed is the SDK's.
  util::toUtf8(testing_support::builtProgram(L"kestrel-probe"), options.helperPath);
  options.connectTimeoutMs = 2000;
  kestrel::Action spaced = action("program");
  spaced.arguments = {"two words"};
  kestrel_client::StdOutputCapture printed;
  const kestrel::Report report = kestrel::runActions(options, {spaced});
  printed.end();
  EXPECT_EQ("", printed.out() + printed.err());
  EXPECT_EQ(kestrel::kHelperNotConnected, report.status);
  EXPECT_FALSE(report.errors.empty());
  EXPECT_FALSE(anyHolds(report.errors, "kestrel-client")) << report.errors.front();
  EXPECT_EQ(1u, report.warnings.size());
  EXPECT_TRUE(anyHolds(report.warnings, "two words"));
  EXPECT_TRUE(report.results.empty());
}

// Without a helper path the SDK starts the helper kestrel-client would:
// the one beside this program.
TEST(SdkTest, EmptyHelperPathStartsTheInstalledHelper) {
  auto record = std::make_shared<kestrel_client::HelperRecord>();
  kestrel::Options options;
  options.connectTimeoutMs = 2000;
  options.replyTimeoutMs = 1000;
  options.exitTimeoutMs = 1000;
  const kestrel::Report report = kestrel::sdk_internal::runActions(
      options, {action("program")},
      kestrel_client::scriptedLauncher(kestrel_client::Behaviour::kServe,
                                       {kestrel_client::kSuccess}, record));
  EXPECT_EQ(kestrel::kOk, report.status) << (report.errors.empty() ? "" : report.errors[0]);
  EXPECT_EQ(kestrel_client::installedHelperPath(), record->launch.helperPath);
  EXPECT_EQ(testing_support::binaryFolder() + kestrel_client::kDefaultHelperFileName,
            record->launch.helperPath);
}

// Each answer comes back as a result; a program the helper refused carries
// the cause found here, a failed start (errCode) and a success carry none.
TEST(SdkTest, ResultsCarryTheCauseOfARefusal) {
  testing_support::ScopedTrustAnchor anchor(testing_support::testPkiRoot(L"root.pem"));
  struct Case {
    const char* name;
    std::wstring program;
    const wchar_t* answer;
    int status;
    const char* result;
    const char* cause;  // empty: none
  };
  const Case cases[] = {
      {"refused, unsigned", testing_support::signedProbe(L"unsigned"), kestrel_client::kFail,
       kestrel::kActionFailed, "Fail", "noSignature"},
      {"refused, missing", testing_support::signedProbe(L"never-made"), kestrel_client::kFail,
       kestrel::kActionFailed, "Fail", "notFound"},
      {"start failed", testing_support::signedProbe(L"unsigned"), kestrel_client::kFailErr2,
       kestrel::kActionFailed, "Fail", ""},
      {"started", testing_support::signedProbe(L"unsigned"), kestrel_client::kSuccess, kestrel::kOk,
       "Success", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<kestrel_client::HelperRecord>();
    kestrel::Options options;
    options.helperPath = "helper";
    options.connectTimeoutMs = 2000;
    options.replyTimeoutMs = 1000;
    options.exitTimeoutMs = 1000;
    kestrel::Action run;
    util::toUtf8(c.program, run.program);
    kestrel_client::StdOutputCapture printed;
    const kestrel::Report report = kestrel::sdk_internal::runActions(
        options, {run},
        kestrel_client::scriptedLauncher(kestrel_client::Behaviour::kServe, {c.answer}, record));
    printed.end();
    EXPECT_EQ("", printed.out() + printed.err());
    EXPECT_EQ(c.status, report.status);
    ASSERT_EQ(1u, report.results.size());
    const kestrel::ActionResult& result = report.results[0];
    EXPECT_EQ(c.result, result.result);
    EXPECT_EQ(c.cause, result.refusalCause);
    if (c.cause[0] == '\0') {
      EXPECT_EQ("", result.refusal);
      continue;
    }
    // The line names the program, and the report's errors hold it too.
    EXPECT_EQ(0u, result.refusal.find(run.program + ": ")) << result.refusal;
    EXPECT_TRUE(anyHolds(report.errors, result.refusal));
  }
}

}  // namespace
