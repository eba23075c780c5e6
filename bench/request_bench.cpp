// The helper side by side with what it costs to do the same work in one
// process, measured in one run with the two interleaved, so that a busy
// machine slows both alike. Prints a table of medians and their ratios.
//
//   request_bench HELPER PROGRAM [--quick] [--only=ROW]
//                 [--md5-file=FILE --md5-bench=PATH]
//
// HELPER is the helper's program and PROGRAM a small signed program that
// exits at once; this program must itself be signed, since the helper
// checks its client. Rows:
//
//   per request   createProcess with wait of PROGRAM through the helper,
//                 against the helper's own lock, signature check, start and
//                 wait called in this process
//   handshake     helper start to AUTH_RESP, against a fresh process of
//                 this program that checks its own signature and exits (it
//                 too loads its libraries and the system's roots)
//   idle          the helper's context switches a second, all threads, over
//                 10 s after the handshake; nothing to compare with (0)
//   packets       small packets answered Fail, one at a time, against the
//                 same channel answering at once in this process
//   trust check   (Linux) verifying PROGRAM with the system's roots, against
//                 the same OpenSSL calls on a store built once here
//   MD5           (Linux, with --md5-file) md5_bench at 1 MiB and 4 KiB
//                 segments against `openssl dgst -md5`, both whole runs
//
// --quick runs fewer rounds, for a check that the benchmark works; --only
// runs one row (request, handshake, idle, packets, trust, md5), for a
// profiler.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "actions/executable_lock.h"
#include "util/process_info.h"
#include "actions/process_launcher.h"
#include "bench/bench_system.h"
#include "bench/trust_baseline.h"
#include "ipc/comm_bridge.h"
#include "ipc/pipe_transport.h"
#include "client/lib/client_channel.h"
#include "client/lib/client_session.h"
#include "client/lib/client_system.h"
#include "client/lib/helper_process.h"
#include "protocol/action_document.h"
#include "protocol/client_documents.h"
#include "protocol/wire_format.h"
#include "trust/auth_token.h"
#include "trust/code_signature.h"
#include "util/text.h"
#include "xml/com_apartment.h"

namespace {

using Clock = std::chrono::steady_clock;
using kestrel_client::ClientChannel;
using kestrel_client::ClientPacket;
using kestrel_client::ClientResult;

constexpr int kReplyMs = 30000;
// Run as `request_bench --check=PATH`, this program checks the signature of
// PATH and exits 0 when it is trusted: the handshake's baseline.
const std::wstring kCheckOption = L"--check=";
const wchar_t kSmallPacket[] = L"<action><actionType>none</actionType></action>";

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string utf8(const std::wstring& text) {
  std::string out;
  util::toUtf8(text, out);
  return out;
}

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "request_bench: %s\n", what.c_str());
  exit(1);
}

// The client's end of a channel: packets out, answers in.
class ClientEnd {
 public:
  void send(const std::wstring& text) {
    if (channel_.sendPacket(wire::kSessionPacketType, wire::kSessionPacketTag, text, kReplyMs) !=
        ClientResult::kOk)
      fail("a send failed");
  }
  std::wstring read() {
    ClientPacket packet;
    if (channel_.readPacket(packet, kReplyMs) != ClientResult::kOk)
      fail("no answer came");
    return packet.text;
  }
  // Sends the text and reads the answer.
  std::wstring ask(const std::wstring& text) {
    send(text);
    return read();
  }

 protected:
  ClientChannel channel_;
};

// One session with a helper this process started, from the client's side.
class HelperSession : public ClientEnd {
 public:
  explicit HelperSession(const std::wstring& helperPath) : helperPath_(helperPath) {}
  ~HelperSession() { end(); }

  // Starts the helper and runs the handshake; the time to AUTH_RESP in ms.
  double start() {
    const Clock::time_point begin = Clock::now();
    pipeName_ = kestrel_client::makePipeName();
    if (channel_.create(pipeName_) != ClientResult::kOk)
      fail("the pipes could not be created");
    std::string error;
    helper_ = kestrel_client::startHelperProcess({helperPath_, pipeName_, false}, error);
    if (!helper_)
      fail("the helper could not be started: " + error);
    channel_.expectPeer(helper_->id());
    if (channel_.waitForHelper(kReplyMs) != ClientResult::kOk)
      fail("the helper did not connect");
    read();  // SYNC
    const std::wstring auth = kestrel_client::buildAuthDocument(computeAuthToken(currentUtcTime()),
                                                                util::currentProcessId());
    kestrel_client::AuthResponse response;
    if (!kestrel_client::parseAuthResponse(ask(auth), response) || !response.clientTrusted())
      fail("the helper did not accept this client (is this program signed?)");
    return millisecondsSince(begin);
  }

  uint32_t processId() const { return helper_ ? helper_->id() : 0; }
  const std::wstring& pipeName() const { return pipeName_; }

  // Ends the session and waits for the helper.
  void end() {
    if (!helper_)
      return;
    channel_.sendPacket(wire::kSessionPacketType, wire::kSessionPacketTag,
                        wire::kTerminateChannelText, kReplyMs);
    channel_.close();
    uint32_t code = 0;
    if (!helper_->waitForExit(kReplyMs, code))
      helper_->kill();
    helper_.reset();
  }

 private:
  std::wstring helperPath_;
  std::wstring pipeName_;
  std::unique_ptr<kestrel_client::HelperProcess> helper_;
};

// The channel the helper uses, answering every packet at once with Fail, in
// a thread of this process: the cost of the channel alone.
class EchoSession : public ClientEnd {
 public:
  EchoSession() {
    const std::wstring name = kestrel_client::makePipeName();
    if (channel_.create(name) != ClientResult::kOk)
      fail("the echo pipes could not be created");
    thread_ = std::thread([this, name] { serve(name); });
    if (channel_.waitForHelper(kReplyMs) != ClientResult::kOk)
      fail("the echo channel did not connect");
  }
  ~EchoSession() {
    channel_.sendPacket(wire::kSessionPacketType, wire::kSessionPacketTag,
                        wire::kTerminateChannelText, kReplyMs);
    channel_.close();
    thread_.join();
  }

 private:
  void serve(const std::wstring& name) {
    CommBridgeImpl bridge(ipc::makeSystemPipeTransport());
    if (bridge.Connect(name) != CommBridgeImpl::kOk)
      return;
    IPCPacket answer;
    answer.type = wire::kSessionPacketType;
    answer.tag = wire::kSessionPacketTag;
    answer.text = action_document::kFailOutput;
    for (;;) {
      IPCPacket packet;
      if (bridge.WaitForPacket(packet, std::chrono::milliseconds(kReplyMs)) !=
              CommBridgeImpl::kOk ||
          packet.text == wire::kTerminateChannelText ||
          bridge.SendPacket(answer) != CommBridgeImpl::kOk)
        return;
    }
  }

  std::thread thread_;
};

struct Row {
  std::string what;
  std::string unit;
  double helper;
  double baseline;  // < 0: none
  bool higherIsBetter;
  std::string target;
};

// Runs each pair `rounds` times, alternating which goes first, and returns
// the medians of what each returned.
std::pair<double, double> interleave(int rounds,
                                     const std::function<double()>& helper,
                                     const std::function<double()>& baseline) {
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2) {
      a.push_back(helper());
      b.push_back(baseline());
    } else {
      b.push_back(baseline());
      a.push_back(helper());
    }
  }
  return {median(a), median(b)};
}

std::wstring requestText(const std::wstring& program) {
  kestrel_client::RunAction action;
  action.path = program;
  action.wait = true;
  return kestrel_client::buildActionDocument(action);
}

// The helper's own steps for one request, in this process.
double launchInProcess(const std::wstring& program) {
  const Clock::time_point begin = Clock::now();
  ExecutableLock lock = lockExecutableForLaunch(program);
  if (!lock.held() || checkOpenFileSignature(lock.file(), program) != SignatureVerdict::kTrusted)
    fail("the in-process launch of " + utf8(program) + " failed");
  const LaunchResult launch = launchProcess(program, {}, true, &lock);
  if (!launch.started || launch.returnCode != 0)
    fail("the in-process launch of " + utf8(program) + " failed");
  return millisecondsSince(begin);
}

Row perRequest(const std::wstring& helperPath, const std::wstring& program, int rounds) {
  HelperSession session(helperPath);
  session.start();
  const std::wstring request = requestText(program);
  auto times = interleave(
      rounds,
      [&] {
        const Clock::time_point begin = Clock::now();
        const std::wstring answer = session.ask(request);
        const double elapsed = millisecondsSince(begin);
        // Read after the clock stops: the client's own XML is not the helper's time.
        kestrel_client::ActionOutput output;
        if (!kestrel_client::parseActionOutput(answer, output) || !output.succeeded() ||
            output.retCode != L"0")
          fail("the helper did not run " + utf8(program));
        return elapsed;
      },
      [&] { return launchInProcess(program); });
  return {"per request (createProcess, wait)", "ms", times.first, times.second, false, "<= 1.15"};
}

Row handshake(const std::wstring& helperPath, int rounds) {
  const std::wstring self = util::ownProgramPath();
  auto times = interleave(
      rounds,
      [&] {
        HelperSession session(helperPath);
        return session.start();
      },
      [&] {
        // The least a fresh helper must do: start, load its libraries and
        // the system's roots, and check the client.
        const Clock::time_point begin = Clock::now();
        const LaunchResult launch = launchProcess(self, {kCheckOption + self}, true);
        if (!launch.started || launch.returnCode != 0)
          fail("a fresh process could not check this program's signature");
        return millisecondsSince(begin);
      });
  return {"handshake (start to AUTH_RESP)", "ms", times.first, times.second, false, "<= 1.5"};
}

Row idle(const std::wstring& helperPath, int seconds) {
  HelperSession session(helperPath);
  session.start();
  const std::wstring marker = L"--pipename=" + session.pipeName();
  uint64_t before = 0, after = 0;
  int threads = 0;
  if (!bench::countContextSwitches(session.processId(), marker, before, threads))
    fail("the helper's context switches cannot be read");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  if (!bench::countContextSwitches(session.processId(), marker, after, threads))
    fail("the helper's context switches cannot be read");
  return {"idle after the handshake (" + std::to_string(threads) + " threads)",
          "wake-ups/s",
          static_cast<double>(after - before) / seconds,
          -1,
          false,
          "0"};
}

// Packets go out `window` at a time before their answers are read: the
// rate the helper serves at, not the round trip of one packet. A window of 1
// is the round trip.
Row packets(const std::wstring& helperPath, int rounds, int perRound, int window) {
  HelperSession session(helperPath);
  session.start();
  EchoSession echo;
  // The first answer is read as a document; the rest must be the same text,
  // so that the client's own XML work does not weigh on the rate.
  auto rate = [perRound, window](ClientEnd& end) {
    const std::wstring first = end.ask(kSmallPacket);
    kestrel_client::ActionOutput output;
    if (!kestrel_client::parseActionOutput(first, output) || output.succeeded())
      fail("a small packet was not answered Fail");
    const Clock::time_point begin = Clock::now();
    for (int sent = 0; sent < perRound; sent += window) {
      const int count = std::min(window, perRound - sent);
      for (int i = 0; i < count; ++i)
        end.send(kSmallPacket);
      for (int i = 0; i < count; ++i) {
        if (end.read() != first)
          fail("a small packet was answered otherwise");
      }
    }
    return perRound / (millisecondsSince(begin) / 1000);
  };
  auto rates = interleave(
      rounds, [&] { return rate(session); }, [&] { return rate(echo); });
  return {"small packets answered Fail, " + std::to_string(window) + " in flight",
          "packets/s",
          rates.first,
          rates.second,
          true,
          window > 1 ? ">= 20000/s" : "-"};
}

Row trustCheck(const std::wstring& program, int rounds) {
  bench::TrustBaseline baseline;
  if (!baseline.ready())
    fail("the trust store could not be built");
  // Both are warmed up first: the helper's store is built by its first check.
  if (!verifyFileSignature(program) || !baseline.verify(program))
    fail("the signature of " + utf8(program) + " does not verify");
  auto times = interleave(
      rounds,
      [&] {
        const Clock::time_point begin = Clock::now();
        if (!verifyFileSignature(program))
          fail("verification failed");
        return millisecondsSince(begin);
      },
      [&] {
        const Clock::time_point begin = Clock::now();
        if (!baseline.verify(program))
          fail("baseline verification failed");
        return millisecondsSince(begin);
      });
  return {"trust check, system roots", "ms", times.first, times.second, false, "<= 1.2"};
}

Row md5(const std::string& md5Bench, const std::string& file, const char* segment, int rounds) {
  auto timed = [](const std::string& program, const std::vector<std::string>& args) {
    const Clock::time_point begin = Clock::now();
    if (!bench::runQuietly(program, args))
      fail(program + " failed");
    return millisecondsSince(begin);
  };
  auto times = interleave(
      rounds,
      [&] {
        return timed(md5Bench, {file, segment, "1"});
      },
      [&] {
        return timed("openssl", {"dgst", "-md5", file});
      });
  // Time, lower is better; the ratio is read as speed, openssl = 1.
  return {std::string("MD5 validator, ") + (std::string(segment) == "4096" ? "4 KiB" : "1 MiB") +
              " segments (time)",
          "ms",
          times.first,
          times.second,
          false,
          "<= 1.11 (>= 0.9 x speed)"};
}

void printTable(const std::vector<Row>& rows) {
  printf("\n| what | unit | helper | baseline | ratio | target |\n|---|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    char helper[32], baseline[32], ratio[32];
    snprintf(helper, sizeof(helper), row.helper >= 100 ? "%.0f" : "%.2f", row.helper);
    if (row.baseline < 0) {
      snprintf(baseline, sizeof(baseline), "-");
      snprintf(ratio, sizeof(ratio), "-");
    } else {
      snprintf(baseline, sizeof(baseline), row.baseline >= 100 ? "%.0f" : "%.2f", row.baseline);
      snprintf(ratio, sizeof(ratio), "%.2f", row.baseline > 0 ? row.helper / row.baseline : 0.0);
    }
    printf("| %s | %s | %s | %s | %s | %s |\n", row.what.c_str(), row.unit.c_str(), helper,
           baseline, ratio, row.target.c_str());
  }
}

}  // namespace

namespace {

int benchMain(const std::vector<std::wstring>& args) {
  if (args.size() == 1 && args[0].compare(0, kCheckOption.size(), kCheckOption) == 0)
    return verifyFileSignature(args[0].substr(kCheckOption.size())) ? 0 : 1;
  std::vector<std::wstring> positional;
  bool quick = false;
  std::string md5File, md5Bench, only;
  for (const std::wstring& arg : args) {
    if (arg == L"--quick")
      quick = true;
    else if (arg.compare(0, 7, L"--only=") == 0)
      only = utf8(arg.substr(7));
    else if (arg.compare(0, 11, L"--md5-file=") == 0)
      md5File = utf8(arg.substr(11));
    else if (arg.compare(0, 12, L"--md5-bench=") == 0)
      md5Bench = utf8(arg.substr(12));
    else
      positional.push_back(arg);
  }
  if (positional.size() != 2 || md5File.empty() != md5Bench.empty()) {
    fprintf(stderr,
            "usage: request_bench HELPER PROGRAM [--quick] [--md5-file=FILE --md5-bench=PATH]\n");
    return 2;
  }
  ComApartment apartment;
  if (!apartment.ok())
    fail("no COM apartment");
  const std::wstring helper = kestrel_client::absolutePath(positional[0]);
  const std::wstring program = kestrel_client::absolutePath(positional[1]);

  std::vector<Row> rows;
  auto wanted = [&only](const char* name) { return only.empty() || only == name; };
  auto step = [&rows](Row row) {
    fprintf(stderr, "%s: done\n", row.what.c_str());
    rows.push_back(std::move(row));
  };
  if (wanted("request"))
    step(perRequest(helper, program, quick ? 10 : 200));
  if (wanted("handshake"))
    step(handshake(helper, quick ? 4 : 30));
  if (wanted("idle"))
    step(idle(helper, quick ? 1 : 10));
  if (wanted("packets")) {
    for (int window : {1, 16})
      step(packets(helper, quick ? 2 : 6, quick ? 200 : 3000, window));
  }
  if (wanted("trust") && bench::TrustBaseline::available())
    step(trustCheck(program, quick ? 10 : 200));
  if (wanted("md5") && !md5File.empty()) {
    for (const char* segment : {"1048576", "4096"})
      step(md5(md5Bench, md5File, segment, quick ? 1 : 5));
  }
  printTable(rows);
  return 0;
}

}  // namespace

// Arguments are taken as UTF-8 on both systems; the script passes plain
// ASCII paths.
int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) {
    std::wstring arg;
    if (!util::fromUtf8(argv[i], arg))
      fail("bad argument");
    args.push_back(arg);
  }
  return benchMain(args);
}
