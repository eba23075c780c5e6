/*
 * Reports administrator rights on POSIX by checking whether the effective user id is 0.
 */
#include "app/system.h"

#include <unistd.h>

bool isUserAnAdmin() {
  return geteuid() == 0;
}
