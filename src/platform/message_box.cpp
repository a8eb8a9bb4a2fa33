#include "platform/message_box.h"

#include <cstdio>

namespace velmora {

void ConsoleMessageBox::Show(const MessageBoxRequest& request) {
  std::fwrite(request.text.data(), 1, request.text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void RecordingMessageBox::Show(const MessageBoxRequest& request) {
  m_messages.push_back(request);
}

std::vector<std::string> RecordingMessageBox::Texts() const {
  std::vector<std::string> texts;
  texts.reserve(m_messages.size());
  for (const auto& m : m_messages) texts.push_back(m.text);
  return texts;
}

}  // namespace velmora
