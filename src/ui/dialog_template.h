// A dialog template as data: what the Qt and scripted hosts lay out and
// what the Win32 resource script in res/ spells out for Windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::ui {

// The ids the framework itself gives meaning to, numbered as Windows numbers
// them; the application's own ids come with its template and are handed to
// a host where it needs them.
inline constexpr int kIdOk = 1;       // IDOK: Enter and the default button
inline constexpr int kIdCancel = 2;   // IDCANCEL: Esc and the close box
inline constexpr int kIdStatic = -1;  // IDC_STATIC: a control without an id of its own

enum class ControlKind { kPushButton, kDefPushButton, kLabel, kEdit, kAutoRadio };

// Style flags beyond WS_CHILD | WS_VISIBLE, which every control has.
enum ControlStyle : std::uint32_t {
  kStyleGroup = 1u << 0,     // WS_GROUP
  kStyleTabStop = 1u << 1,   // WS_TABSTOP
  kStyleDisabled = 1u << 2,  // WS_DISABLED
  kStyleReadOnly = 1u << 3,  // ES_READONLY
  kStyleAutoHScroll = 1u << 4,
  kStyleBorder = 1u << 5,
};

struct ControlTemplate {
  int id;
  ControlKind kind;
  std::string text;         // UTF-8
  int x, y, width, height;  // dialog units
  std::uint32_t styles;
};

struct DialogTemplate {
  int id;
  std::string caption;      // UTF-8
  int x, y, width, height;  // dialog units
  std::string fontFace;     // UTF-8
  int fontPointSize;
  std::vector<ControlTemplate> controls;  // template order = tab order
};

}  // namespace velmora::ui
