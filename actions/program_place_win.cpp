/*
 * On Windows, only holding the program is required; clientUser is ignored.
 */
#include "actions/program_place.h"

#include "actions/executable_lock.h"

bool checkProgramPlace(const ExecutableLock& lock, const std::wstring&, std::wstring& problem) {
  if (lock.held())
    return true;
  problem = L"the program is not held";
  return false;
}
