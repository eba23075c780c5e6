// The JSON lines of --json: the client's writer checked by a reader of the
// tests' own.
#include "client/cli/client_test_support.h"

namespace kestrel_client {
namespace {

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
  // The rows refuse a raw tab or a cut byte inside a string, unknown escapes, a lone or unpaired
  // surrogate escape, an unclosed string, a leading zero, a fraction, a misspelt literal, a
  // trailing comma or trailing text, an unquoted key and a top-level array. Whitespace around
  // tokens is accepted, and escapes, surrogate pairs included, come back as UTF-8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    JsonFields fields;
    EXPECT_EQ(c.valid, JsonLineReader(c.line).readObject(fields));
    // Fields are compared only for valid lines; the refused rows carry empty placeholders.
    if (c.valid) {
      EXPECT_EQ(c.fields, fields);
    }
  }
}

// Rows with broken UTF-8 expect one replacement character for each byte that starts no well-formed
// sequence: two for the overlong pair, three for the surrogate and four above the last code point.
// DEL and slash stay as they are, since only quote, backslash and bytes below 0x20 are escaped.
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
  // Each output is also wrapped as a member and given to the reader, so every escaped form,
  // replacement characters included, must be valid JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string literal = jsonString(c.in);
    EXPECT_EQ(c.out, literal);
    JsonFields fields;
    ASSERT_TRUE(JsonLineReader("{\"k\":" + literal + "}").readObject(fields)) << literal;
  }
}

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
  for (const auto& c : cases)
    EXPECT_EQ(c.out, jsonString(c.in)) << c.out;

  // An object without members is just the braces. The chain below checks that members keep the
  // order they were added in and that 4294967295, beyond 32 bits, is written in full.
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

}  // namespace
}  // namespace kestrel_client
