// Tests of write failures injected below the engine: a full disk changes
// nothing in the file (also when it strikes while the file grows), and an
// I/O error on any write of a busy sequence, the journal's included, gives a
// failure code, never a crash, and leaves a file that opens, reads to its
// end and verifies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>

#include "dos.h"
#include "fixture.h"
#include "recfile_internal.h"
#include "writer.h"

namespace {

const char* kPath = "C:\\F.TAV";

struct RecFault : ::testing::Test {
  FxDir dir;
  RecFile f;
  uint8_t work[1800];
  RecTable tb;
  std::mt19937 rng{5};
  void TearDown() override {
    dos_fault_clear();
    if (rec_is_open(&f)) rec_close(&f);
  }
  std::string text(int most) { return std::string(rng() % static_cast<unsigned>(most), 't'); }
  int16_t add(int i, int most = 600) {
    std::string k = "key" + std::to_string(i);
    tb.set(k, "d" + std::to_string(i % 7), k + "x", text(most), i);
    return rec_add(&f, tb.t);
  }
  // A file of n records, closed.
  void build(int n) {
    ASSERT_EQ(rec_create(&f, kPath, work, sizeof work), REC_OK);
    for (int i = 0; i < n; i++) ASSERT_EQ(add(i), REC_OK);
    ASSERT_EQ(rec_close(&f), REC_OK);
  }
  // Steps along index k and reads every record reached; ends however
  // damaged the file is.
  void read_all(int16_t k) {
    RecTable back;
    int steps = 0;
    for (int16_t r = rec_move(&f, k, REC_MOVE_FIRST); r == REC_OK && steps < 100000;
         r = rec_move(&f, k, REC_MOVE_NEXT), steps++) {
      rec_read(&f, back.t);
    }
    EXPECT_LT(steps, 100000);
  }
};

// One operation of a busy sequence: adds that split pages, replacements and
// deletions.
int16_t busy_op(RecFault& t, int i) {
  switch (i % 4) {
    case 0:
    case 1:
      return t.add(1000 + i, 1300);
    case 2:
      if (rec_find(&t.f, 1, ("key" + std::to_string(i * 3)).c_str(), 'S', REC_FIND_GE) < 0) {
        return REC_OK;
      }
      t.tb.set(std::string(t.f.key) + "u", "dd", std::string(t.f.key) + "v", t.text(900), i);
      return rec_update(&t.f, t.tb.t);
    default:
      if (rec_find(&t.f, 3, ("key" + std::to_string(i * 5)).c_str(), 'S', REC_FIND_GE) < 0) {
        return REC_OK;
      }
      return rec_delete(&t.f, t.tb.t);
  }
}

TEST_F(RecFault, FullDiskChangesNothing) {
  build(60);
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  std::set<int16_t> codes;
  for (int i = 0; i < 120; i++) {
    Bytes before = fx_read(kPath);
    dos_fault_set({0, DOS_EDISKFULL, false, false});
    std::mt19937 keep = rng;
    int16_t r = busy_op(*this, i);
    dos_fault_clear();
    if (r == REC_OK) {  // nothing to do: no record found
      ASSERT_EQ(fx_read(kPath), before);
      continue;
    }
    codes.insert(r);
    ASSERT_LT(r, REC_NOT_FOUND) << i;
    ASSERT_EQ(fx_read(kPath), before) << "operation " << i;
    rng = keep;
    ASSERT_EQ(busy_op(*this, i), REC_OK) << i;
  }
  EXPECT_EQ(codes, (std::set<int16_t>{REC_EWRITE}));  // the whole operation is taken back
  EXPECT_EQ(joined(problems_of(f, tb.t)), "");
  EXPECT_GT(f.height, 1);
  ASSERT_EQ(rec_close(&f), REC_OK);
}

// A full disk as it is: writes within the files go on, only growing one
// fails. An operation refused is refused before its record reaches the
// journal, so that it never appears later; one that needs no room goes on.
TEST_F(RecFault, FullDiskRefusesBeforeTheCommitPoint) {
  build(60);
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  int refused = 0, done = 0;
  for (int i = 0; i < 120; i++) {
    Bytes before = fx_read(kPath);
    dos_fault_set({0, DOS_EDISKFULL, false, false, true});
    std::mt19937 keep = rng;
    int16_t r = busy_op(*this, i);
    dos_fault_clear();
    if (r == REC_OK) {
      done++;
      continue;
    }
    refused++;
    ASSERT_EQ(r, REC_EWRITE) << i;
    ASSERT_EQ(fx_read(kPath), before) << "operation " << i;
    // Not in the file after the next open either.
    ASSERT_EQ(rec_close(&f), REC_OK);
    ASSERT_EQ(fx_read(kPath), before) << "operation " << i;
    ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
    ASSERT_EQ(fx_read(kPath), before) << "operation " << i;
    rng = keep;
    ASSERT_EQ(busy_op(*this, i), REC_OK) << i;
  }
  EXPECT_GT(refused, 10);
  EXPECT_GT(done, 10);
  EXPECT_EQ(joined(problems_of(f, tb.t)), "");
  ASSERT_EQ(rec_close(&f), REC_OK);
}

// A journal that holds an operation the file lacks (its program killed
// after the commit), and a file that cannot take it — no room on the disk
// for the pages the operation adds, or no write access: the file opens, is
// read as the journal completes it, refuses writes with -34 and is left as
// it is; once it can take it, the next open copies it in.
TEST_F(RecFault, AJournalThatCannotBeCopiedInIsRead) {
  build(3);
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  // Adds until one makes the file longer; the file as before it, with
  // the apply mark, beside the journal after it: the program was killed
  // once the record was in the journal.
  int i = 100;
  int16_t pages = f.pagesWritten;
  Bytes file;
  for (; f.pagesWritten == pages; i++) {
    file = fx_read(kPath);
    ASSERT_EQ(add(i, 900), REC_OK);
  }
  file[HDR_APPLYING] = APPLYING_MARK;
  std::string added = "key" + std::to_string(i - 1);
  Bytes journal = fx_read("C:\\F.TAV.JNL");
  cache_discard(&f);
  jrn_forget(f.fd);
  dos_close(f.fd);
  f.state = 'C';
  std::string linuxPath = dir.root + "/F.TAV";
  for (const char* why : {"disk full", "no write access"}) {
    SCOPED_TRACE(why);
    fx_write(kPath, file);
    fx_write("C:\\F.TAV.JNL", journal);
    Bytes held = fx_read(kPath);
    bool full = std::string(why) == "disk full";
    if (full) {
      dos_fault_set({0, DOS_EDISKFULL, false, false, true});
    } else {
      chmod(linuxPath.c_str(), 0444);
    }
    ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
    RecJournalInfo info;
    ASSERT_EQ(rec_journal_info(&f, &info), REC_OK);
    EXPECT_EQ(info.found, REC_JRN_PENDING);
    EXPECT_EQ(info.applyError, full ? DOS_EDISKFULL : DOS_EACCES);
    EXPECT_EQ(rec_find(&f, 1, added.c_str(), 'S', REC_FIND_EQ), REC_OK);
    RecTable back;
    EXPECT_EQ(rec_read(&f, back.t), REC_OK);
    EXPECT_EQ(back.v.k1, added);
    int records = 0;
    for (int16_t r = rec_move(&f, 1, REC_MOVE_FIRST); r == REC_OK;
         r = rec_move(&f, 1, REC_MOVE_NEXT))
      records++;
    EXPECT_EQ(records, 3 + i - 100);
    EXPECT_EQ(add(500), REC_EPENDING);  // in both cases
    ASSERT_EQ(rec_close(&f), REC_OK);
    dos_fault_clear();
    chmod(linuxPath.c_str(), 0644);
    EXPECT_EQ(fx_read(kPath), held);
    // Room again: copied in at the open.
    ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
    ASSERT_EQ(rec_journal_info(&f, &info), REC_OK);
    EXPECT_EQ(info.found, REC_JRN_REPLAYED);
    EXPECT_EQ(rec_find(&f, 1, added.c_str(), 'S', REC_FIND_EQ), REC_OK);
    EXPECT_EQ(joined(problems_of(f, tb.t)), "");
    ASSERT_EQ(rec_close(&f), REC_OK);
  }
}

// A file that holds all the pages its format allows (32767, 32 MiB)
// refuses an add as full (-31, not as a failed data entry) and stays
// sound.
TEST_F(RecFault, AFullFileSaysSo) {
  build(3);
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  std::vector<uint8_t> data(DATA_MAX - 100, 'd');
  int16_t r = REC_OK;
  for (int32_t n = 1; r == REC_OK; n++) {
    ASSERT_EQ(rec_batch_begin(&f), REC_OK);
    for (int i = 0; i < 8 && r == REC_OK; i++, n++) {
      set_entry(f, 5, "filler", n, data.data(), static_cast<int>(data.size()));
      r = ix_insert(&f, REC_INS_NEW);
    }
    if (r == REC_EJOURNALROOM) r = REC_OK;
    // The insertion that found no page is left out whole.
    ASSERT_EQ(r == REC_OK ? rec_batch_commit(&f) : rec_batch_abort(&f), REC_OK);
  }
  ASSERT_EQ(r, REC_EPAGES);
  EXPECT_GE(f.nextFreePage, 32500);
  // Records go on into the room the leaves have left, until one finds none;
  // it is not stored.
  int i = 0;
  do {
    r = add(5000 + i++, 1300);
  } while (r == REC_OK && i < 2000);
  EXPECT_EQ(r, REC_EPAGES);
  EXPECT_EQ(rec_find(&f, 1, ("key" + std::to_string(5000 + i - 1)).c_str(), 'S', REC_FIND_EQ),
            REC_NOT_FOUND);
  EXPECT_EQ(joined(problems_of(f)), "");
  ASSERT_EQ(rec_close(&f), REC_OK);
}

TEST_F(RecFault, FullDiskWhileTheFileGrows) {
  ASSERT_EQ(rec_create(&f, kPath, work, sizeof work), REC_OK);
  // Ascending keys fill the rightmost leaf; the split after the first one
  // must first add three zero pages.
  int i = 0;
  auto put = [&](int n) {
    std::string k = "k" + std::to_string(10000 + n);
    set_entry(f, 1, k.c_str(), 1);
    return ix_insert(&f, REC_INS_NEW);
  };
  while (f.nextFreePage < 3) ASSERT_EQ(put(i++), REC_OK);
  for (bool shortWrite : {true, false}) {
    SCOPED_TRACE(shortWrite ? "short write" : "no write");
    for (;;) {
      Bytes leaf = fx_read(kPath);
      if (pg_free(leaf.data() + (f.curPage[1] + 1) * PAGE_SIZE) < 14) break;
      ASSERT_EQ(put(i++), REC_OK);
    }
    Bytes before = fx_read(kPath);
    ASSERT_EQ(f.pagesWritten, 3);
    const int16_t cursorPage = f.curPage[1], cursorPos = f.curPos[1];
    dos_fault_set({0, DOS_EDISKFULL, shortWrite, false});
    EXPECT_EQ(put(i), shortWrite ? REC_ESHORTWRITE : REC_EWRITE);
    dos_fault_clear();
    EXPECT_EQ(f.pagesWritten, 3);
    // The cursor stands where it stood, not on the split's page given back.
    EXPECT_EQ(f.curPage[1], cursorPage);
    EXPECT_EQ(f.curPos[1], cursorPos);
    EXPECT_EQ(fx_read(kPath), before);
    EXPECT_EQ(joined(problems_of(f)), "");
  }
  ASSERT_EQ(put(i), REC_OK);
  EXPECT_EQ(f.pagesWritten, 6);
  EXPECT_EQ(joined(problems_of(f)), "");
  ASSERT_EQ(rec_close(&f), REC_OK);
}

TEST_F(RecFault, IoErrorOnAnyWrite) {
  build(80);
  Bytes base = fx_read(kPath);
  // -102: an operation that could not first complete the copy into place
  // that an earlier one left unfinished.
  const std::set<int16_t> allowed = {REC_OK, REC_NOT_FOUND, REC_EWRITE, REC_ESHORTWRITE,
                                     REC_EFILELOCK};
  int cleanOnce = 0, cleanAlways = 0, runs = 0;
  for (bool once : {true, false}) {
    for (int n = 0; n < 120; n += 2) {
      SCOPED_TRACE(testing::Message() << "write " << n << (once ? " once" : " onwards"));
      fx_write(kPath, base);
      ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
      rng.seed(static_cast<unsigned>(n));
      dos_fault_set({n, DOS_EWRITE, false, once});
      bool failed = false;
      for (int i = 0; i < 40; i++) {
        int16_t r = busy_op(*this, i);
        EXPECT_TRUE(allowed.count(r)) << "operation " << i << " gave " << r;
        failed = failed || r < REC_NOT_FOUND;
      }
      dos_fault_clear();
      if (!once) {
        EXPECT_TRUE(failed);
      }
      if (rec_close(&f) != REC_OK) {
        EXPECT_EQ(rec_close(&f), REC_OK);  // the header write-back again
      }
      ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
      read_all(1);
      read_all(IX_RECORDS);
      bool clean = problems_of(f, tb.t).empty();
      (once ? cleanOnce : cleanAlways) += clean;
      runs++;
      ASSERT_EQ(rec_close(&f), REC_OK);
    }
  }
  // Every operation is whole or not there: the file always comes out sound.
  EXPECT_EQ(cleanOnce + cleanAlways, runs);
}

}  // namespace

namespace {

// The header fields and the pages in use of a file: without the change
// serial and the reserve, which a failed split may leave grown.
Bytes in_use(Bytes img) {
  put32(&img[HDR_SERIAL], 0);
  put16(&img[HDR_PAGES_WRITTEN], 0);
  img.resize(static_cast<size_t>(get16(&img[HDR_NEXT_FREE]) + 1) * PAGE_SIZE);
  return img;
}

TEST_F(RecFault, FailedWriteDuringALeafSplitIsTakenBack) {
  ASSERT_EQ(rec_create(&f, kPath, work, sizeof work), REC_OK);
  int i = 0;
  auto put = [&](int n) {
    std::string k = "k" + std::to_string(10000 + n);
    set_entry(f, 1, k.c_str(), 1);
    return ix_insert(&f, REC_INS_NEW);
  };
  ASSERT_EQ(put(i++), REC_OK);
  // The first split grows the root; the second adds reserve pages first.
  for (int split = 0; split < 2; split++) {
    for (;;) {
      Bytes leaf = fx_read(kPath);
      if (pg_free(leaf.data() + (f.curPage[1] + 1) * PAGE_SIZE) < 14) break;
      ASSERT_EQ(put(i++), REC_OK);
    }
    // A failure at each write of the split's commit, from the same start:
    // before the record is in the journal the insertion is refused and gone
    // whole; after it, it has happened (the next operation completes the
    // copy into place).
    ASSERT_EQ(rec_close(&f), REC_OK);
    Bytes file = fx_read(kPath), journal = fx_read("C:\\F.TAV.JNL");
    ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
    dos_record(true);
    ASSERT_EQ(put(i), REC_OK);
    int writes = 0;
    for (const DosIoEvent& e : dos_recorded()) writes += e.kind == DosIoEvent::kWrite;
    dos_record(false);
    ASSERT_EQ(rec_close(&f), REC_OK);
    int failures = 0, kept = 0;
    for (int n = 0; n < writes; n++) {
      SCOPED_TRACE(testing::Message() << "split " << split << " write " << n);
      fx_write(kPath, file);
      fx_write("C:\\F.TAV.JNL", journal);
      ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
      dos_fault_set({n, DOS_EWRITE, false, true});
      int16_t r = put(i);
      dos_fault_clear();
      EXPECT_TRUE(r == REC_OK || r == REC_EWRITE || r == REC_ESHORTWRITE) << r;
      EXPECT_EQ(joined(problems_of(f)), "");
      std::string k = "k" + std::to_string(10000 + i);
      set_entry(f, 1, k.c_str(), 1);
      bool there = ix_find(&f) == REC_OK;
      EXPECT_EQ(there, r == REC_OK);
      if (r == REC_OK) {
        kept++;
      } else {
        failures++;
        EXPECT_EQ(in_use(fx_read(kPath)), in_use(file));
      }
      ASSERT_EQ(rec_close(&f), REC_OK);
    }
    EXPECT_GE(kept, 2);      // the page writes into place
    EXPECT_GE(failures, 1);  // the journal's write
    fx_write(kPath, file);
    fx_write("C:\\F.TAV.JNL", journal);
    ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
    ASSERT_EQ(put(i), REC_OK);
    i++;
    EXPECT_EQ(joined(problems_of(f)), "");
  }
  EXPECT_EQ(f.height, 2);
  EXPECT_EQ(f.nextFreePage, 4);
  EXPECT_EQ(f.pagesWritten, 6);
  ASSERT_EQ(rec_close(&f), REC_OK);
}

// The journal beside a file: made with the file's owner, group and
// permissions (a root program's journal stays usable by the file's owner);
// one that a program killed while it made it left short is made again to
// its size; on a disk without room for the size set, it is made as large as
// the operation needs, and when even that is missing the operation is
// refused with the room it needs said.
struct RecJournalFile : RecFault {
  std::string filePath = dir.root + "/F.TAV", journalPath = dir.root + "/F.TAV.JNL";
  void TearDown() override {
    RecFault::TearDown();
    rec_set_journal_size(4 * 1024 * 1024);
  }
  static struct stat stat_of(const std::string& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st;
  }
};

TEST_F(RecJournalFile, TakesTheOwnerAndModeOfTheFile) {
  build(3);
  bool root = geteuid() == 0;
  for (mode_t mode : {0600, 0640, 0664}) {
    ASSERT_EQ(chmod(filePath.c_str(), mode), 0);
    if (root) {
      ASSERT_EQ(chown(filePath.c_str(), 4242, 4343), 0);
    }
    ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
    ASSERT_EQ(add(100 + static_cast<int>(mode)), REC_OK);
    struct stat st = stat_of(journalPath);
    EXPECT_EQ(st.st_mode & 07777, mode);
    if (root) {
      EXPECT_EQ(st.st_uid, 4242u);
      EXPECT_EQ(st.st_gid, 4343u);
    }
    ASSERT_EQ(rec_close(&f), REC_OK);
  }
}

TEST_F(RecJournalFile, ACutJournalIsMadeAgainToItsSize) {
  rec_set_journal_size(256 * 1024);
  build(3);
  // The zeros of a new journal, cut off after 96 KiB.
  FILE* j = fopen(journalPath.c_str(), "wb");
  ASSERT_NE(j, nullptr);
  std::string zeros(96 * 1024, '\0');
  fwrite(zeros.data(), 1, zeros.size(), j);
  fclose(j);
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  ASSERT_EQ(add(10), REC_OK);
  EXPECT_EQ(stat_of(journalPath).st_size, 256 * 1024);
  // A journal that holds records keeps its size.
  rec_set_journal_size(512 * 1024);
  ASSERT_EQ(add(11), REC_OK);
  EXPECT_EQ(stat_of(journalPath).st_size, 256 * 1024);
  ASSERT_EQ(rec_close(&f), REC_OK);
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  EXPECT_EQ(rec_find(&f, 1, "key11", 'S', REC_FIND_EQ), REC_OK);
  EXPECT_EQ(joined(problems_of(f, tb.t)), "");
  ASSERT_EQ(rec_close(&f), REC_OK);
}

TEST_F(RecJournalFile, SizedToWhatTheDiskHolds) {
  build(3);
  Bytes before = fx_read(kPath);
  rec_set_journal_size(16 * 1024 * 1024);
  // A program whose files may grow to `limit` bytes: a disk with that room.
  auto run = [&](rlim_t limit, bool fits) {
    return wait_for(spawn_on(kPath, 'E', [&](RecFile& g) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {limit, limit};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return false;
      tb.set("key50", "d1", "key50x", std::string(500, 'n'), 50);
      int16_t r = rec_add(&g, tb.t);
      RecJournalInfo info;
      if (rec_journal_info(&g, &info) != REC_OK) return false;
      if (fits) return r == REC_OK && info.needBytes == 0;
      // Refused, saying the room it needs: a small journal's at least.
      return r == REC_EWRITE && info.needBytes >= 64 * 1024 && info.needBytes <= 128 * 1024;
    }));
  };
  EXPECT_EQ(run(48 * 1024, false), 0);
  EXPECT_EQ(fx_read(kPath), before);
  EXPECT_EQ(run(2 * 1024 * 1024, true), 0);
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  EXPECT_EQ(rec_find(&f, 1, "key50", 'S', REC_FIND_EQ), REC_OK);
  EXPECT_EQ(joined(problems_of(f, tb.t)), "");
  ASSERT_EQ(rec_close(&f), REC_OK);
}

}  // namespace
