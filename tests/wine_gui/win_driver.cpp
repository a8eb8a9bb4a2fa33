/*
 * Starts a program, finds its dialogs by process id, and reads or clicks their controls through
 * window messages. A typical run constructs Process, passes its Id() to WaitForMainDialog or
 * WaitForMessageBox, and answers a box with CloseMessageBox. Waits for dialogs and output poll
 * through WaitUntil, while WaitForExit blocks on the process handle. Process owns its process,
 * thread and pipe handles; window handles are only borrowed and go stale when the target closes
 * the window.
 */
#include "win_driver.h"

#include <atomic>
#include <stdexcept>
#include <system_error>

namespace velmora::test {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  // The first call only measures. The explicit byte count keeps a terminator out of the result,
  // and the empty check above is needed because the API rejects a length of zero.
  int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length,
                      nullptr, nullptr);
  return narrow;
}

std::filesystem::path ProgramFolder() {
  // Room for the longest path Windows supports, so the name is not cut off.
  std::wstring path(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return std::filesystem::path(path).parent_path();
}

TempFolder::TempFolder() {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (;;) {
    // The process id separates parallel test programs; the counter separates folders made within
    // the same clock tick.
    std::wstring name = L"velmora-gui-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter++);
    m_path = base / name;
    // Creation fails on an existing name, so success means that this object made the folder and
    // may delete it later. A taken name leads to another round with the next counter value.
    if (CreateDirectoryW(m_path.c_str(), nullptr)) return;
    if (GetLastError() != ERROR_ALREADY_EXISTS)
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "cannot create a temporary folder");
  }
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps a file still in use from throwing out of the destructor; such a
  // folder may stay behind.
  std::filesystem::remove_all(m_path, ignored);
}

Process::Process(const std::filesystem::path& program, const std::wstring& arguments,
                 const std::filesystem::path& currentDirectory, bool withPipes) {
  // The quotes keep a path with spaces together as the first argument. The arguments are appended
  // as they are, so the caller does any quoting inside them.
  std::wstring commandLine = L"\"" + program.wstring() + L"\"";
  if (!arguments.empty()) commandLine += L" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  HANDLE childInput = nullptr;
  HANDLE childOutput = nullptr;
  if (withPipes) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    if (!CreatePipe(&childInput, &m_input, &inherit, 0) ||
        !CreatePipe(&m_output, &childOutput, &inherit, 0))
      throw std::runtime_error("cannot create pipes");
    // Only the child's ends are inherited.
    SetHandleInformation(m_input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(m_output, HANDLE_FLAG_INHERIT, 0);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    // Errors share the output pipe, so WaitForOutput sees both streams.
    startup.hStdError = childOutput;
  }
  BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                                withPipes ? TRUE : FALSE, withPipes ? CREATE_NO_WINDOW : 0, nullptr,
                                currentDirectory.c_str(), &startup, &m_info);
  // Saved now, because the CloseHandle calls below may overwrite it.
  DWORD error = GetLastError();
  // The child has its own copies by now. Keeping ours open would stop the output pipe from
  // breaking when the child exits.
  if (childInput) CloseHandle(childInput);
  if (childOutput) CloseHandle(childOutput);
  if (!started) {
    // The destructor does not run for an object whose constructor throws, so our pipe ends are
    // closed here.
    if (m_input) CloseHandle(m_input);
    if (m_output) CloseHandle(m_output);
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "cannot start " + program.string());
  }
}

Process::~Process() {
  CloseInput();
  if (IsRunning()) {
    TerminateProcess(m_info.hProcess, 1);
    // Termination completes asynchronously; the wait lets the process really end before the next
    // test starts.
    WaitForSingleObject(m_info.hProcess, 30000);
  }
  if (m_output) CloseHandle(m_output);
  CloseHandle(m_info.hThread);
  CloseHandle(m_info.hProcess);
}

// A zero timeout makes this a poll that returns at once.
bool Process::IsRunning() const { return WaitForSingleObject(m_info.hProcess, 0) == WAIT_TIMEOUT; }

std::optional<DWORD> Process::WaitForExit(std::chrono::milliseconds limit) {
  // The handle decides whether the program ended, not the exit code, since 259 (STILL_ACTIVE) is
  // also a possible exit status.
  if (WaitForSingleObject(m_info.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD status = 0;
  GetExitCodeProcess(m_info.hProcess, &status);
  return status;
}

bool Process::WaitForOutput(const std::string& needle, std::chrono::milliseconds limit) {
  if (!m_output) return false;
  return WaitUntil(
      [&] {
        // The search covers everything received so far, so a needle split over two reads is found,
        // and one that arrived before this call matches at once.
        if (m_received.find(needle) != std::string::npos) return true;
        DWORD available = 0;
        // Peeking first keeps ReadFile from blocking on an empty pipe, which would defeat the
        // limit.
        if (!PeekNamedPipe(m_output, nullptr, 0, nullptr, &available, nullptr) || available == 0)
          return false;
        std::string chunk(available, '\0');
        DWORD read = 0;
        if (ReadFile(m_output, chunk.data(), available, &read, nullptr)) {
          chunk.resize(read);
          m_received += chunk;
        }
        return m_received.find(needle) != std::string::npos;
      },
      limit);
}

void Process::CloseInput() {
  if (m_input) {
    CloseHandle(m_input);
    // Clearing the handle makes a second call harmless; the destructor relies on this after an
    // explicit CloseInput.
    m_input = nullptr;
  }
}

std::string WindowText(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 10000, &length))
    return {};
  // WM_GETTEXT counts the terminator in the buffer size but not in its result, hence one extra
  // here and the resize to copied below.
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                           SMTO_ABORTIFHUNG, 10000, &copied))
    return {};
  text.resize(copied);
  return Narrow(text);
}

std::wstring ClassName(HWND window) {
  wchar_t name[256] = {};
  int length = GetClassNameW(window, name, 256);
  return std::wstring(name, static_cast<std::size_t>(length > 0 ? length : 0));
}

namespace {

struct Search {
  DWORD processId;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectDialogs(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<Search*>(parameter);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == search->processId && IsWindowVisible(window) && ClassName(window) == L"#32770")
    search->found.push_back(window);
  // TRUE continues the enumeration, so one pass collects all matches.
  return TRUE;
}

std::wstring Caption(HWND window) {
  wchar_t text[512] = {};
  // For another process's window this reads the stored caption without sending a message, so a
  // hung program cannot block it. Captions are cut at 511 characters.
  int length = GetWindowTextW(window, text, 512);
  return std::wstring(text, static_cast<std::size_t>(length > 0 ? length : 0));
}

constexpr wchar_t kMainCaption[] = L"Velmora \u66f4\u65b0\u7a0b\u5e8f";  // Velmora 更新程序

// The text of a message box: the system puts it into the static control
// 0xFFFF; any static control with text serves where it does not.
std::string MessageBoxText(HWND box) {
  if (HWND text = GetDlgItem(box, 0xFFFF)) return WindowText(text);
  // An icon is a Static control too, usually without text, so the walk goes on past empty ones.
  for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    if (ClassName(child) == L"Static") {
      std::string text = WindowText(child);
      if (!text.empty()) return text;
    }
  }
  return {};
}

}  // namespace

std::vector<HWND> DialogWindowsOf(DWORD processId) {
  Search search{processId, {}};
  EnumWindows(&CollectDialogs, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND WaitForMainDialog(DWORD processId, std::chrono::milliseconds limit) {
  HWND dialog = nullptr;
  WaitUntil(
      [&] {
        for (HWND window : DialogWindowsOf(processId))
          if (Caption(window) == kMainCaption) dialog = window;
        return dialog != nullptr;
      },
      limit);
  return dialog;
}

std::optional<MessageBoxSeen> WaitForMessageBox(DWORD processId, HWND exclude,
                                                std::chrono::milliseconds limit) {
  MessageBoxSeen seen;
  bool found = WaitUntil(
      [&] {
        for (HWND window : DialogWindowsOf(processId)) {
          if (window == exclude || Caption(window) == kMainCaption) continue;
          // Wait until its text is in place and its button exists.
          std::string text = MessageBoxText(window);
          // A box with neither id, such as one with only Yes and No, is never reported. Both ids
          // are tried because Windows can give the single button of an OK-only box the id
          // IDCANCEL.
          if (text.empty() || !(GetDlgItem(window, IDOK) || GetDlgItem(window, IDCANCEL))) continue;
          seen.window = window;
          seen.text = text;
          seen.caption = Narrow(Caption(window));
          seen.owner = GetWindow(window, GW_OWNER);
          return true;
        }
        return false;
      },
      limit);
  if (!found) return std::nullopt;
  return seen;
}

bool CloseMessageBox(HWND box, std::chrono::milliseconds limit) {
  HWND button = GetDlgItem(box, IDOK);
  if (!button) button = GetDlgItem(box, IDCANCEL);
  if (button) Click(button);
  // The click is only posted, so the box is still there at first. Without a button nothing is
  // pressed and this just waits for the box to go.
  return WaitUntil([&] { return !IsWindow(box) || !IsWindowVisible(box); }, limit);
}

void Click(HWND button) { PostMessageW(button, BM_CLICK, 0, 0); }

}  // namespace velmora::test
