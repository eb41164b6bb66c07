// The update utility: installs a kit, a directory that brings one network
// with its nodes (a network kit) or one trading partner under an installed
// network (a trading-partner kit).
//
// One run per task, kept in update_run for as long as the main window
// lives. WM_CREATE reads the kit's "install" file and the system control
// record (begin_run) and posts TM_STEP once; that one message runs the
// phases step by step, emptying the message queue between steps, until a
// step ends the run or the finished phase is reached. The run then enables
// the host window and destroys its own; WM_DESTROY stores the node
// sequence counter and posts the end notices.
//
// Phases, in `phase` and the same numbers in `displayState` (which selects
// the progress window's second line):
//   network kit:          5 check -> 1 copy -> 4 delete -> 2 merge -> 9 unlink -> 6
//                         (5 check -> 8 rename -> 5 check when the network is missing)
//   trading-partner kit:  1 copy -> 2 merge -> 10 reports -> 6
// Each step operation takes no arguments, works on update_run, sets the next
// phase itself and returns non-zero to go on or 0 to end the run
// (delete_step and unlink_step return nothing; the run goes on after them).
//
// Who changes what: begin_run fills the kit's identity (installDir, rootDir,
// dataDir, kitKind, networkName, partnerName, partnerRecordNumber,
// sequenceCounter) and the paths below the root (set_root_paths); the steps
// change phase, displayState, stepCount and their own part's fields;
// paint_progress alone changes iconNumber and sets displayState to phase
// after each paint. Whatever keeps the kit from being installed whole gives
// its reason to update_fail; end_run's report_outcome tells the host
// (message 366) when the run did not finish or was given a reason.
//
// Everything a kit brings comes from outside and is checked before it names
// a file: update_plain_name for every name that becomes one directory or
// file name. Every kit file is read through open_kit_file, so no kit entry
// that is a symbolic link (or lies below one), lies outside the kit
// directory or has further hard links is read, and what is checked is the
// file read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/system_record.h"
#include "framework/table_file.h"
#include "platform/dos/dos.h"
#include "platform/win/win.h"

// ---- The run ---------------------------------------------------------------------------

enum UpdateKitKind : int { KIT_NONE = 0, KIT_NETWORK = 1, KIT_PARTNER = 2 };

enum : int16_t {
  PHASE_COPY = 1,
  PHASE_MERGE = 2,
  PHASE_DELETE = 4,
  PHASE_CHECK = 5,
  PHASE_FINISHED = 6,
  PHASE_RENAME = 8,
  PHASE_UNLINK = 9,
  PHASE_REPORTS = 10,
};
// displayState values that only the merge steps set.
enum : int16_t { DISPLAY_UPDATING = 2, DISPLAY_ADDING = 3 };

// The system menu's About item, and the room of the run's fixed texts
// (terminator included).
enum : uint16_t { CMD_ABOUT = 110 };
enum : int {
  DATA_DIR_SIZE = 21,
  NAME_SIZE = 9,
  NODE_CAPTION_SIZE = 31,
  OLD_DATA_PATH_LENGTH = 19,
};

// update.inf, while a section of it is being read (ScriptReader below).
struct ScriptReader {
  DosFile* file = nullptr;
  int lineSize = 0;    // characters a read takes, line feed included, plus one
  bool ended = false;  // a read has reached the end of the file
};

struct UpdateRun {
  UpdateKitKind kitKind = KIT_NONE;
  int16_t phase = 0;
  int16_t displayState = 0;
  int16_t stepCount = 0;             // 0: the phase has not begun (its section is not open yet)
  std::string installDir;            // the kit directory, ending with a backslash
  std::string rootDir;               // the product's root directory without its last backslash
  std::string workDbPath;            // the work database: the root directory + WORK_DB_NAME
  std::string tasksDir;              // the root directory + "tasks\", for [unlink]
  char dataDir[DATA_DIR_SIZE] = "";  // S46 of the system control record
  char networkName[NAME_SIZE] = "";
  char partnerName[NAME_SIZE] = "";
  int32_t sequenceCounter = 0;  // L29 of the system control record
  bool counterLoaded = false;
  int32_t partnerRecordNumber = 0;           // command-line word 13
  std::string currentFile;                   // file being copied or removed
  char nodeCaption[NODE_CAPTION_SIZE] = "";  // S08 of the node being handled
  std::string renameText;                    // third progress line while a network moves
  int16_t iconNumber = 1;                    // frame drawn at the next paint, 1 to 8
  bool oldFileSkipped = false;

  // update.inf, open across the steps of [delete], [unlink] and [rename].
  ScriptReader script;

  // Key change ([keychange]), reset at the start of the run.
  bool keyChangeTried = false;
  bool keyChangeFound = false;
  std::string keyChangeText;
  int16_t keyChangePos = 0;

  // File install.
  bool copyFailed = false;
  bool secondCopy = false;

  // Node definitions: the three record files and the state of their steps
  // (filled in by update_nodes.cpp). The kit and work databases are bound to
  // system_record, the one record buffer they share with the system
  // database.
  TableFile kitDb;   // installDir + KIT_DB_NAME, read only
  TableFile workDb;  // rootDir + "\" + WORK_DB_NAME
  bool databasesOpen = false;
  bool workDbOpen = false;
  std::string kitKey;
  std::string oldNetworkName;
  std::string oldNetworkKey;
  std::string renameCursor;
  std::string oldDataPath;  // the first OLD_DATA_PATH_LENGTH characters of S18
  bool renameInProgress = false;
  bool dataPathPending = false;
  // The old network's S18 cannot follow the new name, or the directory's
  // rename would not land where the new S18 points: S18 or the directory
  // stays, and the user is told.
  bool dataPathUnsafe = false;
  SystemRecord savedKit{};
  SystemRecord savedMatch{};
  // The key text of the latest find in update_nodes.cpp, kept while the
  // engine may look at it.
  char findText[REC_KEYTEXT_SIZE] = "";

  // The outcome the run ends with (report_outcome). failure: why the kit
  // is not installed, or only in part; the first reason given counts, and
  // it stays empty while all goes well. productChanged: a file or a node of
  // the product has been changed in this run, so a failure leaves the kit
  // installed in part.
  std::string failure;
  bool productChanged = false;
  // What the run did, for the host's record of the night (update_tell_host):
  // nodes of the system database added, changed (replaced or renamed) and
  // deleted, and kit files installed.
  int nodesAdded = 0, nodesChanged = 0, nodesDeleted = 0;
  int filesInstalled = 0;
  // Entries of the kit passed over (update_pass_over), each "path (why)"
  // once, in the order met: the kit is then installed only in part.
  std::vector<std::string> passedOver;
};

extern UpdateRun update_run;

// The main window; 0 before it exists.
extern Hwnd update_window;

// Files of the kit and the product, relative to installDir and to the root
// directory host_get_root_dir gives.
inline constexpr char INSTALL_FILE[] = "install";
inline constexpr char SCRIPT_FILE[] = "update.inf";
inline constexpr char KIT_DB_NAME[] = "tavii\\system\\s.tav";
inline constexpr char WORK_DB_NAME[] = "tmp.tav";
// The copy of the kit database the node steps read, beside the work
// database (the kit's own file is only read, once per opening, to make it).
inline constexpr char KIT_COPY_NAME[] = "kit.tav";

// ---- Run and window (update_run.cpp) -----------------------------------------------------

// Tells the host what the run did (host_task_facts): the kit, the counts of
// update_run and the names passed over. Called once as the run ends.
void update_tell_host();

// Puts update_run back to its state at the program's start, closing the
// files it holds open.
void reset_update_run();

// The paths below the product's root directory, from root as
// host_get_root_dir gives it (ending with a backslash): rootDir, workDbPath
// and tasksDir. begin_run sets them once for the run.
void set_root_paths(const std::string& root);

// Starts the run (WM_CREATE after task_attach): installDir from the last
// command-line word, the install file's kind, the work database emptied, the
// system control record's counter and data directory, for a trading-partner
// kit the partner's node and the user's confirmation. Returns true when the
// run goes on; false when it ends (its boxes and reports already shown; the
// caller ends the run).
bool begin_run(int argc, char** argv);

// Runs steps until the run ends (the TM_STEP handler): each step, a paint,
// then every waiting message dispatched. Returns when the run has ended.
void run_steps();

// Ends the run: report_outcome, then enables the host window and destroys
// the main window.
void end_run();

// Keeps why as the reason the kit is not installed (or only in part),
// unless a reason is kept already.
void update_fail(const std::string& why);

// Passes over the kit entry at the DOS path path (a link, a device or pipe,
// a name that cannot be installed ...; why says which): logged once with
// message 367 (kind 1, location 9, text 2 "passed over: <path> (<why>)",
// no box) and kept in passedOver, so the run ends with the kit installed
// only in part. A path passed over already is not kept again. With log
// false the caller has reported it already: it is only kept.
void update_pass_over(const std::string& path, const std::string& why, bool log = true);

// The end of the run towards the host: a run that did not reach the
// finished phase, that was given a reason by update_fail or that passed
// entries over reports message 366 (kind 3, location 1, text 1 "Update
// Module", text 2 "Kit <installDir> not installed: <why>", or "...
// installed only in part: ..." once productChanged is set or the run
// finished; the reason is followed by "passed over " and the first
// REPORTED_PASSED_OVER entries passed over, "and N more" after them; style
// 0, so the host shows it in a box). tavhost counts that report as a kit not
// installed (its exit status 4). A run that finished without a reason
// reports nothing. Returns true when it reported.
enum : size_t { REPORTED_PASSED_OVER = 10 };
bool report_outcome();

// Draws the icon frame, the title, the second line for displayState (cut to
// 80 characters), the third line, on the main window; then displayState :=
// phase. Does nothing without a main window.
void paint_progress();

// The second progress line for displayState: the text it shows (uncut).
std::string progress_text(int16_t displayState);

// WM_DESTROY: writes sequenceCounter back into L29 of the system control
// record when it was loaded in this run (message 23 when the database or
// the record cannot be had).
void store_sequence_counter();

// Takes every waiting message from the queue and dispatches it.
void pump_messages();

// Opens the kit file at the DOS path path, which lies below installDir, for
// reading as a file that comes from outside (dos_open_inside from
// installDir: no link followed below it), and checks it on the handle: a
// regular file with one link (a hard link could bring another file of the
// product's user into the kit). Returns the handle (the caller closes it),
// or -1 for a file that is missing, not below installDir, or refused; an
// entry that is there but refused is passed over (update_pass_over).
int open_kit_file(const std::string& path);

// Why a kit entry described by info (as dos_stat_inside or
// dos_list_inside give it) cannot be read as a kit file, for
// update_pass_over.
std::string kit_entry_refusal(const DosFileInfo& info);

// Lists the kit directory at the DOS path path (below installDir) as
// dos_list_inside does, no link followed on the way or at its end. false
// when it is missing or refused (a link, or not a directory: passed over).
bool list_kit_directory(const std::string& path, std::vector<DosDirEntry>* entries);

// The key of the system control record ("%sSystem00100" with the key
// prefix).
std::string control_record_key();

// The main window's procedure. WM_CREATE: the system menu's About item and
// greyed Close, task_attach, begin_run, the first paint and TM_STEP posted
// (or the run ended at once). TM_STEP: run_steps. WM_CLOSE: ignored (0).
// WM_SYSCOMMAND CMD_ABOUT: the About box, then default processing.
// WM_DESTROY: store_sequence_counter, TM_ENDED to the host window, WM_QUIT.
// Anything else: default processing.
LResult UPDATEWNDPROC(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam);
// The About box's dialog procedure: WM_INITDIALOG sets texts 100 to 102
// (the product's "%s Update Utility", the version and the release date);
// WM_COMMAND with id 1 ends the dialog with 0. TRUE for those two messages,
// FALSE for all others.
int ABOUT(Hwnd dlg, uint16_t msg, WParam wparam, LParam lparam);

// The program: registration, window, loop, end. Returns the WM_QUIT code, or
// 0 when the task does not start.
int update_main(int argc, char** argv);

// ---- The script update.inf (update_script.cpp) -------------------------------------------

// Opens installDir + "update.inf" and reads lines of at most lineSize - 1
// characters (line feed included; longer lines come in parts) until one
// begins with header over headerLength characters, compared without regard
// to case. SCRIPT_OPEN with the section open; SCRIPT_MISSING when the file
// does not open, SCRIPT_NO_SECTION when it ends first (nothing left open).
enum : int { SCRIPT_NO_SECTION = -1, SCRIPT_MISSING = 0, SCRIPT_OPEN = 1 };
int script_open_section(ScriptReader* r, const char* header, int headerLength, int lineSize);

// Reads the next raw line (with its line feed when it has one). Returns
// false when nothing was left to read. r->ended tells whether the read
// reached the end of the file (the line had no line feed).
bool script_read_line(ScriptReader* r, std::string* line);

// The next body line of [delete], [unlink], [rename] or [keychange]: false at
// the end of the section (the end of the file, a last line without a line
// feed, or a line beginning with "["); else true with its last character
// dropped when it is longer than one character.
bool script_body_line(ScriptReader* r, std::string* line);

// Closes the file if open.
void script_close(ScriptReader* r);

// Line sizes of the sections (characters a read takes plus one).
enum : int { SCRIPT_LINE_SIZE = 80, UNLINK_LINE_SIZE = 40, REPORTS_LINE_SIZE = 180 };

// Phase 4: one line of [delete] per step; the node goes from the system
// database, its copy into the work database (delete_node).
void delete_step();

// Phase 9: one line of [unlink] per step; the file of that name in the
// product's "tasks\" directory is deleted. A name that is not a plain name is
// refused and reported without a box.
void unlink_step();

// While system_record holds the kit record whose key was not found and
// savedKit its copy (system database open): the first [keychange] line that
// makes the key exist. Returns 1 with the changed key in system_record.S00
// and keyChangeText/keyChangePos kept, else 0. Runs at most once per run.
int16_t find_key_change();

// True for a name that may become one file or directory name: not empty,
// not "." or "..", and without backslash, slash, colon, control characters
// or the characters * ? " < > |.
bool update_plain_name(const std::string& name);

// ---- File install (update_copy.cpp) --------------------------------------------------------

// Phase 1: the kit's TAVII tree into rootDir, then the data tree (EDATA,
// or D re-pathed) into dataDir. Returns 1 to go on, 0 to end the run.
int16_t copy_kit_files();

// Copies the tree at the DOS path source into target. Returns 1 when the
// whole tree was walked, 0 when the source directory does not exist or a
// file failed (then copyFailed is set).
int16_t copy_tree(const std::string& source, const std::string& target);

// The data-tree target path of a trading-partner kit: the first directory
// level below dataDir becomes networkName, the second partnerName.
std::string repath_target(const std::string& target);

// Installs one file unless the installed one is not older; "msglink" is
// appended instead. Returns 1 when installed or skipped, 0 on failure (its
// message box shown).
int16_t install_file(const std::string& source, const std::string& target);

// Appends the DOS file source byte for byte (never expanded) to the end of
// target, which is created when missing. Returns 1; or 0 after a box with
// the caption "AppendFile" and the stop icon, owned by owner, when target
// cannot be opened or created or sought to its end, source cannot be
// opened, or a read or write fails (target then holds what was written).
int16_t AppendFile(const std::string& source, const std::string& target, Hwnd owner);

// ---- Node definitions (update_nodes.cpp) ---------------------------------------------------

// Network kit, phases 5 (check) and 2 (merge): one kit record per step.
// Opens the three databases on the phase's first step; they stay open
// between the merge's steps and close when the check is decided, at the
// end of the kit or on a failure. The check goes on to the copy (the kit's
// first record, its network node, is installed: its S39 is replaced) or to
// the rename; a check that still misses the network after a rename ends the
// run. The merge updates the installed node of each kit key (kinds B and Y
// take the kit's I26, S69, S70, S73 and S39; other nodes stay) or adds the
// missing one, with the settings and number of a node [delete] removed
// (find_deleted_node) or a fresh sequence number; a kit record whose S02
// holds a comma is not added.
int16_t merge_step();
// Trading-partner kit, phases 2 (merge) and 10 ([reports]), one call each.
// Opens and closes the system and kit databases itself; the message queue is
// emptied between records.
int16_t merge_partner_kit();
// Phase 8: reads [rename] one line per step; once a line names an
// installed network (start_network_rename) its nodes move, one per step
// (move_network_nodes). 0 (the run ends) when no line names one.
int16_t rename_step();
// One step of moving the old network's nodes to the kit's network name; at
// their end renames the data directory (once) and sets phase 5.
int16_t move_network_nodes();
// Copies the user's settings of a deleted node (source) into a node being
// added (target): S02, I19 to I28, L29 to L38, S40 to S58, I59, I60, I63 and
// I64. Every other field of target stays.
void carry_over_settings(SystemRecord* target, const SystemRecord* source);
// The system, kit and work databases for merge_step: opened together
// (1, or 0 after closing what opened; message 364 when the kit database does
// not open) and closed together (1, or 0 when the system database's close
// failed).
int16_t open_node_databases();
int16_t close_node_databases();

// The name of the journal the record engine keeps beside the record file
// at the DOS path path.
std::string journal_name_of(const std::string& path);

// Removes the copy of the kit database the node steps read (KIT_COPY_NAME
// beside the work database) and any journal beside it; end_run calls it.
void remove_kit_database_copy();

// Parts of the steps, also called by tests:

// One [delete] line: the node with the key key, when installed, is copied
// into the work database (a box "Error adding to tmp database.
// Continuing..." when that refuses it) and deleted from the system
// database; nodeCaption becomes its S08. Opens and closes the system
// database itself. false when the system database cannot be opened or
// closed (the delete phase then ends), else true, whether or not the key
// was there.
bool delete_node(const std::string& key);

// Whether key is the key of a node of the open system database: a find by
// key 1 without a read, so the record buffer stays as it is. Moves the
// database's current record to the node found.
bool node_installed(const std::string& key);

// A [rename] line named an installed network (the system database is open
// and the current record is its network node): the old network node goes
// and the kit's network node (kitKey) takes its place with the user's
// settings kept, S18 ending with the new name. Closes the system database.
// 1, or 0 (the run ends) when the node cannot be read or moved.
int16_t start_network_rename(const std::string& oldName);
// One line of [reports]: installs the kit record of that key under the
// partner when it is missing (system and kit databases open; suffixStart
// is where the part of a kit key after the kit's network and partner names
// begins). 1, or 0 when the key names no record of the kit database.
int16_t install_report_line(const std::string& kitLine, size_t suffixStart);
// Searches the open work database for a deleted node with the identity of
// `added` (by its kind S69: B and Y I26, A S74, S S73, another kind with
// I12 5 S18; texts compared without regard to case). On a match copies it
// into *match and returns true. Reads the work database into the record
// buffer, so `added` must lie outside it.
bool find_deleted_node(const SystemRecord& added, SystemRecord* match);

// The texts of a network rename. Each writes its result into out (size)
// and returns true, or returns false and leaves out alone when the rule
// does not apply or the result would not fit.
// text with its last oldLen characters replaced by name (S18); false when
// text is shorter than oldLen.
bool replace_tail(const char* text, size_t oldLen, const char* name, char* out, size_t size);
// A text beginning with "TP" or "MOD" with name in place of oldLen
// characters after that prefix (S58).
bool rename_prefixed(const char* text, size_t oldLen, const char* name, char* out, size_t size);
// A drive path ("C:...") with name in place of oldLen characters after its
// second backslash from index 2, or at its end (S57).
bool rename_in_path(const char* text, size_t oldLen, const char* name, char* out, size_t size);
// The new name of the old data directory: oldPath up to and including its
// first backslash at index 3 or later, then name; false without one.
bool renamed_data_path(const char* oldPath, const char* name, char* out, size_t size);
