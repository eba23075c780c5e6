// Portable part of PinnedProcess; keep it free of OS calls.
#include "util/pinned_process.h"

#include "util/pinned_process_state.h"

namespace util {

PinnedProcess::PinnedProcess() = default;
PinnedProcess::~PinnedProcess() = default;
PinnedProcess::PinnedProcess(PinnedProcess&& other) noexcept = default;
PinnedProcess& PinnedProcess::operator=(PinnedProcess&& other) noexcept = default;

bool PinnedProcess::valid() const {
  // An object is valid exactly when it holds a State; a moved-from one holds none.
  return state_ != nullptr;
}

uint32_t PinnedProcess::pid() const {
  return state_ ? state_->pid : 0;
}

const std::wstring& PinnedProcess::user() const {
  // This empty text is shared by every object without a State, so the returned reference stays
  // usable.
  static const std::wstring kNobody;
  return state_ ? state_->user : kNobody;
}

bool PinnedProcess::pinned() const {
  return state_ && state_->pinned;
}

// The old State, if any, is destroyed here. Passing null empties the object.
void PinnedProcess::reset(std::unique_ptr<State> state) {
  state_ = std::move(state);
}

}  // namespace util
