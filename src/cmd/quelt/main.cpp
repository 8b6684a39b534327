#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("quelt %s\n", QUELT_VERSION);
    return 0;
  }
  std::fprintf(stderr, "quelt: not yet able to serve\n");
  return 1;
}
