/*
 * Turns session callbacks into console output. Each callback calls both step and event: step
 * writes a text line only in text mode, and event writes one JSON object per line only in JSON
 * mode, so the mode decides which one prints and quiet mode prints neither. Failures and notes go
 * to err as text whatever the mode. Every write is flushed at once.
 */
#include "client/cli/console_observer.h"

#include "client/cli/client_json.h"
#include "util/text.h"

namespace kestrel_client {

namespace {

std::string utf8(const std::wstring& text) {
  std::string out;
  util::toUtf8(text, out);
  return out;
}

// A number where the helper sent one, its text otherwise.
void addCode(JsonObject& event, const char* key, const std::wstring& text) {
  long long value = 0;
  if (readDecimalCode(text, value))
    event.addNumber(key, value);
  else
    event.addString(key, text);
}

}  // namespace

void ConsoleObserver::step(const std::string& text) {
  if (options_.output == OutputMode::kText)
    out_ << text << '\n' << std::flush;
}

void ConsoleObserver::event(const JsonObject& event) {
  if (options_.output == OutputMode::kJson)
    out_ << event.text() << '\n' << std::flush;
}

void ConsoleObserver::document(DocumentDirection direction, const std::wstring& text) {
  const bool sent = direction == DocumentDirection::kSent;
  // Verbose adds a compacted text line, and only in text mode because it goes through step; the
  // JSON event below always carries the full, uncompacted text.
  if (options_.verbose)
    step((sent ? "  > " : "  < ") + utf8(compactXml(text)));
  event(JsonObject()
            .addString("event", "document")
            .addString("direction", sent ? "sent" : "received")
            .addString("text", text));
}

void ConsoleObserver::connected(const std::wstring& pipeName, uint32_t helperId) {
  step("helper connected");
  event(JsonObject()
            .addString("event", "connected")
            .addString("pipeName", pipeName)
            .addNumber("helperPid", helperId));
}

void ConsoleObserver::answered(size_t number,
                               const RunAction& action,
                               const ActionOutput& output,
                               const RefusalDiagnosis* diagnosis) {
  // The text line and the JSON event describe the same output, and at most one of them prints.
  step("action " + std::to_string(number) + ": " + describeOutput(output));
  JsonObject result;
  result.addString("event", "action")
      .addNumber("index", static_cast<long long>(number))
      .addString("path", action.path)
      .addBool("wait", action.wait)
      .addString("result", output.result);
  if (output.hasRetCode)
    addCode(result, "retCode", output.retCode);
  if (output.hasErrCode) {
    addCode(result, "errCode", output.errCode);
    const std::string message = errorMessageOf(output.errCode);
    // An empty message means errorMessageOf has none for this code, so the errMessage key is left
    // out.
    if (!message.empty())
      result.addString("errMessage", message);
  }
  // A null diagnosis leaves both cause and diagnosis out of the event.
  if (diagnosis != nullptr) {
    result.addString("cause", refusalCauseName(diagnosis->cause))
        .addString("diagnosis", diagnosis->text);
  }
  event(result);
}

void ConsoleObserver::failed(ExitStatus, const std::string& message) {
  // This goes to err even in quiet mode. In JSON mode the error also appears on out as an event.
  err_ << "kestrel-client: error: " << message << '\n' << std::flush;
  event(JsonObject().addString("event", "error").addString("message", message));
}

void ConsoleObserver::note(const std::string& message) {
  // Notes go only to err and never become JSON events.
  err_ << "kestrel-client: " << message << '\n' << std::flush;
}

}  // namespace kestrel_client
