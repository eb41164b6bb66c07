// Tests of the shared access mode: user slots, the file lock and its waits,
// record locks held by one user against another's replace and delete, the
// commit marker and the commit by closing and reopening, cursors that go on
// over another user's changes — with two blocks of one program (two open
// files lock like two users) and with real processes, one of them killed
// while it holds the file lock and a record lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "dos.h"
#include "fixture.h"
#include "recfile_internal.h"
#include "writer.h"

namespace {

const char* kPath = "C:\\SH.TAV";

struct RecShared : ::testing::Test {
  FxDir dir;
  RecFile a{}, b{};
  uint8_t workA[1800], workB[1800];
  RecTable ta, tb;
  void SetUp() override {
    ASSERT_EQ(rec_create(&a, kPath, workA, sizeof workA), REC_OK);
    ASSERT_EQ(rec_close(&a), REC_OK);
  }
  void TearDown() override {
    for (RecFile* f : {&a, &b})
      if (rec_is_open(f)) rec_close(f);
    dos_set_sleep_hook(nullptr);
    dos_set_version(0);
    rec_set_cache_pages(CACHE_DEFAULT_PAGES);
  }
  void open_both() {
    ASSERT_EQ(rec_open_mode(&a, kPath, workA, sizeof workA, 'S'), REC_OK);
    ASSERT_EQ(rec_open_mode(&b, kPath, workB, sizeof workB, 'S'), REC_OK);
  }
  static bool add(RecFile& f, RecTable& t, const std::string& key, const std::string& text = "") {
    t.set(key, key.substr(0, 1), key + "#", text.empty() ? "text of " + key : text);
    return rec_add(&f, t.t) == REC_OK;
  }
  static std::string text_of(RecFile& f, RecTable& t, const std::string& key) {
    if (rec_find(&f, 1, key.c_str(), 'S', REC_FIND_EQ) != REC_OK) return "(none)";
    if (rec_read(&f, t.t) != REC_OK) return "(unreadable)";
    return t.v.text;
  }
  // The entries of index 17, as (owner slot, record number).
  static std::set<std::pair<int, int32_t>> lock_entries(RecFile& f) {
    std::set<std::pair<int, int32_t>> out;
    uint8_t d[2];
    set_entry(f, IX_LOCKS, "", 0, d, 2);
    for (int16_t r = ix_first(&f); r == REC_OK; r = ix_next(&f)) {
      out.insert({get16(d), f.recNo});
      set_entry(f, IX_LOCKS, "", 0, d, 2);
    }
    return out;
  }
};

TEST_F(RecShared, EachUserTakesTheFirstFreeSlot) {
  open_both();
  EXPECT_EQ(a.mode, 'S');
  EXPECT_EQ(a.slot, 0);
  EXPECT_EQ(b.slot, 1);
  ASSERT_EQ(rec_close(&a), REC_OK);
  ASSERT_EQ(rec_open_mode(&a, kPath, workA, sizeof workA, 'S'), REC_OK);
  EXPECT_EQ(a.slot, 0);
  ASSERT_EQ(rec_close(&a), REC_OK);
  ASSERT_EQ(rec_close(&b), REC_OK);

  // All 128 slot bytes held by others: no open.
  int h = dos_open(kPath, DOS_O_RDWR | DOS_SH_DENYNONE);
  ASSERT_GE(h, 0);
  for (int i = 0; i < 128; i++) ASSERT_EQ(dos_try_lock(h, HDR_SLOTS + i), 0);
  EXPECT_EQ(rec_open_mode(&a, kPath, workA, sizeof workA, 'S'), REC_NOT_FOUND);
  EXPECT_FALSE(rec_is_open(&a));
  dos_close(h);
  ASSERT_EQ(rec_open_mode(&a, kPath, workA, sizeof workA, 'S'), REC_OK);
}

TEST_F(RecShared, EachUserSeesTheOthersChanges) {
  // With the default cache, the ten buffers of old (the two blocks share
  // them) and none at all.
  for (int32_t pages : {CACHE_DEFAULT_PAGES, CACHE_BUFFERS, 0}) {
    SCOPED_TRACE(pages);
    ASSERT_EQ(rec_set_cache_pages(pages), REC_OK);
    std::filesystem::remove(dir.root + "/SH.TAV");
    ASSERT_EQ(rec_create_mode(&a, kPath, workA, sizeof workA, 'S'), REC_OK);
    ASSERT_EQ(rec_open_mode(&b, kPath, workB, sizeof workB, 'S'), REC_OK);
    ASSERT_TRUE(add(a, ta, "k1", "first"));
    EXPECT_EQ(text_of(b, tb, "k1"), "first");
    // b has the pages cached; a replaces and adds.
    ASSERT_EQ(rec_find(&a, 1, "k1", 'S', REC_FIND_EQ), REC_OK);
    ta.set("k1", "k", "k1#", "second");
    ASSERT_EQ(rec_update(&a, ta.t), REC_OK);
    for (int i = 0; i < 60; i++) ASSERT_TRUE(add(a, ta, "m" + std::to_string(100 + i)));
    EXPECT_EQ(text_of(b, tb, "k1"), "second");
    EXPECT_EQ(text_of(b, tb, "m159"), "text of m159");
    // b stands on an entry that a deletes: b's cursor is in its gap then,
    // and a step goes on from there.
    set_entry(b, 1, "m110", 0);
    ASSERT_EQ(ix_find(&b), REC_GREATER_RECNO);
    ASSERT_EQ(rec_find(&a, 1, "m110", 'S', REC_FIND_EQ), REC_OK);
    ASSERT_EQ(rec_delete(&a, ta.t), REC_OK);
    b.keyNo = 1;
    EXPECT_EQ(ix_current(&b), REC_NOT_FOUND);
    EXPECT_EQ(ix_lock(&b), REC_ENOCURRENT);
    ASSERT_EQ(rec_move(&b, 1, REC_MOVE_NEXT), REC_OK);
    EXPECT_STREQ(b.key, "m111");
    // b walks index 1 while a deletes the record after b's and adds one
    // behind the last.
    ASSERT_EQ(rec_find(&b, 1, "m120", 'S', REC_FIND_EQ), REC_OK);
    ASSERT_EQ(rec_find(&a, 1, "m121", 'S', REC_FIND_EQ), REC_OK);
    ASSERT_EQ(rec_delete(&a, ta.t), REC_OK);
    ASSERT_EQ(rec_move(&b, 1, REC_MOVE_NEXT), REC_OK);
    EXPECT_STREQ(b.key, "m122");
    ASSERT_EQ(rec_find(&b, 1, "m159", 'S', REC_FIND_EQ), REC_OK);
    EXPECT_EQ(rec_move(&b, 1, REC_MOVE_NEXT), REC_NOT_FOUND);
    ASSERT_TRUE(add(a, ta, "z"));
    ASSERT_EQ(rec_move(&b, 1, REC_MOVE_NEXT), REC_OK);
    EXPECT_STREQ(b.key, "z");
    ASSERT_EQ(rec_move(&b, 1, REC_MOVE_PREV), REC_OK);
    EXPECT_STREQ(b.key, "m159");
    ASSERT_EQ(rec_close(&a), REC_OK);
    EXPECT_EQ(joined(problems_of(b, tb.t)), "");
    ASSERT_EQ(rec_close(&b), REC_OK);
  }
}

TEST_F(RecShared, APageReadWithoutTheFileLockDropsStalePages) {
  open_both();
  ASSERT_TRUE(add(a, ta, "k1"));
  uint8_t before[PAGE_SIZE], after[PAGE_SIZE];
  ASSERT_EQ(pg_read(&b, 0, before), REC_OK);  // b has the root leaf cached
  ASSERT_TRUE(add(a, ta, "k2"));
  ASSERT_EQ(b.fileLock, 'U');
  ASSERT_EQ(pg_read(&b, 0, after), REC_OK);
  Bytes img = fx_read(kPath);
  EXPECT_EQ(memcmp(after, img.data() + PAGE_SIZE, PAGE_SIZE), 0);
  EXPECT_NE(memcmp(before, after, PAGE_SIZE), 0);
  EXPECT_EQ(b.serial, a.serial);
}

TEST_F(RecShared, ARecordLockRefusesTheOtherUsersChanges) {
  open_both();
  ASSERT_TRUE(add(a, ta, "k1"));
  ASSERT_TRUE(add(a, ta, "k2"));
  ASSERT_EQ(rec_find(&a, 1, "k1", 'S', REC_FIND_EQ), REC_OK);
  ASSERT_EQ(rl_lock(&a), REC_OK);
  int32_t locked = a.curRecord;
  EXPECT_EQ(a.lockedRecord, locked);
  EXPECT_EQ(rl_test(&a), REC_LOCKED_SELF);
  EXPECT_EQ(lock_entries(b), (std::set<std::pair<int, int32_t>>{{a.slot, locked}}));

  ASSERT_EQ(rec_find(&b, 1, "k1", 'S', REC_FIND_EQ), REC_OK);
  EXPECT_EQ(rl_test(&b), REC_LOCKED_OTHER);
  EXPECT_EQ(rl_lock(&b), REC_LOCKED_OTHER);
  tb.set("k1", "k", "k1#", "b's");
  EXPECT_EQ(rec_update(&b, tb.t), REC_ELOCKREFUSED);
  EXPECT_EQ(rec_delete(&b, tb.t), REC_ELOCKREFUSED);
  set_entry(b, IX_RECORDS, "", locked);
  EXPECT_EQ(ix_delete(&b), REC_LOCKED_OTHER);
  // The other record is free to change; reading the locked one is too.
  EXPECT_EQ(text_of(b, tb, "k1"), "text of k1");
  ASSERT_EQ(rec_find(&b, 1, "k2", 'S', REC_FIND_EQ), REC_OK);
  EXPECT_EQ(rec_delete(&b, tb.t), REC_OK);

  // The owner replaces it: the lock goes with the replacement.
  ASSERT_EQ(rec_find(&a, 1, "k1", 'S', REC_FIND_EQ), REC_OK);
  ASSERT_EQ(rl_lock(&a), REC_OK);
  ta.set("k1", "k", "k1#", "a's");
  ASSERT_EQ(rec_update(&a, ta.t), REC_OK);
  EXPECT_NE(a.curRecord, locked);
  EXPECT_EQ(a.lockedRecord, a.curRecord);
  EXPECT_EQ(lock_entries(b), (std::set<std::pair<int, int32_t>>{{a.slot, a.curRecord}}));
  ASSERT_EQ(rec_find(&b, 1, "k1", 'S', REC_FIND_EQ), REC_OK);
  EXPECT_EQ(rec_update(&b, tb.t), REC_ELOCKREFUSED);

  ASSERT_EQ(rl_unlock(&a), REC_OK);
  EXPECT_EQ(rl_test(&b), REC_NOT_LOCKED);
  tb.set("k1", "k", "k1#", "b's");
  EXPECT_EQ(rec_update(&b, tb.t), REC_OK);
  EXPECT_EQ(text_of(a, ta, "k1"), "b's");
  EXPECT_EQ(lock_entries(a).size(), 0u);

  // A lock is released at close, and with the record deleted.
  ASSERT_EQ(rec_find(&b, 1, "k1", 'S', REC_FIND_EQ), REC_OK);
  ASSERT_EQ(rl_lock(&b), REC_OK);
  ASSERT_EQ(rec_close(&b), REC_OK);
  EXPECT_EQ(lock_entries(a).size(), 0u);
  ASSERT_EQ(rec_find(&a, 1, "k1", 'S', REC_FIND_EQ), REC_OK);
  ASSERT_EQ(rl_lock(&a), REC_OK);
  ASSERT_EQ(rec_delete(&a, ta.t), REC_OK);
  EXPECT_EQ(lock_entries(a).size(), 0u);
  EXPECT_EQ(joined(problems_of(a, ta.t)), "");
}

TEST_F(RecShared, LocksOnKeyEntries) {
  open_both();
  ASSERT_TRUE(add(a, ta, "k1"));
  set_entry(a, 1, "k1", 0);
  ASSERT_EQ(ix_find(&a), REC_GREATER_RECNO);
  EXPECT_EQ(ix_test_lock(&a), REC_NOT_LOCKED);
  ASSERT_EQ(ix_lock(&a), REC_OK);
  EXPECT_EQ(ix_test_lock(&a), REC_LOCKED_SELF);
  set_entry(b, 1, "k1", 0);
  ASSERT_EQ(ix_find(&b), REC_GREATER_RECNO);
  EXPECT_EQ(ix_test_lock(&b), REC_LOCKED_OTHER);
  b.keyNo = 1;
  EXPECT_EQ(ix_delete_current(&b), REC_ELOCKREFUSED);
  // Moving the cursor releases the lock.
  a.keyNo = 1;
  ASSERT_EQ(ix_next(&a), REC_NOT_FOUND);
  b.keyNo = 1;
  EXPECT_EQ(ix_test_lock(&b), REC_NOT_LOCKED);
  EXPECT_EQ(ix_unlock(&b), REC_OK);
}

// The sleep hook of the lock waits: counts the waits, and after `release`
// of them lets go of the byte the test's own handle holds.
int g_sleeps = 0, g_release = 0, g_holder = -1;
void counted_sleep(int) {
  if (++g_sleeps == g_release) dos_unlock(g_holder, HDR_ROOT);
}

TEST_F(RecShared, AnOperationWaitsForTheFileLockPastADeadlockReport) {
  open_both();
  ASSERT_TRUE(add(a, ta, "k1"));
  // Another user holds the file lock for longer than the platform's ten
  // tries: the engine asks again after the deadlock report.
  g_holder = dos_open(kPath, DOS_O_RDWR | DOS_SH_DENYNONE);
  ASSERT_GE(g_holder, 0);
  ASSERT_EQ(dos_lock(g_holder, HDR_ROOT), 0);
  g_sleeps = 0;
  g_release = 14;
  dos_set_sleep_hook(counted_sleep);
  EXPECT_EQ(text_of(b, tb, "k1"), "text of k1");
  EXPECT_EQ(g_sleeps, 14);
  EXPECT_EQ(b.fileLock, 'U');
  dos_close(g_holder);
}

TEST_F(RecShared, ACommitMarkerLeftBehindIsWaitedForThenCleared) {
  int h = dos_open(kPath, DOS_O_RDWR);
  ASSERT_GE(h, 0);
  uint8_t m[2];
  put16(m, COMMIT_MARKER);
  ASSERT_EQ(dos_pwrite(h, m, 2, HDR_COMMIT), 2);
  dos_close(h);
  // An exclusive open does not look at it.
  ASSERT_EQ(rec_open(&a, kPath, workA, sizeof workA), REC_OK);
  ASSERT_EQ(rec_close(&a), REC_OK);
  EXPECT_EQ(fx_read(kPath)[HDR_COMMIT], 0xBD);
  ASSERT_EQ(rec_open_mode(&a, kPath, workA, sizeof workA, 'S'), REC_OK);
  Bytes img = fx_read(kPath);
  EXPECT_EQ(img[HDR_COMMIT], 0);
  EXPECT_EQ(img[HDR_COMMIT + 1], 0);
}

TEST_F(RecShared, WithoutAFileCommitAGrownFileIsClosedAndReopened) {
  // DOS 3.20: byte-range locks, no file commit.
  dos_set_version(0x0314);
  open_both();
  int16_t fdBefore = a.fd;
  int pagesBefore = a.pagesWritten;
  for (int i = 0; i < 40; i++)
    ASSERT_TRUE(add(a, ta, "k" + std::to_string(100 + i), std::string(600, 'x')));
  EXPECT_GT(a.pagesWritten, pagesBefore);
  EXPECT_NE(a.fd, fdBefore);  // the handle was closed and the file opened again
  EXPECT_EQ(a.slot, 0);       // and the slot taken again
  EXPECT_EQ(fx_read(kPath)[HDR_COMMIT], 0);
  EXPECT_EQ(text_of(b, tb, "k139"), std::string(600, 'x'));
  ASSERT_EQ(rec_close(&b), REC_OK);
  ASSERT_EQ(rec_open_mode(&b, kPath, workB, sizeof workB, 'S'), REC_OK);
  EXPECT_EQ(b.slot, 1);
  ASSERT_EQ(rec_close(&a), REC_OK);
  EXPECT_EQ(joined(problems_of(b, tb.t)), "");
}

// ---- Real processes ------------------------------------------------------------------

struct RecSharedProcess : RecShared {
  template <typename Fn>
  pid_t spawn(Fn fn) {
    return spawn_on(kPath, 'S', fn);
  }
};

TEST_F(RecSharedProcess, TwoProgramsAddReplaceAndDeleteInOneFile) {
  const int n = 200;
  auto writer = [&](char tag) {
    return spawn([tag](RecFile& g) {
      RecTable t;
      for (int i = 0; i < n; i++) {
        std::string k = std::string(1, tag) + std::to_string(1000 + i * 37 % n);
        if (!add(g, t, k)) return false;
        if (i % 4 == 1) {  // replace
          if (rec_find(&g, 1, k.c_str(), 'S', REC_FIND_EQ) != REC_OK) return false;
          t.set(k, "r", k + "#", "replaced " + k);
          if (rec_update(&g, t.t) != REC_OK) return false;
        } else if (i % 4 == 2) {  // delete
          if (rec_find(&g, 1, k.c_str(), 'S', REC_FIND_EQ) != REC_OK) return false;
          if (rec_delete(&g, t.t) != REC_OK) return false;
        }
      }
      return true;
    });
  };
  pid_t p = writer('a'), q = writer('b');
  EXPECT_EQ(wait_for(p), 0);
  EXPECT_EQ(wait_for(q), 0);
  ASSERT_EQ(rec_open_mode(&a, kPath, workA, sizeof workA, 'S'), REC_OK);
  EXPECT_EQ(joined(problems_of(a, ta.t)), "");
  for (char tag : {'a', 'b'}) {
    for (int i = 0; i < n; i++) {
      std::string k = std::string(1, tag) + std::to_string(1000 + i * 37 % n);
      std::string want = i % 4 == 1 ? "replaced " + k : i % 4 == 2 ? "(none)" : "text of " + k;
      EXPECT_EQ(text_of(a, ta, k), want) << k;
    }
  }
  EXPECT_EQ(lock_entries(a).size(), 0u);
}

TEST_F(RecSharedProcess, AProgramKilledHoldingTheFileLockAndARecordLock) {
  ASSERT_EQ(rec_open_mode(&a, kPath, workA, sizeof workA, 'S'), REC_OK);
  ASSERT_TRUE(add(a, ta, "k1"));
  ASSERT_TRUE(add(a, ta, "k2"));
  // The child locks a record, enters an operation (holding the file lock)
  // and tells; then it is killed.
  auto locker = [&](const char* key) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = spawn([&](RecFile& g) {
      close(fds[0]);
      if (rec_find(&g, 1, key, 'S', REC_FIND_EQ) != REC_OK || rl_lock(&g) != REC_OK) return false;
      if (op_begin_write(&g) != REC_OK || g.fileLock != 'L') return false;
      int16_t slot = g.slot;
      if (write(fds[1], &slot, sizeof slot) != sizeof slot) return false;
      pause();
      return false;
    });
    close(fds[1]);
    int16_t slot = -1;
    EXPECT_EQ(read(fds[0], &slot, sizeof slot), static_cast<ssize_t>(sizeof slot));
    close(fds[0]);
    kill(pid, SIGKILL);
    EXPECT_EQ(wait_for(pid), 128 + SIGKILL);
    return slot;
  };
  int16_t dead = locker("k1");
  EXPECT_EQ(dead, 1);
  // The others go on; the dead program's lock is in the file ...
  EXPECT_EQ(text_of(a, ta, "k1"), "text of k1");
  EXPECT_EQ(lock_entries(a).size(), 1u);
  // ... until the next user of its slot opens the file.
  ASSERT_EQ(rec_open_mode(&b, kPath, workB, sizeof workB, 'S'), REC_OK);
  EXPECT_EQ(b.slot, dead);
  EXPECT_EQ(lock_entries(a).size(), 0u);
  ASSERT_EQ(rec_close(&b), REC_OK);

  // Or until another user finds the owner's slot free.
  dead = locker("k2");
  EXPECT_EQ(lock_entries(a).size(), 1u);
  ASSERT_EQ(rec_find(&a, 1, "k2", 'S', REC_FIND_EQ), REC_OK);
  EXPECT_EQ(rl_test(&a), REC_NOT_LOCKED);
  EXPECT_EQ(lock_entries(a).size(), 0u);
  ta.set("k2", "k", "k2#", "after");
  EXPECT_EQ(rec_update(&a, ta.t), REC_OK);
  EXPECT_EQ(joined(problems_of(a, ta.t)), "");
}

// A file with any one page damaged opens in shared mode as it opens in
// exclusive mode, and gives the same records: the record locks of index 17
// that a shared open clears need not be readable.
TEST_F(RecShared, ADamagedFileOpensSharedAsExclusive) {
  ASSERT_EQ(rec_open(&a, kPath, workA, sizeof workA), REC_OK);
  for (int i = 0; i < 150; i++) ASSERT_TRUE(add(a, ta, "k" + std::to_string(1000 + i)));
  ASSERT_EQ(rec_close(&a), REC_OK);
  Bytes sound = fx_read(kPath);
  auto keys = [&](RecFile& f, RecTable& t) {
    std::string all;
    for (int16_t r = rec_move_read(&f, 1, REC_MOVE_FIRST, t.t); r == REC_OK;
         r = rec_move_read(&f, 1, REC_MOVE_NEXT, t.t))
      all += std::string(t.v.k1) + " ";
    return all;
  };
  int damaged = 0;
  for (size_t page = 1; page * PAGE_SIZE < sound.size(); page++) {
    SCOPED_TRACE(testing::Message() << "page " << page - 1);
    Bytes img = sound;
    for (int i = 20; i < 120; i++) img[page * PAGE_SIZE + static_cast<size_t>(i)] = 0xFF;
    fx_write(kPath, img);
    int16_t re = rec_open_mode(&a, kPath, workA, sizeof workA, 'E');
    std::string e = re == REC_OK ? keys(a, ta) : "";
    if (re == REC_OK) rec_close(&a);
    fx_write(kPath, img);
    int16_t rs = rec_open_mode(&b, kPath, workB, sizeof workB, 'S');
    EXPECT_EQ(rs, re);
    if (rs == REC_OK) {
      EXPECT_EQ(b.mode, 'S');
      EXPECT_EQ(keys(b, tb), e);
      rec_close(&b);
    }
    damaged++;
  }
  EXPECT_GT(damaged, 3);
}

}  // namespace
