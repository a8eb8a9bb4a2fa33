// A dialog host for tests: no window system, every control a record of its
// text, check and enabled state, every message box recorded, and the user
// played by a script.
//
// RunModal lays out the records from the template, calls HandleInitDialog
// and then runs the script's steps in order until the dialog ends. When the
// script runs out first, the host closes the window as the close box would
// (IDCANCEL); a dialog that still does not end is left with result -1.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/dialog_host.h"

namespace velmora::ui {

class ScriptedHost final : public DialogHost {
 public:
  static constexpr const char* kDefaultApplicationName = "velmora-updater";
  // What the system puts in the title of a box that names no caption.
  static constexpr const char* kSystemDefaultCaption = "Error";
  static constexpr int kStandardIconSize = 32;

  struct ShownMessage {
    std::string text;
    MessageIcon icon;
    MessageOwner owner;
    std::string caption;  // resolved: the application name or the default
    bool operator==(const ShownMessage&) const = default;
  };
  struct Repaint {
    int id;
    std::string text;  // the control's text when it was repainted
    bool operator==(const Repaint&) const = default;
  };
  struct FolderRequest {
    std::string title;
    bool ownedByDialog;
  };
  struct PaintedIcon {
    IconHandle icon;
    int x, y;
  };

  explicit ScriptedHost(std::string applicationName = kDefaultApplicationName);
  ~ScriptedHost() override;
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  // --- The script: steps run by RunModal after HandleInitDialog ---
  // A click on a button: BN_CLICKED, delivered only while it is enabled,
  // as with a real button.
  void Press(int id);
  // A command as the window sends it (Enter = IDOK, Esc and the close box =
  // IDCANCEL), delivered whatever the controls' state.
  void SendCommand(int id, int notification = 0);
  // A paint request; HandlePaint decides who paints.
  void Paint();
  // The system asks for the drag icon.
  void QueryDragIcon();
  // Any test code between two steps (inspect, change controls or files).
  void Do(std::function<void(ScriptedHost&)> action);
  // Steps not run yet (left over when the dialog ended before them).
  std::size_t PendingSteps() const { return m_steps.size(); }

  // --- Answers of the folder chooser, used in order; none left = cancel ---
  void AnswerFolder(std::string path);
  void AnswerFolderWithoutPath();  // a pick that has no file-system path
  void AnswerFolderCancel();

  // --- While a handler waits for work on another thread (AnswerUntil) ---
  // Actions run in order, one before each wait, as a user's clicks while
  // an update runs; ClickNow and CommandNow deliver them.
  void WhileWorking(std::function<void(ScriptedHost&)> action);
  // A click (only while the control is enabled) and a command, delivered
  // at once to the running dialog.
  void ClickNow(int id);
  void CommandNow(int id);
  // How often a handler has waited for work.
  int AnswerUntilCount() const { return m_answerUntilCount; }

  // Runs action each time a message box with exactly this text is shown,
  // before the box is dismissed. A box shown from another thread while a
  // handler waits for work is recorded on the window's thread.
  void WhenMessage(std::string text, std::function<void(ScriptedHost&)> action);

  // --- The window as the test arranges it ---
  void SetMinimized(bool minimized) { m_minimized = minimized; }
  void SetClientSize(int width, int height);

  // --- What the test observes (kept after the window is gone) ---
  const std::vector<ShownMessage>& Messages() const { return m_messages; }
  std::vector<std::string> MessageTexts() const;
  std::string Text(int id) const;
  bool Checked(int id) const;
  bool Enabled(int id) const;
  bool HasControl(int id) const;
  int SetTextCount(int id) const;
  int UpdateNowCount(int id) const;
  // Every text set on the control, in order.
  std::vector<std::string> TextHistory(int id) const;
  const std::vector<Repaint>& Repaints() const { return m_repaints; }
  const std::vector<FolderRequest>& FolderRequests() const { return m_folderRequests; }
  const std::vector<PaintedIcon>& PaintedIcons() const { return m_paintedIcons; }
  int DefaultPaints() const { return m_defaultPaints; }
  const std::vector<IconHandle>& DragIcons() const { return m_dragIcons; }
  IconHandle BigIcon() const { return m_bigIcon; }
  IconHandle SmallIcon() const { return m_smallIcon; }
  // The handle LoadAppIcon gives for resourceId.
  IconHandle AppIcon(int resourceId);
  int RunModalCount() const { return m_runModalCount; }
  std::optional<int> DialogResult() const { return m_result; }
  // The control that got the focus after initialisation; 0 for none.
  int FocusedId() const { return m_focusedId; }
  int IgnoredPresses() const { return m_ignoredPresses; }
  const std::string& Caption() const { return m_caption; }

  // --- DialogHost ---
  int RunModal(const DialogTemplate& dialogTemplate, DialogEvents& events) override;
  void EndDialog(int result) override;
  bool HasWindow() const override { return m_hasWindow; }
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
  bool IsMinimized() override { return m_minimized; }
  int StandardIconWidth() override { return kStandardIconSize; }
  int StandardIconHeight() override { return kStandardIconSize; }
  int ClientWidth() override { return m_clientWidth; }
  int ClientHeight() override { return m_clientHeight; }
  void PaintIcon(IconHandle icon, int x, int y) override;
  std::optional<std::string> BrowseForFolder(const std::string& title, bool* chose) override;
  std::string ApplicationName() override { return m_applicationName; }
  void Show(const MessageBoxRequest& request) override;

 private:
  struct Control {
    std::string text;
    bool checked = false;
    bool enabled = true;
    int setTextCount = 0;
    std::vector<std::string> history;
    int updateNowCount = 0;
  };
  struct FolderAnswer {
    bool chose;
    std::optional<std::string> path;
  };
  using Step = std::function<void(DialogEvents&)>;

  Control* Find(int id);
  const Control* Find(int id) const;
  void ShowHere(const MessageBoxRequest& request);
  // Runs a box handed over from another thread, if one waits.
  void ShowHandedOver();

  std::string m_applicationName;
  std::string m_caption;
  std::map<int, Control> m_controls;  // controls with an id of their own
  std::map<int, int> m_icons;         // resource id -> its handle's storage
  std::deque<Step> m_steps;
  std::deque<FolderAnswer> m_folderAnswers;
  std::vector<std::pair<std::string, std::function<void(ScriptedHost&)>>> m_messageActions;
  std::vector<ShownMessage> m_messages;
  std::vector<Repaint> m_repaints;
  std::vector<FolderRequest> m_folderRequests;
  std::vector<PaintedIcon> m_paintedIcons;
  std::vector<IconHandle> m_dragIcons;
  IconHandle m_bigIcon = nullptr;
  IconHandle m_smallIcon = nullptr;
  int m_defaultPaints = 0;
  int m_runModalCount = 0;
  int m_focusedId = 0;
  int m_ignoredPresses = 0;
  bool m_hasWindow = false;
  bool m_ended = false;
  std::optional<int> m_result;
  bool m_minimized = false;
  int m_clientWidth = 0;
  int m_clientHeight = 0;

  DialogEvents* m_events = nullptr;  // while RunModal runs
  std::deque<std::function<void(ScriptedHost&)>> m_workActions;
  int m_answerUntilCount = 0;
  const std::thread::id m_windowThread = std::this_thread::get_id();
  std::mutex m_wakeMutex;
  std::condition_variable m_wake;
  bool m_woken = false;
  const MessageBoxRequest* m_handedOver = nullptr;  // a box from another thread
};

}  // namespace velmora::ui
