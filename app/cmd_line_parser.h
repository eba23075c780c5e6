// Table of --key=value arguments. Keys are case-sensitive and kept as given;
// the first occurrence of a key wins and a repeated key ends parsing.
#ifndef KESTREL_APP_CMD_LINE_PARSER_H_
#define KESTREL_APP_CMD_LINE_PARSER_H_

#include <map>
#include <string>

class CmdLineParser {
 public:
  CmdLineParser() = default;
  virtual ~CmdLineParser() = default;

  // Adds the --key=value arguments of argv[1..argc-1]. False when argc is not
  // positive or a key repeats (the pairs before the repetition stay).
  virtual bool parse(int argc, const wchar_t* const* argv);
  virtual bool getValue(const std::wstring& key, std::wstring& value) const;
  virtual bool setValue(const std::wstring& key, const std::wstring& value);
  virtual bool hasKey(const std::wstring& key) const;
  virtual unsigned getCount() const;

 private:
  std::map<std::wstring, std::wstring> values_;
};

#endif  // KESTREL_APP_CMD_LINE_PARSER_H_
