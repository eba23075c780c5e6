// The helper's command-line table, as helperMain uses it to find its pipe
// name.
//
// Input: the argument vector, one argument per NUL-separated piece (UTF-8);
// the first piece is the program name.
//
// Checked: every key in the table comes from an argument "--key=value" with
// both parts non-empty and the value is the one that argument gave; parse
// fails exactly when such a key repeats, and otherwise every such argument
// is in the table; the count matches; setValue then getValue round-trips.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/cmd_line_parser.h"
#include "fuzz/fuzz_support.h"

using fuzz_support::describe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::wstring> args;
  for (const std::string& piece : fuzz_support::split(data, size, '\0'))
    args.push_back(fuzz_support::wideText(piece));
  std::vector<const wchar_t*> argv;
  for (const std::wstring& arg : args)
    argv.push_back(arg.c_str());

  CmdLineParser parser;
  const bool parsed = parser.parse(static_cast<int>(argv.size()), argv.data());

  // The "--key=value" arguments in order, key cut at the first '='.
  std::vector<std::pair<std::wstring, std::wstring>> pairs;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    const size_t eq = arg.find(L'=');
    if (arg.compare(0, 2, L"--") != 0 || eq == std::wstring::npos || eq == 2 ||
        eq + 1 == arg.size())
      continue;
    pairs.emplace_back(arg.substr(2, eq - 2), arg.substr(eq + 1));
  }
  std::map<std::wstring, std::wstring> first;
  bool repeated = false;
  size_t kept = 0;  // pairs before the first repetition
  for (const auto& pair : pairs) {
    if (!first.emplace(pair).second) {
      repeated = true;
      break;
    }
    ++kept;
  }

  FUZZ_REQUIRE(parsed == !repeated, "parse result", parsed ? "accepted a repeated key" : "refused");
  FUZZ_REQUIRE(
      parser.getCount() == first.size(), "count",
      std::to_string(parser.getCount()) + " keys, " + std::to_string(first.size()) + " given");
  for (size_t i = 0; i < kept; ++i) {
    std::wstring value;
    FUZZ_REQUIRE(parser.hasKey(pairs[i].first), "a key is missing", describe(pairs[i].first));
    FUZZ_REQUIRE(parser.getValue(pairs[i].first, value) && value == pairs[i].second,
                 "a value differs", describe(pairs[i].first) + " = " + describe(value));
  }

  std::wstring pipeName;
  if (parser.getValue(L"pipename", pipeName))
    FUZZ_REQUIRE(!pipeName.empty(), "an empty pipe name");

  if (args.size() >= 2 && !args[0].empty() && !args[1].empty()) {
    std::wstring value;
    FUZZ_REQUIRE(
        parser.setValue(args[0], args[1]) && parser.getValue(args[0], value) && value == args[1],
        "setValue then getValue", describe(args[0]));
  }
  return 0;
}
