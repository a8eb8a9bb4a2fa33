// Program entry on POSIX: arguments are already bytes of the locale, which
// the installer treats as UTF-8.
#include "tool_main.h"

int main(int argc, char** argv) {
  velmora::tool::Args args(argv + 1, argv + argc);
  return velmora::tool::ToolMain(args);
}
