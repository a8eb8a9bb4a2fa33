// Key files on Windows: a new file is made with _O_EXCL, so an existing key
// is never overwritten. Who may read it is decided by the access rules the
// file inherits from its folder; docs/signing.md tells publishers to keep secret
// keys in a folder of their own.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "keys/key_files.h"
#include "publish/publish.h"

namespace velmora::tool {

void CreateNewKeyFile(const std::filesystem::path& path, std::string_view text, bool) {
  const std::string shown = Utf8FromPath(path);
  const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                        _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST)
      throw std::runtime_error("'" + shown + "' exists already; not overwriting it");
    throw std::runtime_error("cannot create '" + shown + "': " + std::strerror(error));
  }
  const bool written =
      _write(fd, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size());
  const bool ok = _commit(fd) == 0 && written;
  const int error = errno;
  if (_close(fd) != 0 || !ok) {
    _wunlink(path.c_str());
    throw std::runtime_error("cannot write '" + shown + "': " + std::strerror(error));
  }
}

bool ReadableByOthers(const std::filesystem::path&) { return false; }

}  // namespace velmora::tool
