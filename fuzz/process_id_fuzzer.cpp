// The parser of the process id a client names in its AUTH message.
//
// Input: the pid text as UTF-8 (NUL bytes kept).
//
// Checked: a non-zero id printed in decimal is the text without its leading
// zeros, so the id can be named in one way only; and a text of decimal
// digits only whose value is a non-zero 32-bit number gives that number.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "trust/process_verification.h"

using fuzz_support::describe;

namespace {

std::wstring withoutLeadingZeros(const std::wstring& text) {
  const size_t first = text.find_first_not_of(L'0');
  return first == std::wstring::npos ? std::wstring() : text.substr(first);
}

bool onlyDigits(const std::wstring& text) {
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9')
      return false;
  }
  return !text.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring text = fuzz_support::wideText(data, size);
  const uint32_t pid = trust_internal::parseProcessId(text);
  const std::wstring significant = withoutLeadingZeros(text);
  if (pid != 0) {
    FUZZ_REQUIRE(std::to_wstring(pid) == significant, "the id does not print as the text",
                 std::to_string(pid) + " from " + describe(text));
  }
  // Compared as text: a number of at most ten digits fits 32 bits when it
  // sorts no later than the largest one.
  const bool fits = significant.size() < 10 ||
                    (significant.size() == 10 && significant <= std::wstring(L"4294967295"));
  if (onlyDigits(text) && !significant.empty() && fits)
    FUZZ_REQUIRE(std::to_wstring(pid) == significant, "a valid id was refused", describe(text));
  return 0;
}
