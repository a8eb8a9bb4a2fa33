// The updater's only window: the game directory and its installed version,
// the folder chooser, the update mode, and the Update and Exit buttons. The
// Update button runs the update run (CUpdateRun) through OnOK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/update_run.h"
#include "install/packed_version.h"
#include "patch/signature.h"
#include "ui/button.h"
#include "ui/dialog.h"

namespace velmora {

class CUpdaterDlg : public ui::CDialog, private UpdateRunUser {
 public:
  // Packages are applied by the patch core, its messages shown by host;
  // with keys, only packages signed by one of them.
  explicit CUpdaterDlg(ui::DialogHost& host, ui::CDialog* pParent = nullptr,
                       PublisherKeys keys = {});
  // Packages are applied by applier (tests see what the run hands it).
  CUpdaterDlg(ui::DialogHost& host, PackageApplierPort& applier, ui::CDialog* pParent = nullptr);
  ~CUpdaterDlg() override;

  // Members in declaration order. OnOK hands the update run the directory,
  // the installed version and the mode, and keeps what it reports back.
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
  // Runs the update run on the members and shows its outcome.
  void OnOK() override;

  void LoadGameVersion(const std::string& directory);
  void OnBrowse();
  void OnPaint();
  ui::IconHandle OnQueryDragIcon();

 private:
  void Message(const std::string& text);

  // applier: the port to use, or nullptr for the patch core with keys.
  CUpdaterDlg(ui::DialogHost& host, PackageApplierPort* applier, ui::CDialog* pParent,
              PublisherKeys keys);

  // UpdateRunUser: message boxes, the patch-information line.
  void Tell(const std::string& text) override;
  void SetStatus(const std::string& text, StatusDisplay display) override;
  void PackageStarting(const PackageStep& step) override;

  CorePackageApplier m_coreApplier;
  PackageApplierPort& m_applier;
  PresenceMarkerProbe m_markers;
};

}  // namespace velmora
