// Data exchange between a dialog's members and its controls, in the
// direction that UpdateData asks for.
#pragma once

#include <string>

#include "ui/button.h"

namespace velmora::ui {

class CDialog;

class CDataExchange {
 public:
  CDataExchange(CDialog& dialog, bool saveAndValidate)
      : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(&dialog) {}

  // true: controls to members; false: members to controls.
  const bool m_bSaveAndValidate;
  CDialog* const m_pDlgWnd;
};

// A text control and a text member. Towards the control, a control that
// already shows the text is left alone.
void DDX_Text(CDataExchange* pDX, int id, std::string& value);

// The radio group that starts at control firstId: its radio buttons, in
// template order up to the next control with the group flag, are numbered
// from 0. Towards the controls, button value is checked and every other one
// unchecked (-1 unchecks all); towards the member, -1 and then the number of
// the checked button, if any.
void DDX_Radio(CDataExchange* pDX, int firstId, int& value);

// Attaches button to control id on the first exchange; later exchanges
// leave the attachment alone.
void DDX_Control(CDataExchange* pDX, int id, CButton& button);

}  // namespace velmora::ui
