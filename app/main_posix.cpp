// Linux entry: the arguments arrive as UTF-8 and are widened first.
#include <string>
#include <vector>

#include "app/entry.h"
#include "util/text.h"

int main(int argc, char** argv) {
  std::vector<std::wstring> args(argc > 0 ? static_cast<size_t>(argc) : 0);
  std::vector<wchar_t*> argvWide;
  for (size_t i = 0; i < args.size(); ++i) {
    util::fromUtf8(argv[i], args[i]);
    argvWide.push_back(&args[i][0]);
  }
  argvWide.push_back(nullptr);
  return helperMain(argc, argvWide.data());
}
