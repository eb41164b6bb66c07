// The benchmark's own checks: the SQLite side's blob keeps every field, a
// short run of every backend finishes with the same records (LMDB's key
// databases matching them), a wrong answer to any find stops the run, the
// phases read in their order, and the flush floor measures a real flush.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lmdb_backend.h"
#include "row_codec.h"
#include "workload.h"

namespace {

TEST(RowCodec, KeepsEveryFieldAndRefusesDamage) {
  SystemRecord in, out;
  make_replacement(17, &in);
  // Each table is bound to its own record, so packing reads only in and unpacking writes only out.
  FieldDesc tin[SYSTEM_FIELDS], tout[SYSTEM_FIELDS];
  system_table_fill(tin, &in);
  system_table_fill(tout, &out);
  uint8_t blob[ROW_BLOB_MAX];
  size_t len = row_pack(tin, blob, sizeof blob);
  ASSERT_GT(len, 2u);

  memset(&out, 0x5A, sizeof out);  // stale values must go
  // Unpacking leaves the four keys alone, so out still has 0x5A in them until the copies below.
  ASSERT_TRUE(row_unpack(blob, len, tout));
  memcpy(out.S00, in.S00, sizeof in.S00);  // the keys travel as columns
  memcpy(out.S01, in.S01, sizeof in.S01);
  memcpy(out.S02, in.S02, sizeof in.S02);
  memcpy(out.S58, in.S58, sizeof in.S58);
  EXPECT_TRUE(records_equal(in, out));

  // One byte under the exact length is the largest room that must be refused. 0 cannot be mistaken
  // for a length, since even a blob without fields holds its 2-byte terminator.
  EXPECT_EQ(row_pack(tin, blob, len - 1), 0u) << "a blob that does not fit";
  struct Damage {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    size_t len;
  };
  // Each case writes bytes over a good blob at offset at and then unpacks len bytes. Field numbers
  // are stored low byte first, so {58, 0} at offset 0 turns the first field's number into 58, the
  // key S58.
  const Damage cases[] = {
      {"no terminator", 0, {}, len - 2},
      {"bytes after the terminator", len, {0}, len + 1},
      {"field number beyond the table", 0, {76, 0}, len},
      {"a key field in the blob", 0, {58, 0}, len},
  };
  for (const Damage& d : cases) {
    // The extra byte leaves room for the case that writes at index len, even if the blob filled
    // ROW_BLOB_MAX.
    uint8_t copy[ROW_BLOB_MAX + 1];
    memcpy(copy, blob, len);
    std::copy(d.bytes.begin(), d.bytes.end(), copy + d.at);
    EXPECT_FALSE(row_unpack(copy, d.len, tout)) << d.what;
  }
}

// The engine must stay first: its records are the ones the others are compared with.
const Backend* const kAll[] = {&engine_backend, &sqlite_wal_backend, &sqlite_backend, &lmdb_backend,
                               &lmdb_s00_backend};

class BenchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // On Linux /dev/shm is held in memory, so the many flushes of these tests do not wait for a
    // disk.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : ::testing::TempDir();
    std::string tmpl = base + "/bench-test.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer ending in NUL; afterwards
    // dir_ holds the real path.
    dir_.assign(tmpl.begin(), tmpl.end());
    dir_.push_back('\0');
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override {
    // rmdir only removes an empty directory, so the files have to go first.
    remove_files();
    rmdir(dir_.data());
  }
  // Goes through every backend's list up to its nullptr. Names that were not created make unlink
  // fail, which is ignored.
  void remove_files() {
    for (const Backend* b : kAll)
      for (const char* const* f = b->files; *f != nullptr; f++)
        unlink((std::string(dir_.data()) + "/" + *f).c_str());
  }
  std::vector<char> dir_;
};

// Keeps a copy, as a backend may reuse one record for every row, and returns true so that the scan
// goes on.
bool collect(const SystemRecord& rec, void* ctx) {
  static_cast<std::vector<SystemRecord>*>(ctx)->push_back(rec);
  return true;
}

TEST_F(BenchRun, EveryBackendFinishesWithTheSameRecords) {
  WorkloadOptions o = workload_for(300);
  ASSERT_EQ(o.replaces, 75);
  ASSERT_EQ(o.deletes, 75);
  o.floorSeconds = 1e-3;  // 50 flushes before and after the adds
  constexpr int n = sizeof kAll / sizeof kAll[0];
  std::vector<SystemRecord> held[n];
  const Backend* const* backends = kAll;
  for (int k = 0; k < n; k++) {
    RunResult r = run_workload(*backends[k], dir_.data(), o, collect, &held[k]);
    ASSERT_TRUE(r.ok) << backends[k]->name << ": " << r.error;
    // Only the two LMDB backends match a pair here, each with its own key layout; for the others
    // the loop does nothing.
    for (auto [backend, layout] :
         {std::pair{&lmdb_backend, LMDB_BY_NUMBER}, std::pair{&lmdb_s00_backend, LMDB_BY_S00}}) {
      if (backends[k] != backend) continue;
      std::string why;
      EXPECT_TRUE(lmdb_keys_consistent(dir_.data(), o.records, layout, &why))
          << backend->name << ": " << why;
    }
    for (int i : {PHASE_ADD, PHASE_SCAN_COLD, PHASE_FIND, PHASE_SCAN})
      EXPECT_EQ(r.phase[i].count, 300) << backends[k]->name << ": " << phase_names[i];
    // The 75 deletes leave 300 - 75 = 225 records.
    EXPECT_EQ(r.finalCount, 225);
    // A lower bound, because a backend may flush more than once for one add.
    EXPECT_GE(r.phase[PHASE_ADD].io.syncs, 300u) << backends[k]->name << ": each add durable";
    EXPECT_GT(r.bytes, 0);
    EXPECT_GT(r.floor, 0);
  }
  for (int k = 1; k < n; k++) {
    // Ends the test on unequal sizes, which keeps the index i within held[k] below.
    ASSERT_EQ(held[0].size(), held[k].size()) << backends[k]->name;
    for (size_t i = 0; i < held[0].size(); i++)
      EXPECT_TRUE(records_equal(held[0][i], held[k][i])) << held[0][i].S00;
  }
}

// The engine's side with its finds and scans watched: the n-th find may
// deliver another record's caption, and every call is written down.
struct Watch {
  long wrongFind = 0;  // 1-based; 0: none
  long finds = 0;
  std::string calls;  // one letter per call: a(dd) f(ind) s(can) r(eplace) d(elete)
} watch;

// Writes a letter only when the kind of call changes, so 200 adds followed by 200 finds give "af".
void note(char c) {
  if (watch.calls.empty() || watch.calls.back() != c) watch.calls += c;
}

// The lambdas capture nothing, as they must become plain function pointers; their state is
// therefore in the global watch.
const Backend watched = {
    "watched",
    engine_backend.open,
    [](void* db, const SystemRecord& rec) {
      note('a');
      return engine_backend.add(db, rec);
    },
    [](void* db, const char* key, SystemRecord* out) {
      note('f');
      bool ok = engine_backend.find(db, key, out);
      // Flips the lowest bit of the caption's first character ('A' becomes '@') but still returns
      // ok, so only a comparison of the contents can notice. With wrongFind 0 this never happens,
      // as finds is at least 1 here.
      if (++watch.finds == watch.wrongFind) out->S08[0] ^= 1;
      return ok;
    },
    [](void* db, bool (*visit)(const SystemRecord&, void*), void* ctx) {
      note('s');
      return engine_backend.scan(db, visit, ctx);
    },
    [](void* db, const SystemRecord& rec) {
      note('r');
      return engine_backend.replace(db, rec);
    },
    [](void* db, const char* key) {
      note('d');
      return engine_backend.remove(db, key);
    },
    engine_backend.close,
    engine_backend.error,
    engine_backend.files,
};

TEST_F(BenchRun, EveryFindIsCheckedAndTheColdScanComesFirst) {
  WorkloadOptions o = workload_for(200);  // the finds' stretches: 64, 64, 64, 8
  // The edges of the stretches: 1 and 64 bound the first, 65 starts the second, and 193 (3 * 64 +
  // 1) and 200 bound the short last one.
  const long wrong[] = {1, 64, 65, 193, 200};
  for (long w : wrong) {
    // The find count must start at 0 again, or the n-th find would be counted from the earlier
    // runs.
    watch = Watch();
    watch.wrongFind = w;
    RunResult r = run_workload(watched, dir_.data(), o);
    EXPECT_FALSE(r.ok) << "the wrong answer to find " << w << " passed";
    // The run must fail for the altered caption and not for some other cause.
    EXPECT_NE(r.error.find("find read another record"), std::string::npos) << r.error;
    remove_files();
  }
  watch = Watch();
  RunResult r = run_workload(watched, dir_.data(), o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(watch.calls, "asfsrds") << "adds, the cold scan, finds, the scan after them, "
                                       "replaces, deletes, the final check";
}

TEST_F(BenchRun, AFailingBackendStopsTheRunWithItsCause) {
  std::string missing = std::string(dir_.data()) + "/missing";
  for (const Backend* b : kAll) {
    RunResult r = run_workload(*b, missing.c_str(), workload_for(10));
    EXPECT_FALSE(r.ok) << b->name;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.error.rfind("open: ", 0), 0u) << b->name << ": " << r.error;
  }
}

TEST_F(BenchRun, TheFlushFloorFlushesAndCleansUp) {
  IoCount before = io_now();
  std::string why;
  EXPECT_GT(flush_floor(dir_.data(), 0, 20, 20, &why), 0) << why;
  EXPECT_EQ(io_diff(before, io_now()).syncs, 21u) << "the block's first flush and 20 timed";
  std::string left = std::string(dir_.data()) + "/" + kFlushFloorFile;
  EXPECT_NE(access(left.c_str(), F_OK), 0) << "its file is removed";

  std::string missing = std::string(dir_.data()) + "/missing";
  // A failure is reported as 0, with the cause, including the path, in why.
  EXPECT_EQ(flush_floor(missing.c_str(), 0, 1, 1, &why), 0);
  EXPECT_NE(why.find("missing"), std::string::npos) << why;
}

}  // namespace
