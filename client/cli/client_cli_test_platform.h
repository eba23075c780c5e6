// What the client tests do to the client's pipes from outside, per
// platform: open them the way the helper does, take a name first the way a
// squatter would, and run a process as another user where the test can.
#ifndef KESTREL_CLIENT_CLI_CLIENT_CLI_TEST_PLATFORM_H_
#define KESTREL_CLIENT_CLI_CLIENT_CLI_TEST_PLATFORM_H_

#include <cstddef>
#include <memory>
#include <string>

#include "client/lib/client_channel.h"

namespace client_test {

// The helper's end of one of the client's pipes, opened by this process:
// NAME_OUT for reading, NAME_IN for writing. Closed when it goes away.
class PeerEnd {
 public:
  PeerEnd();
  ~PeerEnd();
  PeerEnd(const PeerEnd&) = delete;
  PeerEnd& operator=(const PeerEnd&) = delete;

  // False, with nothing open, when the pipe is missing or cannot be opened
  // within timeoutMs (a one-instance pipe that is busy is waited for).
  bool open(const std::wstring& name, kestrel_client::ClientPipe pipe, int timeoutMs);
  // Blocking; the NAME_IN end writes, the NAME_OUT end reads exactly `count`.
  bool write(const std::string& bytes);
  bool read(size_t count, std::string& bytes);
  // Blocks until the client ends this connection (true), or until anything
  // else happens: bytes arrive, some other failure (false).
  bool waitUntilDropped();

  struct Native;

 private:
  std::unique_ptr<Native> native_;
};

// A pipe of the given name made by someone other than the client, the way
// a squatter would make it: on Linux a listening socket bound to the name,
// on Windows a named pipe of unlimited instances and default security.
class ForeignPipe {
 public:
  ForeignPipe();
  ~ForeignPipe();
  ForeignPipe(const ForeignPipe&) = delete;
  ForeignPipe& operator=(const ForeignPipe&) = delete;

  // False when the name cannot be taken (it already is).
  bool create(const std::wstring& name, kestrel_client::ClientPipe pipe);

  struct Native;

 private:
  std::unique_ptr<Native> native_;
};

// Whether the system's signature verifier checks the root and the key usage
// of a signer's chain: OpenSSL on Linux does; Wine's WinVerifyTrust does
// not, so there a chain of an unknown root passes.
extern const bool kVerifierChecksRootAndUsage;

// What the diagnosis of an unsigned program says the file lacks, as this
// target has it (a detached PROGRAM.sig on Linux, an embedded Authenticode
// signature on Windows), and a word only the other target's texts use.
std::string noSignatureHint(const std::string& program);
extern const char kOtherTargetSignatureWord[];

// Whether this process can turn itself into an unprivileged other user: on
// Linux when it runs as root and the user "nobody" exists. Wine runs every
// process as the one user of its prefix, so never on Windows here.
bool canRunAsAnotherUser();
// Drops to that user for good; false when any step fails.
bool becomeAnotherUser();

}  // namespace client_test

#endif  // KESTREL_CLIENT_CLI_CLIENT_CLI_TEST_PLATFORM_H_
