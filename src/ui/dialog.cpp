/*
 * Connects the host's events with a dialog's handlers and members. DoModal hands the dialog to the
 * host, which calls back through the Handle functions. Commands, paint requests and icon queries
 * go through FindEntry to a table entry, and UpdateData moves values through DoDataExchange.
 */
#include "ui/dialog.h"

#include "ui/data_exchange.h"

namespace velmora::ui {

CDialog::CDialog(const DialogTemplate& dialogTemplate, DialogHost& host, CDialog* parent)
    : m_template(dialogTemplate), m_host(host), m_pParentWnd(parent) {}

CDialog::~CDialog() = default;

int CDialog::DoModal() { return m_host.RunModal(m_template, *this); }

void CDialog::EndDialog(int result) { m_host.EndDialog(result); }

bool CDialog::UpdateData(bool saveAndValidate) {
  CDataExchange dx(*this, saveAndValidate);
  DoDataExchange(&dx);
  return true;
}

void CDialog::DoDataExchange(CDataExchange*) {}

bool CDialog::OnInitDialog() {
  UpdateData(false);
  return true;
}

void CDialog::OnOK() {
  // The members are filled before EndDialog, because the host destroys the controls once the
  // dialog has ended.
  UpdateData(true);
  EndDialog(kIdOk);
}

void CDialog::OnCancel() { EndDialog(kIdCancel); }

void CDialog::OnPaint() { Default(); }

const MessageMap* CDialog::GetMessageMap() const {
  // The framework's own routing of the OK and cancel commands, reached when
  // a derived table does not take them.
  static const MessageMapEntry entries[] = {
      CommandEntry(kIdOk, &CDialog::OnOK),
      CommandEntry(kIdCancel, &CDialog::OnCancel),
  };
  static const MessageMap map{nullptr, entries};
  return &map;
}

const MessageMapEntry* CDialog::FindEntry(MessageKind kind, int id, int notification) const {
  // The search starts at the most derived table and the first match wins, so a derived entry for
  // kIdOk hides the framework's OnOK. The null base in CDialog's own map ends it.
  for (const MessageMap* map = GetMessageMap(); map != nullptr; map = map->base) {
    for (const MessageMapEntry& entry : map->entries) {
      if (entry.kind != kind) continue;
      if (kind == MessageKind::kCommand && (entry.id != id || entry.notification != notification))
        continue;
      return &entry;
    }
  }
  return nullptr;
}

bool CDialog::HandleInitDialog() { return OnInitDialog(); }

void CDialog::HandleCommand(int id, int notification) {
  if (const MessageMapEntry* entry = FindEntry(MessageKind::kCommand, id, notification))
    (this->*entry->action)();
}

bool CDialog::HandlePaint() {
  const MessageMapEntry* entry = FindEntry(MessageKind::kPaint, 0, 0);
  if (entry == nullptr) return false;
  // Cleared before the handler runs, so that a Default() call inside it makes the result false and
  // the host paints.
  m_defaultHandling = false;
  (this->*entry->action)();
  return !m_defaultHandling;
}

IconHandle CDialog::HandleQueryDragIcon() {
  const MessageMapEntry* entry = FindEntry(MessageKind::kQueryDragIcon, 0, 0);
  return entry == nullptr ? nullptr : (this->*entry->iconQuery)();
}

}  // namespace velmora::ui
