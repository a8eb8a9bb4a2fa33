// The system's folder chooser, owned by a dialog: it shows a title, accepts
// file-system folders only and gives one path or nothing.
#pragma once

#include <optional>
#include <string>

namespace velmora::ui {

class CDialog;

class CFolderChooser {
 public:
  CFolderChooser(CDialog& owner, std::string title);

  // Shows the chooser modally; true when the user picked a folder (which
  // may still have no file-system path), false when cancelled.
  bool DoModal();
  // The picked folder's file-system path; nullopt after a cancel or when
  // the pick has none.
  const std::optional<std::string>& GetPath() const { return m_path; }

 private:
  CDialog& m_owner;
  std::string m_title;
  std::optional<std::string> m_path;
};

}  // namespace velmora::ui
