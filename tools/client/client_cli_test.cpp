// kestrel-client's own logic: the command line, the documents it builds and
// reads, who the pipes admit, and how each way a session can end maps to an
// exit status. The session runs against a scripted helper: a thread of this
// process that speaks through the helper's real channel (CommBridgeImpl) on
// real pipes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/comm_bridge.h"
#include "util/path.h"
#include "util/process_info.h"
#include "ipc/ipc_packet.h"
#include "ipc/pipe_transport.h"
#include "tests/support/com_test.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"
#include "tests/support/watchdog.h"
#include "tools/client/client_channel.h"
#include "tools/client/client_cli.h"
#include "tools/client/client_cli_test_platform.h"
#include "protocol/client_documents.h"
#include "tools/client/client_json.h"
#include "tools/client/client_session.h"
#include "tools/client/client_system.h"
#include "tools/client/log_reader.h"
#include "trust/auth_token.h"
#include "trust/code_signature.h"
#include "util/text.h"
#include "xml/xml_document.h"

namespace kestrel_client {

// Lets EXPECT_EQ compare actions, and vectors of them, field by field: path, arguments in order
// and the wait flag.
bool operator==(const RunAction& a, const RunAction& b) {
  return a.path == b.path && a.args == b.args && a.wait == b.wait;
}

// gtest finds this by argument-dependent lookup and uses it in failure messages; it prints the
// count of arguments rather than each one.
void PrintTo(const RunAction& action, std::ostream* os) {
  std::string path;
  util::toUtf8(action.path, path);
  *os << "{" << path << ", " << action.args.size() << " args, wait " << action.wait << "}";
}

namespace {

using Args = std::vector<std::wstring>;

// Wide to UTF-8, for messages and for comparing with the narrow output.
std::string utf8(const std::wstring& text) {
  std::string out;
  util::toUtf8(text, out);
  return out;
}

// True when part occurs anywhere in text; most output checks below look for pieces rather than
// whole lines.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// A reader for the JSON lines of --json, written apart from the client's
// writer so that it checks it: one object of strings, integers and booleans
// per line, as RFC 8259 has them.

struct JsonValue {
  // Says which one of the fields below carries the value; the others keep their defaults, so
  // equality compares like with like.
  enum class Kind { kString, kNumber, kBool };
  // A default-built value is an empty string, which jText relies on when it sets only text.
  Kind kind = Kind::kString;
  std::string text;  // decoded, UTF-8
  long long number = 0;
  bool boolean = false;
};

// All four fields are compared, so a number 3 and a string "3" never match; the case where codes
// that are not numbers stay text relies on this.
bool operator==(const JsonValue& a, const JsonValue& b) {
  return a.kind == b.kind && a.text == b.text && a.number == b.number && a.boolean == b.boolean;
}

// Prints a value as JSON-like text in failure messages; string text is shown without escapes.
void PrintTo(const JsonValue& value, std::ostream* os) {
  switch (value.kind) {
    case JsonValue::Kind::kString:
      *os << '"' << value.text << '"';
      break;
    case JsonValue::Kind::kNumber:
      *os << value.number;
      break;
    case JsonValue::Kind::kBool:
      *os << (value.boolean ? "true" : "false");
      break;
  }
}

// Builders for expected values, each setting the kind and its one field.
JsonValue jText(const std::string& text) {
  JsonValue value;
  value.text = text;
  return value;
}
// The wide form converts to UTF-8 first, since the reader stores decoded text that way.
JsonValue jText(const std::wstring& text) {
  return jText(utf8(text));
}
JsonValue jNumber(long long number) {
  JsonValue value;
  value.kind = JsonValue::Kind::kNumber;
  value.number = number;
  return value;
}
JsonValue jBool(bool boolean) {
  JsonValue value;
  value.kind = JsonValue::Kind::kBool;
  value.boolean = boolean;
  return value;
}

using JsonFields = std::vector<std::pair<std::string, JsonValue>>;

// Encodes one code point in one to four bytes. U+00E9 gives 0xC3 (0xC0 | 0xE9 >> 6) and 0xA9 (0x80
// | 0x29), and U+1F600 gives F0 9F 98 80. Callers pass only what readString decodes, which is at
// most U+10FFFF and never a lone surrogate.
void appendUtf8(std::string& out, uint32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

// Reads one line holding one JSON object of strings, integers and booleans, with a cursor at_ that
// each private reader moves past what it accepts. It keeps a reference to the line, which must
// outlive the reader; a temporary string lasts for the full expression that uses it.
class JsonLineReader {
 public:
  explicit JsonLineReader(const std::string& line) : line_(line) {}

  // Rebuilds fields from scratch and returns true only when the whole line is one object followed
  // by nothing but blanks; on false, fields may hold what was read before the fault.
  bool readObject(JsonFields& fields) {
    fields.clear();
    // Raw text must be UTF-8 already: it survives the round trip unchanged.
    std::wstring wide;
    // A lone byte 0xC3 fails here, before any parsing.
    if (!util::fromUtf8(line_, wide) || utf8(wide) != line_)
      return false;
    space();
    if (!take('{'))
      return false;
    space();
    // An empty object ends here, and "{}" must still be the whole line.
    if (take('}'))
      return atEnd();
    for (;;) {
      std::string key;
      JsonValue value;
      space();
      if (!readString(key))
        return false;
      space();
      if (!take(':'))
        return false;
      space();
      if (!readValue(value))
        return false;
      fields.emplace_back(key, value);
      space();
      // After a comma another key must follow, so a trailing comma before the brace fails in
      // readString.
      if (take(','))
        continue;
      // Anything after the closing brace other than blanks, such as " x", makes the line invalid.
      return take('}') && atEnd();
    }
  }

 private:
  // Consumes c only when it is the next character; the cursor never moves past the end.
  bool take(char c) {
    if (at_ < line_.size() && line_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Matches a literal word at the cursor; a compare that runs past the end compares a shorter
  // rest, so a cut word such as "tru" fails.
  bool takeWord(const char* word) {
    const std::string text(word);
    if (line_.compare(at_, text.size(), text) != 0)
      return false;
    at_ += text.size();
    return true;
  }
  // Only blank and tab count as space; a line from linesOf holds no line end.
  void space() {
    while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t'))
      ++at_;
  }
  bool atEnd() {
    space();
    return at_ == line_.size();
  }
  // Reads exactly four hex digits of either case into unit, so "00e9" gives 0xE9. The size
  // subtraction cannot wrap because at_ never passes the end.
  bool hex4(uint32_t& unit) {
    if (line_.size() - at_ < 4)
      return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = line_[at_++];
      unit <<= 4;
      if (c >= '0' && c <= '9')
        unit |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        unit |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        unit |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  // Appends the decoded string to out. Raw bytes below 0x20 are refused, so a literal tab fails
  // while the escape \t passes; other bytes are copied as they are, already checked as UTF-8.
  bool readString(std::string& out) {
    if (!take('"'))
      return false;
    while (at_ < line_.size()) {
      const unsigned char c = static_cast<unsigned char>(line_[at_++]);
      if (c == '"')
        return true;
      if (c < 0x20)
        return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ == line_.size())
        return false;
      const char escape = line_[at_++];
      // The two strings pair by position: 'n' is at index 5 in simple and maps to the line feed at
      // index 5 in meaning.
      const std::string simple = "\"\\/bfnrt";
      const std::string meaning = "\"\\/\b\f\n\r\t";
      if (simple.find(escape) != std::string::npos) {
        out += meaning[simple.find(escape)];
        continue;
      }
      uint32_t unit = 0;
      // Any other escape letter such as \x fails, and so does a low surrogate with no high one
      // before it.
      if (escape != 'u' || !hex4(unit) || (unit >= 0xDC00 && unit <= 0xDFFF))
        return false;
      // A high surrogate must be followed directly by an escaped low one: D83D and DE00 give
      // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        uint32_t low = 0;
        if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
          return false;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      appendUtf8(out, unit);
    }
    // The line ended before the closing quote.
    return false;
  }
  // Chooses by the next character: a quote starts a string, then the words true and false are
  // tried, and anything else must be an integer.
  bool readValue(JsonValue& value) {
    if (at_ < line_.size() && line_[at_] == '"') {
      value.kind = JsonValue::Kind::kString;
      return readString(value.text);
    }
    // "tru" matches neither word and then fails as a number with no digits.
    for (bool word : {true, false}) {
      if (takeWord(word ? "true" : "false")) {
        value.kind = JsonValue::Kind::kBool;
        value.boolean = word;
        return true;
      }
    }
    // Integers only, which is all the client writes.
    value.kind = JsonValue::Kind::kNumber;
    // Reads an optional minus, then 1 to 18 digits. The limit keeps stoll within long long, and a
    // leading zero is refused unless it is the only digit: "01" fails, while "0" and "-0" pass.
    const bool negative = take('-');
    const size_t start = at_;
    while (at_ < line_.size() && line_[at_] >= '0' && line_[at_] <= '9')
      ++at_;
    const size_t digits = at_ - start;
    if (digits == 0 || digits > 18 || (digits > 1 && line_[start] == '0'))
      return false;
    // A fraction is not read: "1.5" yields 1 here, and readObject then fails on the '.', which is
    // neither comma nor brace.
    value.number = std::stoll(line_.substr(start, digits)) * (negative ? -1 : 1);
    return true;
  }

  // Referenced, not copied; see the class comment for the lifetime this needs.
  const std::string& line_;
  size_t at_ = 0;
};

// The lines of a text that must end with a line end.
std::vector<std::string> linesOf(const std::string& text) {
  // Splits at each '\n' and drops it. A text without a final line end fails the test but still
  // returns the lines before it, and empty text gives none.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "the last line has no line end: " << text.substr(start);
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Every line of `out` as one JSON object; a line that is not one fails the
// test.
std::vector<JsonFields> jsonEvents(const std::string& out) {
  // A line that is not an object still adds an entry, so the count of events stays the count of
  // lines.
  std::vector<JsonFields> events;
  for (const std::string& line : linesOf(out)) {
    JsonFields fields;
    EXPECT_TRUE(JsonLineReader(line).readObject(fields)) << "not a JSON object: " << line;
    events.push_back(fields);
  }
  return events;
}

// Valid lines must also give exactly the listed fields, in order. The invalid ones cover a raw
// control byte, bad UTF-8, bad escapes and surrogates, an open string, a leading zero, a fraction,
// a cut word, a trailing comma, text after the object, a bare key and a top-level array.
TEST(ClientJsonReader, AcceptsJsonAndRefusesWhatIsNot) {
  // The reader the tests rely on has to tell the two apart itself.
  const struct {
    std::string line;
    bool valid;
    JsonFields fields;
  } cases[] = {
      {"{}", true, {}},
      {R"({"a":"x","n":-12,"t":true,"f":false})",
       true,
       {{"a", jText("x")}, {"n", jNumber(-12)}, {"t", jBool(true)}, {"f", jBool(false)}}},
      {R"( { "a" : "\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00" } )",
       true,
       {{"a", jText("\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80")}}},
      {"{\"a\":\"\xC3\xA9\"}", true, {{"a", jText("\xC3\xA9")}}},
      {"{\"a\":\"tab\there\"}", false, {}},
      {"{\"a\":\"\xC3\"}", false, {}},
      {R"({"a":"\x41"})", false, {}},
      {R"({"a":"\ude00"})", false, {}},
      {R"({"a":"\ud83dx"})", false, {}},
      {R"({"a":"open})", false, {}},
      {R"({"a":01})", false, {}},
      {R"({"a":1.5})", false, {}},
      {R"({"a":tru})", false, {}},
      {R"({"a":1,})", false, {}},
      {R"({"a":1} x)", false, {}},
      {R"({a:1})", false, {}},
      {R"(["a"])", false, {}},
  };
  // For invalid lines the fields are not compared, since they may be half filled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    JsonFields fields;
    EXPECT_EQ(c.valid, JsonLineReader(c.line).readObject(fields));
    if (c.valid) {
      EXPECT_EQ(c.fields, fields);
    }
  }
}

TEST(ClientJson, EscapesStringsAndKeepsUtf8) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain text", R"("plain text")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(C:\dir\"q")", R"("C:\\dir\\\"q\"")"},
      {"line ends and tab", "a\r\n\tb", R"("a\u000d\u000a\u0009b")"},
      {"every other control", std::string("\x01\x08\x0c\x1b\x1f", 5),
       R"("\u0001\u0008\u000c\u001b\u001f")"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
      {"DEL and slash stay", "\x7f/", "\"\x7f/\""},
      {"non-ASCII stays UTF-8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a stray byte",
       "a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"a cut sequence at the end", "\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"an overlong form", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"a surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"the last code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string literal = jsonString(c.in);
    EXPECT_EQ(c.out, literal);
    JsonFields fields;
    // The literal is also placed as the value of a one-field object, so the independent reader
    // must accept it.
    ASSERT_TRUE(JsonLineReader("{\"k\":" + literal + "}").readObject(fields)) << literal;
  }
}

// Wide text is converted to UTF-8 before escaping, and a NUL inside a wide string stays and is
// escaped.
TEST(ClientJson, WideTextBecomesUtf8AndObjectsKeepTheirOrder) {
  const struct {
    std::wstring in;
    std::string out;
  } cases[] = {
      {L"\u00e9\u20ac", "\"\xC3\xA9\xE2\x82\xAC\""},
      {L"\U0001F600", "\"\xF0\x9F\x98\x80\""},
      {std::wstring(L"a\0\"b", 4), R"("a\u0000\"b")"},
      {L"<x>\r\n</x>", R"("<x>\u000d\u000a</x>")"},
  };
  // Only the literal is checked here; the reader was exercised by the test before.
  for (const auto& c : cases)
    EXPECT_EQ(c.out, jsonString(c.in)) << c.out;

  // JsonObject keeps fields in the order they were added and writes 4294967295 as a plain integer,
  // beyond the 32-bit range.
  EXPECT_EQ("{}", JsonObject().text());
  EXPECT_EQ(
      "{\"event\":\"x\",\"n\":-7,\"big\":4294967295,\"w\":\"\xC3\xA9\\\"\",\"t\":true,"
      "\"f\":false}",
      JsonObject()
          .addString("event", "x")
          .addNumber("n", -7)
          .addNumber("big", 4294967295LL)
          .addString("w", L"\u00e9\"")
          .addBool("t", true)
          .addBool("f", false)
          .text());
}

// ---------------------------------------------------------------------------
// The command line.

struct ParseCase {
  // One case of the action parser: the arguments, whether help ends the reading, and the actions
  // expected.
  const char* name;
  Args args;
  bool help;
  std::vector<RunAction> actions;
};

// Without --helper the client looks beside itself, then (Linux) where a
// package puts the helper: PREFIX/libexec/kestrel beside PREFIX/bin.
TEST(ClientCommandLine, FindsTheHelperBesideItOrWhereAPackagePutsIt) {
  // expectedPlace indexes the places this target lists. When neither file exists, the first place
  // is expected, so that the error names it.
  const struct {
    const char* name;
    bool beside;
    bool installed;
    size_t expectedPlace;
  } cases[] = {
      {"beside the client", true, false, 0},
      {"beside wins over installed", true, true, 0},
      {"where a package puts it", false, true, kDefaultHelperPlaceCount - 1},
      {"nowhere: the first place, for the error", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedTempDir prefix;
    const std::wstring bin = prefix.file(L"bin");
    // Every case gets a fresh prefix folder with a bin folder in it, which plays the client's own
    // folder.
    ASSERT_EQ(util::createDirectoryTree(bin), 0);
    // The places as this target names them, made absolute under prefix.
    std::vector<std::wstring> places;
    // Each place is turned into a path: one starting with "../" is taken under prefix instead of
    // bin, and each '/' becomes the platform separator.
    for (size_t i = 0; i < kDefaultHelperPlaceCount; ++i) {
      std::wstring place = kDefaultHelperPlaces[i];
      std::wstring path = bin;
      while (place.compare(0, 3, L"../") == 0) {
        path = prefix.path();
        place.erase(0, 3);
      }
      for (wchar_t& ch : place) {
        if (ch == L'/')
          ch = util::kPathSeparator;
      }
      places.push_back(path + util::kPathSeparator + place);
    }
    // Only the existence of the file is checked, so a few bytes are enough.
    if (c.beside)
      testing_support::writeFileBytes(places.front(), "helper");
    if (c.installed) {
      if (places.size() < 2)
        continue;  // this target installs the helper beside the client
      // The folder of the last place is created before its file.
      std::wstring folder = places.back();
      ASSERT_TRUE(util::removeFileSpec(folder));
      ASSERT_EQ(util::createDirectoryTree(folder), 0);
      testing_support::writeFileBytes(places.back(), "helper");
    }
    // defaultHelperPath takes the first place where a file exists, checked in the order listed.
    EXPECT_EQ(defaultHelperPath(bin), places[c.expectedPlace]);
  }
}

// Shows where --wait counts: right after "run" or as the last word. Anywhere else it is an
// argument, as are options and "run" inside an action. In the help case, -h after --elevate ends
// the reading before --bogus is seen.
TEST(ClientCommandLine, ReadsActionsAndTheirWaitFlag) {
  const ParseCase cases[] = {
      {"no arguments", {}, false, {}},
      {"help", {L"--help"}, true, {}},
      {"short help after an option", {L"--elevate", L"-h", L"--bogus"}, true, {}},
      {"program alone", {L"run", L"/p"}, false, {{L"/p", {}, false}}},
      {"wait right after run", {L"run", L"--wait", L"/p", L"a"}, false, {{L"/p", {L"a"}, true}}},
      {"wait as the last word", {L"run", L"/p", L"a", L"--wait"}, false, {{L"/p", {L"a"}, true}}},
      {"wait in the middle is an argument",
       {L"run", L"/p", L"--wait", L"b"},
       false,
       {{L"/p", {L"--wait", L"b"}, false}}},
      {"options after run go to the program",
       {L"run", L"/p", L"--help", L"-v", L"--helper=x"},
       false,
       {{L"/p", {L"--help", L"-v", L"--helper=x"}, false}}},
      {"the word run inside an action is an argument",
       {L"run", L"/p", L"run", L"x"},
       false,
       {{L"/p", {L"run", L"x"}, false}}},
      {"arguments are kept verbatim",
       {L"run", L"/p", L"a b", L"<&>", L"", L"\u00e9\u20ac"},
       false,
       {{L"/p", {L"a b", L"<&>", L"", L"\u00e9\u20ac"}, false}}},
      {"actions separated by ;",
       {L"-v", L"run", L"/p", L"x", L";", L"run", L"--wait", L"/q", L";", L"run", L"r", L"--wait"},
       false,
       {{L"/p", {L"x"}, false}, {L"/q", {}, true}, {L"r", {}, true}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    CliCommand command;
    std::string error;
    // An ASSERT inside the loop stops the whole test at the first case that fails to parse, and
    // prints the reason.
    ASSERT_TRUE(parseCommandLine(c.args, command, error)) << error;
    EXPECT_EQ(c.help, command.help);
    // With help set, the actions are not compared, since the parse stopped early.
    if (!c.help) {
      EXPECT_EQ(c.actions, command.options.actions);
    }
  }
}

// Sets every option once, with the timeout bounds 1 and INT_MAX both accepted.
TEST(ClientCommandLine, ReadsOptions) {
  CliCommand command;
  std::string error;
  ASSERT_TRUE(parseCommandLine(
      {L"--helper=/opt/h", L"--elevate", L"--pipename=P1", L"--connect-timeout=1",
       L"--reply-timeout=22", L"--wait-timeout=333", L"--exit-timeout=2147483647", L"-v"},
      command, error))
      << error;
  const SessionOptions& o = command.options;
  EXPECT_EQ(L"/opt/h", o.helperPath);
  EXPECT_TRUE(o.elevate);
  EXPECT_EQ(L"P1", o.pipeName);
  EXPECT_EQ(1, o.connectTimeoutMs);
  EXPECT_EQ(22, o.replyTimeoutMs);
  EXPECT_EQ(333, o.waitTimeoutMs);
  EXPECT_EQ(2147483647, o.exitTimeoutMs);
  EXPECT_TRUE(o.verbose);
  EXPECT_TRUE(o.actions.empty());

  // The same command is reused; parseCommandLine resets it first, so nothing set above may survive
  // an empty argument list.
  ASSERT_TRUE(parseCommandLine({}, command, error));
  EXPECT_EQ(L"", command.options.helperPath);
  EXPECT_FALSE(command.options.elevate);
  EXPECT_FALSE(command.options.verbose);
  EXPECT_EQ(kDefaultConnectTimeoutMs, command.options.connectTimeoutMs);
  EXPECT_EQ(kDefaultReplyTimeoutMs, command.options.replyTimeoutMs);
  EXPECT_EQ(kDefaultWaitTimeoutMs, command.options.waitTimeoutMs);
  EXPECT_EQ(kDefaultExitTimeoutMs, command.options.exitTimeoutMs);
}

// Covers the output modes and the other options. -q may repeat, --version ends the reading so a
// later unknown option is not seen, and "log" takes every later word as its own. After "run", all
// these words go to the program.
TEST(ClientCommandLine, ReadsOutputExitVersionAndLogOptions) {
  const struct {
    const char* name;
    Args args;
    OutputMode output;
    bool verbose;
    bool exitWithProgram;
    bool version;
    bool log;
    Args logArgs;
    size_t actions;
  } cases[] = {
      {"none", {}, OutputMode::kText, false, false, false, false, {}, 0},
      {"json", {L"--json"}, OutputMode::kJson, false, false, false, false, {}, 0},
      {"json and verbose", {L"-v", L"--json"}, OutputMode::kJson, true, false, false, false, {}, 0},
      {"quiet", {L"--quiet"}, OutputMode::kQuiet, false, false, false, false, {}, 0},
      {"short quiet", {L"-q", L"-q"}, OutputMode::kQuiet, false, false, false, false, {}, 0},
      {"exit with the program",
       {L"--exit-with-program", L"run", L"/p", L"--wait"},
       OutputMode::kText,
       false,
       true,
       false,
       false,
       {},
       1},
      {"exit with the program and no action",
       {L"--quiet", L"--exit-with-program"},
       OutputMode::kQuiet,
       false,
       true,
       false,
       false,
       {},
       0},
      {"version ends the reading",
       {L"--version", L"--bogus"},
       OutputMode::kText,
       false,
       false,
       true,
       false,
       {},
       0},
      {"version after json",
       {L"--json", L"--version"},
       OutputMode::kJson,
       false,
       false,
       true,
       false,
       {},
       0},
      {"log alone", {L"log"}, OutputMode::kText, false, false, false, true, {}, 0},
      {"log takes every word after it",
       {L"log", L"--json", L"run", L"/p", L";"},
       OutputMode::kText,
       false,
       false,
       false,
       true,
       {L"--json", L"run", L"/p", L";"},
       0},
      {"the new options after run go to the program",
       {L"run", L"/p", L"--json", L"-q", L"--version", L"--exit-with-program", L"log"},
       OutputMode::kText,
       false,
       false,
       false,
       false,
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliCommand command;
    std::string error;
    ASSERT_TRUE(parseCommandLine(c.args, command, error)) << error;
    EXPECT_EQ(c.output, command.options.output);
    EXPECT_EQ(c.verbose, command.options.verbose);
    EXPECT_EQ(c.exitWithProgram, command.exitWithProgram);
    EXPECT_EQ(c.version, command.version);
    EXPECT_EQ(c.log, command.log);
    EXPECT_EQ(c.logArgs, command.logArgs);
    EXPECT_EQ(c.actions, command.options.actions.size());
    // None of these argument lists asks for help.
    EXPECT_FALSE(command.help);
  }
}

// Each reason is matched as a part of the error text, so several cases list only its start.
TEST(ClientCommandLine, RefusesBadUsageWithAReason) {
  const struct {
    Args args;
    const char* reason;
  } cases[] = {
      {{L"--bogus"}, "unknown option '--bogus'"},
      {{L"stray"}, "expected an option or 'run', got 'stray'"},
      {{L"--helper="}, "--helper= needs a value"},
      {{L"--pipename="}, "--pipename= needs a value"},
      {{L"--reply-timeout=0"}, "--reply-timeout= needs a number of milliseconds"},
      {{L"--reply-timeout=12a"}, "--reply-timeout= needs a number"},
      {{L"--connect-timeout="}, "--connect-timeout= needs a number"},
      {{L"--wait-timeout=2147483648"}, "--wait-timeout= needs a number"},
      {{L"--exit-timeout=-5"}, "--exit-timeout= needs a number"},
      {{L"run"}, "action 1: 'run' needs the path of a program"},
      {{L"run", L""}, "action 1: 'run' needs the path of a program"},
      {{L"run", L"--wait"}, "action 1: 'run' needs the path of a program"},
      {{L"run", L"-x", L"y"}, "action 1: expected the path of a program after 'run', got '-x'"},
      {{L"run", L"/p", L";"}, "nothing follows the last ';'"},
      {{L"run", L"/p", L";", L"/q"}, "action 2: expected 'run', got '/q'"},
      {{L"run", L"/p", L";", L";", L"run", L"/q"}, "action 2: expected 'run', got ';'"},
      {{L"run", L"/p", L";", L"run", L";", L"run", L"/q"},
       "action 2: 'run' needs the path of a program"},
      {{L"--json", L"--quiet"}, "--quiet and --json do not go together"},
      {{L"-q", L"--json"}, "--quiet and --json do not go together"},
      {{L"--quiet", L"-v"}, "--quiet and --verbose do not go together"},
      {{L"--verbose", L"-q"}, "--quiet and --verbose do not go together"},
      {{L"--json", L"log"}, "expected an option or 'run', got 'log'"},
      {{L"--version=2"}, "unknown option '--version=2'"},
      {{L"--exit-with-program=1"}, "unknown option '--exit-with-program=1'"},
      {{L"--JSON"}, "unknown option '--JSON'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    CliCommand command;
    std::string error;
    // The parse must fail, whatever the command is left holding.
    EXPECT_FALSE(parseCommandLine(c.args, command, error));
    EXPECT_TRUE(contains(error, c.reason)) << error;
  }
}

// Clean arguments give no warning. Each problem argument gives one, in argument order, and a path
// with a quote gives its own.
TEST(ClientCommandLine, WarnsAboutArgumentsTheHelperWillSplit) {
  const struct {
    RunAction action;
    std::vector<std::string> warnings;
  } cases[] = {
      {{L"/p", {L"plain", L"--x=1", L"\u00e9"}, false}, {}},
      {{L"/p", {L"a b"}, false}, {"action 1: the argument 'a b' holds a blank"}},
      {{L"/p", {L"tab\there"}, false}, {"holds a blank or a double quote"}},
      {{L"/p", {L"say\"hi"}, false}, {"holds a blank or a double quote"}},
      {{L"/p", {L""}, false}, {"an empty argument does not reach the program"}},
      {{L"/a\"b", {}, false}, {"the program path holds a double quote"}},
      {{L"/p", {L"x y", L""}, false}, {"'x y'", "empty argument"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.action.path) + " " + std::to_string(c.warnings.size()));
    // Each case is one action, so every label is action 1.
    const std::vector<std::string> warnings = argumentWarnings({c.action});
    ASSERT_EQ(c.warnings.size(), warnings.size());
    for (size_t i = 0; i < warnings.size(); ++i)
      EXPECT_TRUE(contains(warnings[i], c.warnings[i])) << warnings[i];
  }
}

TEST(ClientCommandLine, ExitStatusesAreFixedAndDocumentedInTheHelp) {
  // The numbers are an interface: scripts test for them.
  const struct {
    ExitStatus status;
    int code;
  } expected[] = {
      {ExitStatus::kOk, 0},
      {ExitStatus::kInternalError, 1},
      {ExitStatus::kUsage, 2},
      {ExitStatus::kPipesNotCreated, 3},
      {ExitStatus::kHelperNotStarted, 4},
      {ExitStatus::kHelperNotConnected, 5},
      {ExitStatus::kNoSync, 6},
      {ExitStatus::kNoAuthResponse, 7},
      {ExitStatus::kAuthRefused, 8},
      {ExitStatus::kClientNotTrusted, 9},
      {ExitStatus::kActionFailed, 10},
      {ExitStatus::kChannelBroken, 11},
      {ExitStatus::kNoActionAnswer, 12},
      {ExitStatus::kHelperDidNotExit, 13},
  };
  // kAllExitStatuses must hold exactly these fourteen, in numeric order.
  ASSERT_EQ(sizeof(expected) / sizeof(expected[0]),
            sizeof(kAllExitStatuses) / sizeof(kAllExitStatuses[0]));
  // The help is built once and searched for each status line.
  const std::string help = helpText();
  for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) {
    SCOPED_TRACE(expected[i].code);
    EXPECT_EQ(expected[i].status, kAllExitStatuses[i]);
    EXPECT_EQ(expected[i].code, static_cast<int>(expected[i].status));
    char code[8];
    // The help shows each number padded to two columns, " 5  " for 5, followed by the description.
    std::snprintf(code, sizeof(code), "%2d  ", expected[i].code);
    EXPECT_TRUE(contains(help, code + std::string(describeExitStatus(expected[i].status))));
    // Each description must differ from every earlier one.
    for (size_t j = 0; j < i; ++j)
      EXPECT_STRNE(describeExitStatus(expected[j].status), describeExitStatus(expected[i].status));
  }
  // Every option and the action syntax must be named somewhere in the help.
  for (const char* option :
       {"--helper=PATH", "--elevate", "--pipename=NAME", "--connect-timeout=MS",
        "--reply-timeout=MS", "--wait-timeout=MS", "--exit-timeout=MS", "--verbose", "--help",
        "run [--wait] PROGRAM [ARG...] [--wait]", "--json", "-q, --quiet", "--exit-with-program",
        "--version", "kestrel-client log [ARG...]"}) {
    EXPECT_TRUE(contains(help, option)) << option;
  }
  EXPECT_TRUE(contains(help, utf8(kDefaultHelperFileName)));
  // The log command's own help closes the text.
  const std::string logHelp = logHelpText();
  ASSERT_FALSE(logHelp.empty());
  ASSERT_GE(help.size(), logHelp.size());
  EXPECT_EQ(logHelp, help.substr(help.size() - logHelp.size()));
}

// Names used in JSON must be non-empty, letters only, and distinct across exit statuses and
// refusal causes together. The help must show a sample of the status names and every cause name.
TEST(ClientCommandLine, JsonNamesAreDistinctAndDocumentedInTheHelp) {
  const std::string help = helpText();
  std::vector<std::string> names;
  for (ExitStatus status : kAllExitStatuses)
    names.push_back(exitStatusName(status));
  // The first status, kOk, must be named "ok".
  EXPECT_EQ("ok", names.front());
  for (const char* shown : {"ok", "internalError", "usage", "programExitCode"})
    EXPECT_TRUE(contains(help, shown)) << shown;
  const RefusalCause causes[] = {
      RefusalCause::kQuotedPath,      RefusalCause::kNotFound,
      RefusalCause::kNotARegularFile, RefusalCause::kNotOpened,
      RefusalCause::kNoSignature,     RefusalCause::kSignatureMismatch,
      RefusalCause::kUntrustedChain,  RefusalCause::kWrongPublisher,
      RefusalCause::kUnreadable,      RefusalCause::kTooLarge,
      RefusalCause::kFileSystem,      RefusalCause::kUnsafeInterpreter,
      RefusalCause::kUnsafePlace,     RefusalCause::kPassesHere,
  };
  // Records how many names are exit statuses before the causes are appended.
  const size_t statusNames = names.size();
  for (RefusalCause cause : causes) {
    names.push_back(refusalCauseName(cause));
    EXPECT_TRUE(contains(help, names.back())) << names.back();
  }
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_FALSE(names[i].empty());
    EXPECT_EQ(std::string::npos,
              names[i].find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    for (size_t j = 0; j < i; ++j)
      EXPECT_NE(names[j], names[i]);
  }
  EXPECT_EQ(statusNames, sizeof(kAllExitStatuses) / sizeof(kAllExitStatuses[0]));
}

// An absolute path comes back unchanged, and so does one already made absolute. A relative one
// gains a prefix and keeps its 12 characters at the end, and empty stays empty. Asking for this
// program's path afterwards must give the same answer.
TEST(ClientSystem, MakesPathsAbsoluteWithoutChangingAbsoluteOnes) {
  const std::wstring self = util::ownProgramPath();
  EXPECT_EQ(self, absolutePath(self));
  const std::wstring relative = absolutePath(L"some-program");
  EXPECT_GT(relative.size(), std::wstring(L"some-program").size());
  EXPECT_EQ(L"some-program", relative.substr(relative.size() - 12));
  EXPECT_EQ(relative, absolutePath(relative));
  EXPECT_EQ(L"", absolutePath(L""));
  EXPECT_EQ(self, util::ownProgramPath());
}

// Each name is the prefix with this process id followed by 16 lowercase hex digits, and two calls
// give different names.
TEST(ClientSystem, MakesAFreshPipeNameEachTime) {
  const std::wstring prefix = L"KestrelClient-" + std::to_wstring(util::currentProcessId()) + L"-";
  const std::wstring first = makePipeName();
  const std::wstring second = makePipeName();
  EXPECT_NE(first, second);
  for (const std::wstring& name : {first, second}) {
    ASSERT_EQ(prefix.size() + 16, name.size());
    EXPECT_EQ(prefix, name.substr(0, prefix.size()));
    EXPECT_EQ(std::wstring::npos, name.find_first_not_of(L"0123456789abcdef", prefix.size()));
  }
}

// A fixed time must give a fixed time text and token. The text holds day, month, year, hour and
// minute, so the 30 seconds leave no trace in it.
TEST(ClientToken, MatchesTheWorkedExampleOfTheProtocolGuide) {
  // 06:45:30 UTC on 6 December 2024, in 100 ns units since 1601 (docs/protocol.md).
  const UtcTime time = 133779411300000000ULL;
  std::string text;
  ASSERT_TRUE(formatAuthTimeText(time, text));
  EXPECT_EQ("06122024:06:45", text);
  EXPECT_EQ(L"e6cf22d28be59248263715c71b45693c", computeAuthToken(time));
}

// ---------------------------------------------------------------------------
// Who may hold the other end of the pipes. Any local process can learn the
// pipe names and connect before the helper does; only the process the
// client expects may stay.

// Hang stoppers only: every step here ends as soon as it can.
constexpr int kHangLimitMs = 20000;
// Time for one transfer on connected pipes in the peer test.
constexpr int kTransferMs = 5000;

// How the stranger child ends.
enum StrangerExit : uint32_t {
  // Exit codes of the stranger child, read by the parent test; only the first two mean it was
  // dropped as expected.
  kDroppedAsAnotherUser = 0,
  kDroppedAsSameUser = 1,
  kStrangerNotOpened = 2,
  kStrangerNotDropped = 3,
  kStrangerStillPrivileged = 4,
  kStrangerBadArguments = 5,
};

// Child role: becomes another user where it can, takes the client's pipes
// named args[0] ("out", "in" or "both" in args[1]) the way the helper would,
// and waits until the client drops it.
int pipeStranger(const std::vector<std::wstring>& args) {
  // Any other count of arguments gets its own code.
  if (args.size() != 2)
    return kStrangerBadArguments;
  // Whether this child can switch to another user is decided by the test platform.
  const bool anotherUser = client_test::canRunAsAnotherUser();
  // If switching user was possible but failed, the child stops with code 4 rather than go on with
  // the rights it started with.
  if (anotherUser && !client_test::becomeAnotherUser())
    return kStrangerStillPrivileged;
  // "both" takes both pipes, "out" only NAME_OUT and "in" only NAME_IN.
  const bool takesOut = args[1] != L"in";
  const bool takesIn = args[1] != L"out";
  // PeerEnd opens a pipe the way the helper would; only the pipes asked for are opened.
  client_test::PeerEnd out;
  client_test::PeerEnd in;
  if ((takesOut && !out.open(args[0], ClientPipe::kHelperReads, kHangLimitMs)) ||
      (takesIn && !in.open(args[0], ClientPipe::kHelperWrites, kHangLimitMs)))
    return kStrangerNotOpened;
  // Waits on one pipe it holds, NAME_OUT when it holds both.
  if (!(takesOut ? out : in).waitUntilDropped())
    return kStrangerNotDropped;
  // The exit code tells the parent whether the stranger ran as another user.
  return anotherUser ? kDroppedAsAnotherUser : kDroppedAsSameUser;
}
// Pairs the role name that childArgs passes with pipeStranger.
KESTREL_TEST_CHILD(pipe_stranger, pipeStranger);

// Joins a thread on every way out of a scope, failed assertions included.
class Joined {
 public:
  // Holds a reference, so the thread object must outlive this guard.
  explicit Joined(std::thread& thread) : thread_(thread) {}
  // Skips the join when the thread was already joined, as the test does before reading its result.
  ~Joined() {
    if (thread_.joinable())
      thread_.join();
  }

 private:
  std::thread& thread_;
};

// A waiter thread runs one waitForHelper call while a stranger child takes the pipes and must be
// dropped. This process, the expected peer, then connects within the same call, after which bytes
// pass both ways.
TEST(ClientChannelPeer, DropsAnyOtherProcessAndStillAdmitsTheExpectedOne) {
  // On Linux under root the stranger runs as "nobody", as an attacker on the
  // same machine would; Wine runs every process as the one user of its
  // prefix, so there it is another process of the same user.
  const uint32_t droppedExit =
      client_test::canRunAsAnotherUser() ? kDroppedAsAnotherUser : kDroppedAsSameUser;
  const struct {
    const char* name;
    const wchar_t* takes;
  } cases[] = {
      {"the stranger takes NAME_OUT, where the token and the actions go", L"out"},
      {"the stranger takes NAME_IN", L"in"},
      {"the stranger takes both", L"both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name per case, so no case meets pipes left over from another.
    const std::wstring name = makePipeName();
    ClientChannel client;
    ASSERT_EQ(ClientResult::kOk, client.create(name));
    // The expected process is this one; the stranger is a child.
    client.expectPeer(util::currentProcessId());
    ClientResult waited = ClientResult::kFailed;
    // waited is written by the waiter and read only after the waiter is joined.
    std::thread waiter([&] { waited = client.waitForHelper(kHangLimitMs); });
    // Declared after waiter, so it is destroyed first and joins before the joinable thread object
    // is destroyed, which would end the program.
    Joined joined(waiter);

    // The stranger is this test binary started in its child role, with the pipe name and which
    // pipes to take.
    testing_support::ChildProcess stranger(
        util::ownProgramPath(), testing_support::childArgs("pipe_stranger", {name, c.takes}), {});
    ASSERT_TRUE(stranger.started());
    const testing_support::ChildResult ended = stranger.wait(kHangLimitMs);
    EXPECT_FALSE(ended.timedOut) << "the stranger was never dropped";
    EXPECT_EQ(droppedExit, ended.exitCode);

    // The pipes still listen, and the expected process gets through within
    // the same wait.
    client_test::PeerEnd out;
    client_test::PeerEnd in;
    // Opening both ends from this process completes the one waitForHelper call still running in
    // the waiter.
    ASSERT_TRUE(out.open(name, ClientPipe::kHelperReads, kHangLimitMs));
    ASSERT_TRUE(in.open(name, ClientPipe::kHelperWrites, kHangLimitMs));
    waiter.join();
    ASSERT_EQ(ClientResult::kOk, waited) << resultName(waited);

    std::string bytes;
    // 13 and 15 are the lengths of the two texts.
    ASSERT_EQ(ClientResult::kOk, client.sendRaw("to the helper", kTransferMs));
    ASSERT_TRUE(out.read(13, bytes));
    EXPECT_EQ("to the helper", bytes);
    ASSERT_TRUE(in.write("from the helper"));
    ASSERT_EQ(ClientResult::kOk, client.readRaw(15, bytes, kTransferMs));
    EXPECT_EQ("from the helper", bytes);
  }
}

// Both orders are covered: when another process made the name first, createPipe fails, and a name
// the client holds cannot be made again by another.
TEST(ClientChannelPeer, APipeNameSomeoneElseHoldsIsNeverShared) {
  const struct {
    const char* name;
    ClientPipe pipe;
    bool strangerFirst;
  } cases[] = {
      {"NAME_OUT made by a stranger first", ClientPipe::kHelperReads, true},
      {"NAME_IN made by a stranger first", ClientPipe::kHelperWrites, true},
      {"a stranger's NAME_OUT beside the client's", ClientPipe::kHelperReads, false},
      {"a stranger's NAME_IN beside the client's", ClientPipe::kHelperWrites, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring name = makePipeName();
    // ForeignPipe creates a pipe of the same name without the client's channel.
    client_test::ForeignPipe stranger;
    ClientChannel client;
    if (c.strangerFirst) {
      ASSERT_TRUE(stranger.create(name, c.pipe));
      // Not a second instance of the stranger's pipe, where the helper
      // could land on the stranger's instance.
      EXPECT_EQ(ClientResult::kFailed, client.createPipe(name, c.pipe));
    } else {
      ASSERT_EQ(ClientResult::kOk, client.createPipe(name, c.pipe));
      EXPECT_FALSE(stranger.create(name, c.pipe));
    }
  }
}

// ---------------------------------------------------------------------------
// Documents, read back through the XML layer.

using ClientDocuments = testing_support::ComTest;

// compactXml removes only the layout between tags, so the comparison fixes element order and
// content but not indentation.
TEST_F(ClientDocuments, AuthHoldsIdTokenAndPidInThatOrder) {
  const std::wstring text = buildAuthDocument(L"0123456789abcdef0123456789abcdef", 4242);
  EXPECT_EQ(
      L"<msg><msgId>AUTH</msgId><token>0123456789abcdef0123456789abcdef</token>"
      L"<pid>4242</pid></msg>",
      compactXml(text));
}

TEST_F(ClientDocuments, ActionHasTheLayoutTheHelperReads) {
  EXPECT_EQ(
      L"<action><actionType>createProcess</actionType><actionArgs>"
      L"<execPath>/opt/p</execPath><waitForFinish>true</waitForFinish>"
      L"<cmdArgs><cmdArg>a</cmdArg><cmdArg>--b=1</cmdArg></cmdArgs></actionArgs></action>",
      compactXml(buildActionDocument({L"/opt/p", {L"a", L"--b=1"}, true})));
}

// Paths and arguments with XML special characters, blanks, non-ASCII text and repeated arguments
// must read back unchanged through the XML layer.
TEST_F(ClientDocuments, ActionTextsSurviveTheRoundTrip) {
  const RunAction cases[] = {
      {L"/opt/p", {}, false},
      {L"C:\\Program Files\\p.exe", {L"<&>\"'", L"a b", L"\u00e9\u20ac"}, true},
      {L"/p&q", {L"x", L"x"}, false},
  };
  for (const RunAction& action : cases) {
    SCOPED_TRACE(utf8(action.path));
    const std::wstring text = buildActionDocument(action);
    XmlDocumentPtr doc;
    // The document must parse as XML at all, and its text is shown when it does not.
    ASSERT_TRUE(loadXmlFromString(text, doc)) << utf8(text);
    std::wstring value;
    EXPECT_TRUE(getNodeText(doc, L"/action/actionType", value));
    EXPECT_EQ(L"createProcess", value);
    EXPECT_TRUE(getNodeText(doc, L"/action/actionArgs/execPath", value));
    EXPECT_EQ(action.path, value);
    EXPECT_TRUE(getNodeText(doc, L"/action/actionArgs/waitForFinish", value));
    // The wait flag is written as lowercase true or false.
    EXPECT_EQ(action.wait ? L"true" : L"false", value);
    // Always there, so that the helper does not log a missing element.
    EXPECT_TRUE(hasNodes(doc, L"/action/actionArgs/cmdArgs"));
    std::vector<std::wstring> args;
    // Collects cmdArg[i] from index 0 until a query finds none; the comparison below relies on the
    // query layer counting from 0.
    for (size_t i = 0;; ++i) {
      const std::wstring query = L"/action/actionArgs/cmdArgs/cmdArg[" + std::to_wstring(i) + L"]";
      if (!hasNodes(doc, query))
        break;
      ASSERT_TRUE(getNodeText(doc, query, value));
      args.push_back(value);
    }
    EXPECT_EQ(action.args, args);
  }
}

// Elements may come in any order. A missing signStatus, or any value other than lowercase true,
// reads as false. msgId must be exactly AUTH_RESP and must be an element under msg, and other text
// does not parse.
TEST_F(ClientDocuments, ReadsAuthResponses) {
  const struct {
    const wchar_t* text;
    bool parsed;
    bool admin;
    bool trusted;
  } cases[] = {
      {L"<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus><signStatus>true</signStatus></msg>",
       true, true, true},
      {L"<msg>\r\n\t<msgId>AUTH_RESP</msgId>\r\n\t<eStatus>false</eStatus>\r\n\t"
       L"<signStatus>true</signStatus>\r\n</msg>\r\n",
       true, false, true},
      {L"<msg><signStatus>false</signStatus><eStatus>true</eStatus><msgId>AUTH_RESP</msgId></msg>",
       true, true, false},
      {L"<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus></msg>", true, true, false},
      {L"<msg><msgId>AUTH_RESP</msgId><eStatus>TRUE</eStatus><signStatus>True</signStatus></msg>",
       true, false, false},
      {L"<msg><msgId>SYNC</msgId></msg>", false, false, false},
      {L"<msg><msgId>auth_resp</msgId><signStatus>true</signStatus></msg>", false, false, false},
      {L"<other><msgId>AUTH_RESP</msgId><signStatus>true</signStatus></other>", false, false,
       false},
      {L"<msg msgId=\"AUTH_RESP\"><signStatus>true</signStatus></msg>", false, false, false},
      {L"Terminate channel", false, false, false},
      {L"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    AuthResponse response;
    ASSERT_EQ(c.parsed, parseAuthResponse(c.text, response));
    // The flags are checked on failed parses as well, where both must read false.
    EXPECT_EQ(c.admin, response.helperIsAdmin());
    EXPECT_EQ(c.trusted, response.clientTrusted());
  }
}

// Only "Success" succeeds, and "success" still parses as a failure. A result element and the
// output root are required, and retCode and errCode are kept as text when present.
TEST_F(ClientDocuments, ReadsOutputDocuments) {
  const struct {
    const wchar_t* text;
    bool parsed;
    bool succeeded;
    const wchar_t* retCode;  // null: none
    const wchar_t* errCode;
  } cases[] = {
      {L"<output><result>Success</result></output>", true, true, nullptr, nullptr},
      {L"<output>\r\n\t<result>Success</result>\r\n\t<retCode>3</retCode>\r\n</output>\r\n", true,
       true, L"3", nullptr},
      {L"<output><result>Success</result><retCode>-1</retCode></output>", true, true, L"-1",
       nullptr},
      {L"<output><result>Fail</result></output>", true, false, nullptr, nullptr},
      {L"<output><result>Fail</result><errCode>2</errCode></output>", true, false, nullptr, L"2"},
      {L"<output><result>success</result></output>", true, false, nullptr, nullptr},
      {L"<output/>", false, false, nullptr, nullptr},
      {L"<msg><result>Success</result></msg>", false, false, nullptr, nullptr},
      {L"<output><result>Success</result>", false, false, nullptr, nullptr},
      {L"hello", false, false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    ActionOutput output;
    ASSERT_EQ(c.parsed, parseActionOutput(c.text, output));
    EXPECT_EQ(c.succeeded, output.succeeded());
    EXPECT_EQ(c.retCode != nullptr, output.hasRetCode);
    // Absent codes read as empty text.
    EXPECT_EQ(c.retCode ? c.retCode : L"", output.retCode);
    EXPECT_EQ(c.errCode != nullptr, output.hasErrCode);
    EXPECT_EQ(c.errCode ? c.errCode : L"", output.errCode);
  }
}

// msgId is found only under a msg root, and layout around the element does not matter.
TEST_F(ClientDocuments, ReadsTheMessageId) {
  std::wstring msgId;
  EXPECT_TRUE(readMessageId(L"<msg>\r\n\t<msgId>SYNC</msgId>\r\n</msg>\r\n", msgId));
  EXPECT_EQ(L"SYNC", msgId);
  EXPECT_FALSE(readMessageId(L"<msg/>", msgId));
  EXPECT_FALSE(readMessageId(L"<output><msgId>SYNC</msgId></output>", msgId));
  EXPECT_FALSE(readMessageId(L"SYNC", msgId));
}

// Whitespace runs between a '>' and a '<' are removed; blanks inside text, before the first tag or
// in text without tags stay.
TEST(ClientDocumentText, CompactsOnlyLayoutBetweenTags) {
  const struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"<a>\r\n\t<b>x</b>\r\n</a>\r\n", L"<a><b>x</b></a>"},
      {L"<a> <b> two words </b> </a>", L"<a><b> two words </b></a>"},
      {L"<a>x y</a>", L"<a>x y</a>"},
      {L"  lead", L"  lead"},
      {L"Terminate channel", L"Terminate channel"},
      {L"", L""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.out, compactXml(c.in)) << utf8(c.in);
}

// ---------------------------------------------------------------------------
// Sessions against a scripted helper.

enum class Behaviour {
  // The scripts are ordered by how far the helper gets: not connecting, then the greeting,
  // authentication, actions and the end of the session.
  kEndAtOnce,        // ends without connecting
  kNeverConnect,     // runs, never connects
  kNoSync,           // connects, says nothing
  kWrongGreeting,    // sends AUTH_RESP where SYNC belongs
  kNoAuthResponse,   // SYNC, reads AUTH, says nothing
  kCloseAfterAuth,   // SYNC, reads AUTH, closes the channel
  kUntrusted,        // AUTH_RESP with signStatus false, then closes
  kServe,            // answers each action with the next scripted text
  kSilentOnActions,  // never answers an action
  kCloseOnAction,    // closes the channel when an action arrives
  kIgnoreTerminate,  // stays after "Terminate channel" until killed
};

// What the scripted helper saw; read once its thread has ended.
struct HelperRecord {
  // Filled by the launcher and by the helper's thread; the shared_ptr keeps it alive for the test
  // after the helper is gone.
  bool launched = false;
  HelperLaunch launch;
  bool connected = false;
  std::wstring auth;
  std::vector<std::wstring> actions;
  bool terminateReceived = false;
};

// Acts as the helper process inside this test process. The constructor starts a thread that runs
// serve and then sets done_ under lock_ and notifies, which waitForExit waits for; kill sets
// killed_ and joins.
class ScriptedHelper : public HelperProcess {
 public:
  ScriptedHelper(const std::wstring& pipeName,
                 Behaviour behaviour,
                 std::vector<std::wstring> answers,
                 std::shared_ptr<HelperRecord> record,
                 uint32_t id)
      : id_(id),
        pipeName_(pipeName),
        behaviour_(behaviour),
        answers_(std::move(answers)),
        record_(std::move(record)),
        thread_([this] {
          serve();
          // done_ changes under lock_, so waitForExit cannot miss the notification between its
          // check and its wait.
          std::lock_guard<std::mutex> lock(lock_);
          done_ = true;
          doneChanged_.notify_all();
        }) {}
  // Joining here keeps the thread from outliving the members it uses.
  ~ScriptedHelper() override { kill(); }

  // Reports the id it was given, which need not be this process's, so the client's check of who
  // connects can be tested.
  uint32_t id() const override { return id_; }

  // Succeeds once serve has returned, then joins the thread and always reports exit code 0;
  // returns false when timeoutMs passes first.
  bool waitForExit(int timeoutMs, uint32_t& exitCode) override {
    std::unique_lock<std::mutex> lock(lock_);
    if (!doneChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this] { return done_; }))
      return false;
    lock.unlock();
    join();
    exitCode = 0;
    return true;
  }

  // killed_ is polled by next and waitUntilKilled, so the join returns once serve notices it.
  void kill() override {
    killed_ = true;
    join();
  }

 private:
  // Bounds every wait of the scripted helper, so a test whose client stops talking still ends.
  static constexpr int kGiveUpMs = 10000;

  // Does nothing once the thread has been joined, so kill after waitForExit, and the destructor
  // after kill, do no harm.
  void join() {
    if (thread_.joinable())
      thread_.join();
  }

  // Every document goes out as a session packet; the send result is not checked.
  static void send(CommBridgeImpl& bridge, const std::wstring& text) {
    IPCPacket packet;
    packet.type = wire::kSessionPacketType;
    packet.text = text;
    bridge.SendPacket(packet);
  }

  // The next packet from the client; false once it is gone, this helper is
  // killed, or nothing came for kGiveUpMs.
  bool next(CommBridgeImpl& bridge, IPCPacket& packet) {
    // Polls every 10 ms. kOk returns the packet, a negative result means the channel is gone, and
    // any other result means nothing came yet.
    for (int waited = 0; waited < kGiveUpMs && !killed_; waited += 10) {
      packet = IPCPacket();
      const int result = bridge.ReadPacket(packet);
      if (result == CommBridgeImpl::kOk)
        return packet.type != wire::kLocalPacketType;  // the channel's own notice
      if (result < 0)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Keeps the channel open and reads without answering until next gives up.
  void drain(CommBridgeImpl& bridge) {
    IPCPacket packet;
    while (next(bridge, packet)) {
    }
  }

  void waitUntilKilled() {
    for (int waited = 0; waited < kGiveUpMs && !killed_; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void serve() {
    // kEndAtOnce returns without connecting, so the thread ends and the client sees the helper
    // exit.
    if (behaviour_ == Behaviour::kEndAtOnce)
      return;
    if (behaviour_ == Behaviour::kNeverConnect)
      return waitUntilKilled();
    // The helper's own channel, on this system's real pipe transport.
    CommBridgeImpl bridge(ipc::makeSystemPipeTransport(), 500);
    // If the connection fails, connected stays false and the helper ends.
    if (bridge.Connect(pipeName_) != CommBridgeImpl::kOk)
      return;
    record_->connected = true;
    // kNoSync connects and then only reads, so the client waits for a SYNC that never comes.
    if (behaviour_ == Behaviour::kNoSync)
      return drain(bridge);
    // The SYNC is sent with line ends and a tab, a layout the client must compact when it prints
    // documents as text.
    send(bridge, behaviour_ == Behaviour::kWrongGreeting
                     ? L"<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus>"
                       L"<signStatus>true</signStatus></msg>"
                     : L"<msg>\r\n\t<msgId>SYNC</msgId>\r\n</msg>\r\n");
    IPCPacket packet;
    // The first packet from the client is recorded as AUTH without a check here; the session test
    // checks it afterwards.
    if (!next(bridge, packet))
      return;
    record_->auth = packet.text;
    switch (behaviour_) {
      case Behaviour::kNoAuthResponse:
        // The AUTH is read but never answered.
        return drain(bridge);
      case Behaviour::kCloseAfterAuth:
        // Closing at once is what the client must report as a refusal of its AUTH.
        bridge.Close();
        return;
      case Behaviour::kUntrusted:
        // Tells the client it is not trusted and then closes the channel.
        send(bridge,
             L"<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus>"
             L"<signStatus>false</signStatus></msg>");
        bridge.Close();
        return;
      default:
        break;
    }
    // The trusted answer says the helper is not administrator, which the client treats as no
    // error.
    send(bridge,
         L"<msg><msgId>AUTH_RESP</msgId><eStatus>false</eStatus><signStatus>true</signStatus>"
         L"</msg>");
    // answered counts the scripted answers used; once they run out, every action is answered Fail.
    size_t answered = 0;
    while (next(bridge, packet)) {
      // The terminate text ends the loop; kIgnoreTerminate then stays until killed or until
      // kGiveUpMs passes.
      if (packet.text == wire::kTerminateChannelText) {
        record_->terminateReceived = true;
        if (behaviour_ == Behaviour::kIgnoreTerminate)
          waitUntilKilled();
        return;
      }
      // Every action is recorded before any reply, including those that are then ignored or that
      // end the channel.
      record_->actions.push_back(packet.text);
      if (behaviour_ == Behaviour::kCloseOnAction) {
        bridge.Close();
        return;
      }
      // A silent helper records the action and keeps reading.
      if (behaviour_ == Behaviour::kSilentOnActions)
        continue;
      send(bridge, answered < answers_.size() ? answers_[answered++]
                                              : L"<output><result>Fail</result></output>");
    }
  }

  const uint32_t id_;
  const std::wstring pipeName_;
  const Behaviour behaviour_;
  const std::vector<std::wstring> answers_;
  std::shared_ptr<HelperRecord> record_;
  // Atomic because the client's thread sets it while serve reads it.
  std::atomic<bool> killed_{false};
  std::mutex lock_;
  std::condition_variable doneChanged_;
  bool done_ = false;
  std::thread thread_;  // last: starts once everything above is set
};

// The scripted helper runs in this process, so by default it reports this
// process's id, which is what the client then admits on the pipes.
HelperLauncher scriptedLauncher(Behaviour behaviour,
                                std::vector<std::wstring> answers,
                                std::shared_ptr<HelperRecord> record,
                                uint32_t helperId = util::currentProcessId()) {
  // Copies the script into the launcher; each launch records the launch details and starts a fresh
  // helper, and the error text is never set.
  return [=](const HelperLaunch& launch, std::string&) -> std::unique_ptr<HelperProcess> {
    record->launched = true;
    record->launch = launch;
    return std::make_unique<ScriptedHelper>(launch.pipeName, behaviour, answers, record, helperId);
  };
}

// Answers as the helper writes them; kSuccessRet3 carries line ends and a tab the client must cope
// with.
const wchar_t kSuccess[] = L"<output><result>Success</result></output>";
const wchar_t kSuccessRet3[] =
    L"<output>\r\n\t<result>Success</result>\r\n\t<retCode>3</retCode>\r\n</output>\r\n";
const wchar_t kFailErr2[] = L"<output><result>Fail</result><errCode>2</errCode></output>";
const wchar_t kFail[] = L"<output><result>Fail</result></output>";

// Short limits keep the failure cases quick, and verbose is on so that documents appear in the
// text output.
SessionOptions shortOptions(std::vector<RunAction> actions) {
  SessionOptions options;
  // A path that is never started: the launcher only records it.
  options.helperPath = L"/opt/kestrel/helper";
  options.connectTimeoutMs = 2000;
  options.replyTimeoutMs = 1000;
  options.waitTimeoutMs = 1000;
  options.exitTimeoutMs = 1000;
  options.verbose = true;
  options.actions = std::move(actions);
  return options;
}

// One session scenario: the helper's script, the actions, the expected status and output pieces,
// and what the helper must have received.
struct SessionCase {
  const char* name;
  Behaviour behaviour;
  std::vector<std::wstring> answers;
  std::vector<RunAction> actions;
  ExitStatus status;
  std::vector<std::string> out;  // each must be in stdout
  std::string err;               // must be in stderr; empty: stderr stays empty
  size_t actionsSent;
  bool terminateSent;
};

using ClientSession = testing_support::ComTest;

TEST_F(ClientSession, EachWayASessionEndsHasItsExitStatus) {
  const RunAction waitFor3{L"/opt/probe", {L"--exit=3"}, true};
  const RunAction start{L"/opt/probe", {}, false};
  // In the Fail case the third action is never sent, so two arrive. Sessions that fail before
  // authentication send neither actions nor terminate, and the helper that closes on the first
  // action gets one of the two.
  const SessionCase cases[] = {
      {"a waited action is answered with its exit code",
       Behaviour::kServe,
       {kSuccessRet3},
       {waitFor3},
       ExitStatus::kOk,
       {"helper connected", "  < <msg><msgId>SYNC</msgId></msg>", "SYNC received",
        "AUTH_RESP: eStatus=false signStatus=true", "action 1: run \"/opt/probe\" --exit=3 (wait)",
        "action 1: result=Success retCode=3", "  > Terminate channel", "Terminate channel sent",
        "helper exited with code 0"},
       "",
       1,
       true},
      {"no actions: authenticate and end",
       Behaviour::kServe,
       {},
       {},
       ExitStatus::kOk,
       {"AUTH_RESP: eStatus=false signStatus=true", "Terminate channel sent"},
       "",
       0,
       true},
      {"the first Fail ends the list, the session still ends politely",
       Behaviour::kServe,
       {kSuccess, kFailErr2, kSuccess},
       {start, waitFor3, start},
       ExitStatus::kActionFailed,
       {"action 1: result=Success", "action 2: result=Fail errCode=2", "Terminate channel sent"},
       "action 2 was answered Fail: the program could not be started (system error 2)",
       2,
       true},
      {"a Fail without errCode is a refusal",
       Behaviour::kServe,
       {kFail},
       {start},
       ExitStatus::kActionFailed,
       {"action 1: result=Fail"},
       "action 1 was answered Fail: the helper refused it",
       1,
       true},
      {"helper ends before connecting",
       Behaviour::kEndAtOnce,
       {},
       {start},
       ExitStatus::kHelperNotConnected,
       {"helper started: /opt/kestrel/helper --pipename="},
       "the helper ended with exit code 0 before it connected to the pipes",
       0,
       false},
      {"helper never connects",
       Behaviour::kNeverConnect,
       {},
       {start},
       ExitStatus::kHelperNotConnected,
       {"helper stopped"},
       "the helper did not connect within 2000 ms",
       0,
       false},
      {"no SYNC",
       Behaviour::kNoSync,
       {},
       {start},
       ExitStatus::kNoSync,
       {"helper connected"},
       "no SYNC from the helper within 1000 ms",
       0,
       false},
      {"something else instead of SYNC",
       Behaviour::kWrongGreeting,
       {},
       {start},
       ExitStatus::kNoSync,
       {},
       "expected SYNC, the helper sent: <msg><msgId>AUTH_RESP</msgId>",
       0,
       false},
      {"no AUTH_RESP",
       Behaviour::kNoAuthResponse,
       {},
       {start},
       ExitStatus::kNoAuthResponse,
       {"SYNC received", "AUTH sent: token "},
       "no AUTH_RESP from the helper within 1000 ms",
       0,
       false},
      {"channel closed instead of AUTH_RESP",
       Behaviour::kCloseAfterAuth,
       {},
       {start},
       ExitStatus::kAuthRefused,
       {"AUTH sent: token "},
       "the helper closed the channel instead of answering AUTH",
       0,
       false},
      {"client not trusted",
       Behaviour::kUntrusted,
       {},
       {start},
       ExitStatus::kClientNotTrusted,
       {"AUTH_RESP: eStatus=true signStatus=false", "helper exited with code 0"},
       "the helper does not trust this client's program file",
       0,
       false},
      {"no answer to an action",
       Behaviour::kSilentOnActions,
       {},
       {start},
       ExitStatus::kNoActionAnswer,
       {"action 1: run"},
       "no answer to action 1 within 1000 ms",
       1,
       false},
      {"no answer to a waited action",
       Behaviour::kSilentOnActions,
       {},
       {waitFor3},
       ExitStatus::kNoActionAnswer,
       {},
       "no answer to action 1 within 1000 ms (the helper waits for the program to end)",
       1,
       false},
      {"channel closed while an action waits for its answer",
       Behaviour::kCloseOnAction,
       {},
       {start, start},
       ExitStatus::kChannelBroken,
       {},
       "no answer to action 1: channel closed by the helper",
       1,
       false},
      {"an answer that is no output document",
       Behaviour::kServe,
       {L"hello"},
       {start},
       ExitStatus::kChannelBroken,
       {"  < hello"},
       "the answer to action 1 is not an output document: hello",
       1,
       false},
      {"helper stays after the session",
       Behaviour::kIgnoreTerminate,
       {},
       {},
       ExitStatus::kHelperDidNotExit,
       {"Terminate channel sent"},
       "the helper did not end within 1000 ms after the session; it was stopped",
       0,
       true},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record per case; the launcher and the helper hold it as well.
    auto record = std::make_shared<HelperRecord>();
    std::ostringstream out;
    std::ostringstream err;
    const SessionOptions options = shortOptions(c.actions);
    // Runs the whole session against the scripted helper on real pipes.
    const ExitStatus status =
        runSession(options, scriptedLauncher(c.behaviour, c.answers, record), out, err);
    // Failure messages include both streams, so a wrong status shows what the client said.
    EXPECT_EQ(c.status, status) << out.str() << err.str();
    for (const std::string& line : c.out)
      EXPECT_TRUE(contains(out.str(), line)) << line << "\n--- stdout:\n" << out.str();
    // An empty err in the case means stderr must stay empty, not just that it goes unchecked.
    if (c.err.empty()) {
      EXPECT_EQ("", err.str());
    } else {
      EXPECT_TRUE(contains(err.str(), c.err)) << err.str();
    }

    // Checks that hold for every case: the launch was made as asked, the pipe name has the fresh
    // prefix, and the pipe line was printed.
    ASSERT_TRUE(record->launched);
    EXPECT_EQ(options.helperPath, record->launch.helperPath);
    EXPECT_FALSE(record->launch.elevate);
    // find returning 0 means the name starts with the prefix.
    EXPECT_EQ(0u, record->launch.pipeName.find(L"KestrelClient-"));
    EXPECT_TRUE(contains(
        out.str(),
        "pipes created: " + utf8(pipePath(record->launch.pipeName, ClientPipe::kHelperReads)) +
            " (client writes)"));
    // The actions received must be exactly the documents the client builds, in order.
    ASSERT_EQ(c.actionsSent, record->actions.size());
    for (size_t i = 0; i < record->actions.size(); ++i)
      EXPECT_EQ(buildActionDocument(c.actions[i]), record->actions[i]);
    EXPECT_EQ(c.terminateSent, record->terminateReceived);

    // When an AUTH arrived, its token must validate and its pid must be this process, the client.
    if (!record->auth.empty()) {
      XmlDocumentPtr doc;
      std::wstring value;
      ASSERT_TRUE(loadXmlFromString(record->auth, doc));
      EXPECT_TRUE(getNodeText(doc, L"/msg/msgId", value));
      EXPECT_EQ(L"AUTH", value);
      EXPECT_TRUE(getNodeText(doc, L"/msg/token", value));
      EXPECT_TRUE(validateAuthToken(value)) << utf8(value);
      EXPECT_TRUE(getNodeText(doc, L"/msg/pid", value));
      EXPECT_EQ(std::to_wstring(util::currentProcessId()), value);
    }
  }
}

// The scripted helper is always this process. The launcher reports a matching id, a wrong one or
// 0, to show that the client admits only the process it started.
TEST_F(ClientSession, TalksOnlyToTheProcessItStarted) {
  const struct {
    const char* name;
    uint32_t helperId;  // what the launcher reports; the scripted helper is this process
    ExitStatus status;
    std::string err;
  } cases[] = {
      {"the process that connects is the one started", util::currentProcessId(), ExitStatus::kOk,
       ""},
      {"a process other than the one started connects", util::currentProcessId() + 1,
       ExitStatus::kHelperNotConnected, "before it connected to the pipes"},
      {"the system gave no process id", 0, ExitStatus::kHelperNotStarted,
       "the system did not say which process the helper is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<HelperRecord>();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(c.status,
              runSession(shortOptions({}),
                         scriptedLauncher(Behaviour::kServe, {}, record, c.helperId), out, err))
        << out.str() << err.str();
    EXPECT_TRUE(record->launched);
    if (c.status == ExitStatus::kOk) {
      EXPECT_TRUE(contains(out.str(), "helper connected")) << out.str();
      EXPECT_NE(L"", record->auth);
      EXPECT_EQ("", err.str());
    } else {
      // Nothing was said to whoever was on the other end.
      EXPECT_FALSE(contains(out.str(), "helper connected")) << out.str();
      EXPECT_EQ(L"", record->auth);
      EXPECT_TRUE(contains(err.str(), c.err)) << err.str();
    }
  }
}

// Without verbose, the text output keeps the result lines but drops the document lines marked '
// <' and '  >'.
TEST_F(ClientSession, QuietWithoutVerbose) {
  auto record = std::make_shared<HelperRecord>();
  SessionOptions options = shortOptions({{L"/opt/probe", {}, false}});
  options.verbose = false;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(ExitStatus::kOk,
            runSession(options, scriptedLauncher(Behaviour::kServe, {kSuccess}, record), out, err));
  EXPECT_TRUE(contains(out.str(), "action 1: result=Success"));
  EXPECT_FALSE(contains(out.str(), "  <")) << out.str();
  EXPECT_FALSE(contains(out.str(), "  >")) << out.str();
}

// Both faults are found before anything is launched: a pipe name that another channel holds, and
// an argument of 70000 characters, which the client refuses as bad usage.
TEST_F(ClientSession, FailsBeforeStartingAnything) {
  ClientChannel occupant;
  const std::wstring takenName = makePipeName();
  // occupant holds both pipes of takenName for the whole test.
  ASSERT_EQ(ClientResult::kOk, occupant.create(takenName));

  SessionOptions taken = shortOptions({});
  taken.pipeName = takenName;
  SessionOptions tooLong = shortOptions({{L"/opt/probe", {std::wstring(70000, L'x')}, false}});

  const struct {
    const char* name;
    SessionOptions options;
    ExitStatus status;
    std::string err;
  } cases[] = {
      {"pipe name taken", taken, ExitStatus::kPipesNotCreated,
       "could not create the pipes named " + utf8(takenName)},
      {"action too long", tooLong, ExitStatus::kUsage, "action 1 takes 70"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<HelperRecord>();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(c.status,
              runSession(c.options, scriptedLauncher(Behaviour::kServe, {}, record), out, err));
    EXPECT_TRUE(contains(err.str(), c.err)) << err.str();
    // No helper may start in either case.
    EXPECT_FALSE(record->launched);
  }
}

// A launcher that returns no process but gives an error text; the text must reach stderr after the
// helper path.
TEST_F(ClientSession, ReportsAHelperThatCannotBeStarted) {
  std::ostringstream out;
  std::ostringstream err;
  const HelperLauncher refuse = [](const HelperLaunch&, std::string& error) {
    error = "not today";
    return std::unique_ptr<HelperProcess>();
  };
  EXPECT_EQ(ExitStatus::kHelperNotStarted, runSession(shortOptions({}), refuse, out, err));
  EXPECT_TRUE(contains(err.str(), "could not start the helper /opt/kestrel/helper: not today"))
      << err.str();
}

// Stands for a text only known once the session has run.
const char kPipeToken[] = "$PIPE";
const char kAuthToken[] = "$AUTH";
const char kAction1Token[] = "$ACTION1";
const char kSelfToken[] = "$SELF";

// Replaces a placeholder that is a field's whole text with the recorded pipe name, AUTH document
// or first action, and the first $SELF anywhere in a text with this program's path. For example,
// "file $SELF (its" gets the path in place of $SELF.
JsonFields resolve(JsonFields fields, const HelperRecord& record) {
  for (auto& field : fields) {
    std::string& text = field.second.text;
    if (text == kPipeToken)
      text = utf8(record.launch.pipeName);
    else if (text == kAuthToken)
      text = utf8(record.auth);
    else if (text == kAction1Token)
      text = record.actions.empty() ? "(no action sent)" : utf8(record.actions[0]);
    const size_t self = text.find(kSelfToken);
    if (self != std::string::npos)
      text.replace(self, std::string(kSelfToken).size(), utf8(util::ownProgramPath()));
  }
  return fields;
}

// A document event: direction is "sent" or "received", and text is the document as it went over
// the wire.
JsonFields documentEvent(const char* direction, const std::string& text) {
  return {{"event", jText("document")}, {"direction", jText(direction)}, {"text", jText(text)}};
}
// An error event carries the same message that goes to stderr after "error: ".
JsonFields errorEvent(const std::string& message) {
  return {{"event", jText("error")}, {"message", jText(message)}};
}

// In JSON mode documents appear raw, as the SYNC with its line ends shows, and runSession writes
// no end event; error events also go to stderr.
TEST_F(ClientSession, JsonGivesOneEventPerLineWithEveryDocument) {
  // The connected event reports the pipe name and the id the launcher gave, here this process.
  const JsonFields connected = {{"event", jText("connected")},
                                {"pipeName", jText(kPipeToken)},
                                {"helperPid", jNumber(util::currentProcessId())}};
  const JsonFields sync = documentEvent("received", "<msg>\r\n\t<msgId>SYNC</msgId>\r\n</msg>\r\n");
  const JsonFields auth = documentEvent("sent", kAuthToken);
  const JsonFields trusted = documentEvent(
      "received",
      "<msg><msgId>AUTH_RESP</msgId><eStatus>false</eStatus><signStatus>true</signStatus></msg>");
  const JsonFields action = documentEvent("sent", kAction1Token);
  const JsonFields terminate = documentEvent("sent", "Terminate channel");
  const RunAction waitFor3{L"/opt/probe", {L"--exit=3"}, true};
  const RunAction start{L"/opt/probe", {}, false};
  const struct {
    const char* name;
    Behaviour behaviour;
    std::vector<std::wstring> answers;
    std::vector<RunAction> actions;
    ExitStatus status;
    std::vector<JsonFields> events;
  } cases[] = {
      {"a waited action with its exit code",
       Behaviour::kServe,
       {kSuccessRet3},
       {waitFor3},
       ExitStatus::kOk,
       {connected,
        sync,
        auth,
        trusted,
        action,
        documentEvent("received", utf8(kSuccessRet3)),
        {{"event", jText("action")},
         {"index", jNumber(1)},
         {"path", jText("/opt/probe")},
         {"wait", jBool(true)},
         {"result", jText("Success")},
         {"retCode", jNumber(3)}},
        terminate}},
      {"a failed start with its system error",
       Behaviour::kServe,
       {kFailErr2},
       {start},
       ExitStatus::kActionFailed,
       {connected,
        sync,
        auth,
        trusted,
        action,
        documentEvent("received", utf8(kFailErr2)),
        {{"event", jText("action")},
         {"index", jNumber(1)},
         {"path", jText("/opt/probe")},
         {"wait", jBool(false)},
         {"result", jText("Fail")},
         {"errCode", jNumber(2)}},
        errorEvent("action 1 was answered Fail: the program could not be started (system error 2)"),
        terminate}},
      {"codes that are not numbers stay text",
       Behaviour::kServe,
       {L"<output><result>Success</result><retCode>0x10</retCode></output>"},
       {waitFor3},
       ExitStatus::kOk,
       {connected,
        sync,
        auth,
        trusted,
        action,
        documentEvent("received",
                      "<output><result>Success</result><retCode>0x10</retCode></output>"),
        {{"event", jText("action")},
         {"index", jNumber(1)},
         {"path", jText("/opt/probe")},
         {"wait", jBool(true)},
         {"result", jText("Success")},
         {"retCode", jText("0x10")}},
        terminate}},
      {"no actions",
       Behaviour::kServe,
       {},
       {},
       ExitStatus::kOk,
       {connected, sync, auth, trusted, terminate}},
      {"client not trusted",
       Behaviour::kUntrusted,
       {},
       {start},
       ExitStatus::kClientNotTrusted,
       {connected, sync, auth,
        documentEvent("received",
                      "<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus>"
                      "<signStatus>false</signStatus></msg>"),
        errorEvent(std::string("the helper does not trust this client's program file ") +
                   kSelfToken +
                   " (its signature is missing, invalid or from another publisher) and has "
                   "closed the channel")}},
      {"no SYNC",
       Behaviour::kNoSync,
       {},
       {start},
       ExitStatus::kNoSync,
       {connected, errorEvent("no SYNC from the helper within 1000 ms")}},
      {"helper never connects",
       Behaviour::kNeverConnect,
       {},
       {start},
       ExitStatus::kHelperNotConnected,
       {errorEvent("the helper did not connect within 2000 ms")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<HelperRecord>();
    SessionOptions options = shortOptions(c.actions);
    // Documents are events whether --verbose is given or not.
    options.verbose = false;
    options.output = OutputMode::kJson;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(c.status,
              runSession(options, scriptedLauncher(c.behaviour, c.answers, record), out, err))
        << out.str() << err.str();
    // The number of events must match exactly, so no extra line may appear.
    const std::vector<JsonFields> events = jsonEvents(out.str());
    ASSERT_EQ(c.events.size(), events.size()) << out.str();
    for (size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE("event " + std::to_string(i));
      // Expected values are resolved only now, once the pipe name, AUTH and action text are known.
      const JsonFields expected = resolve(c.events[i], *record);
      EXPECT_EQ(expected, events[i]);
      // Each error event is also an error line on stderr.
      if (expected[0].second.text == "error") {
        EXPECT_TRUE(contains(err.str(), "kestrel-client: error: " + expected[1].second.text))
            << err.str();
      }
    }
    // Only a successful session must leave stderr empty; the other cases checked their error lines
    // above.
    if (c.status == ExitStatus::kOk) {
      EXPECT_EQ("", err.str());
    }
  }
}

TEST_F(ClientSession, JsonEscapesPathsAndTexts) {
  // Quote, backslash, tab and non-ASCII in the path and in the answer: the
  // line stays one valid object and reads back as the same text.
  const std::wstring path = L"C:\\dir \"q\"\t\u00e9\u20ac";
  // The answer ends in CR, LF and tab, which must come out escaped.
  const std::wstring answer =
      L"<output><result>Success</result><retCode>5</retCode><x>\"\\\u00e9</x></output>\r\n\t";
  auto record = std::make_shared<HelperRecord>();
  SessionOptions options = shortOptions({{path, {}, true}});
  options.output = OutputMode::kJson;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(ExitStatus::kOk,
            runSession(options, scriptedLauncher(Behaviour::kServe, {answer}, record), out, err))
      << out.str() << err.str();
  const std::vector<std::string> lines = linesOf(out.str());
  const std::string actionLine =
      "{\"event\":\"action\",\"index\":1,\"path\":\"C:\\\\dir "
      "\\\"q\\\"\\u0009\xC3\xA9\xE2\x82\xAC\","
      "\"wait\":true,\"result\":\"Success\",\"retCode\":5}";
  // Inside the answer, the quote and backslash are escaped while its non-ASCII bytes stay raw.
  const std::string answerLine =
      "{\"event\":\"document\",\"direction\":\"received\",\"text\":\"<output><result>Success"
      "</result><retCode>5</retCode><x>\\\"\\\\\xC3\xA9</x></output>\\u000d\\u000a\\u0009\"}";
  // Each line is looked for as a whole among the output lines.
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), actionLine)) << out.str();
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), answerLine)) << out.str();
  // The third field of the action event, path, must decode back to the original wide path.
  for (const JsonFields& event : jsonEvents(out.str())) {
    if (event[0].second.text == "action") {
      EXPECT_EQ(jText(path), event[2].second);
    }
  }
}

// Quiet leaves stdout empty; stderr gets only errors and, for a refused program, the diagnosis
// line.
TEST_F(ClientSession, QuietPrintsNothingButErrors) {
  const RunAction start{L"/opt/probe", {}, false};
  const struct {
    const char* name;
    Behaviour behaviour;
    std::vector<std::wstring> answers;
    ExitStatus status;
    std::vector<std::string> err;  // each in stderr; none: stderr stays empty
    size_t actionsSent;
  } cases[] = {
      {"a session that goes well", Behaviour::kServe, {kSuccess}, ExitStatus::kOk, {}, 1},
      {"a failed start",
       Behaviour::kServe,
       {kFailErr2},
       ExitStatus::kActionFailed,
       {"kestrel-client: error: action 1 was answered Fail: the program could not be started"},
       1},
      {"a refused program, with what the check here finds",
       Behaviour::kServe,
       {kFail},
       ExitStatus::kActionFailed,
       {"kestrel-client: error: action 1 was answered Fail: the helper refused it",
        "kestrel-client: action 1: checked here: /opt/probe"},
       1},
      {"no SYNC",
       Behaviour::kNoSync,
       {},
       ExitStatus::kNoSync,
       {"kestrel-client: error: no SYNC from the helper within 1000 ms"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<HelperRecord>();
    // Every case runs the same one action; only the helper's script differs.
    SessionOptions options = shortOptions({start});
    options.verbose = false;
    options.output = OutputMode::kQuiet;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(c.status,
              runSession(options, scriptedLauncher(c.behaviour, c.answers, record), out, err));
    EXPECT_EQ("", out.str());
    if (c.err.empty()) {
      EXPECT_EQ("", err.str());
    }
    for (const std::string& part : c.err)
      EXPECT_TRUE(contains(err.str(), part)) << part << "\n--- stderr:\n" << err.str();
    // Quiet changes what is printed, not what is done.
    EXPECT_EQ(c.actionsSent, record->actions.size());
    // Terminate is sent only by sessions that got past authentication, here exactly those that
    // sent their action.
    EXPECT_EQ(c.actionsSent == 1, record->terminateReceived);
  }
}

// ---------------------------------------------------------------------------
// Why the helper refused a program, checked here.

struct DiagnosisCase {
  // One program to diagnose: its path, the cause expected, and a phrase that must follow the path
  // in the text.
  const char* name;
  std::wstring path;
  RefusalCause cause;
  std::string phrase;  // in the text after the path
};

std::vector<DiagnosisCase> diagnosisCases(const std::wstring& folder) {
  using testing_support::signedProbe;
  // Where the verifier checks root and key usage, an unknown root and a leaf not made for code
  // signing count as an untrusted chain; elsewhere they pass here.
  const bool strict = client_test::kVerifierChecksRootAndUsage;
  const RefusalCause unknownRoot =
      strict ? RefusalCause::kUntrustedChain : RefusalCause::kPassesHere;
  const std::string unknownRootPhrase =
      strict ? ": certificate chain not trusted" : ": signature trusted here too";
  // The signed probes cover a good signature, none, a changed file, another publisher, a leaf with
  // no name and the two chain cases; the last three cases need no signed file.
  return {
      {"signed by the expected publisher", signedProbe(L"norvale"), RefusalCause::kPassesHere,
       ": signature trusted here too, so the helper refused it for another reason"},
      {"unsigned", signedProbe(L"unsigned"), RefusalCause::kNoSignature,
       ": no signature (on Linux: no " + utf8(signedProbe(L"unsigned")) + ".sig beside it)"},
      {"changed after signing", signedProbe(L"tampered"), RefusalCause::kSignatureMismatch,
       ": signature does not match the file"},
      {"another publisher", signedProbe(L"other"), RefusalCause::kWrongPublisher,
       ": signed by another publisher (the helper accepts only Norvale Systems Rorezididizu)"},
      {"a leaf without a name", signedProbe(L"noname"), RefusalCause::kWrongPublisher,
       ": signed by another publisher"},
      {"a root nobody trusts", signedProbe(L"impostor"), unknownRoot, unknownRootPhrase},
      {"a leaf not for code signing", signedProbe(L"noeku"), unknownRoot, unknownRootPhrase},
      {"no such file", signedProbe(L"never-made"), RefusalCause::kNotFound, ": not found"},
      {"a folder", folder, RefusalCause::kNotARegularFile, ": not a regular file"},
      {"a double quote in the path", folder + L"\"x", RefusalCause::kQuotedPath,
       ": the path holds a double quote"},
  };
}

TEST(ClientDiagnosis, FindsTheCauseTheHelperWouldLog) {
  // Installs the test root as a trust anchor for the checks below.
  testing_support::ScopedTrustAnchor anchor(testing_support::testPkiRoot(L"root.pem"));
  testing_support::ScopedTempDir folder;
  // The folder case needs a path that exists and is not a file.
  for (const DiagnosisCase& c : diagnosisCases(folder.path())) {
    SCOPED_TRACE(c.name);
    const RefusalDiagnosis diagnosis = diagnoseRefusal(c.path);
    // Causes are compared by name, so a failure prints readable text.
    EXPECT_EQ(refusalCauseName(c.cause), std::string(refusalCauseName(diagnosis.cause)));
    // The text must start with the path and ": ".
    EXPECT_EQ(0u, diagnosis.text.find(utf8(c.path) + ": ")) << diagnosis.text;
    EXPECT_TRUE(contains(diagnosis.text, c.phrase)) << diagnosis.text;
  }
}

// The diagnosis keeps the helper's bound: a sparse file of any size is
// refused without being hashed.
TEST(ClientDiagnosis, ProgramOverTheBoundIsRefusedUnread) {
  testing_support::ScopedTrustAnchor anchor(testing_support::testPkiRoot(L"root.pem"));
  testing_support::ScopedTempDir folder;
  // A program name in this target's form, with two bytes of content.
  const std::wstring program = folder.file(testing_support::programName(L"huge"));
  testing_support::writeFileBytes(program, "MZ");
  std::error_code error;
  // Grows the file to one byte over the bound without writing data, which leaves it sparse where
  // the file system allows.
  std::filesystem::resize_file(std::filesystem::path(program), kMaxSignedFileBytes + 1, error);
  ASSERT_FALSE(error) << error.message();
  // The watchdog ends the run after 30 seconds if the diagnosis hangs or reads for that long.
  testing_support::Watchdog limit(std::chrono::seconds(30), testing_support::currentTestName());
  const RefusalDiagnosis diagnosis = diagnoseRefusal(program);
  EXPECT_EQ(std::string("tooLarge"), refusalCauseName(diagnosis.cause)) << diagnosis.text;
  EXPECT_TRUE(contains(diagnosis.text, ": file or signature larger than the check reads"))
      << diagnosis.text;
}

// Runs every diagnosis case in text and JSON mode against a helper that answers Fail without
// errCode, and expects the client's own check on stderr to match diagnoseRefusal called directly.
TEST_F(ClientSession, SaysWhyTheHelperRefusedAProgram) {
  testing_support::ScopedTrustAnchor anchor(testing_support::testPkiRoot(L"root.pem"));
  testing_support::ScopedTempDir folder;
  for (OutputMode mode : {OutputMode::kText, OutputMode::kJson}) {
    for (const DiagnosisCase& c : diagnosisCases(folder.path())) {
      SCOPED_TRACE(std::string(c.name) + (mode == OutputMode::kJson ? ", json" : ", text"));
      auto record = std::make_shared<HelperRecord>();
      SessionOptions options = shortOptions({{c.path, {}, true}});
      options.verbose = false;
      options.output = mode;
      std::ostringstream out;
      std::ostringstream err;
      EXPECT_EQ(
          ExitStatus::kActionFailed,
          runSession(options, scriptedLauncher(Behaviour::kServe, {kFail}, record), out, err));
      // Called again here to get the exact text the client must have printed.
      const RefusalDiagnosis diagnosis = diagnoseRefusal(c.path);
      ASSERT_EQ(c.cause, diagnosis.cause) << diagnosis.text;
      // After the error, as a line of its own.
      EXPECT_TRUE(contains(err.str(),
                           "the helper refused it (program missing or not trusted, or the action "
                           "document not understood; its log says which)\n"
                           "kestrel-client: action 1: checked here: " +
                               diagnosis.text + "\n"))
          << err.str();
      // The diagnosis never appears on stdout in either mode; in JSON it travels as the cause and
      // diagnosis fields.
      EXPECT_FALSE(contains(out.str(), "checked here")) << out.str();
      if (mode == OutputMode::kText) {
        EXPECT_TRUE(contains(out.str(), "action 1: result=Fail\n")) << out.str();
        continue;
      }
      // Only the action event is compared; seen proves it was there.
      bool seen = false;
      for (const JsonFields& event : jsonEvents(out.str())) {
        if (event[0].second.text != "action")
          continue;
        seen = true;
        const JsonFields expected = {{"event", jText("action")},
                                     {"index", jNumber(1)},
                                     {"path", jText(c.path)},
                                     {"wait", jBool(true)},
                                     {"result", jText("Fail")},
                                     {"cause", jText(refusalCauseName(c.cause))},
                                     {"diagnosis", jText(diagnosis.text)}};
        EXPECT_EQ(expected, event);
      }
      EXPECT_TRUE(seen) << out.str();
    }
  }
}

TEST_F(ClientSession, AFailedStartIsNotCheckedAgain) {
  // With an errCode the helper had passed its checks: the start failed.
  auto record = std::make_shared<HelperRecord>();
  SessionOptions options = shortOptions({{testing_support::signedProbe(L"unsigned"), {}, false}});
  options.output = OutputMode::kJson;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(
      ExitStatus::kActionFailed,
      runSession(options, scriptedLauncher(Behaviour::kServe, {kFailErr2}, record), out, err));
  // No diagnosis line, although this probe is unsigned: with an errCode the client does not check
  // the program.
  EXPECT_FALSE(contains(err.str(), "checked here")) << err.str();
  EXPECT_TRUE(contains(err.str(), "(system error 2)")) << err.str();
  EXPECT_FALSE(contains(out.str(), "\"cause\"")) << out.str();
  EXPECT_TRUE(contains(out.str(), "\"errCode\":2")) << out.str();
}

// ---------------------------------------------------------------------------
// The whole program, with the system's launcher where it matters.

using ClientProgram = testing_support::ComTest;

// Runs the whole program: help exits 0 with exactly the help text, an unknown option exits 2, and
// a run without --helper uses the helper beside the test binary.
TEST_F(ClientProgram, HelpUsageAndDefaults) {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(0, runClientCli({L"--help"}, out, err));
  EXPECT_EQ(helpText(), out.str());
  EXPECT_EQ("", err.str());

  // stdout is cleared between steps; stderr was empty after help and is cleared before the run.
  out.str("");
  EXPECT_EQ(2, runClientCli({L"--bogus"}, out, err));
  EXPECT_TRUE(contains(err.str(), "unknown option '--bogus'\nTry 'kestrel-client --help'."));
  EXPECT_EQ("", out.str());

  // Without --helper the helper next to the program is started, and a
  // relative program path reaches the helper made absolute.
  auto record = std::make_shared<HelperRecord>();
  err.str("");
  const int status =
      runClientCli({L"--reply-timeout=1000", L"--exit-timeout=1000", L"run", L"prog", L"a b"}, out,
                   err, scriptedLauncher(Behaviour::kServe, {kSuccess}, record));
  EXPECT_EQ(0, status) << out.str() << err.str();
  // binaryFolder must end with a separator for this plain concatenation to match.
  EXPECT_EQ(testing_support::binaryFolder() + kDefaultHelperFileName, record->launch.helperPath);
  ASSERT_EQ(1u, record->actions.size());
  // The relative "prog" arrives absolute, and "a b" is sent as one argument even though the client
  // warns about it.
  EXPECT_EQ(buildActionDocument({absolutePath(L"prog"), {L"a b"}, false}), record->actions[0]);
  EXPECT_TRUE(contains(err.str(), "warning: action 1: the argument 'a b' holds a blank"));
}

// Starts a real program as the helper through the system launcher: the probe ends at once and
// gives status 5, and a missing file gives 4.
TEST_F(ClientProgram, StartsTheHelperForReal) {
  const std::wstring probe = testing_support::builtProgram(L"kestrel-probe");
  const struct {
    const char* name;
    Args args;
    int status;
    std::string err;
  } cases[] = {
      // The probe takes --pipename= for an argument it only records and ends.
      {"a program that ends at once",
       {L"--helper=" + probe, L"--connect-timeout=20000"},
       5,
       "the helper ended with exit code 0 before it connected to the pipes"},
      {"no such program",
       {L"--helper=" + probe + L"-missing"},
       4,
       "could not start the helper " + utf8(probe) + "-missing: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    std::ostringstream err;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(c.status, runClientCli(c.args, out, err));
    EXPECT_TRUE(contains(err.str(), c.err)) << err.str();
    EXPECT_TRUE(contains(err.str(), "exit status " + std::to_string(c.status) + ": "));
    // Noticed when it happens, not at the end of the connect time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  }
}

// Runs startHelperProcess on a real program: the id is nonzero, the exit code is read, and a
// second wait and a kill after reaping must still work.
TEST_F(ClientProgram, HelperProcessReportsItsExitCode) {
  const std::wstring probe = testing_support::builtProgram(L"kestrel-probe");
  std::string error;
  // The probe only records the pipe name it is given and ends.
  std::unique_ptr<HelperProcess> helper = startHelperProcess({probe, L"unused", false}, error);
  ASSERT_TRUE(helper) << error;
  EXPECT_NE(0u, helper->id());
  uint32_t exitCode = 99;
  ASSERT_TRUE(helper->waitForExit(20000, exitCode));
  EXPECT_EQ(0u, exitCode);
  // Once reaped, asking again gives the same answer and killing is harmless.
  exitCode = 99;
  // A zero timeout is enough once the process has been reaped.
  EXPECT_TRUE(helper->waitForExit(0, exitCode));
  EXPECT_EQ(0u, exitCode);
  helper->kill();
}

// The options every scripted run of the whole program takes.
Args scriptedRun(Args options, Args actions) {
  // A fixed helper path and short limits come first, then the test's options and actions in that
  // order, so the options come before the first "run".
  Args args = {L"--helper=/opt/kestrel/helper", L"--connect-timeout=2000", L"--reply-timeout=1000",
               L"--wait-timeout=1000", L"--exit-timeout=1000"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), actions.begin(), actions.end());
  return args;
}

// On eight-bit targets any code outside 0 to 255 becomes 255. Otherwise the low 32 bits are kept
// as an int, so 4294967295 gives -1 and 3221225477 gives the int of 0xC0000005.
TEST(ClientExitStatus, PassesOnAProgramsExitCodeAsTheSystemAllows) {
  const struct {
    long long retCode;
    int eightBits;
    int thirtyTwoBits;
  } cases[] = {
      {0, 0, 0},
      {7, 7, 7},
      {255, 255, 255},
      {256, 255, 256},
      {300, 255, 300},
      {-1, 255, -1},
      {2147483647, 255, 2147483647},
      {-2147483647 - 1, 255, -2147483647 - 1},
      // The unsigned form of -1, as a helper might write it.
      {4294967295LL, 255, -1},
      {3221225477LL, 255, static_cast<int>(0xC0000005u)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retCode);
    EXPECT_EQ(c.eightBits, programExitStatus(c.retCode, true));
    EXPECT_EQ(c.thirtyTwoBits, programExitStatus(c.retCode, false));
  }
}

// Accepts an optional '-' and up to 18 decimal digits, leading zeros included. A plus sign,
// blanks, hex, a double minus or 19 digits are refused, and value is left alone on failure.
TEST(ClientExitStatus, ReadsCodesAsTheHelperWritesThem) {
  const struct {
    const wchar_t* text;
    bool read;
    long long value;
  } cases[] = {
      {L"0", true, 0},
      {L"42", true, 42},
      {L"-1", true, -1},
      {L"007", true, 7},
      {L"4294967295", true, 4294967295LL},
      {L"999999999999999999", true, 999999999999999999LL},
      {L"1000000000000000000", false, 0},
      {L"", false, 0},
      {L"-", false, 0},
      {L"+1", false, 0},
      {L" 1", false, 0},
      {L"1 ", false, 0},
      {L"0x10", false, 0},
      {L"--1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    long long value = -99;
    EXPECT_EQ(c.read, readDecimalCode(c.text, value));
    EXPECT_EQ(c.read ? c.value : -99, value);
  }
}

// With --exit-with-program the client exits with the code of the last waited action. The end
// event, always four fields, names where the status came from.
TEST_F(ClientProgram, ExitsWithTheLastWaitedProgramsCodeWhenAsked) {
  const Args waited = {L"run", L"/opt/probe", L"--wait"};
  const Args started = {L"run", L"/opt/probe"};
  const Args separator = {L";"};
  // Concatenates argument groups into one list.
  auto join = [](std::vector<Args> parts) {
    Args all;
    for (const Args& part : parts)
      all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // A Success answer carrying the given retCode text.
  auto ret = [](const wchar_t* code) {
    return L"<output><result>Success</result><retCode>" + std::wstring(code) +
           L"</retCode></output>";
  };
  // Whether this target's exit status holds only eight bits.
  const bool eightBits = kEightBitExitStatus;
  const struct {
    const char* name;
    Args options;
    Args actions;
    std::vector<std::wstring> answers;
    int status;
    const char* endName;
    std::string endDescription;  // must be in the end event's description
  } cases[] = {
      {"exit code 0",
       {L"--exit-with-program"},
       waited,
       {ret(L"0")},
       0,
       "programExitCode",
       "the exit code of the program of action 1"},
      {"exit code 7",
       {L"--exit-with-program"},
       waited,
       {ret(L"7")},
       7,
       "programExitCode",
       "the exit code of the program of action 1"},
      {"exit code 255",
       {L"--exit-with-program"},
       waited,
       {ret(L"255")},
       255,
       "programExitCode",
       "the exit code of the program of action 1"},
      {"exit code 300",
       {L"--exit-with-program"},
       waited,
       {ret(L"300")},
       eightBits ? 255 : 300,
       "programExitCode",
       eightBits ? "(retCode 300)" : "of action 1"},
      {"exit code -1",
       {L"--exit-with-program"},
       waited,
       {ret(L"-1")},
       eightBits ? 255 : -1,
       "programExitCode",
       eightBits ? "(retCode -1)" : "of action 1"},
      {"the last waited action counts",
       {L"--exit-with-program"},
       join({waited, separator, waited, separator, started}),
       {ret(L"7"), ret(L"9"), kSuccess},
       9,
       "programExitCode",
       "the exit code of the program of action 2"},
      {"no waited action keeps 0",
       {L"--exit-with-program"},
       started,
       {kSuccess},
       0,
       "ok",
       describeExitStatus(ExitStatus::kOk)},
      {"no action keeps 0",
       {L"--exit-with-program"},
       {},
       {},
       0,
       "ok",
       describeExitStatus(ExitStatus::kOk)},
      {"a Fail keeps the client's status",
       {L"--exit-with-program"},
       join({waited, separator, waited}),
       {ret(L"7"), kFailErr2},
       10,
       "actionFailed",
       describeExitStatus(ExitStatus::kActionFailed)},
      {"a waited answer without retCode",
       {L"--exit-with-program"},
       waited,
       {kSuccess},
       11,
       "channelBroken",
       describeExitStatus(ExitStatus::kChannelBroken)},
      {"a retCode that is no number",
       {L"--exit-with-program"},
       waited,
       {ret(L"seven")},
       11,
       "channelBroken",
       describeExitStatus(ExitStatus::kChannelBroken)},
      {"without the option the code is only shown",
       {},
       waited,
       {ret(L"7")},
       0,
       "ok",
       describeExitStatus(ExitStatus::kOk)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<HelperRecord>();
    Args options = c.options;
    // --json is added to every case so that the end event can be read.
    options.push_back(L"--json");
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(c.status, runClientCli(scriptedRun(options, c.actions), out, err,
                                     scriptedLauncher(Behaviour::kServe, c.answers, record)))
        << out.str() << err.str();
    const std::vector<JsonFields> events = jsonEvents(out.str());
    ASSERT_FALSE(events.empty());
    const JsonFields& end = events.back();
    // The end event holds event, status, name and description, in that order.
    ASSERT_EQ(4u, end.size()) << out.str();
    EXPECT_EQ(jText("end"), end[0].second);
    EXPECT_EQ(std::make_pair(std::string("status"), jNumber(c.status)), end[1]);
    EXPECT_EQ(std::make_pair(std::string("name"), jText(c.endName)), end[2]);
    // Only part of the description is checked, since each case gives just a piece of it.
    EXPECT_TRUE(contains(end[3].second.text, c.endDescription)) << end[3].second.text;
    // The client's own failures say so on stderr; a program's code is no
    // failure of the client's.
    const bool ownFailure = c.status != 0 && std::string(c.endName) != "programExitCode";
    EXPECT_EQ(ownFailure, contains(err.str(), "exit status " + std::to_string(c.status) + ": "))
        << err.str();
    // Status 11 here comes from a waited answer with no readable retCode.
    if (c.status == 11) {
      EXPECT_TRUE(contains(err.str(), "error: the answer to action 1 has no readable retCode"))
          << err.str();
    }
  }
}

// Quiet prints nothing on stdout and drops warnings but keeps errors and the status. JSON keeps
// warnings on stderr as text, and its events start with connected and end with end.
TEST_F(ClientProgram, QuietAndJsonOnTheWholeProgram) {
  const struct {
    const char* name;
    Args options;
    std::wstring answer;
    int status;
    bool jsonOut;                  // stdout is JSON lines; otherwise it is empty
    std::vector<std::string> err;  // each in stderr
    std::vector<std::string> notErr;
  } cases[] = {
      {"quiet: no warnings, nothing on stdout", {L"-q"}, kSuccess, 0, false, {}, {"warning"}},
      {"quiet: errors and the status still on stderr",
       {L"--quiet"},
       kFailErr2,
       10,
       false,
       {"error: action 1 was answered Fail", "exit status 10: "},
       {"warning"}},
      {"json: warnings on stderr as text",
       {L"--json"},
       kSuccess,
       0,
       true,
       {"kestrel-client: warning: action 1: the argument 'a b' holds a blank"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<HelperRecord>();
    std::ostringstream out;
    std::ostringstream err;
    // Every case passes "a b" as an argument, so a warning is always due; quiet is the only mode
    // that drops it.
    EXPECT_EQ(c.status, runClientCli(scriptedRun(c.options, {L"run", L"/opt/probe", L"a b"}), out,
                                     err, scriptedLauncher(Behaviour::kServe, {c.answer}, record)));
    if (c.jsonOut) {
      const std::vector<JsonFields> events = jsonEvents(out.str());
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(jText("connected"), events.front()[0].second);
      EXPECT_EQ(jText("end"), events.back()[0].second);
    } else {
      EXPECT_EQ("", out.str());
    }
    for (const std::string& part : c.err)
      EXPECT_TRUE(contains(err.str(), part)) << part << "\n--- stderr:\n" << err.str();
    for (const std::string& part : c.notErr)
      EXPECT_FALSE(contains(err.str(), part)) << part << "\n--- stderr:\n" << err.str();
    if (c.err.empty()) {
      EXPECT_EQ("", err.str());
    }
    // Each case sends its one action, whatever the output mode.
    EXPECT_EQ(1u, record->actions.size());
  }
}

// Bad combinations give status 2 with the usage text only: exactly two lines on stderr, nothing on
// stdout and nothing launched.
TEST_F(ClientProgram, BadCombinationsAreBadUsageWithoutJson) {
  const struct {
    Args args;
    const char* reason;
  } cases[] = {
      {{L"--json", L"--quiet", L"run", L"/p"}, "--quiet and --json do not go together"},
      {{L"-q", L"-v"}, "--quiet and --verbose do not go together"},
      {{L"--json", L"log"}, "expected an option or 'run', got 'log'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto record = std::make_shared<HelperRecord>();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(2, runClientCli(c.args, out, err, scriptedLauncher(Behaviour::kServe, {}, record)));
    // The error must be the first thing on stderr, with the usage hint after it.
    EXPECT_EQ(0u, err.str().find("kestrel-client: " + std::string(c.reason))) << err.str();
    EXPECT_EQ(2u, linesOf(err.str()).size()) << err.str();
    EXPECT_TRUE(contains(err.str(), "\nTry 'kestrel-client --help'.\n")) << err.str();
    EXPECT_EQ("", out.str());
    EXPECT_FALSE(record->launched);
  }
}

// --version prints one line and exits 0 even after --json or before an action, and starts no
// helper; the version must start with a digit.
TEST_F(ClientProgram, PrintsItsVersion) {
  const std::string version = clientVersion();
  ASSERT_FALSE(version.empty());
  EXPECT_TRUE(version[0] >= '0' && version[0] <= '9') << version;
  for (const Args& args :
       {Args{L"--version"}, Args{L"--json", L"--version"}, Args{L"--version", L"run", L"/p"}}) {
    SCOPED_TRACE(utf8(args[0]));
    auto record = std::make_shared<HelperRecord>();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(0, runClientCli(args, out, err, scriptedLauncher(Behaviour::kServe, {}, record)));
    EXPECT_EQ("kestrel-client " + version + "\n", out.str());
    EXPECT_EQ("", err.str());
    EXPECT_FALSE(record->launched);
  }
}

// "log" hands every later word to runLogCommand unchanged, so both calls must give the same status
// and output, without starting a helper.
TEST_F(ClientProgram, HandsTheLogCommandItsWords) {
  const Args words = {L"--no-such-log-option", L"x"};
  std::ostringstream directOut;
  std::ostringstream directErr;
  const int direct = runLogCommand(words, directOut, directErr);

  Args args = {L"log"};
  args.insert(args.end(), words.begin(), words.end());
  auto record = std::make_shared<HelperRecord>();
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(direct, runClientCli(args, out, err, scriptedLauncher(Behaviour::kServe, {}, record)));
  EXPECT_EQ(directOut.str(), out.str());
  EXPECT_EQ(directErr.str(), err.str());
  EXPECT_FALSE(record->launched);
}

}  // namespace
}  // namespace kestrel_client
