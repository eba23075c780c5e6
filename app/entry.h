// Start-up of the helper: logging, the pipe name, the session. The platform
// main only adapts its arguments and calls helperMain.
#ifndef KESTREL_APP_ENTRY_H_
#define KESTREL_APP_ENTRY_H_

namespace kiln {
class LoggerHandle;
}

// Attaches the file target for "Marl_Native.log" in the "NorvaleDownload"
// folder of the helper's temporary folder (util::helperTempPath, which the
// rest of the process then uses as its temporary folder); the handle owns
// the target and keeps it attached until it is destroyed. The run goes on
// without a log when no safe folder can be had, with the reason on
// standard error.
void setupLogging(kiln::LoggerHandle& handle);

// Stores the value of --pipename in the session; false (session untouched)
// when there is none.
bool getPipeNameFromCommandLine(int argc, const wchar_t* const* argv);

// Always returns 0, the process exit code.
int helperMain(int argc, wchar_t** argv);

#endif  // KESTREL_APP_ENTRY_H_
