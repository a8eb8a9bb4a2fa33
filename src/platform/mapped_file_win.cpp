// Mappings on Windows: one read-only view of the whole file. Released pages
// leave the working set by VirtualUnlock, which for pages that were never
// locked does exactly that; the standby list keeps them for a later touch.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/mapped_file.h"
#include "platform/wide_text_win.h"

namespace velmora::platform {

struct MappedFile::Impl {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mapping = nullptr;
  const void* view = nullptr;
  ~Impl() {
    if (view != nullptr) UnmapViewOfFile(view);
    if (mapping != nullptr) CloseHandle(mapping);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
};

MappedFile::MappedFile(std::unique_ptr<Impl> impl, const unsigned char* data, std::size_t size)
    : m_impl(std::move(impl)), m_data(data), m_size(size) {}

MappedFile::~MappedFile() = default;

std::unique_ptr<MappedFile> MappedFile::Open(const std::string& path, SystemError* error) {
  const auto fail = [&](DWORD code) -> std::unique_ptr<MappedFile> {
    if (error) *error = SystemError::FromWindows(code);
    return nullptr;
  };
  auto impl = std::make_unique<Impl>();
  // Shared for writing too, as the file layer opens files to read: a
  // publisher's editor may hold the file open.
  impl->file =
      CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (impl->file == INVALID_HANDLE_VALUE) return fail(GetLastError());
  if (GetFileType(impl->file) != FILE_TYPE_DISK) return fail(0);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(impl->file, &size)) return fail(GetLastError());
  const auto length = static_cast<std::uint64_t>(size.QuadPart);
  if (length > SIZE_MAX) return fail(ERROR_FILE_TOO_LARGE);
  if (length != 0) {
    // A file of no bytes cannot be mapped: it is shown as an empty span.
    impl->mapping = CreateFileMappingW(impl->file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (impl->mapping == nullptr) return fail(GetLastError());
    impl->view = MapViewOfFile(impl->mapping, FILE_MAP_READ, 0, 0, 0);
    if (impl->view == nullptr) return fail(GetLastError());
  }
  const auto* data = static_cast<const unsigned char*>(impl->view);
  return std::unique_ptr<MappedFile>(
      new MappedFile(std::move(impl), data, static_cast<std::size_t>(length)));
}

void MappedFile::Release(std::span<const unsigned char> bytes) const {
  if (m_size == 0) return;
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const std::uintptr_t page = system.dwPageSize;
  const auto base = reinterpret_cast<std::uintptr_t>(m_data);
  auto from = std::max(reinterpret_cast<std::uintptr_t>(bytes.data()), base);
  auto to = std::min(reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size(), base + m_size);
  from = (from + page - 1) / page * page;
  to = to / page * page;
  // It reports "not locked" for what it did release: nothing to check.
  if (from < to) VirtualUnlock(reinterpret_cast<void*>(from), to - from);
}

}  // namespace velmora::platform
