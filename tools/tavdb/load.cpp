// tavdb's commands load, put and delete.
//
// load and put read JSON lines and write them in batches: the records of
// a batch of lines go into the file as one transaction of the engine, so
// that the file holds, at any moment and after any kill, the records of the
// lines up to the end of some batch, and none of the batch in flight. After
// each batch the command knows the line the file holds up to; a progress
// line on a terminal shows it, and a failure or an interruption names it.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "db_file.h"
#include "platform/dos/dos.h"
#include "record_json.h"
#include "tables.h"

namespace {

volatile sig_atomic_t g_signal = 0;

void on_signal(int sig) {
  g_signal = sig;
}

// SIGINT, SIGTERM and SIGHUP end the reading after the line in hand; a read
// that waits is interrupted (no SA_RESTART).
void catch_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

struct Counts {
  long lines = 0;  // read
  long added = 0;
  long replaced = 0;
  long refused = 0;
  long blank = 0;
  long held = 0;  // the file holds the records of lines 1 ... held
  // The records of lines 1 ... held: added and replaced.
  long addedHeld = 0;
  long replacedHeld = 0;
};

std::string plural(long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

struct Loader {
  const Args& a;
  const std::string& file;
  DbFile& db;
  const RecordTable& t;
  bool put;  // replace records by key 1, else add only
  RecordBuffer r;
  CappedList refusals{stderr, "tavdb: "};
  Counts c;
  long inBatch = 0;  // lines since the last commit
  bool batchOpen = false;
  int status = 0;

  Loader(const Args& args, const std::string& f, DbFile& d, const RecordTable& table, bool p)
      : a(args), file(f), db(d), t(table), put(p), r(table) {
    refusals.all = a.all;
  }

  void refuse(long lineNo, const std::string& key, const std::string& why) {
    progress_clear();
    list_line(refusals, "line " + std::to_string(lineNo) + (key.empty() ? "" : ", " + key) +
                            ": refused: " + why);
    ++c.refused;
    status = 1;
  }

  void progress() {
    progress_line(file + ": " + std::to_string(c.lines) +
                  " lines read, the file holds lines up to " + std::to_string(c.held));
  }

  // The line the file holds up to, for a message that ends the command.
  std::string held_words() const {
    if (c.held == 0) return file + " holds none of them";
    return file + " holds the records of lines 1 to " + std::to_string(c.held);
  }

  // Ends the command on a failure: the batch in flight is taken back (the
  // file stays as after the last batch). Returns 2.
  int give_up(const std::string& text) {
    progress_clear();
    summary();
    if (batchOpen) rec_batch_abort(&db.f);
    batchOpen = false;
    std::string ignored;
    db_close(&db, &ignored);
    return tavdb_fail(text + "; " + held_words());
  }

  bool begin() {
    if (batchOpen) return true;
    dos_clear_errno();
    int16_t b = rec_batch_begin(&db.f);
    if (b != REC_OK) return false;
    batchOpen = true;
    return true;
  }

  // Commits the batch in flight; false when it failed (nothing of it is in
  // the file).
  bool commit(long lastLine) {
    if (batchOpen) {
      dos_clear_errno();
      int16_t b = rec_batch_commit(&db.f);
      batchOpen = false;
      if (b != REC_OK) {
        commitCode = b;
        return false;
      }
    }
    c.held = lastLine;
    c.addedHeld = c.added;
    c.replacedHeld = c.replaced;
    inBatch = 0;
    written.clear();
    progress();
    return true;
  }
  int16_t commitCode = 0;

  // The unique key field whose value another record holds, in words.
  std::string taken_key() {
    for (int i = 0; i < t.count; ++i) {
      const TableField& f = t.fields[i];
      if (f.keyType == 'N' || f.keyKind != 'U') continue;
      const char* v = r.record.data() + f.offset;
      std::string value(v, strnlen(v, static_cast<size_t>(f.length)));
      if (rec_find(&db.f, f.keyNo, value.c_str(), 'S', REC_FIND_EQ) == REC_OK)
        return std::string(f.name) + " " + Json(latin1_to_utf8(value)).dump() +
               " is another record's already" + (put ? "" : " (tavdb put replaces it)");
    }
    return "a unique key is another record's already";
  }

  // Writes one record: 0 done, 1 refused (reported), 2 after a failure
  // that ends the command (reported).
  int write(long lineNo, const std::string& key, int* outcome) {
    int16_t rr;
    bool replacing = false;
    if (put) {
      const TableField* k = key1_field(t);
      const char* v = r.record.data() + k->offset;
      std::string value(v, strnlen(v, static_cast<size_t>(k->length)));
      int16_t m = rec_find(&db.f, k->keyNo, value.c_str(), 'S', REC_FIND_EQ);
      if (m != REC_OK && m != REC_NOT_FOUND && m != REC_GREATER_KEY)
        return *outcome = 2, give_up(file + ": line " + std::to_string(lineNo) +
                                     ": reading failed (" + db_code_words(m) + ")");
      replacing = m == REC_OK;
    }
    dos_clear_errno();
    rr = replacing ? rec_replace(&db.f, r.desc.data()) : rec_add(&db.f, r.desc.data());
    if (rr == REC_EJOURNALROOM && inBatch > 0) {
      // The journal holds no more of this batch: it ends before this line,
      // which begins the next.
      if (!commit(lineNo - 1)) return *outcome = 2, commit_failed(lineNo - 1);
      if (!begin())
        return *outcome = 2, give_up(file + ": line " + std::to_string(lineNo) +
                                     ": a batch cannot begin (" + db_code_words(db.f.status) + ")");
      if (put) {
        const TableField* k = key1_field(t);
        const char* v = r.record.data() + k->offset;
        replacing = rec_find(&db.f, k->keyNo, v, 'S', REC_FIND_EQ) == REC_OK;
      }
      dos_clear_errno();
      rr = replacing ? rec_replace(&db.f, r.desc.data()) : rec_add(&db.f, r.desc.data());
    }
    if (rr == REC_OK) {
      ++(replacing ? c.replaced : c.added);
      return *outcome = 0;
    }
    if (rr == REC_NOT_FOUND) {
      refuse(lineNo, key, taken_key());
      return *outcome = 1;
    }
    if (rr == REC_ETOOBIG) {
      refuse(lineNo, key,
             "the record is too large: packed, its fields take more than the " +
                 std::to_string(t.workSize) + " bytes a record may take");
      return *outcome = 1;
    }
    if (rr == REC_ELOCKREFUSED) {
      refuse(lineNo, key, "the record is locked by another user of the file");
      return *outcome = 1;
    }
    if (rr == REC_ETABLE || rr == REC_ECHECKSUM) {
      refuse(lineNo, key,
             rr == REC_ETABLE ? "the stored record was written with another table, it stays"
                              : "the stored record is damaged, it stays (tavdb verify)");
      return *outcome = 1;
    }
    *outcome = 2;
    std::string text = file + ": line " + std::to_string(lineNo) + ": writing failed (" +
                       db_code_words(rr) + ")" + tavdb_write_cause(db, rr, file);
    rewrite_batch(lineNo - 1);
    return give_up(text);
  }

  // After a write that failed (a full file), the batch in flight, which
  // the failed operation may have left in part, is taken back, and its
  // lines before the failing one are written again as a batch of their
  // own, so that the file holds every line before it. The lines were
  // written once in this very state: they are written again without a
  // word. True when that batch committed.
  bool rewrite_batch(long lastLine) {
    if (!batchOpen || written.empty()) return false;
    rec_batch_abort(&db.f);
    batchOpen = false;
    if (!begin()) return false;
    std::string key, why;
    for (const std::string& line : written) {
      bool replacing = false;
      if (!record_from_line(line, &r, &key, &why)) break;
      if (put) {
        const TableField* k = key1_field(t);
        replacing =
            rec_find(&db.f, k->keyNo, r.record.data() + k->offset, 'S', REC_FIND_EQ) == REC_OK;
      }
      int16_t rr = replacing ? rec_replace(&db.f, r.desc.data()) : rec_add(&db.f, r.desc.data());
      if (rr != REC_OK) {
        rec_batch_abort(&db.f);
        batchOpen = false;
        return false;
      }
    }
    return commit(lastLine);
  }
  std::vector<std::string> written;  // the lines of the batch in flight written

  int run() {
    catch_signals();
    const long batch = a.batch > 0 ? a.batch : kDefaultBatch;
    char* buf = nullptr;
    size_t cap = 0;
    std::string why;
    long lineNo = 0;
    for (;;) {
      if (g_signal != 0) break;
      errno = 0;
      ssize_t n = getline(&buf, &cap, stdin);
      if (n < 0) break;
      ++lineNo;
      ++c.lines;
      std::string line(buf, static_cast<size_t>(n));
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (line.find_first_not_of(" \t\r") == std::string::npos) {
        ++c.blank;
      } else {
        std::string key;
        const TableField* k1 = key1_field(t);
        if (!record_from_line(line, &r, &key, &why)) {
          refuse(lineNo, key, why);
        } else if (put && (k1 == nullptr || key.empty())) {
          refuse(lineNo, key,
                 std::string("put needs ") + (k1 ? k1->name : "key 1") +
                     ", the key it finds the record by");
        } else {
          if (!begin()) {
            free(buf);
            return give_up(file + ": line " + std::to_string(lineNo) + ": a batch cannot begin (" +
                           db_code_words(db.f.status) + ")");
          }
          int outcome = 0;
          int s = write(lineNo, key, &outcome);
          if (outcome == 2) {
            free(buf);
            return s;
          }
          if (outcome == 0) written.push_back(std::move(line));
        }
      }
      if (++inBatch >= batch && !commit(lineNo)) {
        free(buf);
        return commit_failed(lineNo);
      }
    }
    bool readFailed = ferror(stdin) && g_signal == 0;
    int readErrno = errno;
    free(buf);
    if (!commit(lineNo)) return commit_failed(lineNo);
    progress_clear();
    if (readFailed)
      return give_up("reading standard input failed after line " + std::to_string(lineNo) + " (" +
                     errno_words(readErrno) + ")");
    summary();
    if (g_signal != 0) {
      std::string text = std::string("interrupted by ") + sigabbrev_np(g_signal) + "; " +
                         held_words() + "; the lines after it were not read";
      fprintf(stderr, "tavdb: %s\n", text.c_str());
      std::string ignored;
      db_close(&db, &ignored);
      fflush(stdout);
      return 128 + g_signal;
    }
    return status;
  }

  // The line that sums up: lines read, records added and replaced (those
  // the file holds), lines refused; before it, on standard error, how many
  // refusals were not shown.
  void summary() const {
    list_end(refusals, "lines refused");
    printf("%s: %s read: %s added, %ld replaced, %ld refused%s\n", file.c_str(),
           plural(c.lines, "line", "lines").c_str(),
           plural(c.addedHeld, "record", "records").c_str(), c.replacedHeld, c.refused,
           c.blank > 0 ? (", " + plural(c.blank, "blank line", "blank lines")).c_str() : "");
  }

  int commit_failed(long lastLine) {
    long from = c.held + 1;
    std::string reason = db_code_words(commitCode) + tavdb_write_cause(db, commitCode, file);
    // A commit that fails has stored nothing of the batch.
    return give_up(file + ": the batch of lines " + std::to_string(from) + " to " +
                   std::to_string(lastLine) + " cannot be written (" + reason + ")");
  }

  static constexpr long kDefaultBatch = 5000;
};

// Opens FILE for load, put or delete and refuses a damaged file: nullptr
// after the failure was reported. The whole file is checked first with the
// table, as verify checks it (a record file holds at most 32 MiB): records
// written into a damaged tree may be lost with it, or damage it further, so
// such a file is left as it is.
const RecordTable* open_for_writing(const Args& a, DbFile* db) {
  const std::string& file = a.positional[0];
  const RecordTable* t = tavdb_args_table(a);
  if (t == nullptr) return nullptr;
  std::string why;
  if (!db_open(file, t->workSize, db, &why)) {
    tavdb_fail(db_damaged_at_open(*db) ? why + "; " + damage_advice(file) : why);
    return nullptr;
  }
  std::string pending = db_pending_words(*db, file);
  if (!pending.empty()) {
    tavdb_fail(file + ": nothing written: " + pending);
    return nullptr;
  }
  struct Problems {
    std::string first;
    long count = 0;
  } problems;
  auto add_problem = [](void* context, const char* problem) {
    Problems* p = static_cast<Problems*>(context);
    if (p->count++ == 0) p->first = problem;
  };
  RecordBuffer r(*t);
  int32_t found = rec_verify(&db->f, r.desc.data(), add_problem, &problems);
  if (found < 0) {
    tavdb_fail(file + ": nothing written, the file cannot be checked (code " +
               std::to_string(found) + ")");
    return nullptr;
  }
  if (found > 0) {
    std::string more =
        problems.count > 1 ? " and " + std::to_string(problems.count - 1) + " more" : "";
    tavdb_fail(file + ": nothing written, the file is damaged (" + problems.first + more + "); " +
               damage_advice(file));
    return nullptr;
  }
  return t;
}

int load_or_put(const Args& a, bool put) {
  // A journal this command makes holds batches of thousands of records
  // (one that exists keeps its size; a batch it cannot hold is ended
  // early).
  rec_set_journal_size(kBatchJournalBytes);
  DbFile db;
  const RecordTable* t = open_for_writing(a, &db);
  if (t == nullptr) return 2;
  Loader l(a, a.positional[0], db, *t, put);
  int status = l.run();
  if (status >= 2) return status;
  return tavdb_finish(db, status);
}

}  // namespace

int cmd_load(const Args& a) {
  return load_or_put(a, false);
}

int cmd_put(const Args& a) {
  return load_or_put(a, true);
}

int cmd_delete(const Args& a) {
  const std::string& file = a.positional[0];
  DbFile db;
  const RecordTable* t = open_for_writing(a, &db);
  if (t == nullptr) return 2;
  const TableField* k = key1_field(*t);
  std::string key;
  if (!utf8_to_latin1(a.positional[1], &key)) key = a.positional[1];
  int16_t m =
      key.size() > 99 ? REC_NOT_FOUND : rec_find(&db.f, k->keyNo, key.c_str(), 'S', REC_FIND_EQ);
  if (m != REC_OK && m != REC_NOT_FOUND && m != REC_GREATER_KEY)
    return tavdb_fail(file + ": reading failed (" + db_code_words(m) + ")");
  if (m != REC_OK) {
    fprintf(stderr, "tavdb: %s: no record whose %s is %s\n", file.c_str(), k->name,
            Json(a.positional[1]).dump().c_str());
    return tavdb_finish(db, 1);
  }
  RecordBuffer r(*t);
  int32_t recNo = db.f.curRecord;
  dos_clear_errno();
  int16_t d = rec_delete(&db.f, r.desc.data());
  if (d == REC_ELOCKREFUSED)
    return tavdb_fail(file + ": record " + std::to_string(recNo) +
                      " is locked by another user of the file; nothing deleted");
  if (d != REC_OK)
    return tavdb_fail(file + ": record " + std::to_string(recNo) + " cannot be deleted (" +
                      db_code_words(d) + ")" + tavdb_write_cause(db, d, file));
  printf("%s: record %ld (%s %s) deleted\n", file.c_str(), static_cast<long>(recNo), k->name,
         Json(a.positional[1]).dump().c_str());
  return tavdb_finish(db, 0);
}
