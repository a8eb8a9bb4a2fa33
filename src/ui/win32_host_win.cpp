#include "ui/win32_host.h"

#include <windows.h>
#include <shlobj.h>

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/wide_text_win.h"

namespace velmora::ui {

namespace {

std::wstring Wide(std::string_view text) { return platform::Utf8ToWide(text); }
std::string Narrow(std::wstring_view wide) { return platform::WideToUtf8(wide); }

HWND AsWindow(void* window) { return static_cast<HWND>(window); }
HICON AsIcon(IconHandle icon) { return static_cast<HICON>(const_cast<void*>(icon)); }

// COM for the shell's folder chooser, for the length of one call.
class ComScope {
 public:
  ComScope() : m_initialised(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComScope() {
    if (m_initialised) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool m_initialised;
};

// The shell allocator from SHGetMalloc; frees the chooser's item list.
class ShellAllocator {
 public:
  ShellAllocator() {
    if (FAILED(SHGetMalloc(&m_malloc))) m_malloc = nullptr;
  }
  ~ShellAllocator() {
    if (m_malloc) m_malloc->Release();
  }
  ShellAllocator(const ShellAllocator&) = delete;
  ShellAllocator& operator=(const ShellAllocator&) = delete;

  void Free(void* block) {
    if (!block) return;
    if (m_malloc)
      m_malloc->Free(block);
    else
      CoTaskMemFree(block);  // the same allocator, reached without the interface
  }

 private:
  IMalloc* m_malloc = nullptr;
};

// The template puts the dialog at 0, 0, the screen's corner. The dialog
// framework moves a modal dialog to the middle of its screen's work area
// once its initialisation has run, unless that has shown or moved the
// window or an enabled owner stands behind it; so does this host. Where
// the work area is too small, the top-left corner stays inside it.
void CentreOnWorkArea(HWND window, const RECT& before) {
  if (IsWindowVisible(window)) return;
  RECT rect{};
  if (!GetWindowRect(window, &rect)) return;
  if (rect.left != before.left || rect.top != before.top) return;
  HWND owner = GetWindow(window, GW_OWNER);
  if (owner && IsWindowEnabled(owner)) return;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor)) return;
  const RECT& area = monitor.rcWork;
  const LONG width = rect.right - rect.left;
  const LONG height = rect.bottom - rect.top;
  LONG x = (area.left + area.right) / 2 - width / 2;
  LONG y = (area.top + area.bottom) / 2 - height / 2;
  if (x + width > area.right) x = area.right - width;
  if (x < area.left) x = area.left;
  if (y + height > area.bottom) y = area.bottom - height;
  if (y < area.top) y = area.top;
  SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

struct Win32DialogHost::Procedure {
  static INT_PTR CALLBACK Run(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Win32DialogHost* host;
    if (message == WM_INITDIALOG) {
      host = reinterpret_cast<Win32DialogHost*>(lParam);
      SetWindowLongPtrW(window, DWLP_USER, reinterpret_cast<LONG_PTR>(host));
      host->m_window = window;
    } else {
      host = reinterpret_cast<Win32DialogHost*>(GetWindowLongPtrW(window, DWLP_USER));
    }
    if (!host || !host->m_events) return FALSE;
    if (message == WM_NCDESTROY) {
      host->m_window = nullptr;
      return FALSE;
    }
    if (host->m_failure) return FALSE;  // the dialog is ending
    // A C++ exception must not unwind through the system's dialog code: it
    // ends the dialog and is rethrown once the modal run has returned.
    try {
      if (message == WM_INITDIALOG) {
        RECT before{};
        GetWindowRect(window, &before);
        const INT_PTR result = Dispatch(*host, message, wParam);
        if (host->m_window) CentreOnWorkArea(window, before);
        return result;
      }
      return Dispatch(*host, message, wParam);
    } catch (...) {
      host->m_failure = std::current_exception();
      ::EndDialog(window, -1);
      return TRUE;
    }
  }

  static INT_PTR Dispatch(Win32DialogHost& host, UINT message, WPARAM wParam) {
    DialogEvents& events = *host.m_events;
    switch (message) {
      case WM_INITDIALOG:
        return events.HandleInitDialog() ? TRUE : FALSE;
      case WM_COMMAND:
        events.HandleCommand(LOWORD(wParam), HIWORD(wParam));
        return TRUE;
      case WM_PAINT:
        return events.HandlePaint() ? TRUE : FALSE;
      case WM_QUERYDRAGICON:
        // One of the messages whose dialog-procedure result is the answer.
        return reinterpret_cast<INT_PTR>(events.HandleQueryDragIcon());
      case WM_CLOSE:
        // The close box ends the dialog the way Exit and Esc do.
        events.HandleCommand(IDCANCEL, BN_CLICKED);
        return TRUE;
      default:
        return FALSE;
    }
  }
};

Win32DialogHost::Win32DialogHost() : m_instance(GetModuleHandleW(nullptr)) {}

int Win32DialogHost::RunModal(const DialogTemplate& dialogTemplate, DialogEvents& events) {
  m_events = &events;
  m_failure = nullptr;
  INT_PTR result =
      DialogBoxParamW(static_cast<HINSTANCE>(m_instance), MAKEINTRESOURCEW(dialogTemplate.id),
                      nullptr, &Procedure::Run, reinterpret_cast<LPARAM>(this));
  m_window = nullptr;
  m_events = nullptr;
  if (m_failure) std::rethrow_exception(std::exchange(m_failure, nullptr));
  return static_cast<int>(result);
}

void Win32DialogHost::EndDialog(int result) {
  if (m_window) ::EndDialog(AsWindow(m_window), result);
}

std::string Win32DialogHost::GetItemText(int id) {
  HWND item = GetDlgItem(AsWindow(m_window), id);
  if (!item) return {};
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(item)) + 1, L'\0');
  int length = GetWindowTextW(item, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(length > 0 ? length : 0));
  return Narrow(text);
}

void Win32DialogHost::SetItemText(int id, const std::string& text) {
  SetDlgItemTextW(AsWindow(m_window), id, Wide(text).c_str());
}

bool Win32DialogHost::IsChecked(int id) {
  return IsDlgButtonChecked(AsWindow(m_window), id) == BST_CHECKED;
}

void Win32DialogHost::SetChecked(int id, bool checked) {
  CheckDlgButton(AsWindow(m_window), id, checked ? BST_CHECKED : BST_UNCHECKED);
}

bool Win32DialogHost::IsEnabled(int id) {
  HWND item = GetDlgItem(AsWindow(m_window), id);
  return item && IsWindowEnabled(item);
}

void Win32DialogHost::EnableItem(int id, bool enabled) {
  HWND item = GetDlgItem(AsWindow(m_window), id);
  if (item) EnableWindow(item, enabled ? TRUE : FALSE);
}

void Win32DialogHost::UpdateItemNow(int id) {
  HWND item = GetDlgItem(AsWindow(m_window), id);
  if (!item) return;
  InvalidateRect(item, nullptr, TRUE);
  UpdateWindow(item);
}

// Posted to the dialog only to end a wait in AnswerUntil; the dialog
// procedure leaves it to the system, which ignores it.
constexpr UINT kWakeMessage = WM_APP;

void Win32DialogHost::AnswerUntil(const std::function<bool()>& finished) {
  HWND window = AsWindow(m_window);
  // A quit request is the outer loop's business: handed back once done.
  std::optional<WPARAM> quit;
  MSG message{};
  while (!finished()) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == -1) {
      Sleep(10);
      continue;
    }
    if (got == 0) {
      quit = message.wParam;
      continue;
    }
    // The dialog's keyboard (Tab, Enter, Esc) works as in its modal loop.
    if (window && IsDialogMessageW(window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (quit) PostQuitMessage(static_cast<int>(*quit));
}

void Win32DialogHost::WakeAnswering() {
  // Any thread may post; a message to the window also reaches a loop that
  // a message box runs meanwhile, where it is simply dropped.
  if (HWND window = AsWindow(m_window)) PostMessageW(window, kWakeMessage, 0, 0);
}

IconHandle Win32DialogHost::LoadAppIcon(int resourceId) {
  // A shared resource icon: the system keeps it for the life of the program.
  return LoadIconW(static_cast<HINSTANCE>(m_instance), MAKEINTRESOURCEW(resourceId));
}

void Win32DialogHost::SetWindowIcon(IconHandle icon, bool big) {
  SendMessageW(AsWindow(m_window), WM_SETICON, big ? ICON_BIG : ICON_SMALL,
               reinterpret_cast<LPARAM>(AsIcon(icon)));
}

bool Win32DialogHost::IsMinimized() { return m_window && IsIconic(AsWindow(m_window)); }

int Win32DialogHost::StandardIconWidth() { return GetSystemMetrics(SM_CXICON); }

int Win32DialogHost::StandardIconHeight() { return GetSystemMetrics(SM_CYICON); }

int Win32DialogHost::ClientWidth() {
  RECT rect{};
  GetClientRect(AsWindow(m_window), &rect);
  return rect.right - rect.left;
}

int Win32DialogHost::ClientHeight() {
  RECT rect{};
  GetClientRect(AsWindow(m_window), &rect);
  return rect.bottom - rect.top;
}

void Win32DialogHost::PaintIcon(IconHandle icon, int x, int y) {
  HWND window = AsWindow(m_window);
  PAINTSTRUCT paint{};
  HDC dc = BeginPaint(window, &paint);
  SendMessageW(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  DrawIcon(dc, x, y, AsIcon(icon));
  EndPaint(window, &paint);
}

std::optional<std::string> Win32DialogHost::BrowseForFolder(const std::string& title, bool* chose) {
  if (chose) *chose = false;
  ComScope com;
  ShellAllocator allocator;
  const std::wstring wideTitle = Wide(title);
  wchar_t displayName[MAX_PATH] = {};
  BROWSEINFOW info{};
  info.hwndOwner = AsWindow(m_window);
  info.pidlRoot = nullptr;  // the whole namespace
  info.pszDisplayName = displayName;
  info.lpszTitle = wideTitle.c_str();
  info.ulFlags = BIF_RETURNONLYFSDIRS;
  PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
  if (!list) return std::nullopt;
  if (chose) *chose = true;
  wchar_t path[MAX_PATH] = {};
  std::optional<std::string> result;
  if (SHGetPathFromIDListW(list, path)) result = Narrow(path);
  allocator.Free(list);
  return result;
}

std::string Win32DialogHost::ApplicationName() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);  // truncated: try again with more room
  }
  std::size_t slash = path.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.find_last_of(L'.');
  if (dot != std::wstring::npos && dot > 0) name.resize(dot);
  return Narrow(name);
}

void Win32DialogHost::Show(const MessageBoxRequest& request) {
  const std::wstring text = Wide(request.text);
  std::wstring caption;
  if (request.caption == MessageCaption::kApplicationName) caption = Wide(ApplicationName());
  UINT type = MB_OK | (request.icon == MessageIcon::kError ? MB_ICONERROR : MB_ICONEXCLAMATION);
  HWND owner = request.owner == MessageOwner::kMainWindow ? AsWindow(m_window) : nullptr;
  MessageBoxW(owner, text.c_str(),
              request.caption == MessageCaption::kApplicationName ? caption.c_str() : nullptr,
              type);
}

}  // namespace velmora::ui
