#include "app/updater_dlg.h"

#include <optional>

#include "app/updater_template.h"
#include "install/settings.h"
#include "platform/file.h"
#include "resource.h"
#include "ui/app_message_box.h"
#include "ui/data_exchange.h"
#include "ui/folder_chooser.h"
#include "ui/icon_position.h"

namespace velmora {

namespace {

// The working directory as the system gives it, at whatever length, or
// empty when it cannot be read: then no directory is chosen and the user
// picks one with "...". (A fixed room, counted in UTF-8 bytes, refused
// Chinese folders that fit the system's own limit.)
std::string StartingDirectory() { return platform::CurrentDirectory().value_or(std::string()); }

}  // namespace

CUpdaterDlg::CUpdaterDlg(ui::DialogHost& host, ui::CDialog* pParent, PublisherKeys keys)
    : CUpdaterDlg(host, nullptr, pParent, std::move(keys)) {}

CUpdaterDlg::CUpdaterDlg(ui::DialogHost& host, PackageApplierPort& applier, ui::CDialog* pParent)
    : CUpdaterDlg(host, &applier, pParent, PublisherKeys()) {}

CUpdaterDlg::CUpdaterDlg(ui::DialogHost& host, PackageApplierPort* applier, ui::CDialog* pParent,
                         PublisherKeys keys)
    : ui::CDialog(UpdaterDialogTemplate(), host, pParent),
      m_strGameDir(StartingDirectory()),
      m_nUpdateMode(kModePatched),
      m_hIcon(host.LoadAppIcon(IDR_MAINFRAME)),
      m_lastVersion(0),
      m_coreApplier(host, 0, std::move(keys)),
      m_applier(applier ? *applier : m_coreApplier) {}

CUpdaterDlg::~CUpdaterDlg() = default;

const ui::MessageMap* CUpdaterDlg::GetMessageMap() const {
  static const ui::MessageMapEntry entries[] = {
      ui::PaintEntry(&CUpdaterDlg::OnPaint),
      ui::QueryDragIconEntry(&CUpdaterDlg::OnQueryDragIcon),
      ui::CommandEntry(IDC_BROWSE, &CUpdaterDlg::OnBrowse, ui::kBnClicked),
      ui::CommandEntry(IDOK, &CUpdaterDlg::OnOK),
      ui::CommandEntry(IDCANCEL, &CUpdaterDlg::OnCancel),
  };
  static const ui::MessageMap map{ui::CDialog::GetMessageMap(), entries};
  return &map;
}

void CUpdaterDlg::DoDataExchange(ui::CDataExchange* pDX) {
  ui::CDialog::DoDataExchange(pDX);
  ui::DDX_Control(pDX, IDOK, m_btnUpdate);
  ui::DDX_Text(pDX, IDC_GAME_DIR, m_strGameDir);
  ui::DDX_Text(pDX, IDC_PATCH_INFO, m_strPatchInfo);
  ui::DDX_Text(pDX, IDC_GAME_INFO, m_strGameInfo);
  ui::DDX_Radio(pDX, IDC_MODE_ORIGINAL, m_nUpdateMode);
}

bool CUpdaterDlg::OnInitDialog() {
  ui::CDialog::OnInitDialog();
  LoadGameVersion(m_strGameDir);
  Host().SetWindowIcon(m_hIcon, true);
  Host().SetWindowIcon(m_hIcon, false);
  UpdateData(false);
  return true;
}

void CUpdaterDlg::Message(const std::string& text) { ui::AfxMessageBox(Host(), text); }

void CUpdaterDlg::LoadGameVersion(const std::string& directory) {
  // directory may be m_strGameDir itself: it is read before it may be cleared.
  const std::optional<PackedVersion> installed = ReadInstalledVersion(directory);
  if (!installed) {
    m_strGameDir.clear();
    Message(kNoVersionText);
    return;
  }
  m_curVersion = *installed;
  m_strGameInfo = "你当前版本是 " + m_curVersion.ToDisplay();
}

void CUpdaterDlg::OnBrowse() {
  ui::CFolderChooser chooser(*this, "请选<<Velmora>>所在的文件夹：");
  if (!chooser.DoModal()) return;
  UpdateData(true);
  const std::optional<std::string>& path = chooser.GetPath();
  if (!path) return;
  m_strGameDir = *path;
  LoadGameVersion(*path);
  UpdateData(false);
}

void CUpdaterDlg::OnPaint() {
  ui::DialogHost& host = Host();
  if (!host.IsMinimized()) {
    ui::CDialog::OnPaint();
    return;
  }
  const int x = ui::CentredIconOffset(host.ClientWidth(), host.StandardIconWidth());
  const int y = ui::CentredIconOffset(host.ClientHeight(), host.StandardIconHeight());
  host.PaintIcon(m_hIcon, x, y);
}

ui::IconHandle CUpdaterDlg::OnQueryDragIcon() { return m_hIcon; }

void CUpdaterDlg::Tell(const std::string& text) { Message(text); }

void CUpdaterDlg::SetStatus(const std::string& text, StatusDisplay display) {
  m_strPatchInfo = text;
  if (display == StatusDisplay::kShow) UpdateData(false);
}

void CUpdaterDlg::PackageStarting(const PackageStep& /*step*/) {
  // The run handles no window messages while it works; without this the
  // line would only be drawn once the run is over.
  Host().UpdateItemNow(IDC_PATCH_INFO);
}

void CUpdaterDlg::OnOK() {
  m_btnUpdate.EnableWindow(false);
  UpdateData(true);
  CUpdateRun run({m_strGameDir, m_curVersion, m_nUpdateMode}, m_applier, m_markers, *this);
  const UpdateResult result = run.Run();
  if (result.lastVersion) m_lastVersion = *result.lastVersion;
  if (result.UpdateEnabledAgain()) m_btnUpdate.EnableWindow(true);
}

}  // namespace velmora
