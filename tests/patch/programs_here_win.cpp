/*
 * Lists the running program's own file first, then the files of three system DLLs found loaded in
 * the process.
 */
#include <windows.h>

#include <string>

#include "programs_here.h"

namespace velmora::test {

namespace {

std::filesystem::path ModulePath(HMODULE module) {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path;
}

}  // namespace

std::vector<std::filesystem::path> ProgramsHere() {
  std::vector<std::filesystem::path> programs{ModulePath(nullptr)};
  for (const wchar_t* name : {L"kernel32.dll", L"ntdll.dll", L"user32.dll"}) {
    // GetModuleHandleW loads nothing and takes no reference; a DLL that is not loaded is left out.
    if (const HMODULE module = GetModuleHandleW(name)) programs.push_back(ModulePath(module));
  }
  return programs;
}

}  // namespace velmora::test
