// velmora-demo-packages OUT_DIR: writes the demo game (demo_game.h) into
// OUT_DIR, for trying the installer.
#include <cstdio>
#include <exception>

#include "demo/demo_game.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: velmora-demo-packages OUT_DIR\n", stderr);
    return 2;
  }
  try {
    velmora::demo::WriteDemoGame(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-demo-packages: %s\n", e.what());
    return 1;
  }
  return 0;
}
