/*
 * Plays the window system and the user for a dialog under test. A test first queues steps, folder
 * answers and work actions; RunModal then runs the steps, which reach the dialog through its
 * DialogEvents, and the handlers call back into the host to read and change the control records.
 * The dialog's calls on controls work only while a window exists, whereas the test's getters read
 * the same records afterwards too. Another thread meets the window's thread at m_wakeMutex, where
 * it leaves a box or a wake-up for AnswerUntil to pick up.
 */
#include "doubles/scripted_host.h"

#include <utility>

namespace velmora::ui {

ScriptedHost::ScriptedHost(std::string applicationName)
    : m_applicationName(std::move(applicationName)) {}

ScriptedHost::~ScriptedHost() = default;

void ScriptedHost::Press(int id) {
  m_steps.push_back([this, id](DialogEvents& events) {
    // Looked up when the step runs, not when it is queued, so steps before this one may still
    // enable or disable the button.
    const Control* control = Find(id);
    if (control == nullptr || !control->enabled) {
      ++m_ignoredPresses;
      return;
    }
    events.HandleCommand(id, 0);
  });
}

void ScriptedHost::SendCommand(int id, int notification) {
  m_steps.push_back(
      [id, notification](DialogEvents& events) { events.HandleCommand(id, notification); });
}

void ScriptedHost::Paint() {
  m_steps.push_back([this](DialogEvents& events) {
    if (!events.HandlePaint()) ++m_defaultPaints;
  });
}

void ScriptedHost::QueryDragIcon() {
  m_steps.push_back(
      [this](DialogEvents& events) { m_dragIcons.push_back(events.HandleQueryDragIcon()); });
}

void ScriptedHost::Do(std::function<void(ScriptedHost&)> action) {
  m_steps.push_back([this, action = std::move(action)](DialogEvents&) { action(*this); });
}

void ScriptedHost::AnswerFolder(std::string path) {
  m_folderAnswers.push_back({true, std::move(path)});
}

void ScriptedHost::AnswerFolderWithoutPath() { m_folderAnswers.push_back({true, std::nullopt}); }

void ScriptedHost::AnswerFolderCancel() { m_folderAnswers.push_back({false, std::nullopt}); }

void ScriptedHost::WhileWorking(std::function<void(ScriptedHost&)> action) {
  m_workActions.push_back(std::move(action));
}

// Needs a running dialog: before or after RunModal m_events is null and the click counts as
// ignored. CommandNow drops its command in that case without counting it.
void ScriptedHost::ClickNow(int id) {
  const Control* control = Find(id);
  if (m_events == nullptr || control == nullptr || !control->enabled) {
    ++m_ignoredPresses;
    return;
  }
  m_events->HandleCommand(id, 0);
}

void ScriptedHost::CommandNow(int id) {
  if (m_events != nullptr) m_events->HandleCommand(id, 0);
}

void ScriptedHost::WhenMessage(std::string text, std::function<void(ScriptedHost&)> action) {
  m_messageActions.emplace_back(std::move(text), std::move(action));
}

void ScriptedHost::SetClientSize(int width, int height) {
  m_clientWidth = width;
  m_clientHeight = height;
}

std::vector<std::string> ScriptedHost::MessageTexts() const {
  std::vector<std::string> texts;
  texts.reserve(m_messages.size());
  for (const ShownMessage& m : m_messages) texts.push_back(m.text);
  return texts;
}

ScriptedHost::Control* ScriptedHost::Find(int id) {
  auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : &it->second;
}

const ScriptedHost::Control* ScriptedHost::Find(int id) const {
  auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : &it->second;
}

// A missing control and one with an empty text both give an empty string; HasControl tells them
// apart.
std::string ScriptedHost::Text(int id) const {
  const Control* control = Find(id);
  return control == nullptr ? std::string() : control->text;
}

bool ScriptedHost::Checked(int id) const {
  const Control* control = Find(id);
  return control != nullptr && control->checked;
}

bool ScriptedHost::Enabled(int id) const {
  const Control* control = Find(id);
  return control != nullptr && control->enabled;
}

bool ScriptedHost::HasControl(int id) const { return Find(id) != nullptr; }

int ScriptedHost::SetTextCount(int id) const {
  const Control* control = Find(id);
  return control == nullptr ? 0 : control->setTextCount;
}

int ScriptedHost::UpdateNowCount(int id) const {
  const Control* control = Find(id);
  return control == nullptr ? 0 : control->updateNowCount;
}

std::vector<std::string> ScriptedHost::TextHistory(int id) const {
  const Control* control = Find(id);
  return control == nullptr ? std::vector<std::string>() : control->history;
}

// The handle is the address of a map entry, created on first use. Map entries do not move when
// others are added, so one id keeps one handle and two ids never share one.
IconHandle ScriptedHost::AppIcon(int resourceId) { return &m_icons[resourceId]; }

int ScriptedHost::RunModal(const DialogTemplate& dialogTemplate, DialogEvents& events) {
  ++m_runModalCount;
  // Control records start afresh with each run, and their counts and histories with them;
  // messages, repaints and folder requests pile up over all runs of this host.
  m_controls.clear();
  for (const ControlTemplate& t : dialogTemplate.controls) {
    // Without an id of its own a static control would share one record with the others.
    if (t.id == kIdStatic) continue;
    Control& control = m_controls[t.id];
    // Set directly, not through SetItemText, so the template's text appears in neither the history
    // nor the count.
    control.text = t.text;
    control.enabled = (t.styles & kStyleDisabled) == 0;
  }
  m_caption = dialogTemplate.caption;
  // The window must exist before HandleInitDialog, which could otherwise neither fill the controls
  // nor end the dialog.
  m_hasWindow = true;
  m_ended = false;
  m_result.reset();
  m_focusedId = 0;

  m_events = &events;
  // A true result leaves the focus to the host: it goes to the first tab stop in template order
  // that is enabled after the handler ran. On false m_focusedId stays 0.
  if (events.HandleInitDialog()) {
    for (const ControlTemplate& t : dialogTemplate.controls) {
      if ((t.styles & kStyleTabStop) != 0 && Enabled(t.id)) {
        m_focusedId = t.id;
        break;
      }
    }
  }
  // A dialog ended during initialisation runs no step at all; PendingSteps then still counts them.
  while (!m_ended && !m_steps.empty()) {
    Step step = std::move(m_steps.front());
    // Removed before it runs, so a step that asks for PendingSteps does not count itself.
    m_steps.pop_front();
    step(events);
  }
  if (!m_ended) events.HandleCommand(kIdCancel, 0);  // the close box
  if (!m_ended) m_result = -1;
  m_events = nullptr;
  m_hasWindow = false;
  // Never empty here: either EndDialog stored a result along with m_ended, or the line above
  // stored -1.
  return *m_result;
}

void ScriptedHost::EndDialog(int result) {
  // The first result stands; a second EndDialog in the same run changes nothing. The window itself
  // stays until RunModal returns, so a handler can still read controls after ending the dialog.
  if (!m_hasWindow || m_ended) return;
  m_ended = true;
  m_result = result;
}

std::string ScriptedHost::GetItemText(int id) {
  const Control* control = m_hasWindow ? Find(id) : nullptr;
  return control == nullptr ? std::string() : control->text;
}

// Setting the same text again counts too: "a" set twice gives a count of 2 and two history
// entries.
void ScriptedHost::SetItemText(int id, const std::string& text) {
  Control* control = m_hasWindow ? Find(id) : nullptr;
  if (control == nullptr) return;
  control->text = text;
  ++control->setTextCount;
  control->history.push_back(text);
}

bool ScriptedHost::IsChecked(int id) {
  const Control* control = m_hasWindow ? Find(id) : nullptr;
  return control != nullptr && control->checked;
}

void ScriptedHost::SetChecked(int id, bool checked) {
  if (Control* control = m_hasWindow ? Find(id) : nullptr) control->checked = checked;
}

bool ScriptedHost::IsEnabled(int id) {
  const Control* control = m_hasWindow ? Find(id) : nullptr;
  return control != nullptr && control->enabled;
}

void ScriptedHost::EnableItem(int id, bool enabled) {
  if (Control* control = m_hasWindow ? Find(id) : nullptr) control->enabled = enabled;
}

void ScriptedHost::UpdateItemNow(int id) {
  Control* control = m_hasWindow ? Find(id) : nullptr;
  if (control == nullptr) return;
  ++control->updateNowCount;
  m_repaints.push_back({id, control->text});
}

// Runs on the window's thread and returns only once finished() holds. Whoever makes it true must
// call WakeAnswering afterwards, or the wait below sleeps on.
void ScriptedHost::AnswerUntil(const std::function<bool()>& finished) {
  ++m_answerUntilCount;
  for (;;) {
    // A work waiting for a box posted what it posted before it: that runs
    // first.
    if (finished()) return;
    // Comes before the work actions, since the thread that handed the box over is blocked until it
    // is shown.
    ShowHandedOver();
    if (!m_workActions.empty()) {
      auto action = std::move(m_workActions.front());
      m_workActions.pop_front();
      action(*this);
      // Back to finished() after each action, so actions left when the work is done stay queued.
      continue;
    }
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    // Checking the flags under the mutex keeps a wake-up that came before the wait: m_woken is
    // already true and the wait returns at once.
    m_wake.wait(lock, [this] { return m_woken || m_handedOver != nullptr; });
    m_woken = false;
  }
}

void ScriptedHost::WakeAnswering() {
  {
    const std::lock_guard<std::mutex> lock(m_wakeMutex);
    m_woken = true;
  }
  m_wake.notify_all();
}

void ScriptedHost::ShowHandedOver() {
  const MessageBoxRequest* request = nullptr;
  {
    const std::lock_guard<std::mutex> lock(m_wakeMutex);
    request = m_handedOver;
  }
  if (request == nullptr) return;
  // Shown with the mutex released: an action may click a button whose handler calls WakeAnswering,
  // which locks the same mutex. The pointer stays valid because the thread that owns the request
  // waits in Show.
  ShowHere(*request);
  {
    const std::lock_guard<std::mutex> lock(m_wakeMutex);
    // Cleared only after the box has been recorded and its actions have run; this is what lets
    // Show return on the other thread.
    m_handedOver = nullptr;
  }
  m_wake.notify_all();
}

IconHandle ScriptedHost::LoadAppIcon(int resourceId) { return AppIcon(resourceId); }

void ScriptedHost::SetWindowIcon(IconHandle icon, bool big) {
  (big ? m_bigIcon : m_smallIcon) = icon;
}

void ScriptedHost::PaintIcon(IconHandle icon, int x, int y) {
  m_paintedIcons.push_back({icon, x, y});
}

std::optional<std::string> ScriptedHost::BrowseForFolder(const std::string& title, bool* chose) {
  m_folderRequests.push_back({title, m_hasWindow});
  // chose and path are separate: a pick without a path gives true and no path, a cancel false and
  // no path.
  FolderAnswer answer{false, std::nullopt};
  if (!m_folderAnswers.empty()) {
    answer = std::move(m_folderAnswers.front());
    m_folderAnswers.pop_front();
  }
  if (chose != nullptr) *chose = answer.chose;
  return answer.path;
}

void ScriptedHost::Show(const MessageBoxRequest& request) {
  // The window's thread is the one that constructed the host. It must not wait below, as it is
  // also the thread that would have to clear m_handedOver.
  if (std::this_thread::get_id() == m_windowThread) {
    ShowHere(request);
    return;
  }
  // A real host may draw only on its window's thread; so does this one,
  // which keeps the records free of races.
  std::unique_lock<std::mutex> lock(m_wakeMutex);
  // Only the address is handed over. From here the call blocks until AnswerUntil on the window's
  // thread has shown the box.
  m_handedOver = &request;
  m_wake.notify_all();
  m_wake.wait(lock, [this] { return m_handedOver == nullptr; });
}

void ScriptedHost::ShowHere(const MessageBoxRequest& request) {
  // Recorded before the actions run, so an action already finds this box last in Messages().
  m_messages.push_back({request.text, request.icon, request.owner,
                        request.caption == MessageCaption::kApplicationName
                            ? m_applicationName
                            : std::string(kSystemDefaultCaption)});
  // Copies: an action may add actions of its own.
  const auto actions = m_messageActions;
  // Every action registered for the text runs, in the order of registration.
  for (const auto& [text, action] : actions) {
    if (text == request.text) action(*this);
  }
}

}  // namespace velmora::ui
