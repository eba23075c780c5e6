// --elevate on Linux, with a stand-in for pkexec found on PATH the way the
// client finds pkexec: its refusals become clear errors, the time taken at
// the authorisation prompt does not count against the connect time, and a
// client that already runs as root starts the helper directly.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "client/cli/client_test_support.h"

namespace kestrel_client {
namespace {

constexpr int kChildLimitMs = 60000;

std::wstring wide(const std::string& text) {
  std::wstring out;
  util::fromUtf8(text, out);
  return out;
}

// Role: runs kestrel-client with args[3...] and checks its exit status
// (args[1]) and a phrase of its stderr (args[2]); "drop" as args[0] runs it
// as an unprivileged user where the test can. 0 when both match; otherwise
// what went wrong is printed and the status is not 0.
int elevatedClient(const std::vector<std::wstring>& args) {
  if (args.size() < 3)
    return 100;
  if (args[0] == L"drop" && client_test::canRunAsAnotherUser() && !client_test::becomeAnotherUser())
    return 101;
  const int expected = std::stoi(utf8(args[1]));
  const std::string phrase = utf8(args[2]);
  std::ostringstream out;
  std::ostringstream err;
  const int status = runClientCli(Args(args.begin() + 3, args.end()), out, err);
  if (status == expected && contains(err.str(), phrase))
    return 0;
  std::cerr << "status " << status << " (expected " << expected << "), stderr without '" << phrase
            << "':\n"
            << err.str() << std::flush;
  return 102;
}
KESTREL_TEST_CHILD(elevated_client, elevatedClient);

void writeScript(const std::wstring& path, const std::string& text) {
  testing_support::writeFileBytes(path, text);
  std::string name;
  util::toUtf8(path, name);
  ASSERT_EQ(0, ::chmod(name.c_str(), 0755));
}

// A pkexec that, like the real one, closes every descriptor above 2 only
// once the authorisation is over (it marks them close-on-exec before it
// executes the program), after a prompt of `promptSeconds`; then it ends
// with `exitCode`, or executes the program when that is empty.
std::string fakePkexec(const char* promptSeconds, const char* exitCode) {
  std::string text = "#!/bin/bash\nsleep " + std::string(promptSeconds) + "\n";
  if (exitCode[0] != '\0')
    return text + "exit " + exitCode + "\n";
  return text +
         "for fd in /proc/$$/fd/*; do n=${fd##*/}; if [ \"$n\" -gt 2 ]; then eval \"exec "
         "$n>&-\"; fi; done\nexec \"$@\"\n";
}

TEST(ClientElevate, ExplainsPkexecAndTimesTheHelperNotThePrompt) {
  testing_support::ScopedTempDir folder;
  const std::wstring bin = folder.file(L"bin");
  std::filesystem::create_directory(std::filesystem::path(bin));
  std::filesystem::permissions(std::filesystem::path(bin), std::filesystem::perms(0755));
  const std::wstring pkexec = bin + L"/pkexec";
  // A helper that runs but never connects.
  const std::wstring silent = folder.file(L"silent-helper");
  writeScript(silent, "#!/bin/sh\nexec sleep 60\n");
  const std::wstring helper = testing_support::builtProgram(L"kestrel-helper");
  const std::wstring probe = testing_support::builtProgram(L"kestrel-probe");
  const std::string connectMs = "1500";
  const struct {
    const char* name;
    std::string script;
    std::wstring helper;
    int status;
    std::string phrase;
  } cases[] = {
      {"authorisation refused", fakePkexec("0", "126"), probe, 4,
       "error: pkexec: authorisation was refused (exit status 126)"},
      {"no agent, or cancelled", fakePkexec("0", "127"), probe, 4,
       "error: pkexec: no authentication agent, or the request was cancelled (exit status 127)"},
      // The prompt takes longer than the connect time; the helper then
      // connects (and refuses this unsigned client).
      {"a slow prompt", fakePkexec("2.5", ""), helper, 9, "checked here: "},
      // Once the helper runs, the connect time is kept.
      {"a helper that never connects", fakePkexec("0", ""), silent, 5,
       "the helper did not connect within " + connectMs + " ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeScript(pkexec, c.script);
    const auto started = std::chrono::steady_clock::now();
    testing_support::ChildProcess client(
        util::ownProgramPath(),
        testing_support::childArgs(
            "elevated_client", {L"drop", std::to_wstring(c.status), wide(c.phrase), L"--elevate",
                                L"--helper=" + c.helper, L"--connect-timeout=" + wide(connectMs),
                                L"--exit-timeout=2000"}),
        {{L"PATH", bin + L":/usr/bin:/bin"}});
    ASSERT_TRUE(client.started());
    const testing_support::ChildResult ended = client.wait(kChildLimitMs);
    EXPECT_FALSE(ended.timedOut);
    EXPECT_EQ(0u, ended.exitCode);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }

  // A client that already runs as root needs no pkexec: one that would
  // refuse is not even asked, and the helper (here a program that ends at
  // once) is started directly.
  if (::geteuid() == 0) {
    writeScript(pkexec, fakePkexec("0", "126"));
    testing_support::ChildProcess client(
        util::ownProgramPath(),
        testing_support::childArgs(
            "elevated_client",
            {L"stay", L"5", L"the helper ended with exit code 0 before it connected", L"--elevate",
             L"--helper=" + probe, L"--connect-timeout=20000"}),
        {{L"PATH", bin + L":/usr/bin:/bin"}});
    ASSERT_TRUE(client.started());
    const testing_support::ChildResult ended = client.wait(kChildLimitMs);
    EXPECT_FALSE(ended.timedOut);
    EXPECT_EQ(0u, ended.exitCode);
  }
}

}  // namespace
}  // namespace kestrel_client
