// The Windows command-line rules the launcher relies on: the splitter, the
// line the launcher builds and the program name it reads back from it.
//
// Input: UTF-8 (NUL bytes kept). As a whole it is a command line to split;
// cut at each newline it is a program path followed by its arguments.
//
// Checked:
// - the split never makes more text than the line holds, gives no
//   arguments only for an empty line, and without quotes it is a plain split
//   at blanks and tabs;
// - arguments quoted by the usual Windows rules (a run of backslashes
//   doubled before a quote or the end, a quote escaped, blanks inside quotes)
//   behind a quoted program name split back into the same arguments;
// - programNamedBy(buildCommandLine(path, args)) is path for a path without
//   a double quote or NUL, and never path otherwise, so the launcher starts
//   exactly the file it checked or refuses;
// - the launcher's unquoted line splits into path and args when no
//   argument holds a blank, a tab or a quote.
#include <cstdint>
#include <string>
#include <vector>

#include "actions/command_line.h"
#include "actions/process_launcher.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/windows_quoting.h"

using fuzz_support::describe;

namespace {

bool isBlank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

std::string describeWords(const std::vector<std::wstring>& words) {
  std::string out = "[";
  for (const std::wstring& word : words)
    out += (out.size() > 1 ? ", " : "") + describe(word);
  return out + "]";
}

// The program name up to the first blank, then every run of other
// characters.
std::vector<std::wstring> splitAtBlanks(const std::wstring& line) {
  std::vector<std::wstring> words;
  size_t pos = 0;
  while (pos < line.size() && !isBlank(line[pos]))
    ++pos;
  words.push_back(line.substr(0, pos));
  std::wstring word;
  for (; pos < line.size(); ++pos) {
    if (!isBlank(line[pos])) {
      word += line[pos];
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty())
    words.push_back(word);
  return words;
}

void checkSplit(const std::wstring& line) {
  const std::vector<std::wstring> words = splitWindowsCommandLine(line);
  FUZZ_REQUIRE(words.empty() == line.empty(), "no words only for an empty line", describe(line));
  size_t characters = 0;
  for (const std::wstring& word : words)
    characters += word.size();
  FUZZ_REQUIRE(characters <= line.size(), "the split made text", describe(line));
  if (line.find(L'"') == std::wstring::npos && !line.empty()) {
    FUZZ_REQUIRE(words == splitAtBlanks(line), "a line without quotes splits at blanks",
                 describe(line) + " gave " + describeWords(words));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkSplit(fuzz_support::wideText(data, size));

  std::vector<std::wstring> words;
  for (const std::string& piece : fuzz_support::split(data, size, '\n'))
    words.push_back(fuzz_support::wideText(piece));
  const std::wstring path = words.front();
  const std::vector<std::wstring> args(words.begin() + 1, words.end());
  const bool plainPath = path.find_first_of(std::wstring(L"\"\0", 2)) == std::wstring::npos;

  if (path.find(L'"') == std::wstring::npos) {
    std::wstring quoted = L"\"" + path + L"\"";
    for (const std::wstring& arg : args)
      quoted += L" " + testing_support::quoteWindowsArgument(arg);
    FUZZ_REQUIRE(splitWindowsCommandLine(quoted) == words, "quoted arguments do not split back",
                 describe(quoted) + " gave " + describeWords(splitWindowsCommandLine(quoted)));
  }

  const std::wstring line = actions_internal::buildCommandLine(path, args);
  const std::wstring program = actions_internal::programNamedBy(line);
  if (plainPath) {
    FUZZ_REQUIRE(program == path, "the launcher's line names another program",
                 describe(line) + " names " + describe(program));
  } else {
    FUZZ_REQUIRE(program != path, "a path with a quote or NUL passes the launcher's check",
                 describe(path));
  }

  bool plainArgs = path.find(L'"') == std::wstring::npos;
  for (const std::wstring& arg : args)
    plainArgs = plainArgs && !arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos;
  if (plainArgs) {
    FUZZ_REQUIRE(splitWindowsCommandLine(line) == words, "the launcher's line splits differently",
                 describe(line) + " gave " + describeWords(splitWindowsCommandLine(line)));
  }
  return 0;
}
