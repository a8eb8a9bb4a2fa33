// Program entry on Windows: the arguments arrive as UTF-16 (wmain, linked
// with -municode) and become the UTF-8 texts the tool works with. Output is
// UTF-8 as well and leaves the process byte for byte: the streams are put
// into binary mode, so no line break is rewritten and no text converted.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/wide_text_win.h"
#include "tool_main.h"

namespace {

// A console shows the UTF-8 bytes as text only with its output code page
// set to UTF-8; the console's own setting comes back when the tool ends.
class ConsoleOutputCodePage {
 public:
  ConsoleOutputCodePage() : m_previous(GetConsoleOutputCP()) {
    if (m_previous != 0) SetConsoleOutputCP(CP_UTF8);
  }
  ~ConsoleOutputCodePage() {
    if (m_previous != 0) SetConsoleOutputCP(m_previous);
  }
  ConsoleOutputCodePage(const ConsoleOutputCodePage&) = delete;
  ConsoleOutputCodePage& operator=(const ConsoleOutputCodePage&) = delete;

 private:
  UINT m_previous;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  const ConsoleOutputCodePage codePage;
  velmora::tool::Args args;
  for (int i = 1; i < argc; ++i) args.push_back(velmora::platform::WideToUtf8(argv[i]));
  const int status = velmora::tool::ToolMain(args);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
