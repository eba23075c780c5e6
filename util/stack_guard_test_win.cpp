// The Windows programs' stack canary (util/stack_guard_win.cpp): set from
// the system before the program runs, and a write past a local buffer ends
// the process with STATUS_STACK_BUFFER_OVERRUN instead of returning.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "util/process_info.h"

extern "C" uintptr_t __stack_chk_guard;

namespace {

constexpr uint32_t kStackBufferOverrun = 0xC0000409;

// Writes count bytes from the start of a 16-byte local buffer. The
// volatile pointer keeps the compiler from seeing the overrun, so the
// function is built as any other with a local array: with a canary.
__attribute__((noinline)) int fill(size_t count) {
  char buffer[16];
  volatile char* p = buffer;
  for (size_t i = 0; i < count; ++i)
    p[i] = 'x';
  return p[0];
}

int overrun(const std::vector<std::wstring>& args) {
  const size_t count = args.empty() ? 16 : static_cast<size_t>(std::stoul(args[0]));
  const int first = fill(count);
  // Reached only when the canary let the function return.
  std::printf("returned %d\n", first);
  return 0;
}
KESTREL_TEST_CHILD(overrun, overrun);

TEST(StackGuardTest, CanaryIsSetUpBeforeTheProgramRuns) {
  // The value it holds until the constructor replaces it.
  EXPECT_NE(__stack_chk_guard, static_cast<uintptr_t>(0x2f8b7c5dU));
  EXPECT_NE(__stack_chk_guard, 0u);
}

TEST(StackGuardTest, WritePastALocalBufferEndsTheProcess) {
  const struct {
    const char* what;
    const wchar_t* bytes;
    uint32_t exitCode;
  } cases[] = {
      {"within the buffer", L"16", 0},
      {"past the canary", L"64", kStackBufferOverrun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ChildResult run = testing_support::runProgram(
        util::ownProgramPath(), testing_support::childArgs("overrun", {c.bytes}), {}, 60000);
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, c.exitCode);
  }
}

}  // namespace
