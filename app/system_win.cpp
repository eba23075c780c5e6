/*
 * Reports administrator rights on Windows by turning IsUserAnAdmin's BOOL into a bool.
 */
#include "app/system.h"

#include "util/win_support.h"

bool isUserAnAdmin() {
  return IsUserAnAdmin() != FALSE;
}
