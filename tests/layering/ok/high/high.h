#include "low/low.h"
#include "other/free.h"
