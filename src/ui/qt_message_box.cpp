#include "ui/qt_message_box.h"

#include <QMessageBox>
#include <QString>
#include <QWidget>
#include <utility>

namespace velmora::ui {

QtMessageBox::QtMessageBox(std::function<std::string()> applicationName)
    : m_applicationName(std::move(applicationName)) {}

void QtMessageBox::Show(const MessageBoxRequest& request) {
  const QMessageBox::Icon icon =
      request.icon == MessageIcon::kError ? QMessageBox::Critical : QMessageBox::Warning;
  QString title;
  if (request.caption == MessageCaption::kApplicationName && m_applicationName) {
    title = QString::fromStdString(m_applicationName());
  }
  QWidget* parent = request.owner == MessageOwner::kMainWindow ? m_mainWindow : nullptr;
  QMessageBox box(icon, title, QString::fromStdString(request.text), QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::Ok);
  box.exec();
  // What a handler does on the window's thread after a box handles no
  // window events until the next wait, so the window could keep the box's
  // picture (on X without a compositor) for that long: draw all of it
  // again now.
  if (m_mainWindow != nullptr && m_mainWindow->isVisible()) m_mainWindow->repaint();
}

}  // namespace velmora::ui
