// The update run as a program: the kind from the install file, the start's
// boxes and reports, the window's menu, Close and About box, the progress
// window's paints, and the counter stored at the end. The node phases end
// the run here, so a network kit ends at its check and a trading-partner kit
// after its copy phase.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/sysdb.h"
#include "framework/table_file.h"
#include "framework/task.h"
#include "platform/win/desktop.h"
#include "update/tests/update_fixture.h"
#include "update/update.h"

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Record number of the control record in S.TAV (a rewrite gives a new one).
int32_t control_record_number() {
  static SystemRecord rec;
  TableFile db;
  if (table_file_open(&db, system_table, &rec, "C:\\TAV\\SYSTEM\\S.TAV") != 0) return -1;
  if (rec_find(&db.f, 1, "TAVSystem00100", 'S', REC_FIND_EQ) != 0) return -1;
  return db.f.curRecord;
}

// Paints of the main window as the canvas hook sees them: second and third
// lines, the title row and the icon frame's first row; and the texts of a
// dialog window shown meanwhile.
struct Paint {
  std::string title, second, third, icon;
};
std::vector<Paint> paints;
std::vector<std::string> dialog_texts;
std::vector<size_t> dialog_at;  // main-window paints so far at each dialog paint
void (*on_first_paint)() = nullptr;

void record_paint(Hwnd hwnd) {
  if (!win_is_window(hwnd)) return;
  if (hwnd != update_window) {
    dialog_texts.push_back(win_canvas_text(hwnd));
    dialog_at.push_back(paints.size());
    return;
  }
  paints.push_back({win_canvas_read(hwnd, 10, 34, 40), win_canvas_read(hwnd, 10, 120, 80),
                    win_canvas_read(hwnd, 54, 140, 40), win_canvas_read(hwnd, 143, 70, 4)});
  if (paints.size() == 1 && on_first_paint) on_first_paint();
}

struct UpdateRunTest : UpdateTest {
  void SetUp() override {
    UpdateTest::SetUp();
    paints.clear();
    dialog_texts.clear();
    dialog_at.clear();
    on_first_paint = nullptr;
    win_desktop_log_clear();
    win_set_canvas_hook(record_paint);
    make_db({control_record(500, "C:\\DATA"), make_node("NETAPART100100", "7", [](SystemRecord& r) {
               snprintf(r.S03, sizeof r.S03, "NETA");
               snprintf(r.S04, sizeof r.S04, "TP01");
             })});
  }
  void TearDown() override {
    win_desktop_script_answers({});
    win_desktop_script_presses({});
    UpdateTest::TearDown();
  }
};

TEST_F(UpdateRunTest, TheInstallFilesSecondLineDecidesTheKind) {
  struct Case {
    const char* install;  // nullptr: no install file
    UpdateKitKind kind;
    const char* box;  // the box the start shows, or ""
    bool workDbMade;
  };
  const Case cases[] = {
      {"Corvo kit 1.0\nNETWORK kit for Corvo\n", KIT_NETWORK, "", true},
      {"x\nnetworkless", KIT_NETWORK, "", true},
      {"x\nTpKit\n", KIT_PARTNER,
       "This process will update the TP01 trading partner under the "
       "NETA network.  Do you wish to do this?",
       true},
      {"x\ntp kit\n", KIT_NONE,
       "The install file names no kind of kit: its second line must begin with network or tpkit.",
       false},
      {"network\n", KIT_NONE,
       "The install file names no kind of kit: its second line must begin with network or tpkit.",
       false},
      {nullptr, KIT_NONE, "Cannot open install file", false},
  };
  partnerRecord = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install ? c.install : "no install file");
    std::remove((root + "/KIT/install").c_str());
    std::remove((root + "/TAV/tmp.tav").c_str());
    if (c.install) write_file("C:\\KIT\\install", c.install);
    win_desktop_log_clear();
    win_desktop_script_answers({IDNO});
    notices.clear();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(update_run.kitKind, c.kind);
    std::vector<WinDesktopEntry> b = desktop_boxes();
    if (c.box[0] == 0) {
      EXPECT_TRUE(b.empty());
    } else {
      ASSERT_EQ(b.size(), 1u);
      EXPECT_EQ(b[0].text, c.box);
      EXPECT_EQ(b[0].caption, c.kind == KIT_PARTNER ? "UPDATE" : "C:\\KIT\\install");
    }
    EXPECT_EQ(exists("C:\\TAV\\tmp.tav"), c.workDbMade);
    // The host hears of the start and of the end of WM_DESTROY (wParam 0).
    ASSERT_GE(notices.size(), 2u);
    EXPECT_EQ(notices[0].message, TM_STARTED);
    EXPECT_EQ(notices[0].wparam, taskId);
    EXPECT_EQ(notices[1].message, TM_ENDED);
    EXPECT_EQ(notices[1].wparam, 0);
    EXPECT_TRUE(win_is_enabled(hostWindow));
  }
}

TEST_F(UpdateRunTest, AnsweringNoEndsTheRunAndStoresTheCounterUnchanged) {
  write_file("C:\\KIT\\install", "x\ntpkit\n");
  write_file("C:\\KIT\\TAVII\\A.TXT", "a");
  partnerRecord = 2;
  win_desktop_script_answers({IDNO});
  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(exists("C:\\TAV\\A.TXT"));
  SystemRecord control;
  ASSERT_TRUE(find_node("TAVSystem00100", &control));
  EXPECT_EQ(control.L29, 500);
  EXPECT_GT(control_record_number(), 2);  // rewritten
  EXPECT_TRUE(win_is_enabled(hostWindow));
  // The host hears that the kit was not installed, and why.
  ASSERT_EQ(host.message_numbers(), std::vector<int>{366});
  EXPECT_EQ(host.messages[0].kind, 3);
  EXPECT_EQ(host.messages[0].text1, "Update Module");
  EXPECT_EQ(host.messages[0].text2,
            "Kit C:\\KIT\\ not installed: the answer was No: the trading partner was not "
            "updated");
}

TEST_F(UpdateRunTest, WithoutTheControlRecordEveryKitEndsAfterMessage23) {
  make_db({make_node("NETAPART100100", "7")});
  for (const char* kind : {"network\n", "tpkit\n"}) {
    SCOPED_TRACE(kind);
    write_file("C:\\KIT\\install", std::string("x\n") + kind);
    host.clear_record();
    win_desktop_log_clear();
    partnerRecord = 1;
    EXPECT_EQ(run(), 0);
    ASSERT_EQ(host.message_numbers(), (std::vector<int>{23, 366}));
    EXPECT_EQ(host.messages[0].kind, 3);
    EXPECT_EQ(host.messages[0].location, 4);
    EXPECT_EQ(host.messages[0].text1, "Can't Find Control Record");
    EXPECT_TRUE(desktop_boxes().empty());  // no confirmation
    EXPECT_TRUE(paints.empty());
  }
}

TEST_F(UpdateRunTest, APartnerKitThatCannotBeReadByItsRecordNumberEnds) {
  write_file("C:\\KIT\\install", "x\ntpkit\n");
  partnerRecord = 40;
  EXPECT_EQ(run(), 0);
  std::vector<int> numbers = host.message_numbers();
  ASSERT_GE(numbers.size(), 2u);
  EXPECT_EQ(numbers[numbers.size() - 2], 23);
  EXPECT_EQ(host.messages[numbers.size() - 2].text1, "Can't Find Control Record");
  EXPECT_EQ(numbers.back(), 366);
  EXPECT_EQ(host.messages.back().text2,
            "Kit C:\\KIT\\ not installed: the trading partner's node (record 40) cannot be "
            "read");
  EXPECT_TRUE(desktop_boxes().empty());
}

TEST_F(UpdateRunTest, ThePartnerKitsRunPaintsItsStepsAndStoresTheCounter) {
  write_file("C:\\KIT\\install", "x\ntpkit\n");
  write_file("C:\\KIT\\TAVII\\A.TXT", "a");
  write_file("C:\\KIT\\TAVII\\B.TXT", "b");
  partnerRecord = 2;
  win_desktop_script_answers({IDYES});
  // Meanwhile another program changes the counter: the run's value is
  // written back over it.
  on_first_paint = [] {
    static SystemRecord rec;
    TableFile db;
    ASSERT_EQ(table_file_open(&db, system_table, &rec, "C:\\TAV\\SYSTEM\\S.TAV"), 0);
    ASSERT_EQ(rec_find(&db.f, 1, "TAVSystem00100", 'S', REC_FIND_EQ), 0);
    ASSERT_EQ(rec_read(&db.f, db.fields.data()), 0);
    rec.L29 = 999;
    ASSERT_EQ(rec_update(&db.f, db.fields.data()), 0);
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(file("C:\\TAV\\A.TXT"), "a");
  EXPECT_EQ(file("C:\\TAV\\B.TXT"), "b");
  SystemRecord control;
  ASSERT_TRUE(find_node("TAVSystem00100", &control));
  EXPECT_EQ(control.L29, 500);

  // The paint of the start (erased when the window is first shown), one
  // per file, the paint after the copy step; the merge's entry then ends the
  // run. The icon moves on by one frame per paint.
  std::vector<std::string> seconds, icons;
  for (const Paint& p : paints) {
    seconds.push_back(trimmed(p.second));
    icons.push_back(trimmed(p.icon));
    if (!seconds.back().empty()) {
      EXPECT_EQ(trimmed(p.title), "Updating TP01 Trading Partner...");
    }
  }
  EXPECT_EQ(seconds, (std::vector<std::string>{"Copying:", "", "Copying: A.TXT", "Copying: B.TXT",
                                               "Copying: B.TXT"}));
  EXPECT_EQ(icons, (std::vector<std::string>{"*", "", " *", "  *", "   *"}));
  ASSERT_GE(notices.size(), 3u);
  EXPECT_EQ(notices[1].message, TM_ENDED);
  EXPECT_EQ(notices[1].wparam, 0);
  EXPECT_EQ(notices[2].message, TM_ENDED);
  EXPECT_EQ(notices[2].wparam, taskId);
  EXPECT_TRUE(win_is_enabled(hostWindow));
}

Hwnd seen_window = 0;

TEST_F(UpdateRunTest, TheUserCannotCloseTheWindowAndTheAboutBoxPausesTheRun) {
  write_file("C:\\KIT\\install", "x\ntpkit\n");
  write_file("C:\\KIT\\TAVII\\A.TXT", "a");
  partnerRecord = 2;
  win_desktop_script_answers({IDYES});
  // The About box waits for three presses: two of no button, then OK.
  win_desktop_script_presses({77, 78, IDOK});
  on_first_paint = [] {
    seen_window = update_window;
    Hmenu menu = win_get_system_menu(update_window);
    std::vector<WinMenuItem> items = win_menu_items(menu);
    ASSERT_EQ(items.size(), 11u);
    EXPECT_EQ(items[6].id, SC_CLOSE);
    EXPECT_EQ(items[6].flags & (MF_GRAYED | MF_DISABLED), MF_GRAYED | MF_DISABLED);
    EXPECT_EQ(items[9].flags & MF_SEPARATOR, MF_SEPARATOR);
    EXPECT_EQ(items[10].id, CMD_ABOUT);
    EXPECT_EQ(items[10].text, "&About TAV II Update...");
    EXPECT_EQ(win_desktop_pick_system_menu(update_window, SC_CLOSE), 0);
    // WM_CLOSE does nothing; the About item is taken between two steps.
    EXPECT_EQ(win_send_message(update_window, WM_CLOSE, 0, 0), 0);
    EXPECT_TRUE(win_is_window(update_window));
    EXPECT_EQ(win_desktop_pick_system_menu(update_window, CMD_ABOUT), 1);
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(win_get_window_text(seen_window), "");  // gone
  // Four paints (start, its erasure, the file, after the copy step). The
  // box opened where the copy empties the queue after the file, and the
  // step's own paint came only once it was closed.
  ASSERT_EQ(paints.size(), 4u);
  ASSERT_FALSE(dialog_texts.empty());
  for (size_t at : dialog_at) EXPECT_EQ(at, 3u);
  const std::string& about = dialog_texts.back();
  EXPECT_NE(about.find("TAV II Update Utility"), std::string::npos) << about;
  EXPECT_NE(about.find("Version 4.02"), std::string::npos) << about;
  EXPECT_NE(about.find("Release Date 2-19-93"), std::string::npos) << about;
  int dialogs = 0;
  for (const WinDesktopEntry& e : win_desktop_log())
    if (e.kind == WIN_LOG_DIALOG) {
      ++dialogs;
      EXPECT_EQ(e.caption, "ABOUT");
      EXPECT_EQ(e.answer, 0);
    }
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(win_desktop_answers_left(), 0u);
}

}  // namespace

namespace {

TEST_F(UpdateRunTest, SecondLineTextsFollowTheDisplayState) {
  snprintf(update_run.networkName, sizeof update_run.networkName, "NETA");
  snprintf(update_run.nodeCaption, sizeof update_run.nodeCaption, "NETNode one");
  update_run.currentFile = "FILE.EXE";
  struct Case {
    int16_t state;
    const char* text;
  };
  const Case cases[] = {
      {1, "Copying: FILE.EXE "},      {2, "Updating node: Node one"},
      {3, "Adding node: Node one"},   {4, "Deleting node: Node one"},
      {5, "Checking for: NETA"},      {6, "           F I N I S H E D ! !"},
      {7, "           Searching..."}, {8, "Changing node: Node one"},
      {9, "Removing: FILE.EXE"},      {10, "Adding node: Node one"},
      {0, "           Searching..."},
  };
  for (const Case& c : cases) EXPECT_EQ(progress_text(c.state), c.text) << c.state;
  snprintf(update_run.nodeCaption, sizeof update_run.nodeCaption, "AB");
  EXPECT_EQ(progress_text(2), "Updating node: ");
}

TEST_F(UpdateRunTest, TheStepLoopPaintsEachStepAndFinishesOnTheNextPass) {
  // A long root directory makes the removed file's line longer than 80.
  const std::string rootDir = "C:\\PRODUCT_ROOT_WITH_A_LONG_NAME\\";
  host.rootDir = rootDir;
  const std::string name(38, 'Q');
  write_file(rootDir + "tasks\\A.EXE", "a");
  write_file(rootDir + "tasks\\" + name, "q");
  write_file("C:\\KIT\\update.inf", "[unlink]\nA.EXE\n" + name + "\n");
  start_phase(KIT_NETWORK, PHASE_UNLINK);
  snprintf(update_run.networkName, sizeof update_run.networkName, "NETA");
  update_run.displayState = PHASE_CHECK;  // the text of the phase before
  paints.clear();
  Hwnd w = update_window;
  run_steps();
  EXPECT_FALSE(win_is_window(w));
  EXPECT_FALSE(exists(rootDir + "tasks\\A.EXE"));
  EXPECT_FALSE(exists(rootDir + "tasks\\" + name));
  std::vector<std::string> seconds;
  for (const Paint& p : paints) {
    seconds.push_back(trimmed(p.second));
    EXPECT_EQ(trimmed(p.title), "Updating NETA Network Connect...");
    EXPECT_EQ(trimmed(p.third), "");
  }
  // The first step's paint still shows the phase before; the long line is
  // cut to 80 characters; the finishing step's paint shows the end, and the
  // next pass ends the run.
  std::string removing = "Removing: " + rootDir + "tasks\\" + name;
  ASSERT_GT(removing.size(), 80u);
  EXPECT_EQ(seconds, (std::vector<std::string>{"Checking for: NETA", removing.substr(0, 80),
                                               "           F I N I S H E D ! !"}));
}

}  // namespace
