// A small file system of its own (tmpfs) mounted in a scratch folder, that
// the test fills to the last page: writes to new pages fail with ENOSPC,
// while a length change still succeeds, since it allocates nothing. This is
// the full disk of a player, where a full device (/dev/full) fails every
// call. Mounting needs the right to (root); without it Mounted() is false
// and the test skips.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch_folder.h"

namespace velmora::test {

class FullFilesystem {
 public:
  explicit FullFilesystem(const std::string& size = "256k") {
    m_path = m_scratch.Path() / "fs";
    std::filesystem::create_directory(m_path);
    const std::string options = "size=" + size + ",mode=0755";
    m_mounted = mount("tmpfs", m_path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~FullFilesystem() {
    if (m_mounted) umount2(m_path.c_str(), MNT_DETACH);
  }
  FullFilesystem(const FullFilesystem&) = delete;
  FullFilesystem& operator=(const FullFilesystem&) = delete;

  bool Mounted() const { return m_mounted; }
  // Mounts it again read-only, as a player's protected folder or a
  // write-protected disk refuses every change, even to root.
  bool MakeReadOnly() const {
    return m_mounted && mount(nullptr, m_path.c_str(), nullptr,
                              MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  }
  const std::filesystem::path& Path() const { return m_path; }

  // Takes every free page with a filler file. Files written before keep
  // their pages; writing within their last page may still succeed.
  void Fill() const {
    const int fd = open((m_path / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> page(4096, 'f');
    while (write(fd, page.data(), page.size()) > 0) {
    }
    // The last partial page, byte by byte.
    while (write(fd, page.data(), 1) > 0) {
    }
    close(fd);
  }

 private:
  ScratchFolder m_scratch;
  std::filesystem::path m_path;
  bool m_mounted = false;
};

}  // namespace velmora::test
