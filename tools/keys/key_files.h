// Key files and the key options of the commands: reading public and secret
// key files, creating new ones (a secret one readable by its owner only),
// and the keys a command checks signatures with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "patch/signature.h"

namespace velmora::tool {

// The keys of the given public key files, or the keys built into this
// program when none are given. Throws std::runtime_error naming a file that
// cannot be read or is no public key file.
PublisherKeys KeysToCheckWith(const std::vector<std::string>& files);

// The secret key in file. Throws std::runtime_error naming the file (never
// quoting it). Warns on standard error when others may read it.
SecretKey LoadSecretKey(const std::string& file);

// Creates path, which must not exist yet, holding text; a secret file gets
// mode 0600 (on Windows it keeps the folder's access rules). Throws
// std::runtime_error naming path; a file that could not be written whole
// is removed again.
void CreateNewKeyFile(const std::filesystem::path& path, std::string_view text, bool secret);

// True when a file's permissions let others than its owner read it (always
// false on Windows, where the folder's access rules decide).
bool ReadableByOthers(const std::filesystem::path& path);

// The whole package file in memory, ready to have its signature checked.
// Throws std::runtime_error naming the file.
PackageImage ReadPackageImage(const std::filesystem::path& path);

}  // namespace velmora::tool
