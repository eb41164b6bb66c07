// Tests of crash safety. The DOS layer records every write and flush of a
// run of adds, replacements and deletions that split pages and fill the
// journal several times over; the record file and its journal are then
// rebuilt as a power cut after each write would leave them, under three
// models of the disk: the first N writes reached it; the first N and half of
// the next; what was flushed before the cut plus any subset of the writes
// since. Every rebuilt file must open, verify and hold exactly the records of
// the operations acknowledged before the cut, or those and the interrupted
// one whole. Also: a cut during the recovery itself, and journals that are
// damaged, belong to another file or to another state of this one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "dos.h"
#include "fixture.h"
#include "recfile_internal.h"
#include "writer.h"

namespace {

const char* kPath = "C:\\F.TAV";

// What a record holds, by its unique key 1.
using Records = std::map<std::string, std::string>;

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Files by Linux path; a missing entry is a file that does not exist.
using Disk = std::map<std::string, std::string>;

void put_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void apply(Disk& d, const DosIoEvent& e, size_t part) {
  std::string& f = d[e.path];
  if (e.kind == DosIoEvent::kSize) {
    f.resize(static_cast<size_t>(e.offset), '\0');
  } else if (e.kind == DosIoEvent::kWrite) {
    size_t end = static_cast<size_t>(e.offset) + part;
    if (f.size() < end) f.resize(end, '\0');
    f.replace(static_cast<size_t>(e.offset), part, e.data, 0, part);
  }
}

struct RecCrash : ::testing::Test {
  FxDir dir;
  RecFile f;
  uint8_t work[1800];
  RecTable tb;
  std::string filePath, journalPath;

  void SetUp() override {
    rec_set_journal_size(64 * 1024);  // checkpoints every few operations
    filePath = dir.root + "/F.TAV";
    journalPath = dir.root + "/F.TAV.JNL";
  }
  void TearDown() override {
    dos_record(false);
    dos_fault_clear();
    if (rec_is_open(&f)) rec_close(&f);
    rec_set_journal_size(4 * 1024 * 1024);
  }
  static std::string value(int i, int round) {
    return std::string(static_cast<size_t>(150 + (i * 37 + round * 101) % 900), 'a' + i % 26) +
           std::to_string(round);
  }
  int16_t add(Records& m, int i, int round) {
    std::string k = "key" + std::to_string(1000 + i);
    std::string v = value(i, round);
    tb.set(k, "d" + std::to_string(i % 5), k + "x", v, i);
    int16_t r = rec_add(&f, tb.t);
    if (r == REC_OK) m[k] = v;
    return r;
  }
  int16_t replace(Records& m, int i, int round) {
    std::string k = "key" + std::to_string(1000 + i);
    int16_t r = rec_find(&f, 1, k.c_str(), 'S', REC_FIND_EQ);
    if (r != REC_OK) return r;
    std::string v = value(i, round);
    tb.set(k, "r" + std::to_string(round), k + "y", v, i);
    r = rec_update(&f, tb.t);
    if (r == REC_OK) m[k] = v;
    return r;
  }
  int16_t remove(Records& m, int i) {
    std::string k = "key" + std::to_string(1000 + i);
    int16_t r = rec_find(&f, 1, k.c_str(), 'S', REC_FIND_EQ);
    if (r != REC_OK) return r;
    r = rec_delete(&f, tb.t);
    if (r == REC_OK) m.erase(k);
    return r;
  }
  // The records of the open file, by key 1; false when one cannot be read.
  bool contents(Records* out) {
    out->clear();
    RecTable back;
    int16_t r;
    for (r = rec_move(&f, 1, REC_MOVE_FIRST); r == REC_OK; r = rec_move(&f, 1, REC_MOVE_NEXT)) {
      if (rec_read(&f, back.t) != REC_OK) return false;
      (*out)[back.v.k1] = back.v.text;
    }
    return r == REC_NOT_FOUND;
  }
  Disk snapshot() {
    Disk d;
    for (const std::string& p : {filePath, journalPath}) {
      if (std::ifstream(p).good()) d[p] = slurp(p);
    }
    return d;
  }
  void restore(const Disk& d) {
    for (const std::string& p : {filePath, journalPath}) {
      auto it = d.find(p);
      if (it == d.end()) {
        std::remove(p.c_str());
      } else {
        put_file(p, it->second);
      }
    }
  }
  // Opens the rebuilt files: "" when they recover into the records of
  // states[k] or states[k + 1], else what is wrong.
  std::string check(const std::vector<Records>& states, size_t k) {
    int16_t r = rec_open(&f, kPath, work, sizeof work);
    if (r != REC_OK) return "open gave " + std::to_string(r);
    std::string why = joined(problems_of(f, tb.t));
    Records got;
    if (why.empty() && !contents(&got)) why = "a record cannot be read";
    if (why.empty() && got != states[k] && (k + 1 >= states.size() || got != states[k + 1])) {
      why = "holds " + std::to_string(got.size()) + " records, acknowledged " +
            std::to_string(states[k].size());
    }
    if (rec_close(&f) != REC_OK && why.empty()) why = "close failed";
    return why;
  }
};

// The run: the file and journal before it, the recorded events, the
// records after each acknowledged operation and the event count at which
// each was acknowledged.
struct CutRun {
  Disk before;
  std::vector<DosIoEvent> events;
  std::vector<Records> states;
  std::vector<size_t> acked;
};

// With `batch` operations, the operations in batches of that many (a batch
// the journal cannot hold is committed where it refuses the next one): a
// state is acknowledged when its batch commits.
CutRun record_run(RecCrash& t, int batch = 0) {
  CutRun run;
  Records m;
  EXPECT_EQ(rec_create(&t.f, kPath, t.work, sizeof t.work), REC_OK);
  for (int i = 0; i < 12; i++) EXPECT_EQ(t.add(m, i, 0), REC_OK);
  EXPECT_EQ(rec_close(&t.f), REC_OK);
  run.before = t.snapshot();
  run.states.push_back(m);
  EXPECT_EQ(rec_open(&t.f, kPath, t.work, sizeof t.work), REC_OK);
  dos_record(true);
  Records pending = m;
  int inBatch = 0;
  auto commit = [&] {
    EXPECT_EQ(rec_batch_commit(&t.f), REC_OK);
    m = pending;
    run.states.push_back(m);
    run.acked.push_back(dos_recorded().size());
    inBatch = 0;
  };
  for (int op = 0; op < 30; op++) {
    int i = (op * 7) % 24;
    if (batch > 0 && inBatch == 0) {
      EXPECT_EQ(rec_batch_begin(&t.f), REC_OK);
    }
    Records& into = batch > 0 ? pending : m;
    auto run_op = [&] {
      return op % 5 == 3   ? t.replace(into, i, op)
             : op % 5 == 4 ? t.remove(into, i)
                           : t.add(into, 12 + op, op);
    };
    int16_t r = run_op();
    if (r == REC_EJOURNALROOM && batch > 0) {
      EXPECT_GT(inBatch, 0) << "operation " << op;
      commit();
      EXPECT_EQ(rec_batch_begin(&t.f), REC_OK);
      r = run_op();
    }
    if (r != REC_NOT_FOUND || op % 5 < 3) {  // else nothing to change
      EXPECT_EQ(r, REC_OK) << "operation " << op;
      if (batch == 0) {
        run.states.push_back(m);
        run.acked.push_back(dos_recorded().size());
        continue;
      }
    }
    if (batch > 0 && (++inBatch == batch || op == 29)) commit();
  }
  EXPECT_EQ(rec_close(&t.f), REC_OK);
  run.events = dos_recorded();
  dos_record(false);
  EXPECT_GT(t.f.height, 1);
  return run;
}

// Operations acknowledged once the first n events happened.
size_t acked_by(const CutRun& run, size_t n) {
  size_t k = 0;
  while (k < run.acked.size() && run.acked[k] <= n) k++;
  return k;
}

// The journal's checksum is xxHash64: values from `xxhsum -H1`, the 100
// bytes being "0123456789:;<=>?@A...Z" over and over.
TEST(RecJournal, ChecksumIsXxHash64) {
  std::string cycle;
  for (int i = 0; i < 100; i++) cycle += static_cast<char>('0' + i % 43);
  const std::pair<std::string, uint64_t> cases[] = {
      {"", 0xef46db3751d8e999ULL}, {"abc", 0x44bc2cf5ad770999ULL}, {cycle, 0x86251da36dd11484ULL}};
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(jrn_hash(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0), want)
        << text;
  }
}

// Rebuilds the disk as a power cut after each write of the run would leave
// it, under the three models, and checks each; the counts per model.
void cut_everywhere(RecCrash& t, const CutRun& run, int tried[3], int passed[3]) {
  std::mt19937 rng(3);
  for (int model = 0; model < 3; model++) {
    for (size_t n = 0; n <= run.events.size(); n++) {
      if (n > 0 && run.events[n - 1].kind != DosIoEvent::kWrite && model != 2) continue;
      for (int variant = 0; variant < (model == 2 ? 2 : 1); variant++) {
        Disk d = run.before;
        // Model 2: the last flush of each file before the cut.
        std::map<std::string, size_t> flushed;
        for (size_t i = 0; i < n; i++)
          if (run.events[i].kind == DosIoEvent::kSync) flushed[run.events[i].path] = i;
        for (size_t i = 0; i < n; i++) {
          const DosIoEvent& e = run.events[i];
          if (model == 2) {
            auto it = flushed.find(e.path);
            bool durable = it != flushed.end() && i < it->second;
            if (!durable && rng() % 2 == 0) continue;
          }
          apply(d, e, e.data.size());
        }
        if (model == 1 && n < run.events.size() && run.events[n].kind == DosIoEvent::kWrite)
          apply(d, run.events[n], run.events[n].data.size() / 2);
        t.restore(d);
        tried[model]++;
        std::string why = t.check(run.states, acked_by(run, n));
        if (why.empty()) {
          passed[model]++;
        } else {
          ADD_FAILURE() << "model " << model << ", cut after event " << n << ": " << why;
        }
      }
    }
  }
}

// One flush per commit, a few more for checkpoints and the close.
void expect_one_flush_each(const CutRun& run, const std::string& journalPath) {
  size_t syncs = 0, journalWrites = 0;
  for (const DosIoEvent& e : run.events) {
    syncs += e.kind == DosIoEvent::kSync;
    journalWrites += e.kind == DosIoEvent::kWrite && e.path == journalPath;
  }
  EXPECT_LE(syncs, run.acked.size() * 5 / 4 + 4);  // and the journal made at the first change
  EXPECT_GE(journalWrites, run.acked.size());
}

TEST_F(RecCrash, PowerCutAfterEveryWrite) {
  CutRun run = record_run(*this);
  ASSERT_FALSE(HasFailure());
  expect_one_flush_each(run, journalPath);
  int tried[3] = {0, 0, 0}, passed[3] = {0, 0, 0};
  cut_everywhere(*this, run, tried, passed);
  printf(
      "power cuts: first N writes %d of %d sound; with half of the next %d of %d; "
      "flushed plus any subset %d of %d\n",
      passed[0], tried[0], passed[1], tried[1], passed[2], tried[2]);
  EXPECT_GT(tried[0], 100);
}

// The same run in batches of 8: a cut leaves the file as after some
// committed batch, or the one being committed whole, never part of a batch.
TEST_F(RecCrash, PowerCutInBatches) {
  CutRun run = record_run(*this, 8);
  ASSERT_FALSE(HasFailure());
  EXPECT_GE(run.acked.size(), 4u);  // 30 operations, some batches cut short by the journal
  EXPECT_LT(run.acked.size(), 12u);
  expect_one_flush_each(run, journalPath);
  int tried[3] = {0, 0, 0}, passed[3] = {0, 0, 0};
  cut_everywhere(*this, run, tried, passed);
  printf("power cuts in batches: %d of %d, %d of %d, %d of %d sound\n", passed[0], tried[0],
         passed[1], tried[1], passed[2], tried[2]);
  EXPECT_GT(tried[0], 50);
}

// A batch's operations read their own writes, others see none of them
// until the commit; an abort leaves the file and the block as they were; a
// batch the journal cannot hold refuses the operation that would overflow
// it, which changes nothing; a close commits a running batch.
TEST_F(RecCrash, BatchContract) {
  Records m, back;
  ASSERT_EQ(rec_create(&f, kPath, work, sizeof work), REC_OK);
  for (int i = 0; i < 5; i++) ASSERT_EQ(add(m, i, 0), REC_OK);
  EXPECT_EQ(rec_batch_commit(&f), REC_EPARAM);
  EXPECT_EQ(rec_batch_abort(&f), REC_EPARAM);
  Disk before = snapshot();
  ASSERT_EQ(rec_batch_begin(&f), REC_OK);
  EXPECT_EQ(rec_batch_begin(&f), REC_EPARAM);
  Records inBatch = m;
  for (int i = 5; i < 9; i++) ASSERT_EQ(add(inBatch, i, 0), REC_OK);
  ASSERT_EQ(remove(inBatch, 1), REC_OK);
  ASSERT_TRUE(contents(&back));
  EXPECT_EQ(back, inBatch);
  // Nothing of it has reached the disk (other programs wait for the lock).
  EXPECT_TRUE(snapshot() == before);
  int32_t nextRecNo = f.nextRecNo;
  ASSERT_EQ(rec_batch_abort(&f), REC_OK);
  ASSERT_TRUE(contents(&back));
  EXPECT_EQ(back, m);
  EXPECT_LT(f.nextRecNo, nextRecNo);
  EXPECT_EQ(joined(problems_of(f, tb.t)), "");

  // The 64 KiB journal of this fixture holds some twenty changed pages.
  ASSERT_EQ(rec_batch_begin(&f), REC_OK);
  inBatch = m;
  int16_t r = REC_OK;
  int i = 100;
  for (; i < 400 && r == REC_OK; i++) r = add(inBatch, i, 1);
  EXPECT_EQ(r, REC_EJOURNALROOM);
  int refused = i - 1;
  EXPECT_GT(refused, 105);
  EXPECT_EQ(rec_find(&f, 1, ("key" + std::to_string(1000 + refused)).c_str(), 'S', REC_FIND_EQ),
            REC_NOT_FOUND);
  ASSERT_EQ(rec_batch_commit(&f), REC_OK);
  m = inBatch;
  ASSERT_EQ(rec_batch_begin(&f), REC_OK);
  ASSERT_EQ(add(m, refused, 1), REC_OK);
  ASSERT_EQ(rec_close(&f), REC_OK);  // commits
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  ASSERT_TRUE(contents(&back));
  EXPECT_EQ(back, m);
  EXPECT_EQ(joined(problems_of(f, tb.t)), "");
  ASSERT_EQ(rec_close(&f), REC_OK);
}

TEST_F(RecCrash, CutDuringRecovery) {
  CutRun run = record_run(*this);
  ASSERT_FALSE(HasFailure());
  int recoveries = 0;
  for (size_t n = 1; n < run.events.size(); n += 6) {
    Disk d = run.before;
    for (size_t i = 0; i < n; i++) apply(d, run.events[i], run.events[i].data.size());
    restore(d);
    // The open that recovers, recorded; then cut after each of its writes.
    dos_record(true);
    ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
    std::vector<DosIoEvent> rec = dos_recorded();
    dos_record(false);
    RecJournalInfo info;
    ASSERT_EQ(rec_journal_info(&f, &info), REC_OK);
    ASSERT_EQ(rec_close(&f), REC_OK);
    if (info.found != REC_JRN_REPLAYED) continue;
    recoveries++;
    for (size_t m = 0; m < rec.size(); m++) {
      if (rec[m].kind != DosIoEvent::kWrite) continue;
      Disk cut = d;
      for (size_t i = 0; i < m; i++) apply(cut, rec[i], rec[i].data.size());
      apply(cut, rec[m], rec[m].data.size() / 2);
      restore(cut);
      EXPECT_EQ(check(run.states, acked_by(run, n)), "") << "cut " << n << ", recovery write " << m;
    }
  }
  EXPECT_GT(recoveries, 5);
}

// A program killed after any write of an add, beside one that has the file
// open and goes on with an add of its own; then a crash, and the open that
// recovers. The second program must not build on a file that lacks what the
// journal holds: the recovered file verifies and holds the second add, with
// the first whole or not at all.
TEST_F(RecCrash, ProgramKilledBesideAnother) {
  Records m;
  ASSERT_EQ(rec_create(&f, kPath, work, sizeof work), REC_OK);
  for (int i = 0; i < 40; i++) ASSERT_EQ(add(m, i, 0), REC_OK);
  ASSERT_EQ(rec_close(&f), REC_OK);
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  Disk before = snapshot();
  dos_record(true);
  Records withFirst = m;
  ASSERT_EQ(add(withFirst, 60, 1), REC_OK);  // a split: several pages
  std::vector<DosIoEvent> events = dos_recorded();
  dos_record(false);
  auto die = [](RecFile& g) {  // as a killed program: no close
    jrn_forget(g.fd);
    cache_discard(&g);
    dos_close(g.fd);
    g.state = 'C';
  };
  die(f);
  int cuts = 0;
  for (size_t k = 0; k <= events.size(); k++) {
    if (k > 0 && events[k - 1].kind != DosIoEvent::kWrite) continue;
    restore(before);
    RecFile other{};
    uint8_t otherWork[1800];
    ASSERT_EQ(rec_open(&other, kPath, otherWork, sizeof otherWork), REC_OK);
    Disk d = before;
    for (size_t i = 0; i < k; i++) apply(d, events[i], events[i].data.size());
    restore(d);  // what the killed program's writes left, under the open handle
    // Keys before the killed add's: pages of the tree that it did not touch.
    std::string k2 = "aaa";
    tb.set(k2, "a", k2 + "x", value(7, 7), 7);
    ASSERT_EQ(rec_add(&other, tb.t), REC_OK) << "cut " << k;
    die(other);
    Records a = m, b = withFirst;
    a[k2] = b[k2] = value(7, 7);
    ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
    std::string why = joined(problems_of(f, tb.t));
    Records got;
    if (why.empty() && !contents(&got)) why = "a record cannot be read";
    if (why.empty() && got != a && got != b) why = std::to_string(got.size()) + " records";
    EXPECT_EQ(why, "") << "killed after write " << k;
    ASSERT_EQ(rec_close(&f), REC_OK);
    cuts++;
  }
  EXPECT_GT(cuts, 4);
}

TEST_F(RecCrash, DamagedOrForeignJournal) {
  CutRun run = record_run(*this);
  ASSERT_FALSE(HasFailure());
  // A cut where the journal holds operations the file lacks.
  size_t n = run.acked[run.acked.size() / 2] - 1;
  while (run.events[n].kind != DosIoEvent::kSync || run.events[n].path != journalPath) n--;
  Disk pending = run.before;
  for (size_t i = 0; i <= n; i++) apply(pending, run.events[i], run.events[i].data.size());
  size_t k = acked_by(run, n + 1);

  // The journal of this file beside another file of the same contents as
  // before the run, under another name: not replayed.
  restore(run.before);
  put_file(dir.root + "/G.TAV", run.before.at(filePath));
  put_file(dir.root + "/G.TAV.JNL", pending.at(journalPath));
  ASSERT_EQ(rec_open(&f, "C:\\G.TAV", work, sizeof work), REC_OK);
  RecJournalInfo info;
  ASSERT_EQ(rec_journal_info(&f, &info), REC_OK);
  EXPECT_EQ(info.found, REC_JRN_FOREIGN);
  EXPECT_EQ(joined(problems_of(f, tb.t)), "");
  Records got;
  ASSERT_TRUE(contents(&got));
  EXPECT_EQ(got, run.states[0]);
  ASSERT_EQ(rec_close(&f), REC_OK);

  // The pending journal recovers the operation whose record it holds; with
  // that record damaged the operations before it are what the file holds.
  restore(pending);
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  ASSERT_EQ(rec_journal_info(&f, &info), REC_OK);
  EXPECT_EQ(info.found, REC_JRN_REPLAYED);
  ASSERT_TRUE(contents(&got));
  EXPECT_EQ(got, run.states[k + 1]);
  ASSERT_EQ(rec_close(&f), REC_OK);
  size_t last = n;
  while (run.events[last].kind != DosIoEvent::kWrite || run.events[last].path != journalPath)
    last--;
  std::string j = pending.at(journalPath);
  j[static_cast<size_t>(run.events[last].offset) + run.events[last].data.size() / 2] ^= 0x20;
  Disk damaged = pending;
  damaged[journalPath] = j;
  restore(damaged);
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  EXPECT_EQ(joined(problems_of(f, tb.t)), "");
  ASSERT_TRUE(contents(&got));
  EXPECT_EQ(got, run.states[k]);
  ASSERT_EQ(rec_close(&f), REC_OK);

  // The pending journal beside a file made again under the same name, which
  // none of its records knows: not replayed, and the next change starts a
  // generation of the new file.
  std::remove(filePath.c_str());
  std::remove(journalPath.c_str());
  Records fresh;
  ASSERT_EQ(rec_create(&f, kPath, work, sizeof work), REC_OK);
  ASSERT_EQ(add(fresh, 700, 0), REC_OK);
  ASSERT_EQ(rec_close(&f), REC_OK);
  put_file(journalPath, pending.at(journalPath));
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  ASSERT_EQ(rec_journal_info(&f, &info), REC_OK);
  EXPECT_EQ(info.found, REC_JRN_FOREIGN);
  EXPECT_EQ(joined(problems_of(f, tb.t)), "");
  ASSERT_TRUE(contents(&got));
  EXPECT_EQ(got, fresh);
  ASSERT_EQ(add(fresh, 701, 0), REC_OK);
  std::string afterChange = slurp(journalPath);
  ASSERT_EQ(rec_close(&f), REC_OK);
  // A cut before the close: the new generation carries the change.
  put_file(journalPath, afterChange);
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  ASSERT_TRUE(contents(&got));
  EXPECT_EQ(got, fresh);
  EXPECT_EQ(joined(problems_of(f, tb.t)), "");
  ASSERT_EQ(rec_close(&f), REC_OK);

  // Garbage over the whole journal of a file closed cleanly: the file opens
  // as it was, and the journal is used again.
  restore(run.before);
  std::mt19937 rng(9);
  std::string junk(j.size(), '\0');
  for (char& c : junk) c = static_cast<char>(rng());
  put_file(journalPath, junk);
  EXPECT_EQ(check(run.states, 0), "");
  Records m = run.states[0];
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  ASSERT_EQ(add(m, 500, 1), REC_OK);
  ASSERT_TRUE(contents(&got));
  EXPECT_EQ(got, m);
  ASSERT_EQ(rec_close(&f), REC_OK);
}

// A program killed while it copied an operation into the file (the apply
// mark set, a page of it written), its journal then lost in some way: the
// file opens and reads, every write is refused with -33 and changes
// nothing. With the journal whole, or one never written (the mark went on
// before the journal's first record), the file is completed and used.
TEST_F(RecCrash, HalfAppliedWithoutItsJournal) {
  CutRun run = record_run(*this);
  ASSERT_FALSE(HasFailure());
  // The first page write into the file after a journal flush, late in the run.
  size_t n = run.acked[run.acked.size() - 3];
  while (run.events[n].kind != DosIoEvent::kSync || run.events[n].path != journalPath) n++;
  while (run.events[n].kind != DosIoEvent::kWrite || run.events[n].path != filePath) n++;
  Disk cut = run.before;
  for (size_t i = 0; i <= n; i++) apply(cut, run.events[i], run.events[i].data.size());
  ASSERT_EQ(static_cast<uint8_t>(cut.at(filePath)[HDR_APPLYING]), APPLYING_MARK);
  std::string j = cut.at(journalPath);
  // The journal of the file before the run with one more operation.
  restore(run.before);
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  Records m = run.states[0];
  ASSERT_EQ(add(m, 900, 3), REC_OK);
  ASSERT_EQ(rec_close(&f), REC_OK);
  std::string otherState = slurp(journalPath);
  struct Case {
    const char* what;
    bool present;
    std::string journal;
    int16_t found;
  } cases[] = {
      {"the journal whole", true, j, REC_JRN_REPLAYED},
      {"the journal never written", true, std::string(j.size(), '\0'), REC_JRN_CLEAN},
      {"no journal", false, "", REC_JRN_HALF},
      {"the journal cut short", true, j.substr(0, 1000), REC_JRN_HALF},
      {"the journal overwritten", true, std::string(j.size(), 'x'), REC_JRN_HALF},
      {"a journal of another state of the file", true, otherState, REC_JRN_HALF},
  };
  for (const Case& c : cases) {
    Disk d = cut;
    if (c.present) {
      d[journalPath] = c.journal;
    } else {
      d.erase(journalPath);
    }
    // The mark before the journal's first record: nothing was copied.
    if (c.found == REC_JRN_CLEAN)
      d[filePath] = run.before.at(filePath), d[filePath][HDR_APPLYING] = 0x4A;
    restore(d);
    ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK) << c.what;
    RecJournalInfo info;
    ASSERT_EQ(rec_journal_info(&f, &info), REC_OK);
    EXPECT_EQ(info.found, c.found) << c.what;
    Records got;
    contents(&got);  // reads answer, whatever the half-applied file holds
    tb.set("newkey", "n", "newkeyx", "text", 1);
    int16_t r = rec_add(&f, tb.t);
    if (c.found == REC_JRN_HALF) {
      EXPECT_EQ(r, REC_EHALFAPPLIED) << c.what;
      ASSERT_EQ(rec_close(&f), REC_OK);
      EXPECT_TRUE(snapshot() == d) << c.what << ": the files changed";
    } else {
      EXPECT_EQ(r, REC_OK) << c.what;
      EXPECT_EQ(joined(problems_of(f, tb.t)), "") << c.what;
      ASSERT_EQ(rec_close(&f), REC_OK);
    }
  }
}

// A file closed cleanly by its last user keeps no journal beside it; while
// another user has it open, or after a crash, the journal stays.
TEST_F(RecCrash, NoJournalBesideAClosedFile) {
  Records m;
  auto journal = [&] { return std::ifstream(journalPath).good(); };
  ASSERT_EQ(rec_create(&f, kPath, work, sizeof work), REC_OK);
  ASSERT_EQ(add(m, 1, 0), REC_OK);
  EXPECT_TRUE(journal());
  ASSERT_EQ(rec_close(&f), REC_OK);
  EXPECT_FALSE(journal());
  // Two users: the first to close leaves it to the other.
  RecFile g{};
  uint8_t w[1800];
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  ASSERT_EQ(rec_open(&g, kPath, w, sizeof w), REC_OK);
  ASSERT_EQ(add(m, 2, 0), REC_OK);
  ASSERT_EQ(rec_close(&f), REC_OK);
  EXPECT_TRUE(journal());
  ASSERT_EQ(rec_close(&g), REC_OK);
  EXPECT_FALSE(journal());
  // A program that ends without closing leaves it, and the next open uses it.
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  ASSERT_EQ(add(m, 3, 0), REC_OK);
  jrn_forget(f.fd);
  cache_discard(&f);
  dos_close(f.fd);
  f.state = 'C';
  EXPECT_TRUE(journal());
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  Records got;
  ASSERT_TRUE(contents(&got));
  EXPECT_EQ(got, m);
  ASSERT_EQ(rec_close(&f), REC_OK);
  EXPECT_FALSE(journal());
}

// A journal of another copy of the same file: two copies of one file went
// on on their own, B killed with changes in its journal, A closed (or left
// half-applied); B's journal put beside A (its serial one that B's journal
// knows) is not copied over A, whether A changed the pages B changed or
// only others. Beside the very file B's generation started from it is.
TEST_F(RecCrash, JournalOfAnotherCopy) {
  rec_set_journal_size(1024 * 1024);  // B's operations in one generation
  Records shipped;
  ASSERT_EQ(rec_create(&f, kPath, work, sizeof work), REC_OK);
  for (int i = 0; i < 200; i++) ASSERT_EQ(add(shipped, i, 0), REC_OK);
  ASSERT_EQ(rec_close(&f), REC_OK);
  Disk start = snapshot();
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  Records b = shipped;
  std::vector<int32_t> serials;
  // Replacing one record of its own, B changes no figure of the header but
  // the serial: A's header at the same serial is B's.
  auto rewrite = [&](Records& m, int i, int round) {
    std::string k = "key" + std::to_string(1000 + i);
    ASSERT_EQ(rec_find(&f, 1, k.c_str(), 'S', REC_FIND_EQ), REC_OK);
    // As long as the record was: no page splits.
    std::string v(value(i, 0).size(), static_cast<char>('A' + round % 26));
    tb.set(k, "d" + std::to_string(i % 5), k + "x", v, i);
    ASSERT_EQ(rec_replace(&f, tb.t), REC_OK);
    m[k] = v;
  };
  for (int i = 0; i < 6; i++) {
    rewrite(b, 50, 1 + i);
    serials.push_back(f.serial);
  }
  jrn_forget(f.fd);  // killed: no close
  cache_discard(&f);
  dos_close(f.fd);
  f.state = 'C';
  std::string bJournal = slurp(journalPath);
  struct Case {
    const char* what;
    bool adds;    // A adds other records than B's, else it replaces one
                  // record in the middle (pages B left alone) again and again
    bool marked;  // A cut off while copying its last operation into place
    int16_t found;
  } cases[] = {
      {"A added records", true, false, REC_JRN_FOREIGN},
      {"A replaced a record B did not touch", false, false, REC_JRN_FOREIGN},
      {"A replaced a record B did not touch, half-applied", false, true, REC_JRN_HALF},
      {"A added records, half-applied", true, true, REC_JRN_HALF},
  };
  for (const Case& c : cases) {
    restore(start);
    Records a = shipped;
    ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
    // A goes on until its change serial is one of B's operations'.
    for (int i = 0; i < 40 && std::find(serials.begin(), serials.end(), f.serial) == serials.end();
         i++) {
      if (c.adds) {
        ASSERT_EQ(add(a, 800 + i, 2), REC_OK);
        continue;
      }
      rewrite(a, 150, 10 + i);
    }
    EXPECT_NE(std::find(serials.begin(), serials.end(), f.serial), serials.end()) << c.what;
    ASSERT_EQ(rec_close(&f), REC_OK);
    if (c.marked) {
      std::string file = slurp(filePath);
      file[HDR_APPLYING] = static_cast<char>(APPLYING_MARK);
      put_file(filePath, file);
    }
    put_file(journalPath, bJournal);
    ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
    RecJournalInfo info;
    ASSERT_EQ(rec_journal_info(&f, &info), REC_OK);
    EXPECT_EQ(info.found, c.found) << c.what;
    EXPECT_EQ(joined(problems_of(f, tb.t)), "") << c.what;
    Records got;
    ASSERT_TRUE(contents(&got));
    EXPECT_TRUE(got == a) << c.what;
    ASSERT_EQ(rec_close(&f), REC_OK);
  }
  // Beside the very file B's generation started from, B's journal is
  // replayed.
  restore(start);
  put_file(journalPath, bJournal);
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  RecJournalInfo info;
  ASSERT_EQ(rec_journal_info(&f, &info), REC_OK);
  EXPECT_EQ(info.found, REC_JRN_REPLAYED);
  EXPECT_GT(info.replayed, 0);
  Records got;
  ASSERT_TRUE(contents(&got));
  EXPECT_TRUE(got == b);
  ASSERT_EQ(rec_close(&f), REC_OK);
}

}  // namespace
