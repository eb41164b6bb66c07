// Randomized test of the record layer against an in-memory model: thousands
// of adds, replacements, deletions and finds with colliding keys and records
// of all sizes, the file checked after each batch and reopened now and then,
// and at the end the whole record set compared with the model.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "fixture.h"
#include "recfile_internal.h"
#include "writer.h"

namespace {

const char* kPath = "C:\\MODEL.TAV";

// The stored value of one record: k1 and k3 are unique keys, k2 may repeat. The defaulted
// comparison covers all five members, so a record read back must agree in every one of them.
struct MRec {
  std::string k1, k2, k3, text;
  int32_t num = 0;
  bool operator==(const MRec&) const = default;
};

// Mirrors the engine's record numbering besides its contents. Between operations each number from
// 1 to next - 1 is either in recs or in freeNums, never in both.
struct Model {
  std::map<int32_t, MRec> recs;
  std::set<int32_t> freeNums;
  int32_t next = 1;
  // The lowest freed number goes out first, and a new one is made only when none is free. With 2
  // and 4 free and next at 9, three calls give 2, 4 and 9.
  int32_t alloc() {
    if (freeNums.empty()) return next++;
    int32_t n = *freeNums.begin();
    freeNums.erase(freeNums.begin());
    return n;
  }
  // Whether another record than `self` holds k1 or k3.
  bool collides(const MRec& r, int32_t self) const {
    // Numbers start at 1, so a self of -1 excludes no record. k2 is left out because its index
    // takes duplicates.
    for (const auto& [n, o] : recs) {
      if (n != self && (o.k1 == r.k1 || o.k3 == r.k3)) return true;
    }
    return false;
  }
};

// Length of the packed form: 5 bytes ahead of the fields, 2 bytes of end mark, and for each field
// a 2-byte number and its value, with a NUL for text. Empty text and a zero num are not stored.
// Keys "u7", "d3" and "v12" alone give 7 + 5 + 5 + 6 = 23.
int packed_size(const MRec& r) {
  int n = 5 + 2;
  for (const std::string* s : {&r.k1, &r.k2, &r.k3}) n += 2 + static_cast<int>(s->size()) + 1;
  if (!r.text.empty()) n += 2 + static_cast<int>(r.text.size()) + 1;
  if (r.num != 0) n += 2 + 4;
  return n;
}

// Each operation works out the expected result from the model first, then runs the engine and
// changes the model only after the results agree. The helpers return void because the ASSERT
// macros need that.
struct RecModel : ::testing::Test {
  FxDir dir;
  RecFile f;
  uint8_t work[1800];
  static constexpr int16_t kWork = 1200;  // some large records do not fit
  RecTable tb;
  Model m;
  // The fixed seed makes a failing operation number come up again in the next run.
  std::mt19937 rng{20261222};
  int refused = 0, tooBig = 0;  // outcomes met, so that the test is known to reach them

  // Gives 0 to n - 1; n must not be 0, which is why pick tests for an empty model first.
  int rnd(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  MRec random_rec() {
    MRec r;
    r.k1 = "u" + std::to_string(rnd(400));
    r.k2 = "d" + std::to_string(rnd(25));
    r.k3 = "v" + std::to_string(rnd(400)) + std::string(rnd(3) == 0 ? 60 : 0, 'p');
    int kind = rnd(20);
    // 60% of the texts have 0 to 59 characters, 35% have 100 to 899 and 5% have 1000 to 1398.
    // Above 1175 characters a record exceeds kWork whatever its keys are; from 1105 on it depends
    // on them.
    int len = kind < 12 ? rnd(60) : kind < 19 ? 100 + rnd(800) : 1000 + rnd(399);
    // Characters run from 0x20 to 0xFE: no NUL that would end the text early, but many bytes that
    // are negative when taken as signed.
    for (int i = 0; i < len; i++) r.text += static_cast<char>(0x20 + rnd(0xDF));
    r.num = rnd(3) == 0 ? 0 : static_cast<int32_t>(rng());
    return r;
  }
  void load(const MRec& r) { tb.set(r.k1, r.k2, r.k3, r.text, r.num); }
  // The pointer leads into m.recs and is good until that record is erased. When the model is
  // empty, n is left unset.
  const MRec* pick(int32_t* n) {
    if (m.recs.empty()) return nullptr;
    auto it = m.recs.begin();
    std::advance(it, rnd(static_cast<int>(m.recs.size())));
    *n = it->first;
    return &it->second;
  }
  MRec read_current() {
    // A table of its own, so that values left in tb cannot pass for values read.
    RecTable back;
    EXPECT_EQ(rec_read(&f, back.t), REC_OK);
    return {back.v.k1, back.v.k2, back.v.k3, back.v.text, back.v.num};
  }

  void add() {
    MRec r = random_rec();
    load(r);
    // Size is tested before the keys: a record that is both too big and colliding is expected to
    // give REC_ETOOBIG.
    int16_t want = packed_size(r) > kWork ? REC_ETOOBIG
                   : m.collides(r, -1)    ? REC_NOT_FOUND
                                          : REC_OK;
    ASSERT_EQ(rec_add(&f, tb.t), want);
    refused += want == REC_NOT_FOUND;
    tooBig += want == REC_ETOOBIG;
    if (want == REC_ETOOBIG) return;
    // A colliding add also draws a number and then frees it. With none free and next at 8, the
    // refusal leaves next at 9 and 8 free, and the following add gets 8.
    int32_t n = m.alloc();
    if (want == REC_NOT_FOUND) {
      m.freeNums.insert(n);
      return;
    }
    ASSERT_EQ(f.curRecord, n);
    m.recs[n] = r;
  }
  // A replacement is stored under a new record number, and the old one is freed afterwards. The
  // new number is drawn while the old is still taken, so the two always differ.
  void update() {
    int32_t old;
    const MRec* cur = pick(&old);
    if (cur == nullptr) return;
    ASSERT_EQ(rec_find(&f, 1, cur->k1.c_str(), 'S', REC_FIND_EQ), REC_OK);
    ASSERT_EQ(f.curRecord, old);
    MRec r = random_rec();
    if (rnd(2)) r.k1 = cur->k1;  // often the same unique keys
    if (rnd(2)) r.k3 = cur->k3;
    load(r);
    // Passing old lets the record keep its own unique keys without counting as a collision.
    int16_t want = packed_size(r) > kWork ? REC_ETOOBIG
                   : m.collides(r, old)   ? REC_NOT_FOUND
                                          : REC_OK;
    ASSERT_EQ(rec_update(&f, tb.t), want);
    refused += want == REC_NOT_FOUND;
    tooBig += want == REC_ETOOBIG;
    if (want == REC_ETOOBIG) return;
    int32_t n = m.alloc();
    if (want == REC_NOT_FOUND) {
      m.freeNums.insert(n);
      // A refused replacement must leave the old record current.
      ASSERT_EQ(f.curRecord, old);
      return;
    }
    ASSERT_EQ(f.curRecord, n);
    m.recs.erase(old);
    m.freeNums.insert(old);
    m.recs[n] = r;
  }
  void remove() {
    int32_t n;
    const MRec* cur = pick(&n);
    if (cur == nullptr) return;
    // Found through index 3, where update uses index 1, so both unique indexes have to lead to the
    // same record number.
    ASSERT_EQ(rec_find(&f, 3, cur->k3.c_str(), 'S', REC_FIND_EQ), REC_OK);
    ASSERT_EQ(f.curRecord, n);
    ASSERT_EQ(rec_delete(&f, tb.t), REC_OK);
    ASSERT_EQ(f.curRecord, -1);
    m.recs.erase(n);
    m.freeNums.insert(n);
  }
  void find() {
    std::string key = "u" + std::to_string(rnd(400));
    // The model's first k1 at or above the key.
    const MRec* best = nullptr;
    int32_t bestNo = -1;
    // Keys compare as text, not as numbers: with "u12" and "u3" stored, "u2" finds "u3" as a
    // greater key and "u4" finds nothing.
    for (const auto& [n, r] : m.recs) {
      if (r.k1 >= key && (best == nullptr || r.k1 < best->k1)) best = &r, bestNo = n;
    }
    int16_t want = best == nullptr ? REC_NOT_FOUND : best->k1 == key ? REC_OK : REC_GREATER_KEY;
    ASSERT_EQ(rec_find(&f, 1, key.c_str(), 'S', REC_FIND_GE), want) << key;
    if (best == nullptr) return;
    ASSERT_EQ(f.curRecord, bestNo);
    ASSERT_EQ(read_current(), *best);
  }
  void check_all() {
    // Every record, by record number, and the duplicate index in its order.
    std::map<int32_t, MRec> seen;
    for (int16_t r = rec_move(&f, IX_RECORDS, REC_MOVE_FIRST); r == REC_OK;
         r = rec_move(&f, IX_RECORDS, REC_MOVE_NEXT)) {
      seen[f.curRecord] = read_current();
    }
    ASSERT_EQ(seen.size(), m.recs.size());
    ASSERT_TRUE(seen == m.recs);
    // Pairs sort by key text and then by record number, the order in which index 2 must give equal
    // keys.
    std::set<std::pair<std::string, int32_t>> dups;
    for (const auto& [n, r] : m.recs) dups.insert({r.k2, n});
    auto it = dups.begin();
    for (int16_t r = rec_move(&f, 2, REC_MOVE_FIRST); r == REC_OK;
         r = rec_move(&f, 2, REC_MOVE_NEXT), ++it) {
      ASSERT_NE(it, dups.end());
      ASSERT_EQ(std::string(f.key), it->first);
      ASSERT_EQ(f.curRecord, it->second);
    }
    // An index that ends too early leaves the iterator short of the end.
    ASSERT_EQ(it, dups.end());
  }
};

TEST_F(RecModel, RandomChangesAgreeWithTheModel) {
  ASSERT_EQ(rec_create(&f, kPath, work, kWork), REC_OK);
  const int kOps = 6000, kBatch = 300;
  for (int i = 1; i <= kOps; i++) {
    int op = rnd(100);
    if (op < 40) {
      add();
    } else if (op < 60) {
      update();
    } else if (op < 75) {
      remove();
    } else {
      find();
    }
    // A failed ASSERT in a helper only leaves that helper, so the loop has to stop here itself.
    if (HasFatalFailure()) FAIL() << "operation " << i;
    if (i % kBatch == 0) {
      ASSERT_EQ(joined(problems_of(f, tb.t)), "") << "after operation " << i;
      // Agrees only if the engine also reuses freed numbers before it makes new ones.
      ASSERT_EQ(f.nextRecNo, m.next);
    }
    // The last reopening falls on operation 6000, so check_all reads a file that was closed and
    // opened again.
    if (i % 2000 == 0) {
      ASSERT_EQ(rec_close(&f), REC_OK);
      ASSERT_EQ(rec_open(&f, kPath, work, kWork), REC_OK);
    }
  }
  // These bounds prove that the run reached what it is meant to test: a well-filled file, both
  // kinds of refusal and a tree of at least three levels.
  EXPECT_GT(m.recs.size(), 100u);
  EXPECT_GT(refused, 50);
  EXPECT_GT(tooBig, 20);
  EXPECT_GE(f.height, 3);
  check_all();
  ASSERT_EQ(rec_close(&f), REC_OK);
}

}  // namespace
