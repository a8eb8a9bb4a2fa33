#include "ui/qt_host.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QColor>
#include <QCoreApplication>
#include <QCursor>
#include <QDialog>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QLineEdit>
#include <QMetaObject>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPolygon>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStringList>
#include <QStyle>
#include <QTranslator>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "icon_pixel_map.h"
#include "mainframe_icon_map.h"

namespace velmora::ui {

namespace {

// Rounds a * b / c to the nearest integer, halves away from zero, as
// dialog-unit conversion has always done.
int MulDivRound(int a, int b, int c) {
  // The product is taken in 64 bits so that it cannot overflow, and half of c is added away from
  // zero before the truncating division. With 7 * 6 / 4 that is (42 + 2) / 4 = 11 for 10.5, and
  // with -7 it is -11. c must be positive.
  const std::int64_t product = static_cast<std::int64_t>(a) * b;
  const std::int64_t half = c / 2;
  const std::int64_t q = product >= 0 ? (product + half) / c : (product - half) / c;
  return static_cast<int>(q);
}

QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
std::string ToUtf8(const QString& text) { return text.toUtf8().toStdString(); }

// Statics keep line breaks as CR LF in their text; Qt draws '\n' only.
QString LabelText(const std::string& text) {
  QString s = FromUtf8(text);
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return s;
}

// Reverses LabelText for reading a label back. A text that was set with a bare line feed comes
// back with CR LF, so only CR LF texts survive the round trip unchanged.
std::string LabelTextBack(const QString& shown) {
  QString s = shown;
  s.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  return ToUtf8(s);
}

// The application icon from its pixel map (the same picture that the Windows
// build embeds). An empty or malformed map gives no images.
std::vector<QImage> IconImagesFromMap(const char* text) {
  icon::PixelMap map;
  icon::PixelMapError error;
  if (!icon::ReadPixelMap(text, &map, &error)) return {};
  std::vector<QImage> images;
  for (const icon::PixelImage& pixels : map.images) {
    QImage& image = images.emplace_back(pixels.size, pixels.size, QImage::Format_ARGB32);
    // A new QImage has undefined pixels, and the loop below skips those marked '.', so the
    // transparent fill is what they keep.
    image.fill(Qt::transparent);
    for (int y = 0; y < pixels.size; ++y) {
      const std::string& row = pixels.rows[static_cast<std::size_t>(y)];
      for (int x = 0; x < pixels.size; ++x) {
        const char c = row[static_cast<std::size_t>(x)];
        if (c == '.') continue;
        // The character is a hexadecimal index into the palette, whose entries hold red in the
        // high byte and blue in the low one: 0x0000FF gives blue 255. qRgb adds full opacity.
        const std::uint32_t rgb = map.palette[static_cast<std::size_t>(icon::HexDigit(c))];
        image.setPixel(x, y,
                       qRgb(static_cast<int>((rgb >> 16) & 0xFF),
                            static_cast<int>((rgb >> 8) & 0xFF), static_cast<int>(rgb & 0xFF)));
      }
    }
  }
  return images;
}

// Drawn when no pixel map was built in: a blue tile with a yellow V above a
// white arrow pointing down (update), in the classic sixteen colours.
QPixmap PaintAppIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing, false);
  // The shapes are laid out on a 32 by 32 grid and scaled, with fractions cut off: at size 16 the
  // point (5, 4) becomes (2, 2).
  const double s = size / 32.0;
  auto pt = [s](int x, int y) { return QPoint(static_cast<int>(x * s), static_cast<int>(y * s)); };
  p.setPen(QColor(0, 0, 0));
  p.setBrush(QColor(0, 0, 255));
  p.drawRect(QRect(pt(1, 1), pt(30, 30)));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 0));
  p.drawPolygon(
      QPolygon({pt(5, 4), pt(11, 4), pt(16, 16), pt(21, 4), pt(27, 4), pt(18, 21), pt(14, 21)}));
  p.setBrush(QColor(0, 255, 0));
  p.drawPolygon(QPolygon(
      {pt(13, 22), pt(19, 22), pt(19, 24), pt(23, 24), pt(16, 30), pt(9, 24), pt(13, 24)}));
  return pixmap;
}

}  // namespace

// A horizontal dialog unit is a quarter of the base width and a vertical one an eighth of the base
// height. With a base width of 6, 50 units are 75 pixels.
int DialogBaseUnits::ToPixelsX(int units) const { return MulDivRound(units, x, 4); }
int DialogBaseUnits::ToPixelsY(int units) const { return MulDivRound(units, y, 8); }

// The dialog window: routes the close box, Esc and painting to the dialog
// logic, and closes only when the logic ends the dialog.
class QtDialogWindow final : public QDialog {
 public:
  explicit QtDialogWindow(DialogEvents& events)
      : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                             Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
        m_events(events) {}

  // QDialog calls this for Esc and for the close box. The base version is not called, as it would
  // close the window; instead the logic gets a cancel command and the window stays open unless a
  // handler ends the dialog.
  void reject() override {
    if (!m_ending) m_events.HandleCommand(kIdCancel, 0);
  }
  void accept() override {
    if (!m_ending) m_events.HandleCommand(kIdOk, 0);
  }
  void Finish(int result) {
    // Set before done, so that a reject or accept arriving while the window closes sends no
    // further command to the logic.
    m_ending = true;
    QDialog::done(result);
  }
  bool InPaint() const { return m_inPaint; }

 protected:
  void paintEvent(QPaintEvent* event) override {
    // Lets PaintIcon, which the handler may call, know that a painter may be opened on the window;
    // Qt allows that only during a paint event.
    m_inPaint = true;
    const bool handled = m_events.HandlePaint();
    m_inPaint = false;
    if (!handled) QDialog::paintEvent(event);
  }

 private:
  DialogEvents& m_events;
  bool m_ending = false;
  bool m_inPaint = false;
};

QtDialogHost::QtDialogHost(int appIconId)
    : m_appIconId(appIconId), m_messages([this] { return ApplicationName(); }) {
  InstallChineseTranslations();
}

QtDialogHost::~QtDialogHost() {
  // Unregistered while the translator still exists, since the application keeps a plain pointer to
  // it.
  if (m_translator) QCoreApplication::removeTranslator(m_translator.get());
}

// Everything else the user reads is Chinese, so Qt's own texts (the
// buttons of the boxes, the folder chooser) are too, whatever the
// machine's locale. Without the translations installed they stay English.
void QtDialogHost::InstallChineseTranslations() {
  const QLocale chinese(QLocale::Chinese, QLocale::China);
  // Takes effect even when no translation is found, so locale-dependent formatting is Chinese in
  // either case.
  QLocale::setDefault(chinese);
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  // "qt" is the catalogue that loads those of the Qt modules (qtbase, ...).
  auto translator = std::make_unique<QTranslator>();
  // The translator is kept only if it both loads and installs; otherwise it is destroyed here and
  // HasChineseTranslations reports false. Installing needs an application object, so the host has
  // to be created after it.
  if (translator->load(chinese, QStringLiteral("qt"), QStringLiteral("_"), folder) &&
      QCoreApplication::installTranslator(translator.get()))
    m_translator = std::move(translator);
}

bool QtDialogHost::HasChineseTranslations() const { return m_translator != nullptr; }

QFont QtDialogHost::DialogFont(const DialogTemplate& dialogTemplate) {
  const QStringList installed = QFontDatabase::families();
  auto has = [&installed](const QString& family) {
    return installed.contains(family, Qt::CaseInsensitive);
  };
  QStringList families;
  const QString face = FromUtf8(dialogTemplate.fontFace);
  // The template's own face goes first, because Qt tries the families in order and falls back to
  // the next for characters the earlier one lacks.
  if (!face.isEmpty() && has(face)) families << face;
  // Fonts that carry the dialog's Chinese texts, best match first.
  static const char* const kCjkFamilies[] = {"SimSun",
                                             "NSimSun",
                                             "Noto Sans CJK SC",
                                             "Noto Serif CJK SC",
                                             "Source Han Sans SC",
                                             "WenQuanYi Zen Hei",
                                             "WenQuanYi Micro Hei",
                                             "AR PL UMing CN",
                                             "Droid Sans Fallback"};
  for (const char* family : kCjkFamilies) {
    const QString name = QString::fromLatin1(family);
    if (has(name)) families << name;
  }
  // Reached only when neither the template's face nor a listed family is installed. If the system
  // has no family for Simplified Chinese either, the application font's family stays.
  if (families.isEmpty()) {
    const QStringList chinese = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    if (!chinese.isEmpty()) families << chinese.front();
  }
  QFont font = QApplication::font();
  if (!families.isEmpty()) font.setFamilies(families);
  // A template without a positive size gets 9 points.
  font.setPointSize(dialogTemplate.fontPointSize > 0 ? dialogTemplate.fontPointSize : 9);
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  return font;
}

DialogBaseUnits QtDialogHost::BaseUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  // The base width is the average over the 52 letters, rounded: dividing by 26 gives twice the
  // average, and adding 1 before halving rounds it up at a half. An alphabet of 338 pixels gives
  // 13, then 14 / 2 = 7 for an average of 6.5.
  const int alphabet = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  DialogBaseUnits units{(alphabet / 26 + 1) / 2, metrics.height()};
  // A base unit of zero would collapse every control to nothing, so each is at least 1.
  if (units.x < 1) units.x = 1;
  if (units.y < 1) units.y = 1;
  return units;
}

QDialog* QtDialogHost::Window() const { return m_window.get(); }

QWidget* QtDialogHost::Item(int id) const {
  const auto it = m_items.find(id);
  return it == m_items.end() ? nullptr : it->second;
}

// Creates the widgets as children of the window, which owns and deletes them; m_items holds plain
// pointers that are good only as long as the window is. The font must be chosen first, since all
// sizes are derived from its base units.
void QtDialogHost::BuildControls(const DialogTemplate& dialogTemplate, DialogEvents& events) {
  QtDialogWindow* window = m_window.get();
  const QFont font = DialogFont(dialogTemplate);
  const DialogBaseUnits units = BaseUnits(font);
  window->setFont(font);
  window->setWindowTitle(FromUtf8(dialogTemplate.caption));
  window->setFixedSize(units.ToPixelsX(dialogTemplate.width),
                       units.ToPixelsY(dialogTemplate.height));
  window->setSizeGripEnabled(false);

  QButtonGroup* radioGroup = nullptr;  // auto radios of the current group
  QWidget* previousInTabOrder = nullptr;
  for (const ControlTemplate& control : dialogTemplate.controls) {
    // The group flag on any kind of control ends the current radio group, and the next radio
    // button opens a new one. All radios share one parent, so without separate button groups Qt
    // would make them all exclude each other.
    if (control.styles & kStyleGroup) radioGroup = nullptr;
    const bool tabStop = (control.styles & kStyleTabStop) != 0;
    const int id = control.id;
    QWidget* widget = nullptr;
    // Each case has to set widget, because the code after the switch uses it unchecked; a new
    // ControlKind needs a case of its own here.
    switch (control.kind) {
      case ControlKind::kPushButton:
      case ControlKind::kDefPushButton: {
        auto* button = new QPushButton(FromUtf8(control.text), window);
        // A push button that has the focus takes over Enter; otherwise Enter presses the default
        // button.
        button->setAutoDefault(true);
        if (control.kind == ControlKind::kDefPushButton) button->setDefault(true);
        // The id is captured by value and events by reference, so events must outlive the window.
        // RunModal keeps to this by destroying the window before it returns.
        QObject::connect(button, &QPushButton::clicked, window,
                         [&events, id] { events.HandleCommand(id, 0); });
        // Without the tab stop flag the control can still be focused with the mouse, but Tab
        // passes over it.
        button->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
        widget = button;
        break;
      }
      case ControlKind::kAutoRadio: {
        auto* radio = new QRadioButton(FromUtf8(control.text), window);
        if (radioGroup == nullptr) {
          radioGroup = new QButtonGroup(window);
          radioGroup->setExclusive(true);
        }
        radioGroup->addButton(radio);
        // The clicked signal comes from the user, not from setChecked, so an exchange that changes
        // the buttons through SetChecked sends no commands.
        QObject::connect(radio, &QRadioButton::clicked, window,
                         [&events, id] { events.HandleCommand(id, 0); });
        radio->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
        widget = radio;
        break;
      }
      case ControlKind::kLabel: {
        auto* label = new QLabel(window);
        // Otherwise QLabel would guess the format and render a text that looks like HTML as rich
        // text.
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setWordWrap(true);  // left-aligned statics wrap at the edge
        label->setText(LabelText(control.text));
        label->setFocusPolicy(Qt::NoFocus);
        widget = label;
        break;
      }
      case ControlKind::kEdit: {
        auto* edit = new QLineEdit(FromUtf8(control.text), window);
        const bool readOnly = (control.styles & kStyleReadOnly) != 0;
        edit->setReadOnly(readOnly);
        edit->setFrame((control.styles & kStyleBorder) != 0);
        if (readOnly) {
          // Shown on the window's face colour, as read-only fields are.
          QPalette palette = edit->palette();
          palette.setColor(QPalette::Base, palette.color(QPalette::Window));
          edit->setPalette(palette);
        }
        edit->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
        widget = edit;
        break;
      }
    }
    widget->setGeometry(units.ToPixelsX(control.x), units.ToPixelsY(control.y),
                        units.ToPixelsX(control.width), units.ToPixelsY(control.height));
    if (control.styles & kStyleDisabled) widget->setEnabled(false);
    // Links each focusable control to the one before it, so controls A, B and C are chained as A
    // to B and B to C in template order. Labels take no focus and are left out.
    if (widget->focusPolicy() != Qt::NoFocus) {
      if (previousInTabOrder != nullptr) QWidget::setTabOrder(previousInTabOrder, widget);
      previousInTabOrder = widget;
    }
    // With a repeated id, such as kIdStatic on several labels, the first control in the template
    // keeps it; the later ones are shown but cannot be reached by id.
    if (m_items.find(id) == m_items.end()) m_items.emplace(id, widget);
  }
}

int QtDialogHost::RunModal(const DialogTemplate& dialogTemplate, DialogEvents& events) {
  m_window = std::make_unique<QtDialogWindow>(events);
  // A result left from an earlier run would otherwise end this one before it is shown.
  m_pendingEnd.reset();
  BuildControls(dialogTemplate, events);
  // Centred on the screen while still hidden, so that a box the start-up
  // shows, which Qt centres on its owner, is centred on the screen too.
  // Qt centres the window itself again when it is first shown, on the
  // screen under the mouse pointer, as here.
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    QRect frame(QPoint(0, 0), m_window->size());
    frame.moveCenter(screen->availableGeometry().center());
    m_window->move(frame.topLeft());
    // move marks the window as placed by the program, which would stop Qt from centring it when
    // shown; clearing the mark restores that.
    m_window->setAttribute(Qt::WA_Moved, false);
  }
  // Set before HandleInitDialog, so that a message box shown during initialisation already has its
  // owner.
  m_messages.SetMainWindow(m_window.get());

  // Focus goes to the first enabled control with a tab stop. This runs after initialisation
  // because the logic may have enabled or disabled controls in it.
  if (events.HandleInitDialog()) {
    for (const ControlTemplate& control : dialogTemplate.controls) {
      QWidget* widget = Item(control.id);
      if ((control.styles & kStyleTabStop) && widget != nullptr && widget->isEnabled()) {
        widget->setFocus(Qt::OtherFocusReason);
        break;
      }
    }
  }
  int result = 0;
  // The logic may end the dialog while initialising. Then the modal loop is not entered, the
  // window is not shown, and the result stored by EndDialog is returned.
  if (m_pendingEnd) {
    result = *m_pendingEnd;
  } else {
    m_running = true;
    result = m_window->exec();
    m_running = false;
  }

  // The message boxes let go of the window and the id map is emptied before the window is
  // destroyed, as both refer to it or its children by plain pointer.
  m_messages.SetMainWindow(nullptr);
  m_items.clear();
  m_window.reset();
  return result;
}

// Before the modal loop runs there is nothing to leave, so the result is put aside for RunModal,
// and a second call then replaces the first. Without a window the call does nothing.
void QtDialogHost::EndDialog(int result) {
  if (!m_window) return;
  if (m_running) {
    m_window->Finish(result);
  } else {
    m_pendingEnd = result;
  }
}

bool QtDialogHost::HasWindow() const { return m_window != nullptr; }

// An unknown id gives a null widget, on which each cast yields null, so the result is an empty
// string.
std::string QtDialogHost::GetItemText(int id) {
  QWidget* widget = Item(id);
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) return ToUtf8(edit->text());
  if (auto* label = qobject_cast<QLabel*>(widget)) return LabelTextBack(label->text());
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return ToUtf8(button->text());
  return {};
}

void QtDialogHost::SetItemText(int id, const std::string& text) {
  QWidget* widget = Item(id);
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    const QString value = FromUtf8(text);
    // Setting a line edit's text moves the cursor and drops the selection, so an equal text is not
    // set again. Labels are compared in their converted form, with line feeds alone.
    if (edit->text() != value) edit->setText(value);
  } else if (auto* label = qobject_cast<QLabel*>(widget)) {
    const QString value = LabelText(text);
    if (label->text() != value) label->setText(value);
  } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    const QString value = FromUtf8(text);
    if (button->text() != value) button->setText(value);
  }
}

bool QtDialogHost::IsChecked(int id) {
  auto* button = qobject_cast<QAbstractButton*>(Item(id));
  // The isCheckable test makes push buttons and unknown ids count as unchecked.
  return button != nullptr && button->isCheckable() && button->isChecked();
}

void QtDialogHost::SetChecked(int id, bool checked) {
  auto* button = qobject_cast<QAbstractButton*>(Item(id));
  if (button == nullptr || !button->isCheckable() || button->isChecked() == checked) return;
  QButtonGroup* group = button->group();
  if (!checked && group != nullptr && group->exclusive()) {
    // An exclusive group keeps one button checked; the exchange may clear
    // the whole group, so let go of exclusivity for the moment.
    group->setExclusive(false);
    // With exclusivity on, Qt would refuse to uncheck the group's checked button. It is restored
    // at once, so that the next click again leaves a single one checked.
    button->setChecked(false);
    group->setExclusive(true);
    return;
  }
  // Checking a button in an exclusive group makes Qt uncheck the one that was checked before.
  button->setChecked(checked);
}

bool QtDialogHost::IsEnabled(int id) {
  QWidget* widget = Item(id);
  return widget != nullptr && widget->isEnabled();
}

void QtDialogHost::EnableItem(int id, bool enabled) {
  QWidget* widget = Item(id);
  if (widget == nullptr) return;
  const bool hadFocus = widget->hasFocus();
  widget->setEnabled(enabled);
  // Qt hands a greyed control's focus on as if Tab had been pressed, and a
  // line edit reached by Tab selects its text: the game folder would stand
  // highlighted for the whole update. Win32 moves no selection there.
  if (hadFocus && !enabled) {
    if (auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget())) edit->deselect();
  }
}

void QtDialogHost::UpdateItemNow(int id) {
  // repaint draws before it returns, whereas update would wait for the event loop, which a busy
  // handler has not returned to.
  if (QWidget* widget = Item(id)) widget->repaint();
}

// A wake-up posted between the test and the wait stays queued and ends the wait, so it is not
// lost. Other events are delivered here too, so commands can reach the logic while the calling
// handler is still running, and ending the dialog does not stop the loop.
void QtDialogHost::AnswerUntil(const std::function<bool()>& finished) {
  while (!finished()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void QtDialogHost::WakeAnswering() {
  // Posting an event is safe from any thread; the empty call only ends the
  // wait in processEvents.
  if (QCoreApplication* application = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        application, [] {}, Qt::QueuedConnection);
}

IconHandle QtDialogHost::LoadAppIcon(int resourceId) {
  // Each id is loaded once and its QIcon is kept by the host, so repeated calls return the same
  // handle. An id other than the application icon's gives an empty icon, not a null handle.
  auto& icon = m_icons[resourceId];
  if (!icon) {
    icon = std::make_unique<QIcon>();
    if (resourceId == m_appIconId) {
      const std::vector<QImage> images = IconImagesFromMap(kMainframeIconMap);
      for (const QImage& image : images) icon->addPixmap(QPixmap::fromImage(image));
      if (images.empty()) {
        icon->addPixmap(PaintAppIcon(32));
        icon->addPixmap(PaintAppIcon(16));
      }
    }
  }
  return icon.get();
}

void QtDialogHost::SetWindowIcon(IconHandle icon, bool /*big*/) {
  // One QIcon carries both sizes; the window system picks the one it needs.
  if (m_window && icon != nullptr) m_window->setWindowIcon(*static_cast<const QIcon*>(icon));
}

bool QtDialogHost::IsMinimized() { return m_window && m_window->isMinimized(); }

// Width and height use the same metric, as the style treats icons as square. PaintIcon draws at
// this size, so a position centred with these two values fits what is drawn.
int QtDialogHost::StandardIconWidth() {
  return QApplication::style()->pixelMetric(QStyle::PM_LargeIconSize);
}

int QtDialogHost::StandardIconHeight() {
  return QApplication::style()->pixelMetric(QStyle::PM_LargeIconSize);
}

int QtDialogHost::ClientWidth() { return m_window ? m_window->width() : 0; }

int QtDialogHost::ClientHeight() { return m_window ? m_window->height() : 0; }

void QtDialogHost::PaintIcon(IconHandle icon, int x, int y) {
  // Only meaningful inside the window's own paint event.
  if (!m_window || !m_window->InPaint() || icon == nullptr) return;
  // The painter ends when it goes out of scope, before paintEvent returns. The fill covers the
  // whole client area first, since the base class does no painting once the request is handled.
  QPainter painter(m_window.get());
  painter.fillRect(m_window->rect(), m_window->palette().color(QPalette::Window));
  const int cx = StandardIconWidth();
  const int cy = StandardIconHeight();
  static_cast<const QIcon*>(icon)->paint(&painter, QRect(x, y, cx, cy));
}

std::optional<std::string> QtDialogHost::BrowseForFolder(const std::string& title, bool* chose) {
  // Cleared first so that a cancel leaves it false. Qt's chooser returns an empty string on cancel
  // and a path for a pick, so here chose is true exactly when a path is returned.
  if (chose != nullptr) *chose = false;
  // Qt's own chooser: a desktop's native one would speak the desktop's
  // language, not the window's Chinese.
  const QString folder = QFileDialog::getExistingDirectory(
      m_window.get(), FromUtf8(title), QString(),
      QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
  if (folder.isEmpty()) return std::nullopt;
  if (chose != nullptr) *chose = true;
  return ToUtf8(QDir::toNativeSeparators(folder));
}

std::string QtDialogHost::ApplicationName() {
  QString path;
  if (QCoreApplication::instance() != nullptr) path = QCoreApplication::applicationFilePath();
  // Without an application object, the link to the running executable is resolved instead; this
  // path exists on Linux.
  if (path.isEmpty()) path = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
  // Only the last extension is removed, so "tool.v2.exe" gives "tool.v2".
  return ToUtf8(QFileInfo(path).completeBaseName());
}

void QtDialogHost::Show(const MessageBoxRequest& request) { m_messages.Show(request); }

}  // namespace velmora::ui
