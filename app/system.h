// The few system facts the session asks for.
#ifndef KESTREL_APP_SYSTEM_H_
#define KESTREL_APP_SYSTEM_H_

#include "util/process_info.h"

// True when the helper runs with administrator rights (Linux: effective
// user id 0).
bool isUserAnAdmin();
using util::currentProcessId;

#endif  // KESTREL_APP_SYSTEM_H_
