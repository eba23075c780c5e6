// kestrel-client on Linux: the arguments arrive as UTF-8.
#include <iostream>
#include <string>
#include <vector>

#include "client/cli/client_cli.h"
#include "util/text.h"

int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) {
    std::wstring arg;
    util::fromUtf8(argv[i], arg);
    args.push_back(arg);
  }
  return kestrel_client::runClientCli(args, std::cout, std::cerr);
}
