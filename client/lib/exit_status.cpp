/*
 * Looks up exit statuses by value in kExitStatuses. A compile-time check ensures that entry i
 * holds status i, so each lookup is a bounds check and then plain indexing.
 */
#include "client/lib/exit_status.h"

namespace kestrel_client {

namespace {

// Evaluated by the static_assert, so a misordered table fails the build rather than misreporting
// at run time.
constexpr bool inValueOrder() {
  for (size_t i = 0; i < kExitStatusCount; ++i) {
    if (static_cast<size_t>(kExitStatuses[i].status) != i)
      return false;
  }
  return true;
}
static_assert(inValueOrder(), "entry i of kExitStatuses holds the status i");

}  // namespace

const ExitStatusEntry* findExitStatus(int value) {
  // Negative or too large values, e.g. 14 with fourteen entries, find nothing. The two callers
  // below then fall back to fixed texts.
  if (value < 0 || static_cast<size_t>(value) >= kExitStatusCount)
    return nullptr;
  return &kExitStatuses[value];
}

const char* describeExitStatus(ExitStatus status) {
  const ExitStatusEntry* entry = findExitStatus(static_cast<int>(status));
  return entry != nullptr ? entry->description : "unknown status";
}

const char* exitStatusName(ExitStatus status) {
  const ExitStatusEntry* entry = findExitStatus(static_cast<int>(status));
  return entry != nullptr ? entry->name : "unknown";
}

}  // namespace kestrel_client
