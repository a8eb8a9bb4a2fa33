// Mappings on POSIX: one private read-only mmap of the whole file. Released
// pages go with madvise(MADV_DONTNEED), which for a clean file-backed page
// only drops it from this process: the page cache keeps it for a later
// touch, and the kernel may evict it as for any file read.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/mapped_file.h"
#include "platform/system_calls_posix.h"

namespace velmora::platform {

struct MappedFile::Impl {
  void* address = nullptr;
  std::size_t length = 0;
  ~Impl() {
    if (address != nullptr) munmap(address, length);
  }
};

MappedFile::MappedFile(std::unique_ptr<Impl> impl, const unsigned char* data, std::size_t size)
    : m_impl(std::move(impl)), m_data(data), m_size(size) {}

MappedFile::~MappedFile() = default;

std::unique_ptr<MappedFile> MappedFile::Open(const std::string& path, SystemError* error) {
  const auto fail = [&](int code) -> std::unique_ptr<MappedFile> {
    if (error) *error = SystemError::FromErrno(code);
    return nullptr;
  };
  SystemCalls& calls = FileSystemCalls();
  // O_NONBLOCK: a FIFO put where a file was expected is refused below
  // instead of waiting for a writer.
  const int fd = calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return fail(errno);
  struct stat status {};
  if (calls.fstat(fd, &status) != 0) {
    const int code = errno;
    calls.close(fd);
    return fail(code);
  }
  if (!S_ISREG(status.st_mode)) {
    calls.close(fd);
    return fail(0);
  }
  auto impl = std::make_unique<Impl>();
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > SIZE_MAX) {
    calls.close(fd);
    return fail(EFBIG);
  }
  if (size != 0) {
    void* address = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
      const int code = errno;
      calls.close(fd);
      return fail(code);
    }
    impl->address = address;
    impl->length = static_cast<std::size_t>(size);
  }
  // The mapping keeps the file; the descriptor is not needed any more.
  calls.close(fd);
  const auto* data = static_cast<const unsigned char*>(impl->address);
  return std::unique_ptr<MappedFile>(
      new MappedFile(std::move(impl), data, static_cast<std::size_t>(size)));
}

void MappedFile::Release(std::span<const unsigned char> bytes) const {
  if (m_size == 0) return;
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(m_data);
  auto from = std::max(reinterpret_cast<std::uintptr_t>(bytes.data()), base);
  auto to = std::min(reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size(), base + m_size);
  from = (from + page - 1) / page * page;
  to = to / page * page;
  // Advice only: a range the kernel will not drop stays resident.
  if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace velmora::platform
