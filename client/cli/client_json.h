// The few JSON texts kestrel-client --json writes: one flat object per line,
// string, integer and boolean members. Strings are escaped for JSON (quote,
// backslash, control characters as \u00XX) and otherwise kept as UTF-8; bytes
// that are not UTF-8 become U+FFFD, so the line is always valid JSON. No
// state beyond the object being built; nothing is thrown except
// std::bad_alloc.
#ifndef KESTREL_CLIENT_CLI_CLIENT_JSON_H_
#define KESTREL_CLIENT_CLI_CLIENT_JSON_H_

#include <string>

namespace kestrel_client {

// The text as a JSON string literal, quotes included.
std::string jsonString(const std::string& utf8);
std::string jsonString(const std::wstring& text);

// Members in the order they are added; keys are plain ASCII names.
class JsonObject {
 public:
  JsonObject& addString(const char* key, const std::string& utf8);
  JsonObject& addString(const char* key, const std::wstring& text);
  JsonObject& addNumber(const char* key, long long value);
  JsonObject& addBool(const char* key, bool value);
  // "{...}", without a line end.
  std::string text() const { return "{" + members_ + "}"; }

 private:
  void addKey(const char* key);
  std::string members_;
};

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_CLI_CLIENT_JSON_H_
