// Markers between two real processes: velmora-patch.exe hold-marker holds
// one until its standard input ends, and this process sees it come and go,
// also when the holder is killed.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/presence_marker.h"
#include "platform/wide_text_win.h"

namespace velmora::platform {
namespace {

// Owns one Win32 handle and closes it on destruction. Copying is deleted because two owners would
// close the same handle twice.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : m_handle(handle) {}
  ~OwnedHandle() { Reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE Get() const { return m_handle; }
  // For API calls that return a handle through a pointer. Whatever was held is closed first, so
  // the slot is null until the call writes to it.
  HANDLE* Put() {
    Reset();
    return &m_handle;
  }
  void Reset() {
    if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    m_handle = nullptr;
  }

 private:
  HANDLE m_handle = nullptr;
};

// The tool lies beside this test program in bin/.
std::wstring ToolPath() {
  wchar_t self[4096] = {};
  const DWORD length = GetModuleFileNameW(nullptr, self, 4096);
  std::wstring path(self, length);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"velmora-patch.exe";
}

// velmora-patch.exe hold-marker NAME with pipes on its standard input and
// output; ready once it has said that it holds the marker.
class Holder {
 public:
  explicit Holder(const std::string& name) {
    // TRUE makes all four pipe ends inheritable, though the child needs only two of them.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OwnedHandle childIn, childOut;
    if (!CreatePipe(childIn.Put(), m_input.Put(), &inherit, 0) ||
        !CreatePipe(m_output.Put(), childOut.Put(), &inherit, 0)) {
      ADD_FAILURE() << "pipes";
      return;
    }
    // Takes our two ends back out of inheritance. If the child inherited the write end of its own
    // standard input, closing ours in Release() would never end that input and Wait() would run
    // into its timeout.
    SetHandleInformation(m_input.Get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(m_output.Get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn.Get();
    startup.hStdOutput = childOut.Get();
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // CreateProcessW may modify the command line, so it gets a writable string. The quotes keep a
    // path or name with spaces in one argument.
    std::wstring command = L"\"" + ToolPath() + L"\" hold-marker \"" + Utf8ToWide(name) + L"\"";
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
      ADD_FAILURE() << "cannot start velmora-patch.exe: error " << GetLastError();
      return;
    }
    *m_process.Put() = process.hProcess;
    CloseHandle(process.hThread);
    childOut.Reset();  // so that reading ends when the child does

    std::string said;
    char c = 0;
    DWORD got = 0;
    // Reads byte by byte, blocking until the newline or until the child ends and the read fails.
    // Once the constructor has read the line, a test can query the marker without waiting.
    while (said.find('\n') == std::string::npos && ReadFile(m_output.Get(), &c, 1, &got, nullptr) &&
           got == 1) {
      said += c;
    }
    EXPECT_EQ(said, "holding " + name + "\n");
  }

  // Ends the holder the polite way: its standard input ends.
  DWORD Release() {
    m_input.Reset();
    return Wait();
  }
  // m_input stays open here, so the holder ends by termination and not because its input ended.
  DWORD Kill() {
    TerminateProcess(m_process.Get(), 9);
    return Wait();
  }

 private:
  DWORD Wait() {
    // Waits at most 60 seconds. After a timeout the test has failed and the status returned is
    // STILL_ACTIVE, 259.
    EXPECT_EQ(WaitForSingleObject(m_process.Get(), 60000), WAIT_OBJECT_0);
    DWORD status = 0;
    GetExitCodeProcess(m_process.Get(), &status);
    return status;
  }

  OwnedHandle m_input, m_output, m_process;
};

// The process id keeps test programs running at the same time from sharing a marker.
std::string UniqueName(const char* what) {
  return std::string("VELMORA_TEST_") + what + "_" + std::to_string(GetCurrentProcessId());
}

TEST(MarkerProcessWin, AnotherProcessHoldsTheMarkerUntilItEnds) {
  const std::string name = UniqueName("\xE8\xBF\x90\xE8\xA1\x8C");  // 运行
  ASSERT_FALSE(PresenceMarker::IsHeld(name));
  Holder holder(name);
  EXPECT_TRUE(PresenceMarker::IsHeld(name));
  // Starts with the value not expected below, so the check fails if Create leaves it unwritten.
  auto result = PresenceMarker::CreateResult::kCreated;
  auto ours = PresenceMarker::Create(name, &result);
  EXPECT_EQ(result, PresenceMarker::CreateResult::kAlreadyHeld);
  // Must come before Release(): a handle still open in this process could keep the marker alive
  // and spoil the last check.
  ours.reset();
  EXPECT_EQ(holder.Release(), 0u);
  EXPECT_FALSE(PresenceMarker::IsHeld(name));
}

TEST(MarkerProcessWin, AKilledHolderLeavesNoMarker) {
  const std::string name = UniqueName("KILLED");
  Holder holder(name);
  EXPECT_TRUE(PresenceMarker::IsHeld(name));
  holder.Kill();
  EXPECT_FALSE(PresenceMarker::IsHeld(name));
}

TEST(MarkerProcessWin, OurHandleOutlivesTheProcessThatCreatedIt) {
  const std::string name = UniqueName("OUTLIVE");
  Holder holder(name);
  auto opened = PresenceMarker::Open(name);
  ASSERT_NE(opened, nullptr);
  holder.Release();
  // The creator has ended, so only the handle in opened can keep the marker present.
  EXPECT_TRUE(PresenceMarker::IsHeld(name));
  opened.reset();
  EXPECT_FALSE(PresenceMarker::IsHeld(name));
}

}  // namespace
}  // namespace velmora::platform
