/*
 * Moves values between a dialog's controls and its variables, in the direction set by
 * m_bSaveAndValidate: true reads the controls, false fills them.
 */
#include "ui/data_exchange.h"

#include <cstddef>

#include "ui/dialog.h"

namespace velmora::ui {

void DDX_Text(CDataExchange* pDX, int id, std::string& value) {
  DialogHost& host = pDX->m_pDlgWnd->Host();
  if (pDX->m_bSaveAndValidate) {
    value = host.GetItemText(id);
  } else if (host.GetItemText(id) != value) {
    // Reached only when the text differs, so an unchanged control is not set again.
    host.SetItemText(id, value);
  }
}

void DDX_Radio(CDataExchange* pDX, int firstId, int& value) {
  const auto& controls = pDX->m_pDlgWnd->Template().controls;
  DialogHost& host = pDX->m_pDlgWnd->Host();
  std::size_t first = 0;
  while (first < controls.size() && controls[first].id != firstId) ++first;
  if (first == controls.size()) return;  // no such control: nothing to exchange

  // Stays -1 when no button of the group is checked.
  if (pDX->m_bSaveAndValidate) value = -1;
  int number = 0;
  for (std::size_t i = first; i < controls.size(); ++i) {
    const ControlTemplate& control = controls[i];
    // The next control with the group style starts another group. Other kinds inside the group are
    // skipped without taking a number.
    if (i != first && (control.styles & kStyleGroup) != 0) break;
    if (control.kind != ControlKind::kAutoRadio) continue;
    if (pDX->m_bSaveAndValidate) {
      if (host.IsChecked(control.id)) value = number;
    } else {
      // With three buttons, value 1 checks the second and clears the others; -1 clears all three.
      host.SetChecked(control.id, number == value);
    }
    ++number;
  }
}

void DDX_Control(CDataExchange* pDX, int id, CButton& button) {
  // Later exchanges keep the first attachment.
  if (!button.IsAttached()) button.Attach(pDX->m_pDlgWnd->Host(), id);
}

}  // namespace velmora::ui
