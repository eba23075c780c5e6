// Compiled with the include folders of the actions library: the channel is
// the application's to use, so this include must not be found.
#include "ipc/comm_bridge.h"
