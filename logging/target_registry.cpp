#include "logging/target_registry.h"

#include <algorithm>

#include "logging/log_target_base.h"

namespace kiln {

TargetRegistry* TargetRegistry::instance() {
  static TargetRegistry registry;
  return &registry;
}

bool TargetRegistry::addTarget(LogTargetBase* target) {
  if (!target || !target->open())
    return false;
  std::vector<LogTargetBase*>& attached = targets_[target->loggerName()];
  if (std::find(attached.begin(), attached.end(), target) != attached.end())
    return true;
  {
    std::lock_guard<std::mutex> lock(target->countLock_);
    ++target->attachCount_;
  }
  attached.push_back(target);
  return true;
}

bool TargetRegistry::removeTarget(LogTargetBase* target) {
  if (!target)
    return false;
  auto entry = targets_.find(target->loggerName());
  if (entry == targets_.end())
    return true;
  std::vector<LogTargetBase*>& attached = entry->second;
  auto position = std::find(attached.begin(), attached.end(), target);
  if (position == attached.end())
    return false;
  int32_t remaining;
  {
    std::lock_guard<std::mutex> lock(target->countLock_);
    remaining = --target->attachCount_;
  }
  bool result = remaining == 0 ? target->close() : true;
  // The entry stays even when its vector becomes empty.
  attached.erase(position);
  return result;
}

const std::vector<LogTargetBase*>* TargetRegistry::targetsOf(const std::wstring& name) const {
  auto entry = targets_.find(name);
  return entry == targets_.end() ? nullptr : &entry->second;
}

namespace {

// Every target consumes its own copy: a va_list walked once cannot be
// walked again.
template <typename Char>
void dispatchTo(const std::vector<LogTargetBase*>& attached,
                LogLevel level,
                const wchar_t* tag1,
                const wchar_t* tag2,
                const wchar_t* tag3,
                const wchar_t* tag4,
                const Char* context,
                const Char* subContext,
                const Char* format,
                va_list args) {
  for (LogTargetBase* target : attached) {
    va_list copy;
    va_copy(copy, args);
    target->writeEntry(level, tag1, tag2, tag3, tag4, context, subContext, format, &copy, 0);
    va_end(copy);
  }
}

}  // namespace

void TargetRegistry::dispatch(const wchar_t* name,
                              LogLevel level,
                              const wchar_t* tag1,
                              const wchar_t* tag2,
                              const wchar_t* tag3,
                              const wchar_t* tag4,
                              const char* context,
                              const char* subContext,
                              const char* format,
                              va_list args) const {
  if (!name)
    return;
  if (const std::vector<LogTargetBase*>* attached = targetsOf(name))
    dispatchTo(*attached, level, tag1, tag2, tag3, tag4, context, subContext, format, args);
}

void TargetRegistry::dispatch(const wchar_t* name,
                              LogLevel level,
                              const wchar_t* tag1,
                              const wchar_t* tag2,
                              const wchar_t* tag3,
                              const wchar_t* tag4,
                              const wchar_t* context,
                              const wchar_t* subContext,
                              const wchar_t* format,
                              va_list args) const {
  if (!name)
    return;
  if (const std::vector<LogTargetBase*>* attached = targetsOf(name))
    dispatchTo(*attached, level, tag1, tag2, tag3, tag4, context, subContext, format, args);
}

}  // namespace kiln
