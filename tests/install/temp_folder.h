// A fresh folder per test that knows where a game folder keeps its settings.
#pragma once

#include <string_view>

#include "support/scratch_folder.h"

namespace velmora::test {

class TempFolder : public ScratchFolder {
 public:
  // A game folder's settings file.
  void WriteSettings(std::string_view bytes) const { Write("var/kiv/update.ini", bytes); }
};

}  // namespace velmora::test
