// Compiled with the include folders of the actions library: a folder the
// layers let actions use.
#include "protocol/action_document.h"
