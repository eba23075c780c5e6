/*
 * Fills a key-to-value map from --key=value arguments, skipping every other argument, and answers
 * lookups from that map. parse stops at a repeated key, while setValue overwrites.
 */
#include "app/cmd_line_parser.h"

bool CmdLineParser::parse(int argc, const wchar_t* const* argv) {
  if (argc <= 0 || argv == nullptr)
    return false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr)
      continue;
    const std::wstring arg = argv[i];
    // This is checked before the '=' split, so "-psn=x" is skipped as well.
    if (arg.compare(0, 4, L"-psn") == 0)
      continue;  // process serial number added by some launchers
    // The split is at the first '=', so "--url=a=b" gives key "url" and value "a=b".
    size_t eq = arg.find(L'=');
    if (eq == std::wstring::npos)
      continue;
    std::wstring key = arg.substr(0, eq);
    std::wstring value = arg.substr(eq + 1);
    if (key.compare(0, 2, L"--") != 0)
      continue;
    key.erase(0, 2);
    // Empty pairs are skipped before the repeat check, so "--a=" after "--a=1" does not end
    // parsing.
    if (key.empty() || value.empty())
      continue;
    if (values_.count(key) != 0)
      return false;
    values_.emplace(std::move(key), std::move(value));
  }
  return true;
}

bool CmdLineParser::getValue(const std::wstring& key, std::wstring& value) const {
  auto it = values_.find(key);
  if (it == values_.end())
    return false;
  // Copying through c_str stops at an embedded NUL: "ab\0cd" reads back as "ab".
  value = it->second.c_str();  // up to the first NUL
  return true;
}

bool CmdLineParser::setValue(const std::wstring& key, const std::wstring& value) {
  if (key.empty() || value.empty())
    return false;
  values_[key] = value;
  return true;
}

bool CmdLineParser::hasKey(const std::wstring& key) const {
  return values_.count(key) != 0;
}

unsigned CmdLineParser::getCount() const {
  return static_cast<unsigned>(values_.size());
}
