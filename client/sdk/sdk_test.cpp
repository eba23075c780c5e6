// The client SDK (kestrel/client.h): its statuses are kestrel-client's, it
// refuses what it cannot send before it starts anything, and a session it
// runs reports through the session code (a program that is no helper).
#include <gtest/gtest.h>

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
  }
}

}  // namespace
