// Message boxes and their answers, beeps, resources and modal dialogs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win/desktop.h"
#include "platform/win/win.h"
#include "win_test_env.h"

namespace {

// Runs message boxes, beeps, string loading and modal dialogs with nobody at the screen, and
// checks what they return and log. The fixture's SetUp empties the log, the queued answers and
// presses and the box hook. A test then queues answers or presses, opens a box or dialog, and
// compares the result with the log or with globals the dialog procedure filled. Tests that load
// strings or open dialogs first install the shared table kRes, whose dialog is drawn on a
// character canvas that the procedures read back while it is open.
int g_host_answer = 0;
// Returns whatever the running test put in g_host_answer; 0 means the host gave no answer, and the
// box then falls back to its default button.
int host_box(Hwnd, const char*, const char*, uint16_t) {
  return g_host_answer;
}

class WinDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs without
    // the private runtime.
    ASSERT_TRUE(win_test_private_runtime());
    win_reset();
    clock_set_virtual();
    win_desktop_log_clear();
    win_desktop_script_answers({});
    win_desktop_script_presses({});
    win_set_box_hook(nullptr);
    win_set_remote_desktop(false);
  }
  // The hook is global to the process, so host_box must not stay installed for tests of other
  // fixtures.
  void TearDown() override { win_set_box_hook(nullptr); }
};

// With no script and no hook, the MB_DEFBUTTON bits choose the answer: MB_YESNOCANCEL with
// MB_DEFBUTTON3 gives the third button, IDCANCEL. Icon and modality bits must not affect the
// choice.
TEST_F(WinDesktop, DefaultAnswerIsTheStylesDefaultButton) {
  struct Case {
    uint16_t style;
    int answer;
  } cases[] = {
      {MB_OK, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_ABORTRETRYIGNORE | MB_SYSTEMMODAL, IDABORT},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, IDIGNORE},
      {MB_YESNOCANCEL | MB_DEFBUTTON3 | MB_ICONQUESTION, IDCANCEL},
      {MB_YESNO | MB_ICONQUESTION, IDYES},
      {MB_RETRYCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_YESNO | MB_DEFBUTTON3, IDYES},  // no third button: the first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win_message_box(0, "text", "caption", c.style), c.answer) << std::hex << c.style;
  }
  ASSERT_EQ(win_desktop_log().size(), std::size(cases));
  EXPECT_EQ(win_desktop_log()[0].source, WIN_ANSWER_DEFAULT);
}

TEST_F(WinDesktop, ScriptedAnswersComeFirstThenTheHostThenTheDefault) {
  win_set_box_hook(host_box);
  g_host_answer = IDNO;
  // One answer is used per box, even one that does not fit. IDYES goes to an OK/Cancel box, is
  // used up, and yields the default IDOK without asking the host; the next box therefore gets
  // IDCANCEL.
  win_desktop_script_answers({IDRETRY, IDYES, IDCANCEL});
  EXPECT_EQ(win_message_box(0, "Retry?", "S.TAV", MB_RETRYCANCEL), IDRETRY);
  // A scripted answer that is not a button of the box gives the default.
  EXPECT_EQ(win_message_box(0, "Really?", "UPDATE", MB_OKCANCEL), IDOK);
  EXPECT_EQ(win_message_box(0, "Go on?", "UPDATE", MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(win_desktop_answers_left(), 0u);
  // The host says No while the default would be Yes, so the result shows which of the two
  // answered.
  EXPECT_EQ(win_message_box(0, "Do you wish to do this?", "UPDATE", MB_YESNO), IDNO);
  g_host_answer = 0;  // the host could not answer
  EXPECT_EQ(win_message_box(0, "Again?", "UPDATE", MB_YESNO), IDYES);

  const auto& log = win_desktop_log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].source, WIN_ANSWER_SCRIPT);
  EXPECT_EQ(log[1].source, WIN_ANSWER_DEFAULT);
  EXPECT_EQ(log[3].source, WIN_ANSWER_HOST);
  EXPECT_EQ(log[4].source, WIN_ANSWER_DEFAULT);
  // The style is logged as four hex digits, 0005 for MB_RETRYCANCEL, and the answer as its number,
  // 4 for IDRETRY.
  EXPECT_EQ(win_desktop_entry_text(log[0]), "box 0005 \"S.TAV\" \"Retry?\" -> 4 (script)");
}

TEST_F(WinDesktop, AnswerTextsAndBeepsAreLogged) {
  // Words in either case and plain numbers are accepted, separated by commas or spaces; this text
  // holds four answers.
  EXPECT_EQ(win_desktop_script_answers_text("yes, NO 4,retry"), 1);
  EXPECT_EQ(win_desktop_answers_left(), 4u);
  // One bad word refuses the whole text: the valid "yes" before it is not queued, and the four
  // earlier answers stay.
  EXPECT_EQ(win_desktop_script_answers_text("yes,maybe"), 0);
  EXPECT_EQ(win_desktop_script_answers_text("8"), 0);
  EXPECT_EQ(win_desktop_answers_left(), 4u);
  // A null caption becomes "Error", and the line break is escaped in the log so that an entry
  // stays on one line.
  EXPECT_EQ(win_message_box(0, "a\r\nb", nullptr, MB_YESNO), IDYES);
  EXPECT_EQ(win_message_box(0, "x", "c", MB_YESNO), IDNO);
  win_message_beep(20);
  const auto& log = win_desktop_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].caption, "Error");
  EXPECT_EQ(win_desktop_entry_text(log[0]), "box 0004 \"Error\" \"a\\r\\nb\" -> 6 (script)");
  EXPECT_EQ(win_desktop_entry_text(log[2]), "beep 20");
}

// ---- Resources and dialogs ------------------------------------------------------------

const WinStringRes kStrings[] = {{100, "Wait For Call"}, {300, " Wait For Call "}};
// Positions are in dialog units, 4 to a column and 8 to a row: the OK button at 74, 80 lands in
// column 18, row 10. The static items start empty because the dialog procedure fills them in.
const WinDlgItem kAboutItems[] = {
    {WIN_ITEM_STATIC, 100, "", 0, 10, 180, 8, SS_CENTER},
    {WIN_ITEM_STATIC, 101, "", 0, 30, 180, 8, SS_CENTER},
    {WIN_ITEM_STATIC, 102, "", 0, 50, 180, 8, SS_CENTER},
    {WIN_ITEM_BUTTON, 1, "OK", 74, 80, 32, 14, BS_DEFPUSHBUTTON},
    {WIN_ITEM_BUTTON, 2, "&Cancel", 120, 80, 32, 14, BS_PUSHBUTTON},
};
// The final 5 is the length of kAboutItems and must change with it.
const WinDialogRes kDialogs[] = {
    {"ABOUT", "About", 20, 20, 180, 100, DS_MODALFRAME, kAboutItems, 5}};
const WinResources kRes = {kStrings, 2, nullptr, 0, kDialogs, 1};

std::vector<uint16_t> g_commands;
// Copied during WM_COMMAND because the dialog's window no longer exists once win_dialog_box
// returns.
std::string g_canvas_at_command;
Hwnd g_dialog = 0;

// Fills the static items, records every command, and ends the dialog only for item 1, so other
// presses leave the loop running.
int about_proc(Hwnd dlg, uint16_t msg, WParam wparam, LParam lparam) {
  switch (msg) {
    case WM_INITDIALOG:
      g_dialog = dlg;
      win_set_dlg_item_text(dlg, 100, "TAV II Update Utility");
      win_set_dlg_item_text(dlg, 101, "Version 4.02");
      win_set_dlg_item_text(dlg, 102, "Release Date 2-19-93");
      // The lookup of "NONE" passes 0 instead of 42, so this would also fail if the procedure ran
      // for a dialog that does not exist.
      EXPECT_EQ(lparam, 42);
      return 1;
    case WM_COMMAND:
      g_commands.push_back(wparam);
      g_canvas_at_command = win_canvas_text(dlg);
      if (wparam == 1) win_end_dialog(dlg, 0);
      return 1;
    default:
      return 0;
  }
}

LResult plain_proc(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  return win_def_window_proc(hwnd, msg, wparam, lparam);
}

TEST_F(WinDesktop, StringsLoadIntoTheCallersBuffer) {
  win_set_resources(&kRes);
  char buf[24];
  EXPECT_EQ(win_load_string(win_instance(), 100, buf, sizeof buf), 13);
  EXPECT_STREQ(buf, "Wait For Call");
  char small[5];
  // Five bytes hold four characters and the terminator; the count returned leaves the terminator
  // out.
  EXPECT_EQ(win_load_string(win_instance(), 300, small, sizeof small), 4);
  EXPECT_STREQ(small, " Wai");
  // An unknown id must also empty the buffer, which still holds "Wait For Call" from the first
  // load.
  EXPECT_EQ(win_load_string(win_instance(), 999, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(win_load_icon(win_instance(), 1), 0);  // no icons in this table
  EXPECT_NE(win_load_icon(0, IDI_APPLICATION), 0);
}

TEST_F(WinDesktop, DialogLoopRunsUntilTheProcedureEndsIt) {
  win_set_resources(&kRes);
  WinClass c;
  c.proc = plain_proc;
  c.class_name = "Owner";
  ASSERT_EQ(win_register_class(&c), 1);
  Hwnd owner = win_create_window("Owner", "o", WS_VISIBLE, 0, 0, 330, 194, 0, 0, nullptr);
  g_commands.clear();

  // Presses that do not end the dialog, then OK; a timer message in between
  // is served by the dialog's loop.
  win_set_timer(owner, 5, 10, nullptr);
  // No item has id 7, yet the press still reaches the procedure as a command.
  win_desktop_script_presses({2, 7, 1});
  // The resource is named "ABOUT", so the lookup has to ignore case.
  int r = win_dialog_box(win_instance(), "about", owner, about_proc, 42);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(g_commands, (std::vector<uint16_t>{2, 7, 1}));
  EXPECT_FALSE(win_is_window(g_dialog));
  EXPECT_TRUE(win_is_enabled(owner));
  EXPECT_NE(g_canvas_at_command.find("Version 4.02"), std::string::npos);
  EXPECT_NE(g_canvas_at_command.find("[OK]"), std::string::npos);
  EXPECT_NE(g_canvas_at_command.find("[Cancel]"), std::string::npos);

  // With no presses scripted the default push button is pressed.
  g_commands.clear();
  EXPECT_EQ(win_dialog_box(win_instance(), "ABOUT", owner, about_proc, 42), 0);
  EXPECT_EQ(g_commands, (std::vector<uint16_t>{1}));
  EXPECT_EQ(win_dialog_box(win_instance(), "NONE", owner, about_proc, 0), -1);
  const auto& log = win_desktop_log();
  // Two entries for three calls: a dialog that is not found leaves nothing in the log.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(win_desktop_entry_text(log[0]), "dialog ABOUT -> 0");
}

int ignoring_proc(Hwnd, uint16_t msg, WParam, LParam) {
  return msg == WM_INITDIALOG;
}

TEST_F(WinDesktop, DialogThatNeverEndsIsGivenUp) {
  win_set_resources(&kRes);
  // The procedure never calls win_end_dialog, so the call must return -1 by itself instead of
  // hanging.
  EXPECT_EQ(win_dialog_box(win_instance(), "ABOUT", 0, ignoring_proc, 0), -1);
}

int centred_proc(Hwnd dlg, uint16_t msg, WParam, LParam) {
  if (msg == WM_INITDIALOG) {
    win_set_dlg_item_text(dlg, 101, "Version 4.02");
    // Checked inside WM_INITDIALOG, while the dialog and its canvas exist. The item's y of 30
    // falls in row 3 (30 / 8, rounded down).
    EXPECT_EQ(win_get_dlg_item_text(dlg, 101), "Version 4.02");
    // 180 dialog units are 45 columns; 12 characters centred start at column 16.
    EXPECT_EQ(win_canvas_read(dlg, 16 * WIN_CELL_WIDTH, 3 * WIN_CELL_HEIGHT, 12), "Version 4.02");
    // The OK button: column 18, 8 columns wide, its label centred.
    EXPECT_EQ(win_canvas_read(dlg, 20 * WIN_CELL_WIDTH, 10 * WIN_CELL_HEIGHT, 4), "[OK]");
    return 1;
  }
  // A result other than 0 shows that the value given to win_end_dialog is what win_dialog_box
  // returns.
  if (msg == WM_COMMAND) win_end_dialog(dlg, 3);
  return msg == WM_COMMAND;
}

TEST_F(WinDesktop, DialogItemsAreDrawnAtTheirPlaces) {
  win_set_resources(&kRes);
  EXPECT_EQ(win_dialog_box(win_instance(), "ABOUT", 0, centred_proc, 0), 3);
}

}  // namespace
