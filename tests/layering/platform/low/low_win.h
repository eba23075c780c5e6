// Windows only.
#include <windows.h>
