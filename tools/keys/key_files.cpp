/*
 * Reads key files and packages whole into memory for signing and checking. Both key loaders go
 * through ReadKeyFile, which judges the file's trust and size before reading it, and then parse
 * the text it returns. Failures leave as exceptions that name the file.
 */
#include "keys/key_files.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "console/console_text.h"
#include "keys/key_file_trust.h"
#include "console/output.h"
#include "patch/builtin_keys.h"
#include "patch/key_text.h"
#include "publish/publish.h"

namespace velmora::tool {

namespace {

std::string ReadKeyFile(const std::string& file) {
  const std::filesystem::path path = PathFromUtf8(file);
  // Trust is judged before a byte is read. On POSIX a missing file passes here, because its stat
  // fails, and gets its error from file_size below.
  if (const std::optional<std::string> problem = KeyFileTrustProblem(path)) {
    throw std::runtime_error("key file '" + Shown(file) + "' " + *problem);
  }
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) throw std::runtime_error("cannot read key file '" + file + "': " + ec.message());
  if (size > kMaxKeyFileSize)
    throw std::runtime_error("'" + file + "' is not a key file (too long)");
  std::string text(static_cast<std::size_t>(size), '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (!in || static_cast<std::uintmax_t>(in.gcount()) != size) {
    // A short read may already hold part of a secret key, so the buffer is wiped before the throw.
    WipeText(text);
    throw std::runtime_error("cannot read key file '" + file + "'");
  }
  return text;
}

}  // namespace

PublisherKeys KeysToCheckWith(const std::vector<std::string>& files) {
  if (files.empty()) return BuiltInPublisherKeys();
  PublisherKeys keys;
  for (const std::string& file : files) {
    const std::string text = ReadKeyFile(file);
    std::string problem;
    const std::optional<PublicKey> key = ParsePublicKeyFile(text, &problem);
    // One bad file fails the whole call instead of leaving a shorter list of keys.
    if (!key) throw std::runtime_error("'" + file + "': " + problem);
    keys.Add(*key);
  }
  return keys;
}

SecretKey LoadSecretKey(const std::string& file) {
  std::string text = ReadKeyFile(file);
  std::string problem;
  std::optional<SecretKey> key = ParseSecretKeyFile(text, &problem);
  // Wiped before key is tested, so this text is gone whether or not the parse worked.
  WipeText(text);
  if (!key) throw std::runtime_error("'" + file + "': " + problem);
  if (ReadableByOthers(PathFromUtf8(file))) {
    PrintWarning("secret key file '" + Shown(file) + "' can be read by others (chmod 600 it)");
  }
  return std::move(*key);
}

PackageImage ReadPackageImage(const std::filesystem::path& path) {
  const OpenedFile opened = OpenToRead(path);
  PackageImage image(opened.size);
  if (opened.file->Read(image.FileBytes(), opened.size) != opened.size) {
    throw std::runtime_error("cannot read '" + Utf8FromPath(path) + "' whole");
  }
  return image;
}

}  // namespace velmora::tool
