// The dialog layer driven by the scripted host: data exchange, routing,
// the framework's message box, the folder chooser and the button object.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/app_message_box.h"
#include "ui/data_exchange.h"
#include "ui/dialog.h"
#include "ui/folder_chooser.h"
#include "ui/icon_position.h"
#include "doubles/scripted_host.h"
#include "ui/win_app.h"

namespace velmora::ui {
namespace {

// Drives a small dialog, TestDlg, through a host that plays a script instead of a user. A test
// queues steps on the host, such as presses, commands, paints and callbacks, and DoModal then runs
// them in order until the dialog ends; a script that runs out counts as a cancel. Checks inside a
// Do callback see the open window, while those after DoModal see the members and what the host
// recorded. Steps must therefore be queued before DoModal. The last tests need no dialog: they
// check the icon centring arithmetic and the application's startup.
constexpr int kEdit = 10;
constexpr int kRadioA = 20;  // starts the group
constexpr int kRadioB = 21;
constexpr int kEditInGroup = 22;  // inside the group, not a radio button
constexpr int kRadioC = 23;
constexpr int kRadioOther = 30;  // after the group's end
constexpr int kFoo = 40;

// The order of the controls matters. The OK button is the first tab stop and so gets the focus.
// The radio group starts at kRadioA and ends at the label, the next control with kStyleGroup,
// which leaves kRadioOther outside it. kRadioA is disabled here so that tests can see the
// template's own state reach the host.
DialogTemplate TestTemplate() {
  return {7,
          "test",
          0,
          0,
          100,
          100,
          "font",
          9,
          {
              {kIdOk, ControlKind::kDefPushButton, "OK", 0, 0, 10, 10, kStyleTabStop},
              {kIdCancel, ControlKind::kPushButton, "Cancel", 0, 0, 10, 10, kStyleTabStop},
              {kEdit, ControlKind::kEdit, "template text", 0, 0, 10, 10, kStyleTabStop},
              {kRadioA, ControlKind::kAutoRadio, "a", 0, 0, 10, 10, kStyleGroup | kStyleDisabled},
              {kRadioB, ControlKind::kAutoRadio, "b", 0, 0, 10, 10, 0},
              {kEditInGroup, ControlKind::kEdit, "", 0, 0, 10, 10, 0},
              {kRadioC, ControlKind::kAutoRadio, "c", 0, 0, 10, 10, 0},
              {kIdStatic, ControlKind::kLabel, "end", 0, 0, 10, 10, kStyleGroup},
              {kRadioOther, ControlKind::kAutoRadio, "other", 0, 0, 10, 10, 0},
              {kFoo, ControlKind::kPushButton, "foo", 0, 0, 10, 10, kStyleTabStop},
          }};
}

// Counts the calls to its handlers and lets a test switch their behaviour through public flags.
// The members start with values unlike the template's, so a test can tell which of the two a
// control shows.
class TestDlg : public CDialog {
 public:
  explicit TestDlg(DialogHost& host) : CDialog(TestTemplate(), host) {}

  CButton m_btn;
  std::string m_text = "member text";
  // Position among the radio buttons of the group, not a control id: 1 is kRadioB, and -1 means
  // that none is checked.
  int m_radio = 1;
  int m_foo = 0;
  int m_fooNotified = 0;
  int m_ok = 0;
  int m_paints = 0;
  // When set, OnPaint also calls the framework's handler, which paints through the host.
  bool m_paintDefault = false;
  // Chooses the message map with the paint and drag icon entries; without it both requests go to
  // the host's defaults.
  bool m_routePaint = false;
  bool m_routeDragIcon = false;
  // When set, OnOK just counts, so the dialog stays open and later steps of the script still run.
  bool m_overrideOk = false;

 protected:
  // Serves both directions: UpdateData(false) copies the members to the controls, UpdateData(true)
  // copies the controls back. The button is bound to its control here as well, which is why it is
  // unattached until the first exchange.
  void DoDataExchange(CDataExchange* pDX) override {
    DDX_Control(pDX, kIdOk, m_btn);
    DDX_Text(pDX, kEdit, m_text);
    DDX_Radio(pDX, kRadioA, m_radio);
  }
  void OnOK() override {
    ++m_ok;
    if (!m_overrideOk) CDialog::OnOK();
  }
  void OnFoo() { ++m_foo; }
  void OnFooNotified() { ++m_fooNotified; }
  void OnPaint() {
    ++m_paints;
    if (m_paintDefault) CDialog::OnPaint();
  }
  // The address merely serves as a recognisable handle that is not null; the test compares it and
  // no icon is drawn from it.
  IconHandle OnQueryDragIcon() { return &m_foo; }

  // Builds a chain of tables: the paint table falls back to the command table, and that one to
  // CDialog's. They are static because the returned pointer outlives the call, and all TestDlg
  // objects can share them since the entries name member functions, not objects.
  const MessageMap* GetMessageMap() const override {
    static const MessageMapEntry entries[] = {
        CommandEntry(kFoo, &TestDlg::OnFoo),
        CommandEntry(kFoo, &TestDlg::OnFooNotified, 5),
    };
    static const MessageMapEntry withPaint[] = {
        PaintEntry(&TestDlg::OnPaint),
        QueryDragIconEntry(&TestDlg::OnQueryDragIcon),
    };
    // The base class is named explicitly; a plain GetMessageMap() would call this override again.
    static const MessageMap map{CDialog::GetMessageMap(), entries};
    static const MessageMap paintMap{&map, withPaint};
    return m_routePaint ? &paintMap : &map;
  }
};

TEST(DialogTest, InitialisationShowsTheMembersAndFocusesTheFirstTabStop) {
  ScriptedHost host;
  TestDlg dlg(host);
  host.Do([](ScriptedHost& h) {
    EXPECT_EQ(h.Text(kEdit), "member text");
    EXPECT_TRUE(h.Checked(kRadioB));
    EXPECT_FALSE(h.Checked(kRadioA));
    EXPECT_FALSE(h.Enabled(kRadioA));  // from the template
    EXPECT_TRUE(h.Enabled(kRadioB));
  });
  EXPECT_EQ(dlg.DoModal(), kIdCancel);  // the script ran out: the close box
  // kIdOk is the first control in the template with kStyleTabStop.
  EXPECT_EQ(host.FocusedId(), kIdOk);
  EXPECT_EQ(host.Caption(), "test");
  EXPECT_TRUE(dlg.m_btn.IsAttached());
  EXPECT_EQ(dlg.m_btn.GetDlgCtrlID(), kIdOk);
  EXPECT_FALSE(host.HasWindow());
}

TEST(DialogTest, TextToTheControlLeavesAnUnchangedControlAlone) {
  ScriptedHost host;
  TestDlg dlg(host);
  host.Do([&](ScriptedHost& h) {
    // The one write comes from the exchange at initialisation, which replaced "template text"; the
    // template's own text is not counted.
    const int setsAfterInit = h.SetTextCount(kEdit);
    EXPECT_EQ(setsAfterInit, 1);
    dlg.UpdateData(false);
    // The exchange compares before it writes, so equal text causes no second write to the control.
    EXPECT_EQ(h.SetTextCount(kEdit), setsAfterInit);
    dlg.m_text = "changed";
    dlg.UpdateData(false);
    EXPECT_EQ(h.Text(kEdit), "changed");
    EXPECT_EQ(h.SetTextCount(kEdit), setsAfterInit + 1);
    h.SetItemText(kEdit, "typed\r\nin full");
    dlg.UpdateData(true);
    EXPECT_EQ(dlg.m_text, "typed\r\nin full");
  });
  dlg.DoModal();
}

TEST(DialogTest, RadioGroupMembersToControls) {
  struct Case {
    int value;
    std::vector<int> checked;
  };
  // The edit field between kRadioB and kRadioC is not counted, so 2 means kRadioC. A value past
  // the last button, such as 3, checks none, just as -1 does.
  const Case cases[] = {
      {-1, {}}, {0, {kRadioA}}, {1, {kRadioB}}, {2, {kRadioC}}, {3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScriptedHost host;
    TestDlg dlg(host);
    host.Do([&](ScriptedHost& h) {
      // Checked by hand first, so that the cases not expecting kRadioA prove that the exchange
      // clears the old choice.
      h.SetChecked(kRadioA, true);
      h.SetChecked(kRadioOther, true);  // outside the group: left alone
      dlg.m_radio = c.value;
      dlg.UpdateData(false);
      for (int id : {kRadioA, kRadioB, kRadioC}) {
        const bool expected = std::find(c.checked.begin(), c.checked.end(), id) != c.checked.end();
        EXPECT_EQ(h.Checked(id), expected) << id;
      }
      EXPECT_TRUE(h.Checked(kRadioOther));
    });
    dlg.DoModal();
  }
}

TEST(DialogTest, RadioGroupControlsToMembers) {
  struct Case {
    std::vector<int> checked;
    int expected;
  };
  const Case cases[] = {
      {{}, -1}, {{kRadioA}, 0}, {{kRadioB}, 1}, {{kRadioC}, 2}, {{kRadioOther}, -1},
  };
  for (const Case& c : cases) {
    ScriptedHost host;
    TestDlg dlg(host);
    host.Do([&](ScriptedHost& h) {
      // Initialisation has checked kRadioB, which would otherwise show up in every case.
      for (int id : {kRadioA, kRadioB, kRadioC, kRadioOther}) h.SetChecked(id, false);
      for (int id : c.checked) h.SetChecked(id, true);
      // No case expects 7, so a member that the exchange failed to write is noticed.
      dlg.m_radio = 7;
      dlg.UpdateData(true);
      EXPECT_EQ(dlg.m_radio, c.expected);
    });
    dlg.DoModal();
  }
}

TEST(DialogTest, ButtonIsAttachedOnceAndEnablesItsControl) {
  ScriptedHost host;
  TestDlg dlg(host);
  dlg.m_btn.EnableWindow(false);  // not attached yet: nothing happens
  EXPECT_FALSE(dlg.m_btn.IsAttached());
  host.Do([&](ScriptedHost& h) {
    dlg.m_btn.EnableWindow(false);
    EXPECT_FALSE(h.Enabled(kIdOk));
    EXPECT_FALSE(dlg.m_btn.IsWindowEnabled());
    dlg.UpdateData(true);  // a later exchange keeps the attachment
    EXPECT_EQ(dlg.m_btn.GetDlgCtrlID(), kIdOk);
    dlg.m_btn.EnableWindow(true);
    EXPECT_TRUE(h.Enabled(kIdOk));
  });
  dlg.DoModal();
}

TEST(DialogTest, CommandsReachTheirHandlers) {
  ScriptedHost host;
  TestDlg dlg(host);
  // Without this the press of OK would end the dialog before the steps after it.
  dlg.m_overrideOk = true;
  host.Press(kFoo);
  // Code 5 has an entry of its own, so this reaches OnFooNotified and leaves m_foo at 1. Code 3
  // does not fall back to the plain press handler either.
  host.SendCommand(kFoo, 5);
  host.SendCommand(kFoo, 3);  // no entry for this notification
  host.SendCommand(99);       // no entry at all
  host.Press(kIdOk);
  host.Do([](ScriptedHost& h) { EXPECT_TRUE(h.HasWindow()); });
  host.SendCommand(kIdCancel);
  host.Press(kFoo);  // after the end: never run
  EXPECT_EQ(dlg.DoModal(), kIdCancel);
  EXPECT_EQ(dlg.m_foo, 1);
  EXPECT_EQ(dlg.m_fooNotified, 1);
  EXPECT_EQ(dlg.m_ok, 1);
  // The press queued behind the cancel is still waiting, which shows that the script stops when
  // the dialog ends.
  EXPECT_EQ(host.PendingSteps(), 1u);
}

TEST(DialogTest, FrameworkOkReadsTheControlsAndEndsWithIdok) {
  ScriptedHost host;
  TestDlg dlg(host);
  host.Do([](ScriptedHost& h) { h.SetItemText(kEdit, "from the control"); });
  // Sent as a command without pressing the button; it still reaches OnOK, which copies the
  // controls to the members before it closes.
  host.SendCommand(kIdOk);  // Enter
  EXPECT_EQ(dlg.DoModal(), kIdOk);
  EXPECT_EQ(dlg.m_text, "from the control");
}

TEST(DialogTest, DisabledButtonIgnoresPresses) {
  ScriptedHost host;
  TestDlg dlg(host);
  // Keeps the dialog open if the press does get through, so the second press would still be tried.
  dlg.m_overrideOk = true;
  host.Do([](ScriptedHost& h) { h.EnableItem(kIdOk, false); });
  host.Press(kIdOk);
  host.Press(kRadioA);  // disabled by the template
  dlg.DoModal();
  EXPECT_EQ(dlg.m_ok, 0);
  EXPECT_EQ(host.IgnoredPresses(), 2);
}

TEST(DialogTest, PaintAndDragIconGoToTheHostWithoutEntries) {
  ScriptedHost host;
  TestDlg dlg(host);
  host.Paint();
  host.QueryDragIcon();
  dlg.DoModal();
  EXPECT_EQ(host.DefaultPaints(), 1);
  ASSERT_EQ(host.DragIcons().size(), 1u);
  // The null handle shows that OnQueryDragIcon was not asked, as its entry is in the paint table.
  EXPECT_EQ(host.DragIcons()[0], nullptr);
}

TEST(DialogTest, PaintHandlerDecidesWhoPaints) {
  ScriptedHost host;
  TestDlg dlg(host);
  dlg.m_routePaint = true;
  host.Paint();
  // Changed between the two paints: the first is handled by OnPaint alone, the second is passed on
  // too. That makes two handler calls but one default paint.
  host.Do([&](ScriptedHost&) { dlg.m_paintDefault = true; });
  host.Paint();
  host.QueryDragIcon();
  host.Press(kFoo);  // the derived table still falls back to its base
  dlg.DoModal();
  EXPECT_EQ(dlg.m_paints, 2);
  EXPECT_EQ(host.DefaultPaints(), 1);
  ASSERT_EQ(host.DragIcons().size(), 1u);
  EXPECT_EQ(host.DragIcons()[0], &dlg.m_foo);
  EXPECT_EQ(dlg.m_foo, 1);
}

TEST(DialogTest, MessageBoxIsOwnedByTheWindowOnceItExists) {
  ScriptedHost host("updater");
  TestDlg dlg(host);
  AfxMessageBox(host, "before");
  host.Do([](ScriptedHost& h) { AfxMessageBox(h, "during"); });
  dlg.DoModal();
  host.ShowError("applier");
  // Messages are recorded in the order shown. AfxMessageBox uses the host's name as the caption,
  // while ShowError leaves it to the system's default.
  const std::vector<ScriptedHost::ShownMessage> expected = {
      {"before", MessageIcon::kExclamation, MessageOwner::kNone, "updater"},
      {"during", MessageIcon::kExclamation, MessageOwner::kMainWindow, "updater"},
      // The applier's box asks for the main window too; with none, it has
      // no owner.
      {"applier", MessageIcon::kError, MessageOwner::kMainWindow,
       ScriptedHost::kSystemDefaultCaption},
  };
  EXPECT_EQ(host.Messages(), expected);
}

TEST(DialogTest, MessageActionsRunWhileTheBoxIsOpen) {
  ScriptedHost host;
  int seen = 0;
  host.WhenMessage("x", [&](ScriptedHost& h) {
    ++seen;
    // A message is recorded before its action runs. The boxes are x, y, x, so the action sees 1
    // message the first time and 3 the second: 1 * 2 - 1 and 2 * 2 - 1.
    EXPECT_EQ(h.Messages().size(), static_cast<std::size_t>(seen * 2 - 1));
  });
  AfxMessageBox(host, "x");
  AfxMessageBox(host, "y");
  AfxMessageBox(host, "x");
  EXPECT_EQ(seen, 2);
}

TEST(DialogTest, FolderChooserAnswers) {
  ScriptedHost host;
  TestDlg dlg(host);
  // Answers are used up in the order they are queued, one for each chooser.
  host.AnswerFolderCancel();
  host.AnswerFolderWithoutPath();
  host.AnswerFolder("/some/where\\");
  host.Do([&](ScriptedHost&) {
    CFolderChooser cancelled(dlg, "title");
    EXPECT_FALSE(cancelled.DoModal());
    EXPECT_FALSE(cancelled.GetPath());
    CFolderChooser noPath(dlg, "title");
    // A confirmed chooser can still have no path, so a true result from DoModal is not enough to
    // use GetPath.
    EXPECT_TRUE(noPath.DoModal());
    EXPECT_FALSE(noPath.GetPath());
    CFolderChooser chosen(dlg, "title");
    EXPECT_TRUE(chosen.DoModal());
    EXPECT_EQ(chosen.GetPath(), "/some/where\\");
    CFolderChooser nothingLeft(dlg, "other");  // no answer left: a cancel
    EXPECT_FALSE(nothingLeft.DoModal());
  });
  dlg.DoModal();
  // The chooser that found no answer left is recorded as a request as well.
  ASSERT_EQ(host.FolderRequests().size(), 4u);
  EXPECT_EQ(host.FolderRequests()[0].title, "title");
  EXPECT_TRUE(host.FolderRequests()[0].ownedByDialog);
  EXPECT_EQ(host.FolderRequests()[3].title, "other");
}

TEST(DialogTest, UpdateItemNowIsCountedPerControl) {
  ScriptedHost host;
  TestDlg dlg(host);
  host.Do([](ScriptedHost& h) {
    h.UpdateItemNow(kEdit);
    h.SetItemText(kEdit, "second");
    h.UpdateItemNow(kEdit);
    h.UpdateItemNow(kFoo);
  });
  dlg.DoModal();
  EXPECT_EQ(host.UpdateNowCount(kEdit), 2);
  EXPECT_EQ(host.UpdateNowCount(kFoo), 1);
  EXPECT_EQ(host.UpdateNowCount(kRadioA), 0);
  // Each repaint keeps the text the control had at that moment, so the first shows the member's
  // text from initialisation and the second the later change.
  const std::vector<ScriptedHost::Repaint> expected = {
      {kEdit, "member text"}, {kEdit, "second"}, {kFoo, "foo"}};
  EXPECT_EQ(host.Repaints(), expected);
}

TEST(IconPositionTest, CentresWithRoundingAndTruncationTowardZero) {
  struct Case {
    int client, icon, expected;
  };
  // The expected values follow (client - icon + 1) / 2 in integer division: 37 gives 6 / 2 = 3 and
  // 36 gives 5 / 2 = 2. For 0 it is -31 / 2 = -15, where rounding down would give -16.
  const Case cases[] = {{37, 32, 3}, {36, 32, 2}, {0, 32, -15}, {32, 32, 0}, {1, 32, -15}};
  for (const Case& c : cases) {
    EXPECT_EQ(CentredIconOffset(c.client, c.icon), c.expected) << c.client;
  }
}

// Reads the name inside InitInstance, while the host is available, and returns whichever result
// the test has chosen.
class TestApp : public CWinApp {
 public:
  bool InitInstance() override {
    ++m_starts;
    m_name = AppName();
    return m_result;
  }
  int m_starts = 0;
  bool m_result = false;
  std::string m_name;
};

TEST(WinAppTest, StartupRunsOnceWithTheHostAndEndsTheProgram) {
  for (bool result : {false, true}) {
    ScriptedHost host("velmora-updater");
    TestApp app;
    app.m_result = result;
    // The exit code is 0 whether InitInstance returns true or false.
    EXPECT_EQ(app.RunStartup(host), 0);
    EXPECT_EQ(app.m_starts, 1);
    EXPECT_EQ(app.m_name, "velmora-updater");
    // The host can be reached just during startup; asking for it afterwards throws.
    EXPECT_THROW(app.Host(), std::logic_error);
    EXPECT_EQ(host.RunModalCount(), 0);
  }
}

}  // namespace
}  // namespace velmora::ui
