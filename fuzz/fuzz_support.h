// Shared by the libFuzzer harnesses: turning fuzz bytes into the wide text
// the helper works on, and failing a property so that the fuzzer reports the
// input. Single-threaded except where a harness says otherwise.
#ifndef KESTREL_FUZZ_FUZZ_SUPPORT_H_
#define KESTREL_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_support {

// UTF-8 decoded the way the channel decodes a payload (util::fromUtf8), but
// each NUL byte kept as a NUL character, so that text with embedded NULs
// reaches the code under test too.
std::wstring wideText(const uint8_t* data, size_t size);
std::wstring wideText(const std::string& bytes);

// The input cut at each byte equal to separator; n separators give n + 1
// pieces.
std::vector<std::string> split(const uint8_t* data, size_t size, char separator);

// Printable form of a wide string for a failure message.
std::string describe(const std::wstring& text);

// Prints "property failed: what" (and detail, if any) and aborts, so that
// libFuzzer keeps the input as a crash.
[[noreturn]] void fail(const char* what, const std::string& detail = std::string());

}  // namespace fuzz_support

// Fails with `what` unless condition holds. An optional third argument, a
// std::string describing the case, is only evaluated on failure.
#define FUZZ_REQUIRE(condition, what, ...)       \
  do {                                           \
    if (!(condition))                            \
      ::fuzz_support::fail(what, ##__VA_ARGS__); \
  } while (false)

#endif  // KESTREL_FUZZ_FUZZ_SUPPORT_H_
