// A game folder as a player has it: the demo game's files
// (demo/demo_game.h) with the installed version of the test's choice and,
// on request, the packages that follow.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "patch/signature.h"
#include "win_driver.h"

namespace velmora::test {

class GameFolder {
 public:
  // installed: the version text of the settings file. name: the folder's
  // own name below a fresh temporary folder.
  explicit GameFolder(const std::string& installed, const std::wstring& name = L"Velmora");

  const std::filesystem::path& Path() const { return m_path; }

  // var/kiv/ gets the demo's patch1.2.6.vlmr (bzip2) and patch1.2.7.vlmr
  // (LZO1X) and, behind a gap, patch1.2.9.vlmr; each signed with signer
  // when one is given.
  void AddPackages(const SecretKey* signer = nullptr);

  // The files as 1.2.6 and 1.2.7 leave them, 1.2.9 not applied.
  void ExpectUpdatedTo127() const;

  // Every file below the folder: path relative to it -> content.
  std::map<std::string, std::string> Snapshot() const;

 private:
  TempFolder m_temp;
  std::filesystem::path m_path;
};

}  // namespace velmora::test
