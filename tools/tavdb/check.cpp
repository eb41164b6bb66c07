// tavdb's commands verify and stat.
//
// verify is the engine's structural check with the chosen table; opening the
// file repeats what its journal held after a crash, and verify says so. stat
// shows the engine's figures of the file and how full it is, counts the
// entries of every index by stepping along it, and names the journal. Every
// line verify prints begins with the file's name.
#include <cstdio>
#include <string>

#include "commands.h"
#include "db_file.h"
#include "record_json.h"
#include "tables.h"

namespace {

struct Printed {
  const std::string* file;
  long lines = 0;
};

void print_problem(void* context, const char* problem) {
  Printed* p = static_cast<Printed*>(context);
  ++p->lines;
  printf("%s: %s\n", p->file->c_str(), problem);
}

// What the open found in the file's journal, in one line ("" when there is
// nothing to say and `always` is false).
std::string journal_line(const DbFile& db, const std::string& file, bool always) {
  RecJournalInfo j;
  if (rec_journal_info(&db.f, &j) != REC_OK) return "";
  char jp[1024] = "";
  rec_journal_path(file.c_str(), jp, sizeof jp);  // the file opened, so its name fits
  std::string name = jp;
  switch (j.found) {
    case REC_JRN_REPLAYED:
      return "journal: " + std::to_string(j.replayed) +
             (j.replayed == 1 ? " operation" : " operations") + " recovered from " + name;
    case REC_JRN_FOREIGN:
      return "journal: " + name + " holds changes that are not this file's and was not used";
    case REC_JRN_PENDING:
      return "journal: " + db_pending_words(db, file);
    case REC_JRN_HALF:
      return "journal: the file was left half-applied (an operation cut off while it was copied "
             "into it) and " +
             name +
             " cannot complete it; the file is refused for writing: tavdb salvage FILE NEWFILE "
             "copies its records into a new file";
    case REC_JRN_CLEAN:
      return always
                 ? "journal: " + name + " (" + std::to_string(j.size) + " bytes), nothing pending"
                 : "";
    default:
      return always ? "journal: none" : "";
  }
}

}  // namespace

int cmd_verify(const Args& a) {
  const RecordTable* t = tavdb_args_table(a);
  if (t == nullptr) return 2;
  const std::string& file = a.positional[0];
  DbFile db;
  std::string why;
  if (!db_open(file, t->workSize, &db, &why)) {
    // A file that opens but is no sound record file is a problem found; one
    // that cannot be opened at all is an I/O error.
    if (!db_damaged_at_open(db)) return tavdb_fail(why);
    printf("%s\n", why.c_str());
    return 1;
  }
  std::string journal = journal_line(db, file, false);
  if (!journal.empty()) printf("%s: %s\n", file.c_str(), journal.c_str());
  RecordBuffer r(*t);
  Printed printed{&file};
  int32_t n = rec_verify(&db.f, r.desc.data(), print_problem, &printed);
  if (n < 0) return tavdb_fail(file + ": the check failed (code " + std::to_string(n) + ")");
  return tavdb_finish(db, n > 0 ? 1 : 0);
}

int cmd_stat(const Args& a) {
  const std::string& file = a.positional[0];
  DbFile db;
  std::string why;
  if (!db_open(file, 200, &db, &why)) return tavdb_fail(why);
  RecFile* f = &db.f;
  RecStat st;
  int16_t r = rec_stat(f, &st);
  if (r != REC_OK)
    return tavdb_fail(file + ": header or pages cannot be read (" + db_code_words(r) + ")");

  printf("root page: %d\n", st.root);
  printf("height: %d\n", st.height);
  printf("next free page: %d\n", st.nextFreePage);
  printf("next record number: %ld\n", static_cast<long>(st.nextRecNo));
  printf("pages written: %d\n", st.pagesWritten);
  printf("change serial: %ld\n", static_cast<long>(st.serial));
  printf("pages in use: %d (leaves %ld, internal %ld)\n", st.nextFreePage,
         static_cast<long>(st.leafPages), static_cast<long>(st.internalPages));
  // Page numbers are 16-bit: a file holds at most 32767 pages of 1 KiB.
  printf("full: %.1f%% (%d of the 32767 pages a record file can hold, 32 MiB)\n",
         100.0 * st.nextFreePage / 32767.0, st.nextFreePage);

  // Entries per index, counted by stepping along each index (an entry whose
  // data spans several fragments counts once).
  for (int16_t k = 1; k <= REC_INDEX_MAX; ++k) {
    long entries = 0;
    for (int16_t m = rec_move(f, k, REC_MOVE_FIRST); m == REC_OK; m = rec_move(f, k, REC_MOVE_NEXT))
      ++entries;
    if (f->status != REC_NOT_FOUND)
      return tavdb_fail(file + ": index " + std::to_string(k) + " cannot be read (code " +
                        std::to_string(f->status) + ")");
    if (entries == 0) continue;
    const char* what = k == REC_INDEX_LOCKS     ? " (record locks)"
                       : k == REC_INDEX_FREE    ? " (free record numbers)"
                       : k == REC_INDEX_RECORDS ? " (records)"
                                                : "";
    printf("index %d%s: %ld entries\n", k, what, entries);
  }
  long used = st.leafBytesUsed, room = st.leafBytesRoom;
  printf("leaf fill: %.1f%% (%ld of %ld bytes)\n", room > 0 ? 100.0 * used / room : 0.0, used,
         room);
  printf("%s\n", journal_line(db, file, true).c_str());
  return tavdb_finish(db, 0);
}
