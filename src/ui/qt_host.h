// The dialog host for the Linux desktop: a real QDialog laid out from the
// dialog template, with Qt message boxes and Qt's folder chooser. Needs a
// QApplication for its whole life.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ui/dialog_host.h"
#include "ui/qt_message_box.h"

class QDialog;
class QFont;
class QIcon;
class QTranslator;
class QWidget;

namespace velmora::ui {

class QtDialogWindow;

// Pixels per dialog unit of a font: a quarter of its average character
// width across, an eighth of its character height down.
struct DialogBaseUnits {
  int x;
  int y;
  int ToPixelsX(int units) const;
  int ToPixelsY(int units) const;
};

class QtDialogHost final : public DialogHost {
 public:
  // appIconId: the icon resource of the application, drawn from its
  // built-in pixel map.
  explicit QtDialogHost(int appIconId);
  ~QtDialogHost() override;
  QtDialogHost(const QtDialogHost&) = delete;
  QtDialogHost& operator=(const QtDialogHost&) = delete;

  // The template's font when installed, else an installed font that covers
  // Simplified Chinese, at the template's point size.
  static QFont DialogFont(const DialogTemplate& dialogTemplate);
  static DialogBaseUnits BaseUnits(const QFont& font);

  // Whether Qt's own Chinese texts were found and are in use.
  bool HasChineseTranslations() const;

  // The dialog while it exists (for tests and for owning message boxes).
  QDialog* Window() const;
  // The widget of a control id; nullptr when the id has none.
  QWidget* Item(int id) const;

  int RunModal(const DialogTemplate& dialogTemplate, DialogEvents& events) override;
  void EndDialog(int result) override;
  bool HasWindow() const override;

  std::string GetItemText(int id) override;
  void SetItemText(int id, const std::string& text) override;
  bool IsChecked(int id) override;
  void SetChecked(int id, bool checked) override;
  bool IsEnabled(int id) override;
  void EnableItem(int id, bool enabled) override;
  void UpdateItemNow(int id) override;
  void AnswerUntil(const std::function<bool()>& finished) override;
  void WakeAnswering() override;

  IconHandle LoadAppIcon(int resourceId) override;
  void SetWindowIcon(IconHandle icon, bool big) override;

  bool IsMinimized() override;
  int StandardIconWidth() override;
  int StandardIconHeight() override;
  int ClientWidth() override;
  int ClientHeight() override;
  void PaintIcon(IconHandle icon, int x, int y) override;

  std::optional<std::string> BrowseForFolder(const std::string& title, bool* chose) override;
  std::string ApplicationName() override;

  void Show(const MessageBoxRequest& request) override;

 private:
  void BuildControls(const DialogTemplate& dialogTemplate, DialogEvents& events);
  void InstallChineseTranslations();

  std::unique_ptr<QTranslator> m_translator;  // Qt's Chinese texts, while the host lives

  const int m_appIconId;
  QtMessageBox m_messages;
  std::unique_ptr<QtDialogWindow> m_window;
  std::map<int, QWidget*> m_items;                // children of m_window
  std::map<int, std::unique_ptr<QIcon>> m_icons;  // by resource id
  std::optional<int> m_pendingEnd;                // EndDialog before the loop ran
  bool m_running = false;                         // inside the window's modal loop
};

}  // namespace velmora::ui
