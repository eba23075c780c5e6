#include "app/system.h"

#include <unistd.h>

bool isUserAnAdmin() {
  return geteuid() == 0;
}

uint32_t currentProcessId() {
  return static_cast<uint32_t>(getpid());
}
