// Where the icon of a minimized window goes: centred in the client area,
// the +1 rounding a half pixel up, the division on signed integers
// truncating toward zero (a client area narrower than the icon gives a
// negative offset).
#pragma once

namespace velmora::ui {

constexpr int CentredIconOffset(int clientExtent, int iconExtent) {
  return (clientExtent - iconExtent + 1) / 2;
}

}  // namespace velmora::ui
