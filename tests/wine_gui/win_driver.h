// Drives the real velmora-updater.exe from outside, the way a player's
// mouse would: finds its windows, reads their controls, presses buttons and
// closes message boxes. Every wait polls with a generous limit, since the
// programs may start slowly (under Wine in particular).
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

inline constexpr std::chrono::milliseconds kPatience{90000};

std::wstring Wide(const std::string& text);
std::string Narrow(const std::wstring& text);

// The folder of this test program, where the build puts every program.
std::filesystem::path ProgramFolder();

// A fresh, uniquely named folder below the temporary folder, removed with
// everything in it when the object ends.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// A started program; ended by force when the object ends while it still
// runs, so that no test leaves a marker behind for the next one.
class Process {
 public:
  // Starts program with the command line and current directory given.
  // withPipes: its standard input and output are pipes to this process.
  Process(const std::filesystem::path& program, const std::wstring& arguments,
          const std::filesystem::path& currentDirectory, bool withPipes = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  DWORD Id() const { return m_info.dwProcessId; }
  bool IsRunning() const;
  // Waits for the end; the exit status, or nothing when it did not end.
  std::optional<DWORD> WaitForExit(std::chrono::milliseconds limit = kPatience);
  // Reads standard output until a line containing needle has arrived.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds limit = kPatience);
  // Closes the write end of its standard input.
  void CloseInput();

 private:
  PROCESS_INFORMATION m_info{};
  HANDLE m_input = nullptr;   // our end of its standard input
  HANDLE m_output = nullptr;  // our end of its standard output
  std::string m_received;
};

// A window's text through WM_GETTEXT, which also reaches the edit controls
// of another process; empty when the window does not answer in time.
std::string WindowText(HWND window);
std::wstring ClassName(HWND window);

// The visible top-level dialog windows (#32770) of a process.
std::vector<HWND> DialogWindowsOf(DWORD processId);

// Waits for the updater's main dialog, known by its caption.
HWND WaitForMainDialog(DWORD processId, std::chrono::milliseconds limit = kPatience);

struct MessageBoxSeen {
  HWND window = nullptr;
  std::string text;
  std::string caption;
  HWND owner = nullptr;
};

// Waits for a message box of the process other than exclude, reads it.
std::optional<MessageBoxSeen> WaitForMessageBox(DWORD processId, HWND exclude,
                                                std::chrono::milliseconds limit = kPatience);
// Presses the box's OK button and waits until the box has gone.
bool CloseMessageBox(HWND box, std::chrono::milliseconds limit = kPatience);

// Posts a click to a button (never waits for the handler, which may show
// modal boxes of its own).
void Click(HWND button);

// Waits until pred() holds; false when the limit passed first.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(50);
  }
}

}  // namespace velmora::test
