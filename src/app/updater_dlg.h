// The updater's only window: the game directory and its installed version,
// the folder chooser, the update mode, and the Update and Exit buttons. The
// Update button runs the update run (OnOK).
#pragma once

#include <cstdint>
#include <string>

#include "install/packed_version.h"
#include "patch/signature.h"
#include "ui/button.h"
#include "ui/dialog.h"

namespace velmora {

// Presence markers of the running game, tested before any package is
// applied.
inline constexpr const char* kRunnerMarker = "KESTREL_GAME_VLMR_KIVRUNNER_2010";
inline constexpr const char* kLauncherMarker = "KESTREL_GAME_VLMR_LAUNCHER";

// Room for the starting directory, terminator included.
inline constexpr std::size_t kStartDirectoryRoom = 256;

class CUpdaterDlg : public ui::CDialog {
 public:
  // keys: those the packages must be signed by; none applies every package.
  explicit CUpdaterDlg(ui::DialogHost& host, ui::CDialog* pParent = nullptr,
                       PublisherKeys keys = {});
  ~CUpdaterDlg() override;

  // Members in declaration order; the update run works on them by name.
  ui::CButton m_btnUpdate;
  std::string m_strGameDir;
  std::string m_strPatchInfo;
  std::string m_strGameInfo;
  std::int32_t m_nUpdateMode;
  ui::IconHandle m_hIcon;
  PackedVersion m_curVersion;  // meaningful only while m_strGameDir is set
  PackedVersion m_lastVersion;

 protected:
  const ui::MessageMap* GetMessageMap() const override;
  void DoDataExchange(ui::CDataExchange* pDX) override;
  bool OnInitDialog() override;
  // The update run.
  void OnOK() override;

  void LoadGameVersion(const std::string& directory);
  void OnBrowse();
  void OnPaint();
  ui::IconHandle OnQueryDragIcon();

  // Applies one package with a CPatchPackage whose own messages go to the
  // host. Tests replace it to see the exact arguments or a failure.
  virtual bool ApplyPackage(const std::string& name, PackedVersion version,
                            const std::string& packageDir, const std::string& gameDir);

 private:
  void Message(const std::string& text);

  PublisherKeys m_publisherKeys;
};

}  // namespace velmora
