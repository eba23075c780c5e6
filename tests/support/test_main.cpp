// Test main: runs the tests, or, when started as "--child=NAME ...", the
// registered child role (used by tests that need a second real process).
#include <gtest/gtest.h>

#include <map>

#include "tests/support/test_support.h"
#include "util/text.h"

namespace testing_support {

std::vector<std::wstring> wideArguments(int argc, char** argv);  // per platform

namespace {
std::map<std::string, ChildMain>& children() {
  static std::map<std::string, ChildMain> registry;
  return registry;
}
}  // namespace

bool registerChild(const std::string& name, ChildMain fn) {
  children()[name] = std::move(fn);
  return true;
}

}  // namespace testing_support

int main(int argc, char** argv) {
  std::vector<std::wstring> args = testing_support::wideArguments(argc, argv);
  const std::wstring prefix = L"--child=";
  if (args.size() >= 2 && args[1].compare(0, prefix.size(), prefix) == 0) {
    std::string name;
    util::toUtf8(args[1].substr(prefix.size()), name);
    auto& registry = testing_support::children();
    auto it = registry.find(name);
    if (it == registry.end())
      return 125;
    return it->second(std::vector<std::wstring>(args.begin() + 2, args.end()));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
