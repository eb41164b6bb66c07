// Tests of one record file used by several programs at once: real processes
// (forked) that each open the file themselves. Two writers adding records
// lose none of them; a reader beside a writer gets only whole, current
// answers, and a walk along an index beside a writer stays in key order; a
// program killed in the middle of its operations leaves a file that the
// next operation of another program finds sound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "damage.h"
#include "dos.h"
#include "fixture.h"
#include "readers.h"
#include "recfile_internal.h"
#include "writer.h"

namespace {

const char* kPath = "C:\\P.TAV";

std::string text_for(const std::string& key) {
  return std::string(100 + key.size() * 13 % 700, key.back()) + key;
}

struct RecProcess : ::testing::Test {
  FxDir dir;
  RecFile f;
  uint8_t work[1800];
  RecTable tb;
  void SetUp() override {
    ASSERT_EQ(rec_create(&f, kPath, work, sizeof work), REC_OK);
    ASSERT_EQ(rec_close(&f), REC_OK);
  }
  void TearDown() override {
    if (rec_is_open(&f)) rec_close(&f);
  }
  template <typename Fn>
  pid_t spawn(Fn fn) {
    return spawn_on(kPath, 'E', fn);
  }
  // Runs `body` in a writer program that reports each acknowledged step by
  // calling ack(n) (n counting up), kills it once `enough` are reported, and
  // returns the last n it reported before it died.
  template <typename Fn>
  int32_t killed_after(int32_t enough, Fn body) {
    int fds[2];
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return 0;
    }
    pid_t w = spawn([&](RecFile& g) {
      close(fds[0]);
      return body(g, [&](int32_t n) { return write(fds[1], &n, sizeof n) == sizeof n; });
    });
    close(fds[1]);
    int32_t acked = 0, v;
    while (acked < enough && read(fds[0], &v, sizeof v) == sizeof v) acked = v;
    kill(w, SIGKILL);
    while (read(fds[0], &v, sizeof v) == sizeof v) acked = v;
    close(fds[0]);
    EXPECT_EQ(wait_for(w), 128 + SIGKILL);
    return acked;
  }
  static bool add(RecFile& g, RecTable& t, const std::string& key) {
    t.set(key, key.substr(0, 1), key + "#", text_for(key), static_cast<int32_t>(key.size()));
    return rec_add(&g, t.t) == REC_OK;
  }
  // Every record: its key 1, with a check that it is whole.
  std::set<std::string> all_keys(bool* whole) {
    std::set<std::string> keys;
    *whole = true;
    RecTable back;
    for (int16_t r = rec_move(&f, 1, REC_MOVE_FIRST); r == REC_OK;
         r = rec_move(&f, 1, REC_MOVE_NEXT)) {
      if (rec_read(&f, back.t) != REC_OK || back.v.text != text_for(back.v.k1)) *whole = false;
      keys.insert(back.v.k1);
    }
    return keys;
  }
};

TEST_F(RecProcess, TwoWritersLoseNothing) {
  const int n = 300;
  auto writer = [&](char tag) {
    return spawn([tag](RecFile& g) {
      RecTable t;
      for (int i = 0; i < n; i++) {
        std::string k = std::string(1, tag) + std::to_string(100000 + i * 7919 % n);
        if (!add(g, t, k)) return false;
        // Replace every fifth again: both programs change pages all over.
        if (i % 5 == 0) {
          if (rec_find(&g, 1, k.c_str(), 'S', REC_FIND_EQ) != REC_OK) return false;
          t.set(k, "x", k + "#", text_for(k), 1);
          if (rec_update(&g, t.t) != REC_OK) return false;
        }
      }
      return true;
    });
  };
  pid_t a = writer('a'), b = writer('b');
  EXPECT_EQ(wait_for(a), 0);
  EXPECT_EQ(wait_for(b), 0);
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  EXPECT_EQ(joined(problems_of(f, tb.t)), "");
  bool whole;
  std::set<std::string> keys = all_keys(&whole);
  EXPECT_TRUE(whole);
  EXPECT_EQ(keys.size(), 2u * n);
  ASSERT_EQ(rec_close(&f), REC_OK);
}

TEST_F(RecProcess, ReaderBesideAWriter) {
  // Records 0 ... 199 are there from the start; the writer adds 200 ...
  // and deletes the even ones below 200.
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  for (int i = 0; i < 200; i++) ASSERT_TRUE(add(f, tb, "k" + std::to_string(1000 + i)));
  ASSERT_EQ(rec_close(&f), REC_OK);
  pid_t w = spawn([](RecFile& g) {
    RecTable t;
    for (int i = 0; i < 400; i++) {
      if (!add(g, t, "k" + std::to_string(1200 + i))) return false;
      if (i % 2 == 0 && i < 200) {
        std::string k = "k" + std::to_string(1000 + i);
        if (rec_find(&g, 1, k.c_str(), 'S', REC_FIND_EQ) != REC_OK || rec_delete(&g, t.t) != REC_OK)
          return false;
      }
    }
    return true;
  });
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  int finds = 0, walks = 0;
  bool writerDone = false;
  while (!writerDone) {
    writerDone = waitpid(w, nullptr, WNOHANG) == w;
    // A find gives the whole record or none; odd records are never deleted.
    for (int i = 1; i < 200; i += 14) {
      std::string k = "k" + std::to_string(1000 + i);
      RecTable back;
      ASSERT_EQ(rec_find(&f, 1, k.c_str(), 'S', REC_FIND_EQ), REC_OK) << k;
      ASSERT_EQ(rec_read(&f, back.t), REC_OK) << k;
      EXPECT_EQ(back.v.text, text_for(k));
      finds++;
    }
    // A walk that goes on while the writer changes pages stays in order.
    std::string prev;
    int steps = 0;
    for (int16_t r = rec_move(&f, 1, REC_MOVE_FIRST); r == REC_OK && steps < 60;
         r = rec_move(&f, 1, REC_MOVE_NEXT), steps++) {
      std::string k = f.key;
      EXPECT_LT(prev, k);
      prev = k;
    }
    walks++;
  }
  bool whole;
  std::set<std::string> keys = all_keys(&whole);
  EXPECT_TRUE(whole);
  EXPECT_EQ(keys.size(), 500u);
  EXPECT_EQ(joined(problems_of(f, tb.t)), "");
  EXPECT_GT(finds, 0);
  EXPECT_GT(walks, 0);
  ASSERT_EQ(rec_close(&f), REC_OK);
}

TEST_F(RecProcess, ReadsAgainAfterChangesByAnotherProgramAndByItself) {
  // Every record read once (reads by record number then know their leaves),
  // then all of them replaced by another program while this one keeps the
  // file open: the record numbers are used again by other records in other
  // leaves, and every read must give the record stored now.
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  std::set<std::string> want;
  for (int i = 0; i < 120; i++) {
    std::string k = "a" + std::to_string(1000 + i);
    ASSERT_TRUE(add(f, tb, k));
    want.insert(k);
  }
  bool whole;
  EXPECT_EQ(all_keys(&whole), want);
  EXPECT_TRUE(whole);
  pid_t w = spawn([](RecFile& g) {
    RecTable t;
    for (int i = 0; i < 120; i++) {
      std::string k = "a" + std::to_string(1000 + i);
      if (rec_find(&g, 1, k.c_str(), 'S', REC_FIND_EQ) != REC_OK || rec_delete(&g, t.t) != REC_OK)
        return false;
      if (!add(g, t, "b" + std::to_string(5000 - i * 7))) return false;
    }
    return true;
  });
  int status = 0;
  ASSERT_EQ(waitpid(w, &status, 0), w);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  want.clear();
  for (int i = 0; i < 120; i++) want.insert("b" + std::to_string(5000 - i * 7));
  EXPECT_EQ(all_keys(&whole), want);
  EXPECT_TRUE(whole);
  // The same through this program's own changes.
  for (int i = 0; i < 120; i += 2) {
    std::string k = "b" + std::to_string(5000 - i * 7);
    ASSERT_EQ(rec_find(&f, 1, k.c_str(), 'S', REC_FIND_EQ), REC_OK);
    ASSERT_EQ(rec_delete(&f, tb.t), REC_OK);
    want.erase(k);
    k = "c" + std::to_string(i);
    ASSERT_TRUE(add(f, tb, k));
    want.insert(k);
  }
  EXPECT_EQ(all_keys(&whole), want);
  EXPECT_TRUE(whole);
  EXPECT_EQ(joined(problems_of(f, tb.t)), "");
  ASSERT_EQ(rec_close(&f), REC_OK);
}

TEST_F(RecProcess, FourReadersBesideAWriterGetOnlyStatesOfTheFile) {
  // Reads run without a lock call against the mapped file (the benchmark
  // runs this for a minute).
  ReadersRun run = readers_beside_writer("C:\\R.TAV", 4, 300, 0);
  EXPECT_EQ(run.failure, "");
  EXPECT_EQ(run.writes, 300);
  EXPECT_GT(run.reads, 4 * 32);
}

TEST_F(RecProcess, KilledWriterLeavesASoundFile) {
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  // The writer reports each acknowledged add through a pipe; it is killed
  // once it has made some.
  int32_t acked = killed_after(150, [](RecFile& g, auto ack) {
    RecTable t;
    for (int32_t i = 0;; i++) {
      if (!add(g, t, "w" + std::to_string(100000 + i))) return false;
      if (!ack(i + 1)) return false;
    }
  });
  // This program goes on with the file it has open.
  EXPECT_EQ(joined(problems_of(f, tb.t)), "");
  bool whole;
  std::set<std::string> keys = all_keys(&whole);
  EXPECT_TRUE(whole);
  EXPECT_GE(keys.size(), static_cast<size_t>(acked));
  EXPECT_LE(keys.size(), static_cast<size_t>(acked) + 1);
  EXPECT_TRUE(add(f, tb, "after"));
  ASSERT_EQ(rec_close(&f), REC_OK);
}

// Reading every page (as tavdb dump does) and then every record, beside a
// writer that adds a record and deletes the oldest, in a view: both
// readings give one state that existed, 20 or 21 consecutive keys.
TEST_F(RecProcess, AViewReadsOneState) {
  auto key = [](int i) { return "k" + std::to_string(100000 + i); };
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  for (int i = 0; i < 20; i++) ASSERT_TRUE(add(f, tb, key(i)));
  ASSERT_EQ(rec_close(&f), REC_OK);
  const int ops = 1500;
  pid_t w = spawn([&](RecFile& g) {
    RecTable t;
    for (int i = 20; i < 20 + ops; i++) {
      if (!add(g, t, key(i))) return false;
      std::string old = key(i - 20);
      if (rec_find(&g, 1, old.c_str(), 'S', REC_FIND_EQ) != REC_OK || rec_delete(&g, t.t) != REC_OK)
        return false;
    }
    return true;
  });
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  int views = 0, bad = 0, status = 0;
  bool writerDone = false;
  while (!writerDone) {
    writerDone = waitpid(w, &status, WNOHANG) == w;
    ASSERT_EQ(rec_view_begin(&f), REC_OK);
    std::set<std::string> paged;
    ASSERT_GE(rec_scan(
                  kPath,
                  [](void* c, const RecScanItem* it) {
                    if (it->code == REC_OK && it->keyNo == 1)
                      static_cast<std::set<std::string>*>(c)->insert(it->key);
                  },
                  &paged),
              0);
    bool whole;
    std::set<std::string> keys = all_keys(&whole);
    EXPECT_EQ(rec_add(&f, tb.t), REC_EPARAM);  // no writes in a view
    ASSERT_EQ(rec_view_end(&f), REC_OK);
    auto num = [](const std::string& k) { return k.size() > 1 ? atoi(k.c_str() + 1) : -1; };
    int lo = keys.empty() ? 0 : num(*keys.begin());
    int hi = keys.empty() ? 0 : num(*keys.rbegin());
    bool one = whole && paged == keys && (keys.size() == 20 || keys.size() == 21) &&
               hi - lo + 1 == static_cast<int>(keys.size());
    if (!one) bad++;
    views++;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(bad, 0) << "of " << views << " views";
  EXPECT_GT(views, 1);
  EXPECT_EQ(rec_view_end(&f), REC_EPARAM);
  ASSERT_EQ(rec_close(&f), REC_OK);
}

// A reader in shared mode beside a writer at full speed is answered after
// at most two operations of the writer: the one running when it asks and
// one that reached the queue for the file lock first. The writer reports
// the change serial after each of its operations; a reader's answer counts
// those that fall between the serial before it asked and the one it saw.
TEST_F(RecProcess, ASharedReaderWaitsForTwoOperationsAtMost) {
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  ASSERT_TRUE(add(f, tb, "key"));
  ASSERT_EQ(rec_close(&f), REC_OK);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int ops = 1000;
  pid_t w = spawn_on(kPath, 'S', [&](RecFile& g) {
    close(fds[0]);
    RecTable t;
    for (int i = 0; i < ops; i++) {
      if (!add(g, t, "w" + std::to_string(100000 + i))) return false;
      int32_t s = g.serial;
      if (write(fds[1], &s, sizeof s) != sizeof s) return false;
    }
    return true;
  });
  close(fds[1]);
  ASSERT_EQ(rec_open_mode(&f, kPath, work, sizeof work, 'S'), REC_OK);
  std::vector<std::pair<int32_t, int32_t>> waits;
  int status = 0;
  while (waitpid(w, &status, WNOHANG) != w) {
    uint8_t h[HDR_SIZE];
    ASSERT_EQ(dos_pread(f.fd, h, HDR_SIZE, 0), HDR_SIZE);
    int32_t before = get32(h + HDR_SERIAL);
    RecTable back;
    ASSERT_EQ(rec_find_read(&f, 1, "key", 'S', REC_FIND_EQ, back.t), REC_OK);
    waits.emplace_back(before, f.serial);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<int32_t> serials;
  int32_t v;
  while (read(fds[0], &v, sizeof v) == sizeof v) serials.push_back(v);
  close(fds[0]);
  ASSERT_EQ(serials.size(), static_cast<size_t>(ops));
  // Answers by the writer operations they waited for. A reader taken off
  // the processor between its look at the serial and its request (a busy
  // machine) counts more: the bound is tested on all but a few.
  long most = 0, over = 0;
  for (const auto& [before, seen] : waits) {
    long n = std::upper_bound(serials.begin(), serials.end(), seen) -
             std::upper_bound(serials.begin(), serials.end(), before);
    most = std::max(most, n);
    over += n > 2;
  }
  printf(
      "shared reader beside a writer: %zu answers, %ld after more than two writer operations, "
      "at most %ld\n",
      waits.size(), over, most);
  EXPECT_GT(waits.size(), 10u);
  EXPECT_LE(over * 100, static_cast<long>(waits.size()));
  ASSERT_EQ(rec_close(&f), REC_OK);
}

// A writer that commits batches of 20 adds, killed at some moment: the file
// holds every batch it committed and the one in flight whole or not at all.
TEST_F(RecProcess, KilledInABatchLosesTheBatchOnly) {
  const int batch = 20;
  int32_t acked = killed_after(12, [&](RecFile& g, auto ack) {
    RecTable t;
    for (int32_t b = 1;; b++) {
      if (rec_batch_begin(&g) != REC_OK) return false;
      for (int i = 0; i < batch; i++) {
        if (!add(g, t, "w" + std::to_string(100000 + b * batch + i))) return false;
      }
      if (rec_batch_commit(&g) != REC_OK) return false;
      if (!ack(b)) return false;
    }
  });
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  EXPECT_EQ(joined(problems_of(f, tb.t)), "");
  bool whole;
  std::set<std::string> keys = all_keys(&whole);
  EXPECT_TRUE(whole);
  size_t n = keys.size();
  EXPECT_TRUE(n == static_cast<size_t>(acked) * batch ||
              n == static_cast<size_t>(acked + 1) * batch)
      << n << " records, " << acked << " batches acknowledged";
  ASSERT_EQ(rec_close(&f), REC_OK);
}

}  // namespace
