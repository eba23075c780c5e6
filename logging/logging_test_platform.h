// What the logging test plants in a folder to attack the file target, per
// platform. Each function returns true when the thing now exists as asked;
// kCanPlant says which of them this platform lets an unprivileged test
// create, so a case that cannot be staged is an expectation, not a skip.
#ifndef KESTREL_LOGGING_LOGGING_TEST_PLATFORM_H_
#define KESTREL_LOGGING_LOGGING_TEST_PLATFORM_H_

#include <memory>
#include <string>

namespace logging_test {

// A symbolic link at `link` naming `target` (which need not exist).
bool plantFileLink(const std::wstring& link, const std::wstring& target);
// A link or junction at `link` standing for the folder `target`.
bool plantFolderLink(const std::wstring& link, const std::wstring& target);
// A second name for the existing file `target`.
bool plantHardLink(const std::wstring& link, const std::wstring& target);
// A FIFO, whose open for writing would block without a reader.
bool plantFifo(const std::wstring& path);

// An existing file held open for reading the way the file target's mark
// test holds it: on Windows it refuses every opener that wants to write.
// Closed when the holder goes away; null when the file cannot be opened.
struct HeldFile;
struct HeldFileCloser {
  void operator()(HeldFile* file) const;
};
std::unique_ptr<HeldFile, HeldFileCloser> holdLikeMarkTest(const std::wstring& path);

struct Plantable {
  bool fileLinks;
  bool folderLinks;
  bool hardLinks;
  bool fifos;
};
extern const Plantable kCanPlant;

}  // namespace logging_test

#endif  // KESTREL_LOGGING_LOGGING_TEST_PLATFORM_H_
