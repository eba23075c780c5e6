// What the client's tests share: text helpers, a reader for the JSON lines
// of --json, and a scripted helper that speaks through the helper's real
// channel (CommBridgeImpl) on real pipes from a thread of this process.
#ifndef KESTREL_CLIENT_CLI_CLIENT_TEST_SUPPORT_H_
#define KESTREL_CLIENT_CLI_CLIENT_TEST_SUPPORT_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/comm_bridge.h"
#include "util/path.h"
#include "util/process_info.h"
#include "ipc/ipc_packet.h"
#include "ipc/pipe_transport.h"
#include "tests/support/com_test.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"
#include "tests/support/watchdog.h"
#include "client/lib/client_channel.h"
#include "client/cli/client_cli.h"
#include "client/cli/client_cli_test_platform.h"
#include "protocol/client_documents.h"
#include "client/cli/client_json.h"
#include "client/lib/client_session.h"
#include "client/lib/client_system.h"
#include "client/logread/log_reader.h"
#include "trust/auth_token.h"
#include "trust/code_signature.h"
#include "util/text.h"
#include "xml/xml_document.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace kestrel_client {

inline bool operator==(const RunAction& a, const RunAction& b) {
  return a.path == b.path && a.args == b.args && a.wait == b.wait;
}

inline void PrintTo(const RunAction& action, std::ostream* os) {
  std::string path;
  util::toUtf8(action.path, path);
  *os << "{" << path << ", " << action.args.size() << " args, wait " << action.wait << "}";
}

using Args = std::vector<std::wstring>;

inline std::string utf8(const std::wstring& text) {
  std::string out;
  util::toUtf8(text, out);
  return out;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// A reader for the JSON lines of --json, written apart from the client's
// writer so that it checks it: one object of strings, integers and booleans
// per line, as RFC 8259 has them.

struct JsonValue {
  enum class Kind { kString, kNumber, kBool };
  Kind kind = Kind::kString;
  std::string text;  // decoded, UTF-8
  long long number = 0;
  bool boolean = false;
};

inline bool operator==(const JsonValue& a, const JsonValue& b) {
  return a.kind == b.kind && a.text == b.text && a.number == b.number && a.boolean == b.boolean;
}

inline void PrintTo(const JsonValue& value, std::ostream* os) {
  switch (value.kind) {
    case JsonValue::Kind::kString:
      *os << '"' << value.text << '"';
      break;
    case JsonValue::Kind::kNumber:
      *os << value.number;
      break;
    case JsonValue::Kind::kBool:
      *os << (value.boolean ? "true" : "false");
      break;
  }
}

inline JsonValue jText(const std::string& text) {
  JsonValue value;
  value.text = text;
  return value;
}
inline JsonValue jText(const std::wstring& text) {
  return jText(utf8(text));
}
inline JsonValue jNumber(long long number) {
  JsonValue value;
  value.kind = JsonValue::Kind::kNumber;
  value.number = number;
  return value;
}
inline JsonValue jBool(bool boolean) {
  JsonValue value;
  value.kind = JsonValue::Kind::kBool;
  value.boolean = boolean;
  return value;
}

using JsonFields = std::vector<std::pair<std::string, JsonValue>>;

inline void appendUtf8(std::string& out, uint32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

class JsonLineReader {
 public:
  explicit JsonLineReader(const std::string& line) : line_(line) {}

  bool readObject(JsonFields& fields) {
    fields.clear();
    // Raw text must be UTF-8 already: it survives the round trip unchanged.
    std::wstring wide;
    if (!util::fromUtf8(line_, wide) || utf8(wide) != line_)
      return false;
    space();
    if (!take('{'))
      return false;
    space();
    if (take('}'))
      return atEnd();
    for (;;) {
      std::string key;
      JsonValue value;
      space();
      if (!readString(key))
        return false;
      space();
      if (!take(':'))
        return false;
      space();
      if (!readValue(value))
        return false;
      fields.emplace_back(key, value);
      space();
      if (take(','))
        continue;
      return take('}') && atEnd();
    }
  }

 private:
  bool take(char c) {
    if (at_ < line_.size() && line_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool takeWord(const char* word) {
    const std::string text(word);
    if (line_.compare(at_, text.size(), text) != 0)
      return false;
    at_ += text.size();
    return true;
  }
  void space() {
    while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t'))
      ++at_;
  }
  bool atEnd() {
    space();
    return at_ == line_.size();
  }
  bool hex4(uint32_t& unit) {
    if (line_.size() - at_ < 4)
      return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = line_[at_++];
      unit <<= 4;
      if (c >= '0' && c <= '9')
        unit |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        unit |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        unit |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  bool readString(std::string& out) {
    if (!take('"'))
      return false;
    while (at_ < line_.size()) {
      const unsigned char c = static_cast<unsigned char>(line_[at_++]);
      if (c == '"')
        return true;
      if (c < 0x20)
        return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ == line_.size())
        return false;
      const char escape = line_[at_++];
      const std::string simple = "\"\\/bfnrt";
      const std::string meaning = "\"\\/\b\f\n\r\t";
      if (simple.find(escape) != std::string::npos) {
        out += meaning[simple.find(escape)];
        continue;
      }
      uint32_t unit = 0;
      if (escape != 'u' || !hex4(unit) || (unit >= 0xDC00 && unit <= 0xDFFF))
        return false;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        uint32_t low = 0;
        if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
          return false;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      appendUtf8(out, unit);
    }
    return false;
  }
  bool readValue(JsonValue& value) {
    if (at_ < line_.size() && line_[at_] == '"') {
      value.kind = JsonValue::Kind::kString;
      return readString(value.text);
    }
    for (bool word : {true, false}) {
      if (takeWord(word ? "true" : "false")) {
        value.kind = JsonValue::Kind::kBool;
        value.boolean = word;
        return true;
      }
    }
    // Integers only, which is all the client writes.
    value.kind = JsonValue::Kind::kNumber;
    const bool negative = take('-');
    const size_t start = at_;
    while (at_ < line_.size() && line_[at_] >= '0' && line_[at_] <= '9')
      ++at_;
    const size_t digits = at_ - start;
    if (digits == 0 || digits > 18 || (digits > 1 && line_[start] == '0'))
      return false;
    value.number = std::stoll(line_.substr(start, digits)) * (negative ? -1 : 1);
    return true;
  }

  const std::string& line_;
  size_t at_ = 0;
};

// The lines of a text that must end with a line end.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "the last line has no line end: " << text.substr(start);
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Every line of `out` as one JSON object; a line that is not one fails the
// test.
inline std::vector<JsonFields> jsonEvents(const std::string& out) {
  std::vector<JsonFields> events;
  for (const std::string& line : linesOf(out)) {
    JsonFields fields;
    EXPECT_TRUE(JsonLineReader(line).readObject(fields)) << "not a JSON object: " << line;
    events.push_back(fields);
  }
  return events;
}

// ---------------------------------------------------------------------------
// What this process, and the children that inherit its standard output and
// error, write there while a capture lives: descriptors 1 and 2 are pointed
// at two files (which also points the Windows standard handles at them), so
// C stdio, the C++ streams and child processes are caught alike. Keep
// gtest's assertions outside a capture.

class StdOutputCapture {
 public:
  StdOutputCapture() {
    flushAll();
    for (int fd : {1, 2}) {
      std::string path;
      util::toUtf8(files_[fd - 1], path);
      const int target = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
      saved_[fd - 1] = ::dup(fd);
      ::dup2(target, fd);
      ::close(target);
    }
  }
  ~StdOutputCapture() { end(); }
  StdOutputCapture(const StdOutputCapture&) = delete;
  StdOutputCapture& operator=(const StdOutputCapture&) = delete;

  // Ends the capture (once); then out() and err() hold what was written,
  // CR LF line ends read as LF.
  void end() {
    if (saved_[0] < 0)
      return;
    flushAll();
    for (int fd : {1, 2}) {
      ::dup2(saved_[fd - 1], fd);
      ::close(saved_[fd - 1]);
      saved_[fd - 1] = -1;
    }
  }
  std::string out() const { return read(files_[0]); }
  std::string err() const { return read(files_[1]); }

 private:
  static void flushAll() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
  }
  static std::string read(const std::wstring& file) {
    std::string text = testing_support::readFileBytes(file);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
  }

  testing_support::ScopedTempDir folder_;
  const std::wstring files_[2] = {folder_.file(L"stdout"), folder_.file(L"stderr")};
  int saved_[2] = {-1, -1};
};

// ---------------------------------------------------------------------------
// Sessions against a scripted helper.

enum class Behaviour {
  kEndAtOnce,        // ends without connecting
  kNeverConnect,     // runs, never connects
  kNoSync,           // connects, says nothing
  kWrongGreeting,    // sends AUTH_RESP where SYNC belongs
  kNoAuthResponse,   // SYNC, reads AUTH, says nothing
  kCloseAfterAuth,   // SYNC, reads AUTH, closes the channel
  kUntrusted,        // AUTH_RESP with signStatus false, then closes
  kServe,            // answers each action with the next scripted text
  kSilentOnActions,  // never answers an action
  kCloseOnAction,    // closes the channel when an action arrives
  kIgnoreTerminate,  // stays after "Terminate channel" until killed
};

// What the scripted helper saw; read once its thread has ended.
struct HelperRecord {
  bool launched = false;
  HelperLaunch launch;
  bool connected = false;
  std::wstring auth;
  std::vector<std::wstring> actions;
  bool terminateReceived = false;
};

class ScriptedHelper : public HelperProcess {
 public:
  ScriptedHelper(const std::wstring& pipeName,
                 Behaviour behaviour,
                 std::vector<std::wstring> answers,
                 std::shared_ptr<HelperRecord> record,
                 uint32_t id)
      : id_(id),
        pipeName_(pipeName),
        behaviour_(behaviour),
        answers_(std::move(answers)),
        record_(std::move(record)),
        thread_([this] {
          serve();
          std::lock_guard<std::mutex> lock(lock_);
          done_ = true;
          doneChanged_.notify_all();
        }) {}
  ~ScriptedHelper() override { kill(); }

  uint32_t id() const override { return id_; }

  bool waitForExit(int timeoutMs, uint32_t& exitCode) override {
    std::unique_lock<std::mutex> lock(lock_);
    if (!doneChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this] { return done_; }))
      return false;
    lock.unlock();
    join();
    exitCode = 0;
    return true;
  }

  void kill() override {
    killed_ = true;
    join();
  }

 private:
  static constexpr int kGiveUpMs = 10000;

  void join() {
    if (thread_.joinable())
      thread_.join();
  }

  static void send(CommBridgeImpl& bridge, const std::wstring& text) {
    IPCPacket packet;
    packet.type = wire::kSessionPacketType;
    packet.text = text;
    bridge.SendPacket(packet);
  }

  // The next packet from the client; false once it is gone, this helper is
  // killed, or nothing came for kGiveUpMs.
  bool next(CommBridgeImpl& bridge, IPCPacket& packet) {
    for (int waited = 0; waited < kGiveUpMs && !killed_; waited += 10) {
      packet = IPCPacket();
      const ChannelStatus result = bridge.ReadPacket(packet);
      if (result == CommBridgeImpl::kOk)
        return packet.type != wire::kLocalPacketType;  // the channel's own notice
      if (isChannelFailure(result))
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void drain(CommBridgeImpl& bridge) {
    IPCPacket packet;
    while (next(bridge, packet)) {
    }
  }

  void waitUntilKilled() {
    for (int waited = 0; waited < kGiveUpMs && !killed_; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void serve() {
    if (behaviour_ == Behaviour::kEndAtOnce)
      return;
    if (behaviour_ == Behaviour::kNeverConnect)
      return waitUntilKilled();
    CommBridgeImpl bridge(ipc::makeSystemPipeTransport(), 500);
    if (bridge.Connect(pipeName_) != CommBridgeImpl::kOk)
      return;
    record_->connected = true;
    if (behaviour_ == Behaviour::kNoSync)
      return drain(bridge);
    send(bridge, behaviour_ == Behaviour::kWrongGreeting
                     ? L"<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus>"
                       L"<signStatus>true</signStatus></msg>"
                     : L"<msg>\r\n\t<msgId>SYNC</msgId>\r\n</msg>\r\n");
    IPCPacket packet;
    if (!next(bridge, packet))
      return;
    record_->auth = packet.text;
    switch (behaviour_) {
      case Behaviour::kNoAuthResponse:
        return drain(bridge);
      case Behaviour::kCloseAfterAuth:
        bridge.Close();
        return;
      case Behaviour::kUntrusted:
        send(bridge,
             L"<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus>"
             L"<signStatus>false</signStatus></msg>");
        bridge.Close();
        return;
      default:
        break;
    }
    send(bridge,
         L"<msg><msgId>AUTH_RESP</msgId><eStatus>false</eStatus><signStatus>true</signStatus>"
         L"</msg>");
    size_t answered = 0;
    while (next(bridge, packet)) {
      if (packet.text == wire::kTerminateChannelText) {
        record_->terminateReceived = true;
        if (behaviour_ == Behaviour::kIgnoreTerminate)
          waitUntilKilled();
        return;
      }
      record_->actions.push_back(packet.text);
      if (behaviour_ == Behaviour::kCloseOnAction) {
        bridge.Close();
        return;
      }
      if (behaviour_ == Behaviour::kSilentOnActions)
        continue;
      send(bridge, answered < answers_.size() ? answers_[answered++]
                                              : L"<output><result>Fail</result></output>");
    }
  }

  const uint32_t id_;
  const std::wstring pipeName_;
  const Behaviour behaviour_;
  const std::vector<std::wstring> answers_;
  std::shared_ptr<HelperRecord> record_;
  std::atomic<bool> killed_{false};
  std::mutex lock_;
  std::condition_variable doneChanged_;
  bool done_ = false;
  std::thread thread_;  // last: starts once everything above is set
};

// The scripted helper runs in this process, so by default it reports this
// process's id, which is what the client then admits on the pipes.
inline HelperLauncher scriptedLauncher(Behaviour behaviour,
                                       std::vector<std::wstring> answers,
                                       std::shared_ptr<HelperRecord> record,
                                       uint32_t helperId = util::currentProcessId()) {
  return [=](const HelperLaunch& launch, std::string&) -> std::unique_ptr<HelperProcess> {
    record->launched = true;
    record->launch = launch;
    return std::make_unique<ScriptedHelper>(launch.pipeName, behaviour, answers, record, helperId);
  };
}

const wchar_t kSuccess[] = L"<output><result>Success</result></output>";
const wchar_t kSuccessRet3[] =
    L"<output>\r\n\t<result>Success</result>\r\n\t<retCode>3</retCode>\r\n</output>\r\n";
const wchar_t kFailErr2[] = L"<output><result>Fail</result><errCode>2</errCode></output>";
const wchar_t kFail[] = L"<output><result>Fail</result></output>";

inline SessionOptions shortOptions(std::vector<RunAction> actions) {
  SessionOptions options;
  options.helperPath = L"/opt/kestrel/helper";
  options.connectTimeoutMs = 2000;
  options.replyTimeoutMs = 1000;
  options.waitTimeoutMs = 1000;
  options.exitTimeoutMs = 1000;
  options.actions = std::move(actions);
  return options;
}

// The session shown the way kestrel-client shows it; verbose text unless
// told otherwise.
inline ExitStatus runOnConsole(const SessionOptions& options,
                               const HelperLauncher& launcher,
                               std::ostream& out,
                               std::ostream& err,
                               const ConsoleOptions& console = {OutputMode::kText, true}) {
  ConsoleObserver observer(out, err, console);
  return runSession(options, launcher, observer);
}

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_CLI_CLIENT_TEST_SUPPORT_H_
