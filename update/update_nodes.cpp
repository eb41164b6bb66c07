// The node definitions' steps: the check whether the kit's network is
// installed, the rename of an installed network to the kit's name, the merge
// of a network kit's records one per step, and the install of a
// trading-partner kit's records under the chosen partner.
//
// Three record files with the system record layout take part: the system
// database (framework/sysdb.h), the kit database below the kit directory
// (read only: nothing here writes it) and the work database, which holds
// the copies of the nodes [delete] removed in this run. Every read of any of
// them fills the one record buffer system_record; every add or replace of
// the system database writes it.
//
// Invariants:
// - databasesOpen set: the system database is open through these steps;
//   during the check and the merge the kit database is open too, and the
//   work database when workDbOpen is set. Clear: none of them is.
// - The kit and work files are closed together with the system database
//   (close_node_databases), so no file stays open after a step that ends a
//   phase or fails.
// - renameInProgress is set once a [rename] line matched and stays set for
//   the rest of the run; dataPathPending is cleared once the directory's
//   rename has been tried.
//
// Crash safety: every change of the system database is one engine
// operation (add, replace, delete). A node that moves to another key is
// deleted and then added under the new key: a crash between the two loses
// that node; an engine that refuses the add does not (the old record is put
// back), and a key already taken is found before anything is deleted.
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/message.h"
#include "framework/sysdb.h"
#include "framework/sysdb_write.h"
#include "framework/task.h"
#include "platform/dos/dos.h"
#include "platform/hostlib/hostlib.h"
#include "platform/win/win.h"
#include "update/update.h"

namespace {

constexpr char DATA_PATH_ERROR[] =
    "Error occured in renaming data path.  You must change it manually.";
constexpr char UPDATE_ERROR_CAPTION[] = " Update Error ";

bool begins_with(const char* text, const std::string& prefix) {
  return strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

// A find by key 1 of f. Keys longer than the engine takes are refused, not
// cut into another key.
//
// The system database is found in directly here, not through the
// framework's read_system_record: that call reads the record found into the
// record buffer, which holds the kit record being installed while its key
// is looked up, and it has no find by a greater key (the rename's cursor).
int16_t find_key(RecFile* f, const std::string& key, int16_t mode) {
  char* text = update_run.findText;
  if (key.size() >= sizeof update_run.findText - 1) return f->status = REC_NOT_FOUND;
  memcpy(text, key.c_str(), key.size() + 1);
  return rec_find(f, 1, text, 'S', mode);
}

bool installed(const std::string& key) {
  return node_installed(key);
}

// Reads the node with the key of the record buffer's S00 into the buffer
// (report 18 and its retry when the read fails).
bool read_node() {
  std::string key = system_record.S00;
  return read_system_record(key.c_str(), -1, 1) != 0;
}

// Reads the kit record under the kit's cursor into the record buffer.
int16_t kit_read() {
  TableFile& kit = update_run.kitDb;
  int16_t status = rec_read(&kit.f, kit.fields.data());
  if (status != REC_OK) update_fail("a record of the kit database cannot be read");
  return status;
}

// A record file holds at most 32768 pages of 1024 bytes after its header
// page: a kit database longer than that is damaged, and is not copied.
constexpr int64_t KIT_DB_MAX_BYTES = int64_t{32769} * 1024;

// The first problem the structural check reports.
void keep_first_problem(void* context, const char* problem) {
  auto* first = static_cast<std::string*>(context);
  if (first->empty()) *first = problem;
}

// Copies the kit file open as in into the new file at the DOS path copy,
// described in *made. false (copy removed) when a read or write fails.
bool copy_kit_bytes(int in, const std::string& copy, DosFileInfo* made) {
  int out = dos_create_new(copy.c_str());
  if (out < 0) return false;
  if (dos_handle_info(out, made) != 0) {
    dos_close(out);
    dos_delete(copy.c_str());
    return false;
  }
  std::vector<uint8_t> buf(64 * 1024);
  bool good = true;
  for (;;) {
    int32_t n = dos_read(in, buf.data(), static_cast<uint32_t>(buf.size()));
    if (n == 0) break;
    if (n < 0 || dos_write(out, buf.data(), static_cast<uint32_t>(n)) != n) {
      good = false;
      break;
    }
  }
  if (dos_close(out) != 0) good = false;
  if (!good) dos_delete(copy.c_str());
  return good;
}

// Removes the copy of the kit database and any journal beside it.
void remove_kit_copy(const std::string& copy) {
  for (const std::string& path : {copy, journal_name_of(copy)}) {
    dos_clear_readonly(path.c_str());
    dos_delete(path.c_str());
  }
}

// Opens the kit database at kit, a file that comes from outside, without
// ever writing the kit: its bytes are read once through open_kit_file (no
// link followed, one regular file) into a read-only copy beside the work
// database, which the engine then opens (read-only, so it never makes or
// reads a journal for it). The kit's own journal is never opened: a kit
// database with a journal beside it was not closed after its last change
// and is refused, as is one that is longer than a record file can be, one
// left half-written, and one the structural check finds damaged. true with
// kitDb open; false with *why set (nothing left open, the copy removed).
bool open_kit_database(const std::string& kit, std::string* why) {
  UpdateRun& r = update_run;
  TableFile& db = r.kitDb;
  std::string copy = r.rootDir + "\\" + KIT_COPY_NAME;
  remove_kit_copy(copy);
  DosFileInfo journal;
  std::string journalRest = journal_name_of(kit).substr(r.installDir.size());
  if (dos_stat_inside(r.installDir.c_str(), journalRest.c_str(), &journal) == 0) {
    *why = "has a journal beside it (" + journal_name_of(kit) +
           "): it was not closed after its last change";
    return false;
  }
  int in = open_kit_file(kit);
  if (in < 0) {
    *why = "cannot be opened";
    return false;
  }
  DosFileInfo info, made, opened;
  bool copied = false;
  if (dos_handle_info(in, &info) != 0) {
    *why = "cannot be opened";
  } else if (info.size > KIT_DB_MAX_BYTES) {
    *why = "is damaged: it is " + std::to_string(info.size) +
           " bytes long, longer than a record file can be";
  } else if (!copy_kit_bytes(in, copy, &made)) {
    *why = "cannot be copied to " + copy;
  } else {
    copied = true;
  }
  dos_close(in);
  if (!copied) return false;
  // Read only: the engine opens it for reading, and no write can reach it.
  std::string linuxCopy;
  if (dos_resolve(copy.c_str(), linuxCopy) != 0 || chmod(linuxCopy.c_str(), 0440) != 0) {
    *why = "cannot be copied to " + copy;
    remove_kit_copy(copy);
    return false;
  }
  RecJournalInfo ji{};
  std::string problem;
  if (table_file_open(&db, system_table, &system_record, copy.c_str()) != REC_OK) {
    *why = "cannot be opened";
  } else if (dos_handle_info(db.f.fd, &opened) != 0 || opened.device != made.device ||
             opened.inode != made.inode) {
    // Another program put its own file in the copy's place.
    *why = "cannot be opened: its copy " + copy + " was replaced while it was made";
  } else if (rec_journal_info(&db.f, &ji) != REC_OK || ji.found == REC_JRN_HALF) {
    *why = "is damaged: a change to it was cut off";
  } else if (rec_verify(&db.f, db.fields.data(), keep_first_problem, &problem) != 0) {
    *why = "is damaged (tavdb verify lists the damage): " + problem;
  } else {
    return true;
  }
  table_file_close(&db);
  remove_kit_copy(copy);
  return false;
}

// Opens the kit database (and the work database when withWork) beside the
// open system database. 1; 0 after message 364 when the kit does not open,
// or without a message when it has no first record; on 0 the kit is closed
// again and the system database stays open.
int16_t open_kit(bool withWork) {
  UpdateRun& r = update_run;
  std::string kit = r.installDir + KIT_DB_NAME;
  std::string why;
  if (!open_kit_database(kit, &why)) {
    show_message(364, MSG_FATAL, 1, "Update Module", kit.c_str(), 0);
    update_fail("the kit database " + kit + " " + why);
    return 0;
  }
  if (rec_move(&r.kitDb.f, 1, REC_MOVE_FIRST) != REC_OK) {
    table_file_close(&r.kitDb);
    update_fail("the kit database " + kit + " holds no record that can be read");
    return 0;
  }
  r.databasesOpen = true;
  r.workDbOpen = false;
  if (withWork) {
    r.workDbOpen =
        table_file_open(&r.workDb, system_table, &system_record, r.workDbPath.c_str()) == REC_OK;
  }
  return 1;
}

// The outcome of an add or replace of the record buffer's node: a node
// written changes the product; one the engine refused is left out (the
// step goes on) and makes the kit installed only in part.
void write_node(int16_t written, const char* what) {
  if (written) {
    update_run.productChanged = true;
    (strcmp(what, "added") == 0 ? update_run.nodesAdded : update_run.nodesChanged)++;
    return;
  }
  update_fail(std::string("the node ") + system_record.S00 + " could not be " + what + " (code " +
              std::to_string(last_status) + ")");
}

// The decimal text of the next sequence number into S02 of the buffer.
void take_sequence_number() {
  UpdateRun& r = update_run;
  snprintf(system_record.S02, sizeof system_record.S02, "%-ld",
           static_cast<long>(r.sequenceCounter));
  r.sequenceCounter = r.sequenceCounter + 1;
}

// ---- Network kit: check and merge ---------------------------------------------------

// The kit key with the changed text of [keychange] put in at its position;
// a key too short for the change stays as it is.
void apply_key_change(char* key) {
  const UpdateRun& r = update_run;
  size_t len = r.keyChangeText.size();
  if (r.keyChangePos <= 0 || r.keyChangePos + len > strlen(key)) return;
  memcpy(key + r.keyChangePos, r.keyChangeText.data(), len);
}

// Which field tells a deleted node and a node being added to be the same
// node, by the kind (S69) of the added one.
enum class Identity { NONE, NUMBER, S74_TEXT, S73_TEXT, S18_TEXT };

Identity identity_of(const SystemRecord& rec) {
  switch (rec.S69[0]) {
    case 'B':
    case 'Y':
      return Identity::NUMBER;
    case 'A':
      return Identity::S74_TEXT;
    case 'S':
      return Identity::S73_TEXT;
    default:
      return rec.I12 == 5 ? Identity::S18_TEXT : Identity::NONE;
  }
}

const char* identity_text(const SystemRecord& rec, Identity id) {
  switch (id) {
    case Identity::S74_TEXT:
      return rec.S74;
    case Identity::S73_TEXT:
      return rec.S73;
    case Identity::S18_TEXT:
      return rec.S18;
    default:
      return "";
  }
}

// The kit record of merge_step is missing from the system database (merge
// phase): adds it, with the settings of a node [delete] removed when the
// work database holds one of the same identity.
void add_kit_record() {
  UpdateRun& r = update_run;
  r.savedMatch = r.savedKit;
  SystemRecord match{};
  if (r.workDbOpen && find_deleted_node(r.savedMatch, &match)) {
    carry_over_settings(&r.savedMatch, &match);
    if (identity_of(r.savedMatch) == Identity::S18_TEXT)
      host_copy_text(r.savedMatch.S73, match.S73);
    system_record = r.savedMatch;
  } else {
    // The search read deleted nodes into the buffer: the kit record again.
    system_record = r.savedKit;
    take_sequence_number();
  }
  r.displayState = DISPLAY_ADDING;
  write_node(add_system_record(), "added");
}

// Looks the kit record's key (with the change of [keychange] applied) up in
// the system database. In the merge phase a key missing before any kit key
// was found reads [keychange] once, and a change found there is tried.
bool look_up_kit_key() {
  UpdateRun& r = update_run;
  bool looked = false;
  for (;;) {
    if (r.keyChangeTried && r.keyChangeFound) {
      apply_key_change(system_record.S00);
      r.savedKit = system_record;
    }
    if (installed(system_record.S00)) return true;
    if (r.phase != PHASE_MERGE || r.keyChangeTried || looked) return false;
    looked = true;
    if (find_key_change() != 1) return false;
  }
}

// The check phase is decided: the kit's network node is installed (found)
// or not.
int16_t end_check(bool found) {
  UpdateRun& r = update_run;
  if (found) {
    if (!read_node()) {
      close_node_databases();
      return 0;
    }
    host_copy_text(system_record.S39, r.savedKit.S39);
    write_node(replace_system_record(), "updated");
    r.stepCount = 0;
    r.phase = PHASE_COPY;
    return close_node_databases();
  }
  if (r.renameInProgress) {
    // The rename did not bring the network in; going back to [rename]
    // would rename again without end.
    close_node_databases();
    std::string text = std::string("The ") + r.networkName +
                       " network is still not installed after the rename.  The update ends.";
    win_message_box(update_window, text.c_str(), UPDATE_ERROR_CAPTION, MB_OK | MB_ICONSTOP);
    update_fail(text);
    return 0;
  }
  r.phase = PHASE_RENAME;
  return close_node_databases();
}

// The kit record's node is installed (merge phase): nodes of kind B and Y
// take the kit's identity and S39, every other node stays as it is.
int16_t update_installed() {
  UpdateRun& r = update_run;
  if (!read_node()) {
    close_node_databases();
    return 0;
  }
  r.keyChangeTried = true;
  if (system_record.S69[0] == 'B' || system_record.S69[0] == 'Y') {
    const SystemRecord& kit = r.savedKit;
    system_record.I26 = kit.I26;
    host_copy_text(system_record.S69, kit.S69);
    host_copy_text(system_record.S70, kit.S70);
    host_copy_text(system_record.S73, kit.S73);
    host_copy_text(system_record.S39, kit.S39);
  }
  r.displayState = DISPLAY_UPDATING;
  write_node(replace_system_record(), "updated");
  return 1;
}

}  // namespace

std::string journal_name_of(const std::string& path) {
  std::vector<char> out(path.size() + 64);
  if (!rec_journal_path(path.c_str(), out.data(), static_cast<int>(out.size()))) return path;
  return out.data();
}

void remove_kit_database_copy() {
  if (!update_run.rootDir.empty()) remove_kit_copy(update_run.rootDir + "\\" + KIT_COPY_NAME);
}

bool node_installed(const std::string& key) {
  return find_key(&system_db, key, REC_FIND_EQ) == REC_OK;
}

bool delete_node(const std::string& key) {
  UpdateRun& r = update_run;
  host_copy_text(system_record.S00, key.c_str());
  if (!open_system_db(false)) return false;
  TableFile work;
  if (read_system_record(system_record.S00, -1, 1)) {
    if (table_file_open(&work, system_table, &system_record, r.workDbPath.c_str()) == REC_OK) {
      int16_t added = rec_add(&work.f, work.fields.data());
      if (added != REC_OK) {
        char caption[160];
        snprintf(caption, sizeof caption, "nret = %d, key = %s", added, system_record.S00);
        win_message_box(update_window, "Error adding to tmp database.  Continuing...", caption,
                        MB_OK | MB_ICONSTOP);
      }
    }
    host_copy_text(r.nodeCaption, system_record.S08);
    if (delete_system_record()) {
      r.productChanged = true;
      r.nodesDeleted++;
    }
  }
  int16_t closed = close_system_db();
  table_file_close(&work);
  return closed != 0;
}

int16_t open_node_databases() {
  if (!open_system_db(false)) {
    update_fail("the system database cannot be opened");
    return 0;
  }
  if (open_kit(true)) return 1;
  close_system_db();
  return 0;
}

int16_t close_node_databases() {
  UpdateRun& r = update_run;
  table_file_close(&r.kitDb);
  table_file_close(&r.workDb);
  r.workDbOpen = false;
  r.databasesOpen = false;
  return close_system_db();
}

int16_t merge_step() {
  UpdateRun& r = update_run;
  if (!r.databasesOpen && !open_node_databases()) return 0;
  if (kit_read() != REC_OK) {
    close_node_databases();
    return 0;
  }
  r.savedKit = system_record;
  r.kitKey = system_record.S00;
  host_copy_text(r.networkName, system_record.S03);
  host_copy_text(r.nodeCaption, system_record.S08);

  bool found = look_up_kit_key();
  if (r.phase == PHASE_CHECK) return end_check(found);
  if (found) {
    if (!update_installed()) return 0;
  } else if (strchr(r.savedKit.S02, ',') != nullptr) {
    r.stepCount = r.stepCount + 1;  // not added
  } else {
    add_kit_record();
  }

  r.stepCount = r.stepCount + 1;
  int16_t moved = rec_move(&r.kitDb.f, 1, REC_MOVE_NEXT);
  if (moved == REC_OK) return 1;
  if (moved != REC_NOT_FOUND) {
    // A damaged kit: the records after this one cannot be reached.
    close_node_databases();
    update_fail("the kit database cannot be read past the node " + r.kitKey);
    return 0;
  }
  r.phase = r.displayState = PHASE_UNLINK;
  r.stepCount = 0;
  return close_node_databases();
}

// ---- Work database ------------------------------------------------------------------

void carry_over_settings(SystemRecord* target, const SystemRecord* source) {
  host_copy_text(target->S02, source->S02);
  // I19 to I28 and L29 to L38 lie together, as do S40 to S58.
  memcpy(&target->I19, &source->I19, offsetof(SystemRecord, S39) - offsetof(SystemRecord, I19));
  memcpy(target->S40, source->S40, offsetof(SystemRecord, I59) - offsetof(SystemRecord, S40));
  target->I59 = source->I59;
  target->I60 = source->I60;
  target->I63 = source->I63;
  target->I64 = source->I64;
}

bool find_deleted_node(const SystemRecord& added, SystemRecord* match) {
  Identity id = identity_of(added);
  if (id == Identity::NONE) return false;
  TableFile& work = update_run.workDb;
  if (rec_move(&work.f, 1, REC_MOVE_FIRST) != REC_OK) return false;
  for (;;) {
    if (rec_read(&work.f, work.fields.data()) != REC_OK) return false;
    bool same = id == Identity::NUMBER
                    ? system_record.I26 == added.I26
                    : strcasecmp(identity_text(system_record, id), identity_text(added, id)) == 0;
    if (same) {
      *match = system_record;
      return true;
    }
    if (rec_move(&work.f, 1, REC_MOVE_NEXT) != REC_OK) return false;
  }
}

// ---- Trading-partner kit ------------------------------------------------------------

namespace {

// The key a partner kit's record is installed under: the installed network
// and partner names, then the kit key from suffixStart on. false when the
// kit key is shorter than that or the installed key would not fit a key.
bool installed_key(const char* kitKey, size_t suffixStart, std::string* out) {
  const UpdateRun& r = update_run;
  if (strlen(kitKey) < suffixStart) return false;
  *out = std::string(r.networkName) + r.partnerName + (kitKey + suffixStart);
  return out->size() < sizeof SystemRecord::S00;
}

// Puts the record buffer, a kit record, under the partner with the key key.
void place_under_partner(const std::string& key) {
  const UpdateRun& r = update_run;
  host_copy_text(system_record.S03, r.networkName);
  host_copy_text(system_record.S04, r.partnerName);
  host_copy_text(system_record.S00, key.c_str());
}

void show_added() {
  host_copy_text(update_run.nodeCaption, system_record.S08);
  paint_progress();
}

// Phase 2: the kit's groups. A group begins with a head record (I11 and I12
// both 2); a group whose head is not installed is installed with its
// members, one whose head is installed is left alone whole, and records
// before the first head are not installed.
int16_t install_groups(size_t suffixStart) {
  UpdateRun& r = update_run;
  bool groupNew = false;
  for (;;) {
    int16_t moved = rec_move(&r.kitDb.f, 1, REC_MOVE_NEXT);
    if (moved == REC_NOT_FOUND) break;
    if (moved != REC_OK || kit_read() != REC_OK) {
      update_fail("the kit database cannot be read to its end");
      close_node_databases();
      return 0;
    }
    std::string key;
    bool formed = installed_key(system_record.S00, suffixStart, &key);
    if (system_record.I11 == 2 && system_record.I12 == 2) groupNew = formed && !installed(key);
    if (groupNew && formed) {
      place_under_partner(key);
      if (!installed(key)) {
        write_node(add_system_record(), "added");
        show_added();
      }
    }
    pump_messages();
  }
  r.phase = r.displayState = PHASE_REPORTS;
  r.stepCount = 0;
  return close_node_databases();
}

// Phase 10: every line of [reports] names a kit record to install. 1 at the
// end of the section (or without the file or the section), 0 when a line
// names no record of the kit database.
int16_t install_reports(size_t suffixStart) {
  ScriptReader script;
  if (script_open_section(&script, "[reports", 8, REPORTS_LINE_SIZE) != SCRIPT_OPEN) return 1;
  std::string line;
  int16_t result = 1;
  while (script_read_line(&script, &line)) {
    if (line.empty() || line[0] == '[') break;
    size_t length = line.size();
    line.pop_back();
    if (length >= 5 && !install_report_line(line, suffixStart)) {
      update_fail("the [reports] line " + line + " names no node of the kit database");
      result = 0;
      break;
    }
    if (script.ended) break;
    pump_messages();
  }
  script_close(&script);
  return result;
}

}  // namespace

int16_t install_report_line(const std::string& kitLine, size_t suffixStart) {
  if (find_key(&update_run.kitDb.f, kitLine, REC_FIND_EQ) != REC_OK || kit_read() != REC_OK)
    return 0;
  std::string key;
  if (!installed_key(system_record.S00, suffixStart, &key) || installed(key)) return 1;
  place_under_partner(key);
  take_sequence_number();
  write_node(add_system_record(), "added");
  show_added();
  return 1;
}

int16_t merge_partner_kit() {
  UpdateRun& r = update_run;
  r.displayState = DISPLAY_ADDING;
  if (!open_system_db(false)) {
    update_fail("the system database cannot be opened");
    return 0;
  }
  if (!open_kit(false)) {
    close_system_db();
    return 0;
  }
  if (kit_read() != REC_OK) {
    close_node_databases();
    return 0;
  }
  // The first record is the kit's own partner; the kit's keys begin with a
  // network name of 6 characters and that partner's name.
  size_t suffixStart = strlen(system_record.S04) + 6;
  if (r.phase != PHASE_REPORTS) return install_groups(suffixStart);
  if (!install_reports(suffixStart)) {
    close_node_databases();
    return 0;
  }
  r.phase = r.displayState = PHASE_FINISHED;
  r.stepCount = 0;
  return close_node_databases();
}

// ---- Network rename -----------------------------------------------------------------

namespace {

// Moves the current record of the system database (old, read) to the key of
// the record buffer: deleted, then added as the buffer holds it. false,
// with old left or put back in place, when the new key is taken or the add
// is refused.
bool replace_node(const SystemRecord& old) {
  SystemRecord moved = system_record;
  // The framework deletes the current record: the find of the new key
  // moves it, so it is put back.
  int32_t current = system_db.curRecord;
  if (moved.S00[0] == 0 || installed(moved.S00)) return false;
  system_db.curRecord = current;
  if (!delete_system_record()) return false;
  system_record = moved;
  update_run.productChanged = true;
  if (add_system_record()) {
    update_run.nodesChanged++;
    return true;
  }
  system_record = old;
  add_system_record();
  return false;
}

// One node whose key begins with the old network's name (the record
// buffer) moves to the new name. A node whose S03 names another network
// stays: one of a network whose name begins with the old one (NET3 beside
// NET), or one moved already (NET becoming NET2). So does a node whose new
// key would not fit or is taken.
void move_one_node() {
  UpdateRun& r = update_run;
  const SystemRecord old = system_record;
  r.renameCursor = old.S00;
  if (old.S03[0] != 0 && strcasecmp(old.S03, r.oldNetworkName.c_str()) != 0) return;

  size_t oldLen = r.oldNetworkName.size();
  std::string key = std::string(r.networkName) + (old.S00 + oldLen);
  if (key.size() >= sizeof old.S00) return;
  SystemRecord moved = old;
  host_copy_text(moved.S00, key.c_str());
  host_copy_text(r.nodeCaption, old.S08);
  if (old.S04[0] != 0)
    r.renameText = old.S06[0] != 0 ? std::string(old.S04) + "->" + old.S06 : old.S04;
  rename_prefixed(old.S58, oldLen, r.networkName, moved.S58, sizeof moved.S58);
  if (update_plain_name(r.networkName))
    rename_in_path(old.S57, oldLen, r.networkName, moved.S57, sizeof moved.S57);
  host_copy_text(moved.S03, r.networkName);
  system_record = moved;
  replace_node(old);
}

// The old network's data directory gets the new network's name where the
// network node's S18 now points; otherwise the user is told to do it.
void rename_data_directory() {
  const UpdateRun& r = update_run;
  char target[sizeof SystemRecord::S18];
  bool done = !r.dataPathUnsafe &&
              renamed_data_path(r.oldDataPath.c_str(), r.networkName, target, sizeof target) &&
              dos_rename(r.oldDataPath.c_str(), target) == 0;
  if (!done)
    win_message_box(update_window, DATA_PATH_ERROR, UPDATE_ERROR_CAPTION, MB_OK | MB_ICONSTOP);
}

}  // namespace

int16_t start_network_rename(const std::string& oldName) {
  UpdateRun& r = update_run;
  r.oldNetworkName = oldName;
  r.oldNetworkKey = oldName + "00100";
  r.renameCursor = r.oldNetworkKey;
  if (!read_system_record(r.oldNetworkKey.c_str(), -1, 1)) {
    close_system_db();
    return 0;
  }
  const SystemRecord old = system_record;
  host_copy_text(r.nodeCaption, old.S08);
  r.oldDataPath = std::string(old.S18).substr(0, OLD_DATA_PATH_LENGTH);

  // S18 ends with the network's name; it and the data directory follow the
  // new name only when that is a plain directory name.
  char s18[sizeof old.S18];
  bool s18Moved = update_plain_name(r.networkName) &&
                  replace_tail(old.S18, oldName.size(), r.networkName, s18, sizeof s18);
  char target[sizeof old.S18];
  r.dataPathUnsafe =
      !s18Moved || strlen(old.S18) > OLD_DATA_PATH_LENGTH ||
      !renamed_data_path(r.oldDataPath.c_str(), r.networkName, target, sizeof target) ||
      strcasecmp(target, s18) != 0;

  host_copy_text(system_record.S00, r.kitKey.c_str());
  host_copy_text(system_record.S03, r.networkName);
  if (s18Moved) host_copy_text(system_record.S18, s18);
  if (!replace_node(old)) {
    close_system_db();
    return 0;
  }
  r.dataPathPending = r.renameInProgress = true;
  return close_system_db();
}

int16_t move_network_nodes() {
  UpdateRun& r = update_run;
  if (!r.databasesOpen) {
    if (!open_system_db(false)) {
      update_fail("the system database cannot be opened");
      return 0;
    }
    r.databasesOpen = true;
  }
  // The cursor's own key is gone (moved) or stays (passed over): the next
  // node is the first key after it.
  int16_t found = find_key(&system_db, r.renameCursor, REC_FIND_GT);
  if ((found == REC_OK || found == REC_GREATER_KEY) &&
      rec_read(&system_db, system_fields) == REC_OK &&
      begins_with(system_record.S00, r.oldNetworkName)) {
    move_one_node();
    return 1;
  }
  r.databasesOpen = false;
  if (!close_system_db()) return 0;
  r.phase = PHASE_CHECK;
  if (r.dataPathPending && strcasecmp(r.oldNetworkName.c_str(), r.networkName) != 0)
    rename_data_directory();
  r.dataPathPending = false;
  return 1;
}

int16_t rename_step() {
  UpdateRun& r = update_run;
  if (r.renameInProgress) return move_network_nodes();
  std::string missing = std::string("the ") + r.networkName + " network is not installed, and ";
  if (r.stepCount == 0) {
    int opened = script_open_section(&r.script, "[rename]", 8, SCRIPT_LINE_SIZE);
    if (opened != SCRIPT_OPEN) {
      update_fail(missing + (opened == SCRIPT_MISSING
                                 ? "the kit has no update.inf to name one to rename"
                                 : "update.inf has no [rename] section"));
      return 0;
    }
  }
  char prefix[HOST_NODE_KEY_SIZE] = "";
  host_get_key_prefix(prefix, sizeof prefix);
  std::string line;
  for (;;) {
    if (!script_body_line(&r.script, &line)) {
      script_close(&r.script);
      update_fail(missing + "no line of [rename] names an installed network");
      return 0;
    }
    // The control record's family is never a network.
    if (strncmp(line.c_str(), prefix, strlen(prefix)) != 0) break;
  }
  if (!open_system_db(false)) {
    script_close(&r.script);
    update_fail("the system database cannot be opened");
    return 0;
  }
  if (!installed(line + "00100")) {
    r.stepCount = r.stepCount + 1;
    return close_system_db();
  }
  script_close(&r.script);
  return start_network_rename(line);
}

// ---- Texts of a network rename ------------------------------------------------------

namespace {

// prefix (its first prefixLen characters), then name, then what is left of
// text after skip characters, into out (size); false when it does not fit.
bool compose(const char* prefix, size_t prefixLen, const char* name, const char* text, size_t skip,
             char* out, size_t size) {
  std::string s(prefix, prefixLen);
  s += name;
  if (strlen(text) > skip) s += text + skip;
  if (s.size() >= size) return false;
  memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

bool replace_tail(const char* text, size_t oldLen, const char* name, char* out, size_t size) {
  size_t len = strlen(text);
  if (len < oldLen) return false;
  return compose(text, len - oldLen, name, "", 0, out, size);
}

bool rename_prefixed(const char* text, size_t oldLen, const char* name, char* out, size_t size) {
  const char* prefix = strncmp(text, "TP", 2) == 0    ? "TP"
                       : strncmp(text, "MOD", 3) == 0 ? "MOD"
                                                      : nullptr;
  if (prefix == nullptr) return false;
  size_t p = strlen(prefix);
  return compose(prefix, p, name, text, p + oldLen, out, size);
}

bool rename_in_path(const char* text, size_t oldLen, const char* name, char* out, size_t size) {
  if (text[0] == 0 || text[1] != ':') return false;
  size_t len = strlen(text), at = len;
  int seen = 0;
  for (size_t i = 2; i < len; ++i) {
    if (text[i] == '\\' && ++seen == 2) {
      at = i + 1;
      break;
    }
  }
  return compose(text, at, name, text, at + oldLen, out, size);
}

bool renamed_data_path(const char* oldPath, const char* name, char* out, size_t size) {
  if (strlen(oldPath) <= 3) return false;
  const char* slash = strchr(oldPath + 3, '\\');
  if (slash == nullptr) return false;
  return compose(oldPath, static_cast<size_t>(slash - oldPath) + 1, name, "", 0, out, size);
}
