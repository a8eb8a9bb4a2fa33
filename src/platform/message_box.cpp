/*
 * Prints a request's text to stderr and waits for no answer.
 */
#include "platform/message_box.h"

#include <cstdio>

namespace velmora {

void ConsoleMessageBox::Show(const MessageBoxRequest& request) {
  // Written by length, so a '%' stays literal.
  std::fwrite(request.text.data(), 1, request.text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace velmora
