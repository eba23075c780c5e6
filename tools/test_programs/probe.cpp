// kestrel-probe: a small program that end-to-end tests start for real.
//
//   kestrel-probe [--args-file=PATH] [--sleep=MS] [--exit=N] [anything...]
//
// --args-file=PATH  writes every argument after the program name, options
//                   included, one per line ("\n"), as UTF-8, to PATH
// --sleep=MS        then sleeps MS milliseconds
// --exit=N          then ends with exit code N (decimal, may be negative);
//                   0 without it
// Arguments that are not options are only recorded. A file that cannot be
// written ends the program with exit code 120.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tools/test_programs/probe_args.h"

namespace {

constexpr int kArgsFileFailed = 120;

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool writeArgsFile(const std::string& path, const std::vector<std::string>& args) {
  FILE* file = probe::openForWriting(path);
  if (file == nullptr)
    return false;
  bool ok = true;
  for (const std::string& arg : args) {
    if (std::fwrite(arg.data(), 1, arg.size(), file) != arg.size() || std::fputc('\n', file) == EOF)
      ok = false;
  }
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = probe::utf8Arguments(argc, argv);
  if (!args.empty())
    args.erase(args.begin());

  std::string argsFile;
  long sleepMs = 0;
  int exitCode = 0;
  for (const std::string& arg : args) {
    if (startsWith(arg, "--args-file="))
      argsFile = arg.substr(12);
    else if (startsWith(arg, "--sleep="))
      sleepMs = std::strtol(arg.c_str() + 8, nullptr, 10);
    else if (startsWith(arg, "--exit="))
      exitCode = static_cast<int>(std::strtol(arg.c_str() + 7, nullptr, 10));
  }

  if (!argsFile.empty() && !writeArgsFile(argsFile, args))
    return kArgsFileFailed;
  if (sleepMs > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  return exitCode;
}
