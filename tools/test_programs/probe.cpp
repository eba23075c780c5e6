// kestrel-probe: a small program that end-to-end tests start for real.
//
//   kestrel-probe [--args-file=PATH] [--fds-file=PATH] [--pid-file=PATH]
//                 [--cwd-file=PATH] [--env-file=PATH] [--privileges-file=PATH]
//                 [--sleep=MS] [--exit=N] [anything...]
//
// --args-file=PATH  writes every argument after the program name, options
//                   included, one per line ("\n"), as UTF-8, to PATH; without
//                   the option, to the file the environment variable
//                   KESTREL_PROBE_ARGS_FILE names, if set (so that a probe
//                   started without any argument can still be seen to run)
// --fds-file=PATH   writes the descriptors the probe was started with beyond
//                   standard input, output and error, one number and "\n"
//                   each, to PATH (Linux; Windows has no such list, and the
//                   file stays empty); written before the pid file
// --pid-file=PATH   writes the probe's process id and "\n" to PATH
// --cwd-file=PATH   writes the probe's current folder and "\n" to PATH
// --env-file=PATH   writes the probe's environment, one "NAME=value" and
//                   "\n" each, to PATH
// --privileges-file=PATH
//                   writes the names of the privileges enabled in the
//                   probe's token, one and "\n" each, to PATH (Windows; the
//                   file stays empty on Linux)
// --sleep=MS        then sleeps MS milliseconds
// --exit=N          then ends with exit code N (decimal, may be negative);
//                   0 without it
// Arguments that are not options are only recorded. A file that cannot be
// written ends the program with exit code 120.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/test_programs/probe_args.h"

namespace {

constexpr int kFileFailed = 120;

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool writeLines(const std::string& path, const std::vector<std::string>& lines) {
  util::ScopedStdioFile file = probe::openForWriting(path);
  if (!file.valid())
    return false;
  bool ok = true;
  for (const std::string& line : lines) {
    if (std::fwrite(line.data(), 1, line.size(), file.get()) != line.size() ||
        std::fputc('\n', file.get()) == EOF)
      ok = false;
  }
  // Closed here, not by the owner: the last bytes may fail to reach the file.
  return std::fclose(file.release()) == 0 && ok;
}

bool writeCurrentFolder(const std::string& path) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::current_path(error);
  return !error && writeLines(path, {folder.u8string()});
}

}  // namespace

int main(int argc, char** argv) {
  // Before the probe opens anything of its own.
  const std::vector<std::string> descriptors = probe::inheritedDescriptors();
  std::vector<std::string> args = probe::utf8Arguments(argc, argv);
  if (!args.empty())
    args.erase(args.begin());

  std::string argsFile = probe::utf8Environment("KESTREL_PROBE_ARGS_FILE");
  std::string fdsFile;
  std::string pidFile;
  std::string cwdFile;
  std::string envFile;
  std::string privilegesFile;
  long sleepMs = 0;
  int exitCode = 0;
  for (const std::string& arg : args) {
    if (startsWith(arg, "--args-file="))
      argsFile = arg.substr(12);
    else if (startsWith(arg, "--fds-file="))
      fdsFile = arg.substr(11);
    else if (startsWith(arg, "--pid-file="))
      pidFile = arg.substr(11);
    else if (startsWith(arg, "--cwd-file="))
      cwdFile = arg.substr(11);
    else if (startsWith(arg, "--env-file="))
      envFile = arg.substr(11);
    else if (startsWith(arg, "--privileges-file="))
      privilegesFile = arg.substr(18);
    else if (startsWith(arg, "--sleep="))
      sleepMs = std::strtol(arg.c_str() + 8, nullptr, 10);
    else if (startsWith(arg, "--exit="))
      exitCode = static_cast<int>(std::strtol(arg.c_str() + 7, nullptr, 10));
  }

  if (!argsFile.empty() && !writeLines(argsFile, args))
    return kFileFailed;
  if (!fdsFile.empty() && !writeLines(fdsFile, descriptors))
    return kFileFailed;
  if (!pidFile.empty() && !writeLines(pidFile, {std::to_string(probe::processId())}))
    return kFileFailed;
  if (!cwdFile.empty() && !writeCurrentFolder(cwdFile))
    return kFileFailed;
  if (!envFile.empty() && !writeLines(envFile, probe::environmentEntries()))
    return kFileFailed;
  if (!privilegesFile.empty() && !writeLines(privilegesFile, probe::enabledPrivileges()))
    return kFileFailed;
  if (sleepMs > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  return exitCode;
}
