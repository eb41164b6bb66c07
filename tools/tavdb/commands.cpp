// tavdb's commands create, dump, get and salvage.
#include "commands.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "db_file.h"
#include "platform/dos/dos.h"
#include "recfile/damage.h"
#include "record_json.h"
#include "recover.h"
#include "tables.h"

// Carries out four commands on record files and holds the reporting helpers that go with them. A
// failing command returns the 2 that tavdb_fail gives back; a successful one flushes standard
// output last, so that lost output never passes for success. dump and salvage take their records
// as text lines from recover_records, while get steps along one index of an open DbFile. salvage
// turns the lines back into records in a temporary file, batch by batch, and renames it only once
// it is verified and closed. The progress line stays on the terminal until progress_clear, which
// has to run before other text.
int tavdb_fail(const std::string& text) {
  fprintf(stderr, "tavdb: %s\n", text.c_str());
  return 2;
}

const RecordTable* tavdb_args_table(const Args& a) {
  const RecordTable* t = tavdb_table(a.table);
  if (t == nullptr) tavdb_fail("no table \"" + a.table + "\"; the tables are system and message");
  return t;
}

std::string damage_advice(const std::string& file) {
  return "tavdb verify " + file + " lists the damage, tavdb salvage " + file +
         " NEWFILE saves its records in a new file";
}

// Tries the causes in a fixed order and tells only the first that fits. The text begins with "; "
// because callers append it directly to a finished message.
std::string tavdb_write_cause(const DbFile& db, int16_t code, const std::string& file) {
  AccessCause access = db_access_cause(db);
  if (!access.words.empty()) return "; " + access.words;
  // -31 says so in its own words; a full file may fail with another code.
  if (code != REC_EPAGES && db.f.nextFreePage >= INT16_MAX)
    return "; the file is full: it holds the most pages a record file can (32767 pages, 32 MiB)";
  if (code == REC_EDESCENT || code == REC_EFRAGMENTS || code == REC_EDATAENTRY)
    return "; the file may be damaged: " + damage_advice(file);
  // This looks at the DOS layer's latest errno, so a caller clears that before the write in
  // question, as cmd_salvage does before rec_add; otherwise an older failure could be blamed on
  // the disk.
  if (db_no_room()) {
    RecJournalInfo j{};
    bool told = db.open && rec_journal_info(&db.f, &j) == REC_OK && j.needBytes > 0;
    return "; the disk is full" +
           (told ? std::string(": the operation needs ") + std::to_string(j.needBytes) +
                       " bytes free (its journal and what the file grows by)"
                 : std::string());
  }
  return "";
}

// Without --all, 250 lines leave shown at 100 and more at 150. With it, more stays 0 and list_end
// prints nothing.
void list_line(CappedList& l, const std::string& line) {
  if (!l.all && l.shown >= kListShown) {
    ++l.more;
    return;
  }
  ++l.shown;
  fprintf(l.out, "%s%s\n", l.prefix.c_str(), line.c_str());
}

void list_end(const CappedList& l, const std::string& what) {
  if (l.more > 0)
    fprintf(l.out, "%sand %ld more %s (--all lists every one)\n", l.prefix.c_str(), l.more,
            what.c_str());
}

namespace {

bool stderr_is_tty() {
  static const bool tty = isatty(STDERR_FILENO) == 1;
  return tty;
}

// True while a progress line stands on the terminal. It lets progress_clear be called on any path,
// since no escape codes are sent when nothing was drawn.
bool g_progress_shown = false;

}  // namespace

void progress_line(const std::string& text) {
  if (!stderr_is_tty()) return;
  // The carriage return goes back to the first column and the escape sequence erases the rest of
  // the line, so a shorter text leaves no tail of a longer one.
  fprintf(stderr, "\rtavdb: %s\033[K", text.c_str());
  fflush(stderr);
  g_progress_shown = true;
}

void progress_clear() {
  if (!g_progress_shown) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  g_progress_shown = false;
}

// A failed close or flush replaces the status by 2, even where the command itself had found only a
// problem (1).
int tavdb_finish(DbFile& db, int status) {
  std::string why;
  if (!db_close(&db, &why)) return tavdb_fail(why);
  // Output is buffered, so a full disk behind a redirected stdout may show only at this flush;
  // ferror also catches a write that failed earlier.
  if (fflush(stdout) != 0 || ferror(stdout)) return tavdb_fail(stdout_failed());
  return status;
}

namespace {

// Opens FILE with the table of --table: the table, or nullptr after the
// failure was reported.
const RecordTable* open_with_table(const Args& a, DbFile* db) {
  const RecordTable* t = tavdb_args_table(a);
  if (t == nullptr) return nullptr;
  std::string why;
  if (!db_open(a.positional[0], t->workSize, db, &why)) {
    tavdb_fail(db_damaged_at_open(*db) ? why + "; " + damage_advice(a.positional[0]) : why);
    return nullptr;
  }
  return t;
}

// Writes one JSON line; false when standard output fails.
bool put_line(const Json& j) {
  std::string s = j.dump();
  s += '\n';
  return fwrite(s.data(), 1, s.size(), stdout) == s.size();
}

// Reads the current record into r and writes it; a record that cannot be
// read is reported and makes *status 1.
bool put_current(DbFile& db, RecordBuffer& r, const std::string& file, int* status) {
  // Taken before the read, so that the message and the JSON line name the record the index led to.
  int32_t recNo = db.f.curRecord;
  r.clear();
  int16_t rr = rec_read(&db.f, r.desc.data());
  if (rr != REC_OK) {
    fprintf(stderr, "tavdb: %s: record %ld cannot be read (%s)\n", file.c_str(),
            static_cast<long>(recNo), db_code_words(rr).c_str());
    *status = 1;
    // true here means that standard output still works: an unreadable record does not end the loop
    // in cmd_get, it only changes the exit status.
    return true;
  }
  return put_line(record_to_json(r, recNo));
}

// Records of a salvage per transaction of the new file.
constexpr long kSalvageBatch = 5000;

}  // namespace

int cmd_create(const Args& a) {
  DbFile db;
  std::string why;
  if (!db_create(a.positional[0], 200, &db, &why)) return tavdb_fail(why);
  return tavdb_finish(db, 0);
}

int cmd_dump(const Args& a) {
  const std::string& file = a.positional[0];
  const RecordTable* t = tavdb_args_table(a);
  if (t == nullptr) return 2;
  Recovery rc;
  std::string why;
  // Records go to standard output and all remarks to standard error, so a redirected dump holds
  // JSON lines only.
  if (!recover_records(file, *t, &rc, &why)) return tavdb_fail(why);
  for (const auto& [recNo, line] : rc.records) {
    if (fputs(line.c_str(), stdout) == EOF || fputc('\n', stdout) == EOF)
      return tavdb_fail(stdout_failed());
  }
  CappedList left{stderr, "tavdb: " + file + ": ", a.all};
  for (const auto* list : {&rc.lost, &rc.doubtful})
    for (const std::string& line : *list) list_line(left, line);
  list_end(left, "records left out or in doubt");
  for (const std::string* line : {&rc.pending, &rc.unopened, &rc.note})
    if (!line->empty()) fprintf(stderr, "tavdb: %s: %s\n", file.c_str(), line->c_str());
  if (fflush(stdout) != 0 || ferror(stdout)) return tavdb_fail(stdout_failed());
  // Pending and note lines are printed but leave the status at 0; lost or doubtful records, or a
  // text in unopened, make it 1.
  return rc.lost.empty() && rc.doubtful.empty() && rc.unopened.empty() ? 0 : 1;
}

int cmd_get(const Args& a) {
  const std::string& file = a.positional[0];
  DbFile db;
  const RecordTable* t = open_with_table(a, &db);
  if (t == nullptr) return 2;
  // An index number counts only when a field whose keyType is not 'N' carries it. Any other is
  // refused with 2 instead of being reported as a key without records.
  bool isKey = false;
  for (int i = 0; i < t->count; ++i)
    if (t->fields[i].keyType != 'N' && t->fields[i].keyNo == a.index) isKey = true;
  if (!isKey)
    return tavdb_fail("the " + std::string(t->name) + " table has no key " +
                      std::to_string(a.index));
  // The key as stored: Latin-1 when the argument is such text in UTF-8,
  // otherwise its bytes as given.
  std::string key;
  if (!utf8_to_latin1(a.positional[1], &key)) key = a.positional[1];
  RecordBuffer r(*t);
  int status = 0;
  int found = 0;
  // Keys of more than 99 characters cannot be stored.
  int16_t m = key.size() > 99
                  ? REC_NOT_FOUND
                  : rec_find(&db.f, static_cast<int16_t>(a.index), key.c_str(), 'S', REC_FIND_EQ);
  // Equal keys stand side by side in the index, so the loop steps on until the key changes. With
  // entries A, B, B, C and rec_find on the first B, the second B is printed too, C ends the loop,
  // and found is 2.
  while (m == REC_OK) {
    ++found;
    if (!put_current(db, r, file, &status)) return tavdb_fail(stdout_failed());
    m = rec_move(&db.f, static_cast<int16_t>(a.index), REC_MOVE_NEXT);
    if (m == REC_OK && strcmp(db.f.key, key.c_str()) != 0) m = REC_NOT_FOUND;
  }
  // REC_NOT_FOUND is the normal end, whether the key changed, the index ended or the key was too
  // long. Any other code is a failed read and gives 2, even after records were printed.
  if (m != REC_NOT_FOUND) return tavdb_fail(file + ": reading failed (" + db_code_words(m) + ")");
  // found also counts matches that could not be read, so these are not reported a second time as
  // missing.
  if (found == 0) {
    fprintf(stderr, "tavdb: %s: no record whose key %d is \"%s\"\n", file.c_str(), a.index,
            a.positional[1].c_str());
    status = 1;
  }
  return tavdb_finish(db, status);
}

int cmd_salvage(const Args& a) {
  const std::string& file = a.positional[0];
  const std::string& newFile = a.positional[1];
  const RecordTable* t = tavdb_args_table(a);
  if (t == nullptr) return 2;
  std::string why, newPath;
  // NEWFILE is checked before the long read of FILE. For a Linux path newPath lies on drive C:,
  // which a later path may move; db_create on tmpFile points C: at NEWFILE's directory again, so
  // newPath is right for the rename.
  if (!db_dos_path(newFile, &newPath, &why)) return tavdb_fail(why);
  if (dos_exists(newPath.c_str()))
    return tavdb_fail(newFile + ": the file exists; salvage only makes a new file");
  Recovery rc;
  std::string shown = file;
  auto reading = [](void* context, long done, long total) {
    progress_line(*static_cast<std::string*>(context) + ": " + std::to_string(done) + " of " +
                  std::to_string(total) + " record numbers read");
  };
  bool recovered = recover_records(file, *t, &rc, &why, reading, &shown);
  progress_clear();
  if (!recovered) return tavdb_fail(why);

  // The records go into a file of their own beside NEWFILE, which takes
  // NEWFILE's name only when it is complete and sound: an interrupted
  // salvage leaves no NEWFILE that looks whole. They are written in
  // batches, each one transaction of its journal.
  rec_set_journal_size(kBatchJournalBytes);
  const std::string tmpFile = newFile + ".tmp";
  DbFile out;
  if (!db_create(tmpFile, t->workSize, &out, &why)) return tavdb_fail(why);
  const std::string tmpPath = out.path;
  // The new file's own journal, under its working name: a closed file needs
  // none, and nothing but NEWFILE is left beside it.
  char tmpJournal[REC_PATH_SIZE + 8] = "";
  rec_journal_path(tmpPath.c_str(), tmpJournal, sizeof tmpJournal);
  auto drop_journal = [&] {
    if (tmpJournal[0] != 0 && dos_exists(tmpJournal)) dos_delete(tmpJournal);
  };
  bool batchOpen = false;
  long inBatch = 0;
  // The way out of every failure once the temporary file exists. The batch is aborted before the
  // close and the file closed before it is deleted; a failure of that close is dropped so that the
  // first cause is the one reported.
  auto give_up = [&](const std::string& text) {
    progress_clear();
    if (batchOpen) rec_batch_abort(&out.f);
    std::string ignored;
    db_close(&out, &ignored);
    dos_delete(tmpPath.c_str());
    drop_journal();
    return tavdb_fail(text);
  };
  // Called before each record, but it starts a batch only when none is open, that is at the first
  // record and after a commit.
  auto begin = [&] {
    if (!batchOpen) batchOpen = rec_batch_begin(&out.f) == REC_OK;
    return batchOpen;
  };
  auto commit = [&] {
    inBatch = 0;
    if (!batchOpen) return true;
    // Cleared before the commit is tried, so that give_up does not abort a batch whose commit has
    // already failed.
    batchOpen = false;
    return rec_batch_commit(&out.f) == REC_OK;
  };
  auto batch_failed = [&](const char* what) {
    return give_up(tmpFile + ": " + what + " (" + db_code_words(out.f.status) + ")" +
                   tavdb_write_cause(out, out.f.status, tmpFile));
  };
  RecordBuffer r(*t);
  std::vector<std::string> notSaved;
  long saved = 0, done = 0;
  const long total = static_cast<long>(rc.records.size());
  for (const auto& [recNo, line] : rc.records) {
    std::string key;
    if (!record_from_line(line, &r, &key, &why))
      return give_up("record " + std::to_string(recNo) + ": " + why);
    if (!begin()) return batch_failed("a batch cannot begin");
    dos_clear_errno();
    int16_t rr = rec_add(&out.f, r.desc.data());
    // When the 301st record of a batch finds no room, the 300 before it are committed and it is
    // added once more as the first of a new batch. A record that does not fit even an empty batch
    // (inBatch 0) goes on to the failure below.
    if (rr == REC_EJOURNALROOM && inBatch > 0) {
      // The journal holds no more of this batch: the next one begins here.
      if (!commit()) return batch_failed("a batch cannot be written");
      if (!begin()) return batch_failed("a batch cannot begin");
      rr = rec_add(&out.f, r.desc.data());
    }
    if (rr == REC_OK) {
      ++saved;
      ++inBatch;
    } else if (rr == REC_NOT_FOUND) {
      // Two records of the damaged file hold one unique key.
      notSaved.push_back("record " + std::to_string(recNo) + " (" + key + ")" +
                         " not saved (code -1: a unique key is already stored)");
    } else {
      return give_up(tmpFile + ": writing failed (" + db_code_words(rr) + ")" +
                     tavdb_write_cause(out, rr, tmpFile));
    }
    // If the journal has room throughout, 12000 saved records are committed after 5000 and 10000,
    // and the commit behind the loop writes the last 2000.
    if (inBatch >= kSalvageBatch && !commit()) return batch_failed("a batch cannot be written");
    if (++done % 1024 == 0)
      progress_line(newFile + ": " + std::to_string(done) + " of " + std::to_string(total) +
                    " records written");
  }
  // With no batch open, as after exactly 5000 records or none at all, commit has nothing to do and
  // returns true.
  if (!commit()) return batch_failed("a batch cannot be written");
  progress_clear();
  // r lends only its field table here. Both a count of problems and a negative failure code differ
  // from 0, and either one discards the new file.
  if (rec_verify(&out.f, r.desc.data(), nullptr, nullptr) != 0)
    return give_up(tmpFile + ": the new file does not verify");
  if (!db_close(&out, &why)) return give_up(why);
  drop_journal();
  dos_clear_errno();
  // The last step that can still be undone. If standard output fails afterwards the command
  // returns 2, but NEWFILE stays complete under its name.
  if (dos_rename(tmpPath.c_str(), newPath.c_str()) != 0) {
    std::string reason = db_system_reason();
    return give_up(newFile + ": cannot be given its name (" +
                   (reason.empty() ? "it exists now, or no access" : reason) + ")");
  }

  CappedList listed{stdout, file + ": ", a.all};
  for (const auto* list : {&rc.lost, &notSaved, &rc.doubtful})
    for (const std::string& line : *list) list_line(listed, line);
  list_end(listed, "records left out or in doubt");
  for (const std::string* line : {&rc.pending, &rc.unopened, &rc.note})
    if (!line->empty()) printf("%s: %s\n", file.c_str(), line->c_str());
  // Doubtful records are listed but not counted as left out; they still turn the exit status to 1.
  size_t left = rc.lost.size() + notSaved.size();
  std::string where = listed.more > 0 ? ", the first of them listed above" : ", listed above";
  printf("%s: %ld records saved, numbered anew from 1; %s\n", newFile.c_str(), saved,
         left == 0 ? "no record left out"
                   : (std::to_string(left) + " records left out" + where).c_str());
  if (fflush(stdout) != 0 || ferror(stdout)) return tavdb_fail(stdout_failed());
  return left == 0 && rc.doubtful.empty() && rc.unopened.empty() ? 0 : 1;
}
