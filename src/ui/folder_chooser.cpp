/*
 * Asks the owner's host for a folder and keeps the returned path, dropping it when nothing was
 * picked.
 */
#include "ui/folder_chooser.h"

#include <utility>

#include "ui/dialog.h"

namespace velmora::ui {

CFolderChooser::CFolderChooser(CDialog& owner, std::string title)
    : m_owner(owner), m_title(std::move(title)) {}

bool CFolderChooser::DoModal() {
  bool chose = false;
  m_path = m_owner.Host().BrowseForFolder(m_title, &chose);
  if (!chose) m_path.reset();
  return chose;
}

}  // namespace velmora::ui
