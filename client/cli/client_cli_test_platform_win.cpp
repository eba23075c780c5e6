#include "client/cli/client_cli_test_platform.h"

#include <gtest/gtest.h>

#include <vector>

#include "client/lib/deadline.h"
#include "util/scoped_handle_win.h"
#include "util/win_support.h"

namespace client_test {
namespace {

using kestrel_client::ClientPipe;

constexpr DWORD kBufferSize = 4096;

bool peerGone(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
}

}  // namespace

struct PeerEnd::Native {
  util::ScopedFileHandle pipe;
  bool reads = false;
};

PeerEnd::PeerEnd() : native_(std::make_unique<Native>()) {}
PeerEnd::~PeerEnd() = default;

bool PeerEnd::open(const std::wstring& name, ClientPipe pipe, int timeoutMs) {
  const std::wstring path = kestrel_client::pipePath(name, pipe);
  const bool reads = pipe == ClientPipe::kHelperReads;
  kestrel_client::Deadline deadline(timeoutMs);
  for (;;) {
    util::ScopedFileHandle handle(CreateFileW(path.c_str(), reads ? GENERIC_READ : GENERIC_WRITE, 0,
                                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                              nullptr));
    if (handle.valid()) {
      native_->pipe = std::move(handle);
      native_->reads = reads;
      return true;
    }
    // The one instance is in use, or between a dropped client and the next
    // ConnectNamedPipe: wait until it listens again.
    if (GetLastError() != ERROR_PIPE_BUSY || deadline.remainingMs() == 0 ||
        (!WaitNamedPipeW(path.c_str(), static_cast<DWORD>(deadline.remainingMs())) &&
         GetLastError() != ERROR_FILE_NOT_FOUND))
      return false;
  }
}

bool PeerEnd::write(const std::string& bytes) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(native_->pipe.get(), bytes.data() + offset,
                   static_cast<DWORD>(bytes.size() - offset), &written, nullptr))
      return false;
    offset += written;
  }
  return true;
}

bool PeerEnd::read(size_t count, std::string& bytes) {
  bytes.assign(count, '\0');
  size_t offset = 0;
  while (offset < count) {
    DWORD got = 0;
    if (!ReadFile(native_->pipe.get(), &bytes[offset], static_cast<DWORD>(count - offset), &got,
                  nullptr))
      return false;
    offset += got;
  }
  return true;
}

// A reading end sees the drop in its ReadFile. A writing end cannot read, so
// it writes more than the pipe buffers: the write blocks until the client
// reads (it never does) or drops the connection.
bool PeerEnd::waitUntilDropped() {
  if (native_->reads) {
    char byte = 0;
    DWORD got = 0;
    return !ReadFile(native_->pipe.get(), &byte, 1, &got, nullptr) && peerGone(GetLastError());
  }
  const std::string chunk(4 * kBufferSize, 'x');
  for (;;) {
    DWORD written = 0;
    if (!WriteFile(native_->pipe.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &written,
                   nullptr))
      return peerGone(GetLastError());
  }
}

struct ForeignPipe::Native {
  util::ScopedFileHandle pipe;
};

ForeignPipe::ForeignPipe() : native_(std::make_unique<Native>()) {}
ForeignPipe::~ForeignPipe() = default;

// The same direction and type as the client's own pipe, so that only the
// client's FILE_FLAG_FIRST_PIPE_INSTANCE (and the instance count) stand
// between the two.
bool ForeignPipe::create(const std::wstring& name, ClientPipe pipe) {
  const DWORD access =
      pipe == ClientPipe::kHelperReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  native_->pipe.reset(CreateNamedPipeW(kestrel_client::pipePath(name, pipe).c_str(), access,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                       PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0,
                                       nullptr));
  return native_->pipe.valid();
}

std::string noSignatureHint(const std::string&) {
  return "no Authenticode signature embedded in it";
}
const char kOtherTargetSignatureWord[] = ".sig";

const bool kVerifierChecksRootAndUsage = false;

bool canRunAsAnotherUser() {
  return false;
}

bool becomeAnotherUser() {
  return false;
}

// ---------------------------------------------------------------------------
// The pipes' DACL, which only Windows has: abstract sockets on Linux carry
// no permissions, and there the process id check stands alone (the portable
// tests show a process of another user being dropped). Wine runs every
// process as the one user of its prefix, so a refusal of another user
// cannot be shown here; what can be shown is the DACL the pipes carry.

namespace {

std::wstring sidText(PSID sid) {
  util::ScopedLocalMemory<wchar_t*> text;
  if (!ConvertSidToStringSidW(sid, text.receive()))
    return L"(unreadable SID)";
  return text.get();
}

std::wstring currentUserSid() {
  util::ScopedKernelHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive()))
    return L"";
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(),
                           static_cast<DWORD>(buffer.size() * sizeof(DWORD)), &size))
    return L"";
  return sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

struct AllowEntry {
  std::wstring sid;
  DWORD mask;
};

// The DACL of the object behind `handle`, in order; false when there is
// none to read (a null DACL admits everyone).
bool readAllowEntries(HANDLE handle, std::vector<AllowEntry>& entries, int& otherEntries) {
  entries.clear();
  otherEntries = 0;
  DWORD size = 0;
  GetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  if (size == 0)
    return false;
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
  if (!GetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, buffer.data(),
                               static_cast<DWORD>(buffer.size() * sizeof(DWORD)), &size))
    return false;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  if (!GetSecurityDescriptorDacl(buffer.data(), &present, &acl, &defaulted) || !present ||
      acl == nullptr)
    return false;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace))
      return false;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++otherEntries;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    entries.push_back({sidText(&allowed->SidStart), allowed->Mask});
  }
  return true;
}

TEST(ClientPipeSecurity, OnlyThisUserSystemAndAdministratorsMayOpenThePipes) {
  const std::wstring user = currentUserSid();
  ASSERT_NE(L"", user);
  const std::wstring name = L"kestrel-client-dacl-" + std::to_wstring(GetCurrentProcessId());
  kestrel_client::ClientChannel channel;
  ASSERT_EQ(kestrel_client::ClientResult::kOk, channel.create(name));
  for (ClientPipe pipe : {ClientPipe::kHelperReads, ClientPipe::kHelperWrites}) {
    SCOPED_TRACE(pipe == ClientPipe::kHelperReads ? "NAME_OUT" : "NAME_IN");
    // The helper's handle of either direction includes READ_CONTROL.
    const DWORD access = pipe == ClientPipe::kHelperReads ? GENERIC_READ : GENERIC_WRITE;
    util::ScopedFileHandle end(CreateFileW(kestrel_client::pipePath(name, pipe).c_str(), access, 0,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(end.valid()) << GetLastError();
    std::vector<AllowEntry> entries;
    int otherEntries = -1;
    ASSERT_TRUE(readAllowEntries(end.get(), entries, otherEntries));
    EXPECT_EQ(0, otherEntries);
    const std::wstring expected[] = {user, L"S-1-5-18", L"S-1-5-32-544"};
    ASSERT_EQ(3u, entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(expected[i], entries[i].sid) << i;
      EXPECT_EQ(static_cast<DWORD>(FILE_ALL_ACCESS), entries[i].mask) << i;
    }
  }
}

}  // namespace
}  // namespace client_test
