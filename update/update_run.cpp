// The update run: its window, the start from the install file and the
// system control record, the step loop inside TM_STEP, the progress window,
// the About box, the end and the program entry.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "framework/message.h"
#include "framework/sysdb.h"
#include "framework/sysdb_write.h"
#include "framework/task.h"
#include "framework/task_main.h"
#include "platform/hostlib/host_words.h"
#include "platform/hostlib/hostlib.h"
#include "update/update.h"

// The state that the steps of a run share. begin_run clears it through reset_update_run before
// reading anything into it.
UpdateRun update_run;
// Set in WM_CREATE and back to 0 in WM_DESTROY. Since messages are pumped between steps, code that
// draws or goes on stepping has to test it for 0 first.
Hwnd update_window = 0;

namespace {

// Sizes of the texts fetched from the host before the window is made.
constexpr int PRODUCT_SIZE = 50;
constexpr int SECOND_SIZE = 8;
constexpr int KEY_PREFIX_SIZE = 8;
constexpr int CLASS_NAME_SIZE = 10;

char product_name[PRODUCT_SIZE];
// Empty means not fetched yet; control_record_key then asks the host itself.
char key_prefix[KEY_PREFIX_SIZE];
char class_name[CLASS_NAME_SIZE];
// Room for the longest product name, 49 characters, plus the 15 of " Update Utility" and the
// terminator: 65 of the 66 bytes.
char window_name[PRODUCT_SIZE + 16];

// Lines of the install file: at most 97 characters each.
constexpr int INSTALL_LINE_SIZE = 98;
// The second progress line is cut to this many characters.
constexpr int PROGRESS_WIDTH = 80;

const WinStringRes strings[] = {{100, "Update"}};

// The progress icon's frames: a mark going round a box of four by two cells.
const WinIconRes icons[] = {
    {1, "*   \n    "}, {2, " *  \n    "}, {3, "  * \n    "}, {4, "   *\n    "},
    {5, "    \n   *"}, {6, "    \n  * "}, {7, "    \n *  "}, {8, "    \n*   "},
};

// The three texts are empty here because ABOUT fills them by their ids 100 to 102 when the dialog
// starts. Button id 1 is IDOK, which ABOUT tests to close the box.
const WinDlgItem about_items[] = {
    {WIN_ITEM_STATIC, 100, "", 0, 10, 180, 8, SS_CENTER},
    {WIN_ITEM_STATIC, 101, "", 0, 30, 180, 8, SS_CENTER},
    {WIN_ITEM_STATIC, 102, "", 0, 45, 180, 8, SS_CENTER},
    {WIN_ITEM_BUTTON, 1, "OK", 74, 80, 32, 14, BS_DEFPUSHBUTTON},
};
const WinDialogRes dialogs[] = {
    {"ABOUT", "", 20, 20, 180, 100, DS_MODALFRAME, about_items, 4},
};

// The counts are written by hand and must follow the arrays: 1 string, 8 icons, 1 dialog. The 4 in
// the dialog's entry likewise counts about_items.
const WinResources resources = {strings, 1, icons, 8, dialogs, 1};

// nodeCaption from its fourth character.
const char* caption_tail() {
  const char* c = update_run.nodeCaption;
  // A caption of three characters or fewer gives an empty text; "ABCnode" gives "node".
  return strlen(c) > 3 ? c + 3 : "";
}

const char* phase_name(int16_t phase) {
  switch (phase) {
    case PHASE_COPY:
      return "copy";
    case PHASE_MERGE:
      return "merge";
    case PHASE_DELETE:
      return "delete";
    case PHASE_CHECK:
      return "check";
    case PHASE_RENAME:
      return "rename";
    case PHASE_UNLINK:
      return "unlink";
    case PHASE_REPORTS:
      return "reports";
    default:
      return "start";
  }
}

void report_no_control_record() {
  show_message(23, MSG_FATAL, 4, "Can't Find Control Record", nullptr, 0);
}

// Step 2 of the start: the kind from the install file's second line. false
// when the run cannot go on (its box shown).
bool read_install_file() {
  UpdateRun& r = update_run;
  std::string path = r.installDir + INSTALL_FILE;
  int h = open_kit_file(path);
  DosFile* f = h >= 0 ? dos_fdopen(h, "rt") : nullptr;
  if (f == nullptr) {
    if (h >= 0) dos_close(h);
    win_message_box(update_window, "Cannot open install file", path.c_str(), MB_OK);
    update_fail("Cannot open install file " + path);
    return false;
  }
  char first[INSTALL_LINE_SIZE] = "", second[INSTALL_LINE_SIZE] = "";
  if (dos_fgets(first, sizeof first, f) == nullptr) first[0] = 0;
  if (dos_fgets(second, sizeof second, f) == nullptr) second[0] = 0;
  dos_fclose(f);
  if (strncasecmp(second, "network", 7) == 0) {
    r.kitKind = KIT_NETWORK;
    r.phase = r.displayState = PHASE_CHECK;
  } else if (strncasecmp(second, "tpkit", 5) == 0) {
    r.kitKind = KIT_PARTNER;
    r.phase = r.displayState = PHASE_COPY;
  } else {
    // Without a kind no step could move the run on: it ends here.
    win_message_box(update_window,
                    "The install file names no kind of kit: its second line must begin with "
                    "network or tpkit.",
                    path.c_str(), MB_OK | MB_ICONSTOP);
    update_fail("the install file " + path + " names no kind of kit");
    return false;
  }
  return true;
}

// Step 3: the work database, emptied.
void empty_work_database() {
  const std::string& path = update_run.workDbPath;
  dos_delete(path.c_str());
  TableFile work;
  if (table_file_create(&work, system_table, &system_record, path.c_str()) != REC_OK) {
    win_message_box(update_window, "Cannot create tmp database!", path.c_str(), MB_OK);
    return;
  }
  table_file_close(&work);
}

void add_system_menu_items(Hwnd hwnd) {
  Hmenu menu = win_get_system_menu(hwnd);
  char about[PRODUCT_SIZE + 32];
  snprintf(about, sizeof about, "&About %s Update...", product_name);
  win_append_menu(menu, MF_SEPARATOR, 0, nullptr);
  win_append_menu(menu, MF_STRING, CMD_ABOUT, about);
  // Positions count from 0, so 6 is Close in the standard system menu. It is greyed to match
  // WM_CLOSE, which the window procedure ignores: a run is not to be closed halfway.
  win_enable_menu_item(menu, 6, MF_BYPOSITION | MF_DISABLED | MF_GRAYED);
}

void before_create() {
  char second[SECOND_SIZE] = "";
  product_name[0] = 0;
  key_prefix[0] = 0;
  host_get_product_name(product_name, PRODUCT_SIZE, second, SECOND_SIZE);
  host_get_key_prefix(key_prefix, KEY_PREFIX_SIZE);
  snprintf(window_name, sizeof window_name, "%s Update Utility", product_name);
  host_copy_text(task_title, window_name);
}

void after_create(Hwnd) {
  // The host's window takes no input while the update works on the databases. Both end_run and
  // end_sequence enable it again.
  win_enable_window(static_cast<Hwnd>(task_context.hostWindow), false);
}

void end_sequence() {
  Hwnd host = static_cast<Hwnd>(task_context.hostWindow);
  // Normally end_run has enabled the host already; this covers a window that went away without it,
  // as when run_steps returns early.
  if (!win_is_enabled(host)) win_enable_window(host, true);
  task_detach();
}

}  // namespace

namespace {

// The part of a DOS path below installDir, or false when it is not below.
bool below_kit(const std::string& path, std::string* rest) {
  const std::string& dir = update_run.installDir;
  if (dir.empty() || path.size() <= dir.size() ||
      strncasecmp(path.c_str(), dir.c_str(), dir.size()) != 0)
    return false;
  *rest = path.substr(dir.size());
  return true;
}

}  // namespace

int open_kit_file(const std::string& path) {
  std::string rest;
  if (!below_kit(path, &rest)) return -1;
  const char* dir = update_run.installDir.c_str();
  int h = dos_open_inside(dir, rest.c_str(), DOS_O_READ);
  DosFileInfo info{};
  if (h < 0) {
    // There, but a link (or below one), a device, a pipe: passed over.
    if (dos_last_error() == DOS_EACCES) {
      bool seen = dos_stat_inside(dir, rest.c_str(), &info) == 0;
      update_pass_over(path, seen ? kit_entry_refusal(info) : "below a link");
    }
    return -1;
  }
  if (dos_handle_info(h, &info) != 0 || !info.regular || info.links != 1) {
    update_pass_over(path, kit_entry_refusal(info));
    dos_close(h);
    return -1;
  }
  return h;
}

std::string kit_entry_refusal(const DosFileInfo& info) {
  if (info.regular) return info.links > 1 ? "a file with further hard links" : "cannot be read";
  if (info.directory) return "a directory";
  return "a link, device or pipe, not a regular file";
}

bool list_kit_directory(const std::string& path, std::vector<DosDirEntry>* entries) {
  std::string rest;
  if (!below_kit(path, &rest)) return false;
  if (dos_list_inside(update_run.installDir.c_str(), rest.c_str(), entries) == 0) return true;
  if (dos_last_error() == DOS_EACCES) {
    DosFileInfo info{};
    bool seen = dos_stat_inside(update_run.installDir.c_str(), rest.c_str(), &info) == 0;
    update_pass_over(path, seen ? kit_entry_refusal(info) : "below a link");
  }
  return false;
}

std::string control_record_key() {
  // With the prefix "AB" the key is "ABSystem00100".
  if (key_prefix[0] == 0) host_get_key_prefix(key_prefix, KEY_PREFIX_SIZE);
  return std::string(key_prefix) + "System00100";
}

void reset_update_run() {
  UpdateRun& r = update_run;
  script_close(&r.script);
  table_file_close(&r.kitDb);
  table_file_close(&r.workDb);
  r.kitKind = KIT_NONE;
  r.phase = r.displayState = r.stepCount = 0;
  r.installDir.clear();
  r.rootDir.clear();
  r.workDbPath.clear();
  r.tasksDir.clear();
  r.findText[0] = 0;
  r.dataDir[0] = r.networkName[0] = r.partnerName[0] = r.nodeCaption[0] = 0;
  r.sequenceCounter = 0;
  r.counterLoaded = false;
  r.partnerRecordNumber = 0;
  r.currentFile.clear();
  r.renameText.clear();
  r.iconNumber = 1;
  r.oldFileSkipped = false;
  r.keyChangeTried = r.keyChangeFound = false;
  r.keyChangeText.clear();
  r.keyChangePos = 0;
  r.copyFailed = r.secondCopy = false;
  r.databasesOpen = r.workDbOpen = false;
  r.kitKey.clear();
  r.oldNetworkName.clear();
  r.oldNetworkKey.clear();
  r.renameCursor.clear();
  r.oldDataPath.clear();
  r.renameInProgress = r.dataPathPending = r.dataPathUnsafe = false;
  r.savedKit = SystemRecord{};
  r.savedMatch = SystemRecord{};
  r.failure.clear();
  r.productChanged = false;
  r.passedOver.clear();
}

void set_root_paths(const std::string& root) {
  UpdateRun& r = update_run;
  r.rootDir = root.empty() ? root : root.substr(0, root.size() - 1);
  r.workDbPath = root + WORK_DB_NAME;
  r.tasksDir = root + "tasks\\";
}

bool begin_run(int argc, char** argv) {
  UpdateRun& r = update_run;
  reset_update_run();
  HostWords words;
  host_words_read(argc, argv, &words);
  r.partnerRecordNumber = words.partnerRecord;
  r.installDir = words.kitDir;
  if (r.installDir.empty() || r.installDir.back() != '\\') r.installDir += '\\';
  char root[HOST_PATH_SIZE] = "";
  host_get_root_dir(root);
  set_root_paths(root);
  if (!read_install_file()) return false;
  empty_work_database();

  bool opened = open_system_db(false) != 0;
  bool found = opened && read_system_record(control_record_key().c_str(), -1, 1) != 0;
  if (found) {
    r.sequenceCounter = system_record.L29;
    r.counterLoaded = true;
    host_copy_text(r.dataDir, system_record.S46);
  } else {
    report_no_control_record();
    update_fail("Can't Find Control Record");
  }
  // A trading-partner kit without the control record would install its data
  // tree below the drive's root and number its nodes from 0: it ends too.
  bool goOn = found;
  if (found && r.kitKind == KIT_PARTNER) {
    if (!read_system_record("", r.partnerRecordNumber, 1)) {
      report_no_control_record();
      update_fail("the trading partner's node (record " + std::to_string(r.partnerRecordNumber) +
                  ") cannot be read");
      goOn = false;
    } else {
      host_copy_text(r.partnerName, system_record.S04);
      host_copy_text(r.networkName, system_record.S03);
      std::string text = std::string("This process will update the ") + r.partnerName +
                         " trading partner under the " + r.networkName +
                         " network.  Do you wish to do this?";
      goOn = win_message_box(update_window, text.c_str(), "UPDATE", MB_YESNO | MB_ICONQUESTION) ==
             IDYES;
      if (!goOn) update_fail("the answer was No: the trading partner was not updated");
    }
  }
  if (opened) close_system_db();
  return goOn;
}

void update_fail(const std::string& why) {
  if (update_run.failure.empty()) update_run.failure = why;
}

void update_pass_over(const std::string& path, const std::string& why, bool log) {
  std::string entry = path + " (" + why + ")";
  for (const std::string& e : update_run.passedOver)
    if (e == entry) return;
  update_run.passedOver.push_back(entry);
  if (log)
    show_message(367, MSG_WARNING, 9, "Update Module", ("passed over: " + entry).c_str(), -1);
}

bool report_outcome() {
  UpdateRun& r = update_run;
  bool finished = r.phase == PHASE_FINISHED;
  if (finished && r.failure.empty() && r.passedOver.empty()) return false;
  std::string why = r.failure;
  if (why.empty() && !finished)
    why = std::string("the update ended in its ") + phase_name(r.phase) + " phase";
  if (!r.passedOver.empty()) {
    std::string list;
    size_t shown = std::min<size_t>(r.passedOver.size(), REPORTED_PASSED_OVER);
    for (size_t i = 0; i < shown; ++i) list += (i > 0 ? ", " : "") + r.passedOver[i];
    if (r.passedOver.size() > shown)
      list += " and " + std::to_string(r.passedOver.size() - shown) + " more";
    why += (why.empty() ? "passed over " : "; passed over ") + list;
  }
  bool inPart = r.productChanged || finished;
  std::string text =
      "Kit " + r.installDir + (inPart ? " installed only in part: " : " not installed: ") + why;
  show_message(366, MSG_FATAL, 1, "Update Module", text.c_str(), 0);
  return true;
}

void update_tell_host() {
  const UpdateRun& r = update_run;
  std::string facts = "kit=" + r.installDir + "\n";
  auto count = [&facts](const char* name, size_t n) {
    facts += std::string(name) + "=" + std::to_string(n) + "\n";
  };
  count("nodes_added", static_cast<size_t>(r.nodesAdded));
  count("nodes_changed", static_cast<size_t>(r.nodesChanged));
  count("nodes_deleted", static_cast<size_t>(r.nodesDeleted));
  count("files_installed", static_cast<size_t>(r.filesInstalled));
  count("files_passed_over", r.passedOver.size());
  for (const std::string& name : r.passedOver) facts += "passed_over=" + name + "\n";
  host_task_facts(task_context.taskId, facts.c_str());
}

void end_run() {
  table_file_close(&update_run.kitDb);
  remove_kit_database_copy();
  report_outcome();
  update_tell_host();
  win_enable_window(static_cast<Hwnd>(task_context.hostWindow), true);
  if (update_window != 0) win_destroy_window(update_window);
}

void pump_messages() {
  WinMsg m;
  // The whole run takes place inside one TM_STEP message, so the window is repainted and its menu
  // answers only through this loop. Any handler may run here, including the one that destroys the
  // window.
  while (win_peek_message(&m, 0, 0, 0, PM_REMOVE) > 0) {
    win_translate_message(&m);
    win_dispatch_message(&m);
  }
}

void run_steps() {
  UpdateRun& r = update_run;
  for (;;) {
    // Tests displayState, not phase. A finishing step sets both, and paint_progress copies phase
    // into displayState, so the end is seen on the next pass, after the final text was painted.
    if (r.displayState == PHASE_FINISHED) break;
    int16_t goOn = 1;
    switch (r.phase) {
      case PHASE_COPY:
        goOn = copy_kit_files();
        break;
      case PHASE_DELETE:
        // The results of this step and of unlink_step are not used; goOn stays 1 and the run
        // continues with whatever phase they leave.
        delete_step();
        break;
      case PHASE_UNLINK:
        unlink_step();
        break;
      case PHASE_RENAME:
        goOn = rename_step();
        break;
      default:
        // The check, merge, group and report phases come here; the kind of kit decides which
        // routine handles them, and that routine looks at the phase itself.
        goOn = r.kitKind == KIT_NETWORK ? merge_step() : merge_partner_kit();
        break;
    }
    if (goOn == 0) break;
    paint_progress();
    pump_messages();
    // WM_DESTROY has already stored the counter and told the host, so end_run is not needed;
    // end_sequence enables the host window.
    if (update_window == 0) return;
  }
  end_run();
}

std::string progress_text(int16_t displayState) {
  const UpdateRun& r = update_run;
  switch (displayState) {
    case 1:
      return "Copying: " + r.currentFile + " ";
    case 2:
      return std::string("Updating node: ") + caption_tail();
    case 3:
    case 10:
      return std::string("Adding node: ") + caption_tail();
    case 4:
      return std::string("Deleting node: ") + caption_tail();
    case 5:
      return std::string("Checking for: ") + r.networkName;
    case 6:
      return "           F I N I S H E D ! !";
    case 8:
      return std::string("Changing node: ") + caption_tail();
    case 9:
      return "Removing: " + r.currentFile;
    default:
      return "           Searching...";
  }
}

void paint_progress() {
  UpdateRun& r = update_run;
  if (update_window == 0) return;
  Hdc dc = win_get_dc(update_window);
  // After frame 8 the number stands at 9 and goes back to 1, which keeps the mark circling.
  if (r.iconNumber <= 0 || r.iconNumber >= 9) r.iconNumber = 1;
  win_draw_icon(dc, 143, 70, win_load_icon(task_instance, static_cast<uint16_t>(r.iconNumber)));
  r.iconNumber++;

  std::string title;
  if (r.kitKind == KIT_PARTNER)
    title = std::string("Updating ") + r.partnerName + " Trading Partner...";
  else if (r.kitKind == KIT_NETWORK)
    title = std::string("Updating ") + r.networkName + " Network Connect...";
  if (!title.empty()) win_text_out(dc, 10, 34, title.c_str(), -1);

  // Text output covers only its own width, so blanks wipe the previous line first; otherwise the
  // end of a longer text would stay behind a shorter one.
  win_text_out(dc, 10, 120, std::string(114, ' ').c_str(), -1);
  std::string second = progress_text(r.displayState).substr(0, PROGRESS_WIDTH);
  win_text_out(dc, 10, 120, second.c_str(), -1);

  // A state set by a step, such as DISPLAY_ADDING, lasts for one painting. From then on the phase
  // decides the text until a step sets another state.
  r.displayState = r.phase;
  if (r.displayState == PHASE_RENAME)
    win_text_out(dc, 54, 140, r.renameText.c_str(), -1);
  else if (r.displayState == PHASE_COPY)
    win_text_out(dc, 95, 140,
                 r.oldFileSkipped ? "** old file skipped **" : std::string(64, ' ').c_str(), -1);
  else
    win_text_out(dc, 54, 140, std::string(102, ' ').c_str(), -1);
  win_release_dc(update_window, dc);
  win_update_window(update_window);
}

void store_sequence_counter() {
  UpdateRun& r = update_run;
  // Without a loaded counter the value is still 0, and writing it would restart the numbering of
  // nodes.
  if (!r.counterLoaded) return;
  if (!open_system_db(false)) {
    report_no_control_record();
    return;
  }
  // The record is read afresh because the steps have reused the buffer; only L29 changes. A
  // counter loaded as 120 that numbered three nodes, 120 to 122, is stored as 123, the next free
  // number.
  if (read_system_record(control_record_key().c_str(), -1, 1)) {
    system_record.L29 = r.sequenceCounter;
    rewrite_system_record();
  } else {
    report_no_control_record();
  }
  close_system_db();
}

int ABOUT(Hwnd dlg, uint16_t msg, WParam wparam, LParam) {
  switch (msg) {
    case WM_INITDIALOG: {
      char top[PRODUCT_SIZE + 16];
      snprintf(top, sizeof top, "%s Update Utility", product_name);
      win_set_dlg_item_text(dlg, 100, top);
      win_set_dlg_item_text(dlg, 101, "Version 4.02");
      win_set_dlg_item_text(dlg, 102, "Release Date 2-19-93");
      return 1;
    }
    case WM_COMMAND:
      if (wparam == IDOK) win_end_dialog(dlg, 0);
      return 1;
  }
  return 0;
}

LResult UPDATEWNDPROC(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  switch (msg) {
    case WM_CREATE:
      // Set before anything else, since the message boxes and the painting below need the window
      // while it is still being created.
      update_window = hwnd;
      add_system_menu_items(hwnd);
      if (!task_attach(task_argc, task_argv, hwnd, "update", task_instance)) {
        win_enable_window(static_cast<Hwnd>(task_context.hostWindow), true);
        win_destroy_window(hwnd);
        return 0;
      }
      if (!begin_run(task_argc, task_argv)) {
        end_run();
        return 0;
      }
      paint_progress();
      // Posted rather than called, so that the window's creation can finish before the long run of
      // steps begins.
      win_post_message(hwnd, TM_STEP, 0, 0);
      return 0;
    case TM_STEP:
      run_steps();
      return 0;
    case WM_CLOSE:
      return 0;
    case WM_DESTROY:
      // The counter is stored while update_window is still set and before TM_ENDED tells the host
      // that the update is over.
      store_sequence_counter();
      win_post_message(static_cast<Hwnd>(task_context.hostWindow), TM_ENDED, 0, 0);
      win_post_quit_message(0);
      update_window = 0;
      return 0;
    case WM_SYSCOMMAND:
      if (wparam == CMD_ABOUT) win_dialog_box(task_instance, "ABOUT", hwnd, ABOUT, 0);
      break;
  }
  return win_def_window_proc(hwnd, msg, wparam, lparam);
}

int update_main(int argc, char** argv) {
  win_init(nullptr, argc, argv);
  win_set_resources(&resources);
  // Needs the resources set just above; string 100, "Update", becomes the window class name.
  win_load_string(win_instance(), 100, class_name, sizeof class_name);
  update_window = 0;
  TaskProgram p;
  p.className = class_name;
  p.classStyle = CS_HREDRAW | CS_VREDRAW;
  p.cursor = IDC_WAIT;
  p.background = WHITE_BRUSH;
  p.icon = 1;
  p.windowName = window_name;
  p.windowStyle = 0x10C80080;  // visible, caption, system menu
  p.width = 330;
  p.height = 194;
  p.show = SW_SHOWNORMAL;
  p.furtherInstances = false;
  p.loopWithoutWindow = false;
  p.beforeCreate = before_create;
  p.afterCreate = after_create;
  p.endSequence = end_sequence;
  return task_main(p, UPDATEWNDPROC, argc, argv);
}
