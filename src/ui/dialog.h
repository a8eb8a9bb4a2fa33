// The modal dialog of our small dialog framework: a template, data exchange
// between members and controls, and a routing table from the host's events
// to handlers. It talks to its window only through a DialogHost, so the
// same dialog runs under every host.
#pragma once

#include <cstddef>
#include <span>

#include "ui/dialog_host.h"
#include "ui/dialog_template.h"

namespace velmora::ui {

class CDataExchange;
class CDialog;

// Notification code of a button click.
inline constexpr int kBnClicked = 0;

enum class MessageKind { kPaint, kQueryDragIcon, kCommand };

// One line of a routing table. Handlers are members of a class derived from
// CDialog, stored as members of CDialog (the table is only ever used on an
// object of the class that declared it); a virtual handler is called as a
// virtual operation.
struct MessageMapEntry {
  MessageKind kind;
  int id;                              // commands only
  int notification;                    // commands only
  void (CDialog::*action)();           // paint and commands
  IconHandle (CDialog::*iconQuery)();  // drag icon query
};

// A routing table and the table of the base class it falls back to.
struct MessageMap {
  const MessageMap* base;
  std::span<const MessageMapEntry> entries;
};

template <class D>
MessageMapEntry PaintEntry(void (D::*handler)()) {
  return {MessageKind::kPaint, 0, 0, static_cast<void (CDialog::*)()>(handler), nullptr};
}

template <class D>
MessageMapEntry QueryDragIconEntry(IconHandle (D::*handler)()) {
  return {MessageKind::kQueryDragIcon, 0, 0, nullptr,
          static_cast<IconHandle (CDialog::*)()>(handler)};
}

// A command from control id with the given notification code.
template <class D>
MessageMapEntry CommandEntry(int id, void (D::*handler)(), int notification = kBnClicked) {
  return {MessageKind::kCommand, id, notification, static_cast<void (CDialog::*)()>(handler),
          nullptr};
}

class CDialog : private DialogEvents {
 public:
  // The dialog is built from dialogTemplate (its id is the template id) and
  // shown by host. parent: the owner window, none for a top-level dialog.
  CDialog(const DialogTemplate& dialogTemplate, DialogHost& host, CDialog* parent = nullptr);
  ~CDialog() override;
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Runs the dialog modally; returns the result given to EndDialog.
  int DoModal();
  void EndDialog(int result);

  // saveAndValidate true: controls to members; false: members to controls.
  // There is no validation, so an exchange never fails.
  bool UpdateData(bool saveAndValidate = true);

  int TemplateId() const { return m_template.id; }
  const DialogTemplate& Template() const { return m_template; }
  DialogHost& Host() const { return m_host; }
  CDialog* GetParent() const { return m_pParentWnd; }

 protected:
  virtual void DoDataExchange(CDataExchange* pDX);
  // The framework's part: one exchange from the members to the controls.
  // True: the host gives the focus to the first control in tab order.
  virtual bool OnInitDialog();
  // The framework's: controls to members, then EndDialog(IDOK).
  virtual void OnOK();
  // The framework's: EndDialog(IDCANCEL).
  virtual void OnCancel();
  // The framework's ordinary painting.
  void OnPaint();

  virtual const MessageMap* GetMessageMap() const;

  // Lets the host do what it does when no handler takes a message.
  void Default() { m_defaultHandling = true; }

 private:
  bool HandleInitDialog() final;
  void HandleCommand(int id, int notification) final;
  bool HandlePaint() final;
  IconHandle HandleQueryDragIcon() final;

  const MessageMapEntry* FindEntry(MessageKind kind, int id, int notification) const;

  const DialogTemplate m_template;
  DialogHost& m_host;
  CDialog* m_pParentWnd;
  bool m_defaultHandling = false;
};

}  // namespace velmora::ui
