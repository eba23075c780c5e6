// The client SDK (kestrel/client.h): its statuses are kestrel-client's, it
// refuses what it cannot send before it starts anything, and a session it
// runs reports through the session code (a program that is no helper).
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrel/client.h"
#include "tests/support/fixtures.h"
#include "client/cli/client_cli.h"
#include "client/lib/client_session.h"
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

// What the process's own streams receive while it lives.
class StdStreamsCapture {
 public:
  StdStreamsCapture()
      : out_(std::cout.rdbuf(outText_.rdbuf())), err_(std::cerr.rdbuf(errText_.rdbuf())) {}
  ~StdStreamsCapture() {
    std::cout.rdbuf(out_);
    std::cerr.rdbuf(err_);
  }
  std::string text() const { return outText_.str() + errText_.str(); }

 private:
  std::ostringstream outText_;
  std::ostringstream errText_;
  std::streambuf* out_;
  std::streambuf* err_;
};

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

// Options that no session could start with: usage, nothing on `out`, the
// reason on `err`, and no results left from an earlier call.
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
    std::ostringstream out;
    std::ostringstream err;
    std::vector<kestrel::ActionResult> results(1);
    EXPECT_EQ(kestrel::kUsage, kestrel::runActions(c.options, c.actions, out, err, &results))
        << c.name;
    EXPECT_EQ("", out.str()) << c.name;
    EXPECT_NE(std::string::npos, err.str().find(c.reason)) << c.name << ": " << err.str();
    EXPECT_TRUE(results.empty()) << c.name;

    // The same refusal in the report, with nothing printed.
    StdStreamsCapture printed;
    const kestrel::Report report = kestrel::runActions(c.options, c.actions);
    EXPECT_EQ("", printed.text()) << c.name;
    EXPECT_EQ(kestrel::kUsage, report.status) << c.name;
    ASSERT_EQ(1u, report.errors.size()) << c.name;
    EXPECT_NE(std::string::npos, report.errors[0].find(c.reason))
        << c.name << ": " << report.errors[0];
    EXPECT_TRUE(report.results.empty()) << c.name;
  }
}

// A program that is no helper ends without connecting: the session code's
// status and error, and no answers. Arguments the helper would pass on
// differently are warned about first, unless quiet.
TEST(SdkTest, ReportsTheSessionsEnd) {
  for (bool quiet : {false, true}) {
    kestrel::Options options;
    util::toUtf8(testing_support::builtProgram(L"kestrel-demo-greeter"), options.helperPath);
    options.connectTimeoutMs = 2000;
    options.quiet = quiet;
    kestrel::Action spaced = action("program");
    spaced.arguments = {"two words"};
    std::ostringstream out;
    std::ostringstream err;
    std::vector<kestrel::ActionResult> results(2);
    EXPECT_EQ(kestrel::kHelperNotConnected,
              kestrel::runActions(options, {spaced}, out, err, &results))
        << err.str();
    EXPECT_TRUE(results.empty());
    if (quiet)
      EXPECT_EQ("", out.str());
    else
      EXPECT_NE(std::string::npos, out.str().find("helper started: " + options.helperPath))
          << out.str();
    EXPECT_NE(std::string::npos, err.str().find("error:")) << err.str();
    EXPECT_EQ(!quiet, err.str().find("warning:") != std::string::npos) << err.str();

    // The report has the same end, its error and its warning whether quiet
    // or not, and nothing is printed.
    StdStreamsCapture printed;
    const kestrel::Report report = kestrel::runActions(options, {spaced});
    EXPECT_EQ("", printed.text());
    EXPECT_EQ(kestrel::kHelperNotConnected, report.status);
    EXPECT_FALSE(report.errors.empty());
    EXPECT_FALSE(anyHolds(report.errors, "kestrel-client")) << report.errors.front();
    EXPECT_EQ(1u, report.warnings.size());
    EXPECT_TRUE(anyHolds(report.warnings, "two words"));
    EXPECT_TRUE(report.results.empty());
  }
}

}  // namespace
