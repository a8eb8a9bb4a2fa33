// A game folder and a package folder per test, and the applier run on them
// with a recording message box.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "run/patch_package.h"
#include "doubles/recording_message_box.h"
#include "patch/package_apply.h"
#include "patch/package_writer.h"
#include "patch_test_support.h"
#include "platform/file.h"

namespace velmora {
// Readable failure output for recorded boxes.
inline void PrintTo(const MessageBoxRequest& request, std::ostream* os) {
  *os << '"' << request.text << "\" (icon " << static_cast<int>(request.icon) << ", owner "
      << static_cast<int>(request.owner) << ", caption " << static_cast<int>(request.caption)
      << ")";
}
}  // namespace velmora

namespace velmora::test {

// Matches the version spelled in kName. The two are separate constants, so change them together.
inline constexpr PackedVersion kVersion = PackedVersion::FromParts(1, 2, 6);
inline constexpr const char* kName = "patch1.2.6.vlmr";

// The options of a build without keys: every package, the machine's threads.
inline ApplyOptions Unkeyed() { return ApplyOptions(PublisherKeys(), 0, {}); }
// Differs from Unkeyed only in the keys, so a test can compare both under otherwise equal options.
inline ApplyOptions KeyedBy(const PublisherKeys& keys) { return ApplyOptions(keys, 0, {}); }

// The messages texts, each in the applier's box style.
inline std::vector<MessageBoxRequest> ErrorBoxes(const std::vector<std::string>& texts) {
  std::vector<MessageBoxRequest> boxes;
  for (const std::string& text : texts) {
    boxes.push_back(
        {text, MessageIcon::kError, MessageOwner::kMainWindow, MessageCaption::kSystemDefault});
  }
  return boxes;
}

class ApplierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(Game());
    std::filesystem::create_directory(Packages());
  }

  std::filesystem::path Game() const { return m_root.Path() / "game"; }
  std::filesystem::path Packages() const { return m_root.Path() / "packages"; }
  std::string GameDir() const { return Game().string() + "/"; }
  // A target's path as the messages show it, with one kind of separator.
  std::string ShownTarget(const std::string& name) const {
    return platform::ShownPath(GameDir() + platform::SystemSeparators(name));
  }
  std::string PackageDir() const { return Packages().string() + "/"; }
  const std::filesystem::path& Root() const { return m_root.Path(); }

  void PutPackage(const ByteVector& bytes, const std::string& name = kName) {
    WriteBytes(Packages() / name, bytes);
  }
  void PutGameFile(const std::string& relative, std::string_view bytes) {
    WriteBytes(Game() / relative, bytes);
  }
  std::string GameFile(const std::string& relative) const { return ReadBytes(Game() / relative); }
  PackageTarget Target() const { return {kName, kVersion, PackageDir(), GameDir()}; }

  bool Apply(PackedVersion version = kVersion, const std::string& name = kName) {
    CPatchPackage package({name, version, PackageDir(), GameDir()}, m_messages, Unkeyed());
    return package.Apply();
  }
  bool ApplyPackage(const ByteVector& bytes, PackedVersion version = kVersion) {
    PutPackage(bytes);
    return Apply(version);
  }

  std::vector<MessageBoxRequest> Messages() const { return m_messages.Messages(); }
  void ClearMessages() { m_messages.Clear(); }
  // Lets a test that builds its own CPatchPackage record into the same list that Messages reads.
  RecordingMessageBox& Sink() { return m_messages; }

 private:
  ScratchFolder m_root;
  RecordingMessageBox m_messages;
};

}  // namespace velmora::test
