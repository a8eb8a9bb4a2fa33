// Key file trust on POSIX, in the manner of OpenSSH's StrictModes: the owner
// and the write bits of the file and of the folders its name passes
// through last (the folder as given, and the real one when the name is a
// symbolic link).
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "keys/key_file_trust.h"

namespace velmora::tool {

namespace {

bool OwnedByUserOrRoot(const struct stat& status) {
  return status.st_uid == ::geteuid() || status.st_uid == 0;
}

}  // namespace

std::optional<std::string> KeyFileTrustProblem(const std::filesystem::path& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return std::nullopt;  // the read says why
  if (!OwnedByUserOrRoot(file)) {
    return "belongs to another user (uid " + std::to_string(file.st_uid) +
           "), who could have put their own key there";
  }
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "can be written by others, who could put their own key there (chmod go-w it)";
  }
  std::vector<std::filesystem::path> folders{path.parent_path()};
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  if (!error && real.parent_path() != folders.front()) folders.push_back(real.parent_path());
  for (std::filesystem::path folder : folders) {
    if (folder.empty()) folder = ".";
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) continue;
    if (!OwnedByUserOrRoot(status)) {
      return "lies in the folder '" + folder.string() + "' of another user (uid " +
             std::to_string(status.st_uid) + "), who could swap it for their own key";
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
      return "lies in the folder '" + folder.string() +
             "', which others can write, so they could swap it for their own key; keep key "
             "files in a folder only you can write";
    }
  }
  return std::nullopt;
}

}  // namespace velmora::tool
