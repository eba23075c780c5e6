// The client's side of the helper's channel: it creates the two pipes (it
// holds their server ends), waits for the helper to connect, and speaks the
// wire format of protocol/wire_format.h: a 12-byte little-endian header (type,
// tag, payloadLength) followed by the UTF-8 text and a NUL counted in
// payloadLength.
//
// "\\.\pipe\NAME_OUT" is the pipe the client writes and the helper reads;
// "\\.\pipe\NAME_IN" the one the helper writes and the client reads. On
// Windows they are named pipes in byte mode; on Linux listening Unix sockets
// in the abstract namespace named with the same text in UTF-8.
//
// Only the helper this client started may hold the other end. On Windows
// the pipes admit only this user, SYSTEM and the Administrators, refuse
// remote clients, and cannot be created when another process made the name
// first. On both systems waitForHelper drops at once any connection from a
// process other than the expected one (see expectPeer) and keeps waiting.
//
// Every wait has a time limit. One thread at a time; not synchronised.
// Results say what happened; nothing is logged or thrown.
#ifndef KESTREL_CLIENT_LIB_CLIENT_CHANNEL_H_
#define KESTREL_CLIENT_LIB_CLIENT_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrel_client {

enum class ClientResult {
  kOk,
  kTimedOut,      // the time limit passed first
  kClosed,        // the helper closed its end
  kNotConnected,  // the pipe was not created, or the helper has not connected
  kBadPacket,     // a header announced a payload of 0 or more than kMaxPayload bytes
  kFailed,        // the system refused (the name is taken, for instance)
};

const char* resultName(ClientResult result);

enum class ClientPipe {
  kHelperReads,   // NAME_OUT: the client writes
  kHelperWrites,  // NAME_IN: the client reads
};

// Largest payload readPacket accepts.
constexpr uint32_t kMaxPayload = 64 * 1024;

struct ClientPacket {
  uint32_t type = 0;
  uint32_t tag = 0;
  std::string payload;  // as received, NUL included
  std::wstring text;    // the payload up to its first NUL, decoded
};

// The wire bytes of one packet.
std::string encodePacket(uint32_t type, uint32_t tag, const std::wstring& text);
// "\\.\pipe\" + name + "_OUT" or "_IN".
std::wstring pipePath(const std::wstring& name, ClientPipe pipe);

class ClientChannel {
 public:
  ClientChannel();
  // Closes whatever is still open.
  ~ClientChannel();
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  // Creates both pipes; kFailed when either cannot be created (nothing is
  // left open then).
  ClientResult create(const std::wstring& name);
  // Creates one pipe, so a test can leave the other missing or late.
  ClientResult createPipe(const std::wstring& name, ClientPipe pipe);
  // The process that must be on the other end of both pipes: the helper
  // this client started. 0, the default, admits any process (tests that play
  // the helper in this process's threads need that). Set before waiting.
  void expectPeer(uint32_t processId);
  // Waits until the helper has connected to every pipe created so far. A
  // connection from any other process is closed at once and the pipe keeps
  // listening, so kTimedOut also covers "only strangers came".
  ClientResult waitForHelper(int timeoutMs);

  ClientResult sendPacket(uint32_t type, uint32_t tag, const std::wstring& text, int timeoutMs);
  // Any bytes, for feeding the helper malformed input.
  ClientResult sendRaw(const std::string& bytes, int timeoutMs);

  // One whole packet. kBadPacket leaves the stream where the header ended.
  ClientResult readPacket(ClientPacket& packet, int timeoutMs);
  // Exactly `count` bytes; on any other result `bytes` holds what did come.
  ClientResult readRaw(size_t count, std::string& bytes, int timeoutMs);

  // Ends the helper's connection to the pipe but keeps the pipe itself
  // (DisconnectNamedPipe on Windows, shutdown on Linux).
  void disconnectPipe(ClientPipe pipe);
  void closePipe(ClientPipe pipe);
  void close();

  struct Native;

 private:
  std::unique_ptr<Native> native_;
  uint32_t expectedPeer_ = 0;
};

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_LIB_CLIENT_CHANNEL_H_
