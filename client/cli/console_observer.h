// How kestrel-client shows a session: text lines, JSON events or nothing on
// `out` (OutputMode); failures as text on `err` in every mode.
#ifndef KESTREL_CLIENT_CLI_CONSOLE_OBSERVER_H_
#define KESTREL_CLIENT_CLI_CONSOLE_OBSERVER_H_

#include <ostream>
#include <string>

#include "client/lib/client_session.h"

namespace kestrel_client {

class JsonObject;

// What goes to `out`. Errors go to `err` as text in every mode.
enum class OutputMode {
  kText,   // one line per step
  kJson,   // one JSON object per event, one per line (client_json.h)
  kQuiet,  // nothing
};

struct ConsoleOptions {
  OutputMode output = OutputMode::kText;
  // Also print every text sent and received (text mode; the JSON events
  // always carry them).
  bool verbose = false;
};

class ConsoleObserver : public SessionObserver {
 public:
  ConsoleObserver(std::ostream& out, std::ostream& err, const ConsoleOptions& options)
      : out_(out), err_(err), options_(options) {}

  void step(const std::string& text) override;
  void document(DocumentDirection direction, const std::wstring& text) override;
  void connected(const std::wstring& pipeName, uint32_t helperId) override;
  void answered(size_t number,
                const RunAction& action,
                const ActionOutput& output,
                const RefusalDiagnosis* diagnosis) override;
  void failed(ExitStatus status, const std::string& message) override;
  void note(const std::string& message) override;

 private:
  void event(const JsonObject& event);

  std::ostream& out_;
  std::ostream& err_;
  const ConsoleOptions options_;
};

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_CLI_CONSOLE_OBSERVER_H_
