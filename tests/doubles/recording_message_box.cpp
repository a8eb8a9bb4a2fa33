/*
 * Appends each shown message box to a list, from which a test reads the texts back in order.
 */
#include "doubles/recording_message_box.h"

namespace velmora {

void RecordingMessageBox::Show(const MessageBoxRequest& request) { m_messages.push_back(request); }

std::vector<std::string> RecordingMessageBox::Texts() const {
  std::vector<std::string> texts;
  texts.reserve(m_messages.size());
  for (const auto& m : m_messages) texts.push_back(m.text);
  return texts;
}

}  // namespace velmora
