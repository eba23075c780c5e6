// kestrel-demo-greeter: the program the demo has the helper start. It
// greets, shows the arguments it received (one per bracket pair, so the
// helper's unquoted command line can be seen) and ends with exit code 3,
// which the client then reports as retCode.
#include <cstdio>

int main(int argc, char** argv) {
  std::printf("kestrel-demo-greeter: hello from the program the helper started;");
  for (int i = 1; i < argc; ++i)
    std::printf(" [%s]", argv[i]);
  std::printf(" exiting with code 3\n");
  std::fflush(stdout);
  return 3;
}
