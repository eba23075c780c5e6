// A portable header that pulls in one platform.
#include "low/low_win.h"
