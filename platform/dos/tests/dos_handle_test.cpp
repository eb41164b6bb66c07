// Tests of the handle calls: read, write, seek, create, sharing modes,
// duplication, the one-byte locks (within a process and between two) and the
// injected write faults.
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "dos_temp.h"

namespace {

using DosHandle = DosTemp;
using DosShare = DosTemp;
using DosLock = DosTemp;
using DosFaultTest = DosTemp;

// The position is followed through one ten-byte file: 2, then 2 + 3 = 5, then 10 - 1 = 9. The next
// seek would give 9 - 10 = -1 and is refused.
TEST_F(DosHandle, ReadWriteSeek) {
  int h = dos_create("f.bin");
  ASSERT_GE(h, 0);
  ASSERT_EQ(dos_write(h, "0123456789", 10), 10);
  EXPECT_EQ(dos_seek(h, 2, DOS_SEEK_SET), 2);
  EXPECT_EQ(dos_seek(h, 3, DOS_SEEK_CUR), 5);
  EXPECT_EQ(dos_seek(h, -1, DOS_SEEK_END), 9);
  EXPECT_EQ(dos_seek(h, -10, DOS_SEEK_CUR), -1);  // before 0: refused, position kept
  EXPECT_EQ(dos_last_error(), DOS_EINVFUNC);
  char buf[16] = {};
  // One byte is left at position 9, so reading '9' proves that the refused seek did not move the
  // handle.
  EXPECT_EQ(dos_read(h, buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], '9');
  EXPECT_EQ(dos_read(h, buf, sizeof buf), 0);  // at the end
  EXPECT_EQ(dos_seek(h, 4, DOS_SEEK_SET), 4);
  // With the position at 4, the empty write cuts the ten bytes down to "0123".
  EXPECT_EQ(dos_write(h, "", 0), 0);  // DOS: sets the length here
  ASSERT_EQ(dos_close(h), 0);
  EXPECT_EQ(slurp(c + "/f.bin"), "0123");
  EXPECT_EQ(dos_file_size("F.BIN"), 4);
  // No file was opened since the close, so the number still stands for nothing, and both close and
  // read report a bad handle.
  EXPECT_EQ(dos_close(h), -1);
  EXPECT_EQ(dos_last_error(), DOS_EBADF);
  EXPECT_EQ(dos_read(h, buf, 1), -1);
  EXPECT_EQ(dos_last_error(), DOS_EBADF);

  h = dos_create("F.BIN");  // truncates the existing file
  ASSERT_GE(h, 0);
  ASSERT_EQ(dos_close(h), 0);
  EXPECT_EQ(dos_file_size("f.bin"), 0);
  // Unlike dos_create just above, this refuses an existing name, whatever its case.
  EXPECT_EQ(dos_create_new("f.BIN"), -1);
  EXPECT_EQ(dos_last_error(), DOS_EEXIST);
}

TEST_F(DosHandle, OpenErrors) {
  put("ro.txt", "r");
  chmod((c + "/ro.txt").c_str(), 0444);
  put("dir/x");
  // With the Linux reason each failure stands for (0: the layer's own).
  struct Case {
    const char* path;
    int mode;
    int error;
    int sysError;
  } cases[] = {
      {"none.txt", DOS_O_READ, DOS_ENOFILE, ENOENT},
      {"nodir\\x.txt", DOS_O_READ, DOS_ENOPATH, ENOENT},
      {"ro.txt", DOS_O_WRITE, DOS_EACCES, EACCES},
      {"ro.txt", DOS_O_RDWR, DOS_EACCES, EACCES},
      {"dir", DOS_O_READ, DOS_EACCES, EISDIR},
      {"ro.txt", 3, DOS_EINVFUNC, EINVAL},
      {"ro.txt", 0x50, DOS_EINVFUNC, EINVAL},
      {"Z:\\x", DOS_O_READ, DOS_EINVDRIVE, 0},
  };
  // Both values are compared because one Linux reason can stand for two DOS errors: a missing file
  // and a missing directory are both ENOENT. The Z: row expects 0 directly after a row that left
  // EINVAL, so a failure of the layer's own replaces the earlier reason.
  for (const auto& k : cases) {
    EXPECT_EQ(dos_open(k.path, k.mode), -1) << k.path << " " << k.mode;
    EXPECT_EQ(dos_last_error(), k.error) << k.path << " " << k.mode;
    EXPECT_EQ(dos_last_errno(), k.sysError) << k.path << " " << k.mode;
  }
  // The reason outlives later calls that succeed, until it is cleared.
  EXPECT_EQ(dos_open("dir", DOS_O_READ), -1);
  EXPECT_TRUE(dos_exists("ro.txt"));
  // The DOS error, unlike the Linux reason, is reset by a call that succeeds.
  EXPECT_EQ(dos_last_error(), DOS_OK);
  EXPECT_EQ(dos_last_errno(), EISDIR);
  dos_clear_errno();
  EXPECT_EQ(dos_last_errno(), 0);
  EXPECT_EQ(dos_create("ro.txt"), -1);
  EXPECT_EQ(dos_last_error(), DOS_EACCES);
  // The refused create must not have truncated the file on its way to the error.
  EXPECT_EQ(slurp(c + "/ro.txt"), "r");
  int h = dos_open("RO.TXT", DOS_O_READ);
  ASSERT_GE(h, 0);
  EXPECT_EQ(dos_write(h, "x", 1), -1);
  EXPECT_EQ(dos_last_error(), DOS_EACCES);
  ASSERT_EQ(dos_close(h), 0);
}

TEST_F(DosHandle, DuplicateSharesThePosition) {
  put("f.txt", "abcdef");
  int h = dos_open("f.txt", DOS_O_READ);
  ASSERT_GE(h, 0);
  int d2 = dos_dup(h);
  ASSERT_GE(d2, 0);
  EXPECT_NE(d2, h);
  char ch;
  ASSERT_EQ(dos_read(h, &ch, 1), 1);
  // One position serves both handles: h took 'a', so d2 gets 'b', and after h is closed d2 goes on
  // with 'c'.
  ASSERT_EQ(dos_read(d2, &ch, 1), 1);
  EXPECT_EQ(ch, 'b');
  ASSERT_EQ(dos_close(h), 0);
  ASSERT_EQ(dos_read(d2, &ch, 1), 1);  // the duplicate stays usable
  EXPECT_EQ(ch, 'c');
  ASSERT_EQ(dos_commit(d2), 0);
  ASSERT_EQ(dos_close(d2), 0);
  EXPECT_EQ(dos_commit(d2), -1);
  EXPECT_EQ(dos_last_error(), DOS_EBADF);
}

TEST_F(DosHandle, DiskResetAfterWritesAndCloses) {
  for (int i = 0; i < 40; ++i) {  // more closed files than are kept for the reset
    int h = dos_create(("f" + std::to_string(i)).c_str());
    ASSERT_GE(h, 0);
    ASSERT_EQ(dos_write(h, "x", 1), 1);
    ASSERT_EQ(dos_close(h), 0);
  }
  int open_h = dos_create("open.dat");
  ASSERT_GE(open_h, 0);
  ASSERT_EQ(dos_write(open_h, "y", 1), 1);
  // Called once while a written file is still open and once after it is closed; both must succeed.
  EXPECT_EQ(dos_disk_reset(), 0);
  ASSERT_EQ(dos_close(open_h), 0);
  EXPECT_EQ(dos_disk_reset(), 0);
}

TEST_F(DosShare, ModesBetweenHandles) {
  put("s.dat", "data");
  const int R = DOS_O_READ, W = DOS_O_WRITE, RW = DOS_O_RDWR;
  struct Case {
    int first;
    int second;
    bool allowed;
  } cases[] = {
      {RW | DOS_SH_COMPAT, RW | DOS_SH_COMPAT, true},
      {RW | DOS_SH_DENYNONE, RW | DOS_SH_DENYNONE, true},
      {RW | DOS_SH_COMPAT, RW | DOS_SH_DENYNONE, true},
      {R | DOS_SH_DENYWR, R | DOS_SH_DENYNONE, true},
      {R | DOS_SH_DENYWR, W | DOS_SH_DENYNONE, false},
      {R | DOS_SH_DENYWR, RW | DOS_SH_COMPAT, false},
      {RW | DOS_SH_DENYRW, R | DOS_SH_DENYNONE, false},
      {W | DOS_SH_DENYRD, R | DOS_SH_DENYNONE, false},
      {W | DOS_SH_DENYRD, W | DOS_SH_DENYNONE, true},
      {W | DOS_SH_DENYNONE, R | DOS_SH_DENYWR, false},  // the newcomer denies what is open
      {R | DOS_SH_DENYNONE, R | DOS_SH_DENYWR, true},
  };
  // A pair is allowed only if neither side denies what the other does. R with DENYWR admits a
  // second reader but no writer; W with DENYRD admits a second writer but no reader.
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << k.first << " then " << k.second);
    int a = dos_open("s.dat", k.first);
    ASSERT_GE(a, 0);
    // Spelled differently from the first open, so the modes must be matched by file and not by the
    // text of the name.
    int b = dos_open("S.DAT", k.second);
    if (k.allowed) {
      EXPECT_GE(b, 0);
      // Both handles are closed before the next row; one left open would take part in its check.
      if (b >= 0) dos_close(b);
    } else {
      EXPECT_EQ(b, -1);
      EXPECT_EQ(dos_last_error(), DOS_ESHARE);
    }
    ASSERT_EQ(dos_close(a), 0);
  }
  // A truncating create is refused before it touches a denied file.
  int a = dos_open("s.dat", R | DOS_SH_DENYWR);
  ASSERT_GE(a, 0);
  EXPECT_EQ(dos_create("s.dat"), -1);
  EXPECT_EQ(dos_last_error(), DOS_ESHARE);
  EXPECT_EQ(slurp(c + "/s.dat"), "data");
  ASSERT_EQ(dos_close(a), 0);
}

TEST_F(DosLock, TwoHandlesOfOneProcessLockLikeTwoUsers) {
  put("rec.dat", std::string(1024, '\0'));
  int a = dos_open("rec.dat", DOS_O_RDWR | DOS_SH_DENYNONE);
  int b = dos_open("rec.dat", DOS_O_RDWR | DOS_SH_DENYNONE);
  int third = dos_open("rec.dat", DOS_O_RDWR | DOS_SH_DENYNONE);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(third, 0);
  // The second argument is the offset of the locked byte, so offsets 1 and 2 do not collide.
  ASSERT_EQ(dos_try_lock(a, 1), 0);
  EXPECT_EQ(dos_try_lock(b, 1), -1);
  EXPECT_EQ(dos_last_error(), DOS_ELOCK);
  EXPECT_EQ(dos_try_lock(b, 2), 0);   // one byte only
  EXPECT_EQ(dos_try_lock(a, 1), -1);  // held already by this open file
  EXPECT_EQ(dos_last_error(), DOS_ELOCK);
  EXPECT_EQ(dos_unlock(b, 1), -1);  // not b's
  EXPECT_EQ(dos_last_error(), DOS_ELOCK);

  // Ordinary POSIX record locks would be lost here, since closing any descriptor of a file drops
  // the process's locks on it.
  ASSERT_EQ(dos_close(third), 0);  // closing another handle keeps a's lock
  EXPECT_EQ(dos_try_lock(b, 1), -1);

  int dup_a = dos_dup(a);  // a duplicate is the same user
  ASSERT_GE(dup_a, 0);
  // The lock on byte 1 belongs to the open file that a and dup_a share, so it lasts while dup_a is
  // open and can be released through it.
  ASSERT_EQ(dos_close(a), 0);
  EXPECT_EQ(dos_try_lock(b, 1), -1);
  ASSERT_EQ(dos_unlock(dup_a, 1), 0);
  EXPECT_EQ(dos_try_lock(b, 1), 0);
  // Never unlocked explicitly: the close of dup_a has to free it for b.
  ASSERT_EQ(dos_try_lock(dup_a, 600), 0);
  ASSERT_EQ(dos_write(dup_a, "w", 1), 1);  // kept for the disk reset after its close
  ASSERT_EQ(dos_close(dup_a), 0);          // the last handle ends its locks
  EXPECT_EQ(dos_try_lock(b, 600), 0);
  EXPECT_EQ(dos_try_lock(b, -1), -1);
  EXPECT_EQ(dos_last_error(), DOS_EINVFUNC);
  ASSERT_EQ(dos_close(b), 0);
}

TEST_F(DosLock, BetweenTwoProcesses) {
  put("rec.dat", std::string(1024, '\0'));
  // One pipe carries the child's result to the parent, the other the signal to finish. They put
  // the steps in order without relying on timing.
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Opened after the fork, so the child has an open file of its own and does not share one with
    // the parent.
    int h = dos_open("rec.dat", DOS_O_RDWR | DOS_SH_DENYNONE);
    char r = (h >= 0 && dos_try_lock(h, 512) == 0) ? 'L' : 'F';
    ssize_t ignored = write(to_parent[1], &r, 1);
    ignored = read(to_child[0], &r, 1);  // hold the lock until told
    (void)ignored;
    // Ends the child without running the fixture's teardown or the exit handlers, and keeps it
    // from going on with the parent's checks.
    _exit(0);
  }
  char r = 0;
  // Blocks until the child has tried its lock, so the attempt below surely meets it.
  ASSERT_EQ(read(to_parent[0], &r, 1), 1);
  ASSERT_EQ(r, 'L');
  int h = dos_open("rec.dat", DOS_O_RDWR | DOS_SH_DENYNONE);
  ASSERT_GE(h, 0);
  EXPECT_EQ(dos_try_lock(h, 512), -1);
  EXPECT_EQ(dos_last_error(), DOS_ELOCK);
  EXPECT_EQ(dos_try_lock(h, 513), 0);
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  int status = 0;
  // The byte sent above only starts the child's exit. The lock is certain to be gone once waitpid
  // returns, so the retry must come after it.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(dos_try_lock(h, 512), 0);  // the child's end freed it
  ASSERT_EQ(dos_close(h), 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

TEST_F(DosHandle, AViewShowsWritesOfOtherHandlesAndPrograms) {
  put("v.dat", std::string(1024, '\0'));
  int h = dos_open("v.dat", DOS_O_RDWR | DOS_SH_DENYNONE);
  ASSERT_GE(h, 0);
  const char* v = static_cast<const char*>(dos_map(h, 32));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v, 32), std::string(32, '\0'));
  int other = dos_open("v.dat", DOS_O_RDWR | DOS_SH_DENYNONE);
  ASSERT_GE(other, 0);
  // The arguments are length, then offset: bytes 24 to 26 change, inside the 32 bytes of the view.
  ASSERT_EQ(dos_pwrite(other, "abc", 3, 24), 3);
  EXPECT_EQ(std::string(v + 24, 3), "abc");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // This c is a handle and hides the fixture's path of the same name within the block.
    int c = dos_open("v.dat", DOS_O_RDWR | DOS_SH_DENYNONE);
    // The exit status carries the result, because a failed expectation in the child would not be
    // counted in the parent.
    _exit(c >= 0 && dos_pwrite(c, "xyz", 3, 0) == 3 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(std::string(v, 3), "xyz");
  ASSERT_EQ(dos_close(h), 0);  // the view outlives the handle
  // Offset 31 is the last byte of the view. The pointer stays valid until dos_unmap, which needs
  // the length that was mapped.
  ASSERT_EQ(dos_pwrite(other, "!", 1, 31), 1);
  EXPECT_EQ(v[31], '!');
  dos_unmap(v, 32);
  ASSERT_EQ(dos_close(other), 0);

  // A view may reach past the end: what the file grows to shows in it.
  put("short.dat", "0123456789");
  h = dos_open("short.dat", DOS_O_RDWR);
  ASSERT_GE(h, 0);
  v = static_cast<const char*>(dos_map(h, 1 << 20));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v, 10), "0123456789");
  // The file grows from 10 to 8005 bytes. The view may be read at 8000 only after this write:
  // touching a mapped page that lies wholly past the end of a file raises SIGBUS on Linux.
  ASSERT_EQ(dos_pwrite(h, "grown", 5, 8000), 5);
  EXPECT_EQ(std::string(v + 8000, 5), "grown");
  dos_unmap(v, 1 << 20);
  EXPECT_EQ(dos_map(h + 100, 32), nullptr);
  EXPECT_EQ(dos_last_error(), DOS_EBADF);
  ASSERT_EQ(dos_close(h), 0);
}

// The sleep hook is a plain function that gets only the milliseconds, so its record and its
// instructions are kept in a global. Each part of the test assigns a fresh SleepLog first, or
// earlier waits would count towards release_after.
struct SleepLog {
  std::vector<int> waits;
  int release_after = -1;  // unlock `holder` after this many waits
  int holder = -1;
};
SleepLog g_sleep_log;

void record_sleep(int ms) {
  g_sleep_log.waits.push_back(ms);
  // The wait is recorded before the comparison, so the count includes the current one and is at
  // least 1; the default of -1 never matches. The unlock is fixed to byte 1, the byte the test
  // locks.
  if (int(g_sleep_log.waits.size()) == g_sleep_log.release_after) dos_unlock(g_sleep_log.holder, 1);
}

TEST_F(DosLock, WaitingRetriesThroughTheSleepHook) {
  put("rec.dat", std::string(1024, '\0'));
  int a = dos_open("rec.dat", DOS_O_RDWR | DOS_SH_DENYNONE);
  int b = dos_open("rec.dat", DOS_O_RDWR | DOS_SH_DENYNONE);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  dos_set_sleep_hook(record_sleep);

  g_sleep_log = SleepLog{};
  EXPECT_EQ(dos_lock(a, 1), 0);  // free: no wait
  EXPECT_TRUE(g_sleep_log.waits.empty());

  g_sleep_log = SleepLog{};
  EXPECT_EQ(dos_lock(b, 1), -1);  // ten tries, nine waits of a second
  EXPECT_EQ(dos_last_error(), DOS_EDEADLOCK);
  // No wait follows the last try, hence nine entries of 1000 ms for ten tries. The hook only
  // records them, so no real time passes in it.
  EXPECT_EQ(g_sleep_log.waits, std::vector<int>(9, 1000));

  g_sleep_log = SleepLog{};
  g_sleep_log.release_after = 3;
  g_sleep_log.holder = a;
  // Tries one to three fail and each is followed by a wait. The hook frees the byte in the third,
  // and the fourth try takes it.
  EXPECT_EQ(dos_lock(b, 1), 0);  // freed during the third wait
  EXPECT_EQ(g_sleep_log.waits.size(), 3u);
  // The lock has changed hands: a, which held it before, is now the one refused.
  EXPECT_EQ(dos_try_lock(a, 1), -1);
  ASSERT_EQ(dos_close(a), 0);
  ASSERT_EQ(dos_close(b), 0);
}

TEST_F(DosFaultTest, NthWriteFails) {
  struct Case {
    DosFault fault;
    std::vector<int32_t> results;  // of five writes of 4 bytes
    const char* content;
  } cases[] = {
      {{2, DOS_EDISKFULL, false, false}, {4, 4, -1, -1, -1}, "aaaabbbb"},
      {{0, DOS_EWRITE, false, true}, {-1, 4, 4, 4, 4}, "bbbbccccddddeeee"},
      {{1, DOS_EDISKFULL, true, true}, {4, 2, 4, 4, 4}, "aaaabbccccddddeeee"},
  };
  // The first fault value is the number of writes that still succeed. With 2, the third write
  // fails, and so do the rest because the last flag is false; with that flag true only one write
  // is hit. The third value makes it a short write: 2 of the 4 bytes arrive, giving "aaaabb"
  // before "cccc".
  for (const auto& k : cases) {
    int h = dos_create("log.dat");
    ASSERT_GE(h, 0);
    // Set after the create, so the first of the five writes below is number 0.
    dos_fault_set(k.fault);
    const char* blocks[] = {"aaaa", "bbbb", "cccc", "dddd", "eeee"};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(dos_write(h, blocks[i], 4), k.results[i]) << k.content << " write " << i;
      // A short write returns 2 and is no failure, so the error code is compared only for negative
      // results.
      if (k.results[i] < 0) {
        EXPECT_EQ(dos_last_error(), k.fault.error);
      }
    }
    dos_fault_clear();
    ASSERT_EQ(dos_close(h), 0);
    // A failed write leaves no gap: when the first one fails, "bbbb" starts at offset 0.
    EXPECT_EQ(slurp(c + "/log.dat"), k.content);
  }
}

}  // namespace
