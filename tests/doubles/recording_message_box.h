// A message box sink for tests: keeps every message, in order.
#pragma once

#include <string>
#include <vector>

#include "run/message_box.h"

namespace velmora {

class RecordingMessageBox final : public MessageBoxSink {
 public:
  void Show(const MessageBoxRequest& request) override;
  const std::vector<MessageBoxRequest>& Messages() const { return m_messages; }
  std::vector<std::string> Texts() const;
  void Clear() { m_messages.clear(); }

 private:
  std::vector<MessageBoxRequest> m_messages;
};

}  // namespace velmora
