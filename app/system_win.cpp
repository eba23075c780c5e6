#include "app/system.h"

#include "util/win_support.h"

bool isUserAnAdmin() {
  return IsUserAnAdmin() != FALSE;
}

uint32_t currentProcessId() {
  return GetCurrentProcessId();
}
