// A program built without the hardening of the tree's programs, for the
// tests that show the binary checks refuse it. It has a local array and
// copies into it, so that the stack protector and _FORTIFY_SOURCE would
// have had something to do.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  char buffer[64];
  std::strncpy(buffer, argc > 0 ? argv[0] : "", sizeof(buffer) - 1);
  buffer[sizeof(buffer) - 1] = '\0';
  std::printf("%s\n", buffer);
  return 0;
}
