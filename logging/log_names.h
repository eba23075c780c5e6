// Where the helper's log lies and what its rotated copies are called: the
// start-up configuration writes there, and `kestrel-client log` reads it.
#ifndef KESTREL_LOGGING_LOG_NAMES_H_
#define KESTREL_LOGGING_LOG_NAMES_H_

namespace kiln {

// The folder, under the temporary path, that holds the log.
constexpr wchar_t kLogFolderName[] = L"NorvaleDownload";
// The log's file name in it.
constexpr wchar_t kLogFileName[] = L"Marl_Native.log";
// A rotated copy is named: the log's base name, this separator, the local
// time as util::formatDateTimeString writes it ("M-d-yyyy hh-mm-ss"), then
// the log's extension: "Marl_Native 7-6-2013 14-05-09.log".
constexpr wchar_t kRotatedNameSeparator[] = L" ";

}  // namespace kiln

#endif  // KESTREL_LOGGING_LOG_NAMES_H_
