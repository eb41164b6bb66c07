// Tests of adding, replacing and deleting records: the bytes a record and
// its keys are stored as, record numbers and the free list, refused keys and
// replacements that leave nothing behind, and the cursor after a deletion.
// Every test ends with the structural check of the file against its table.
#include <gtest/gtest.h>

#include <cstring>

#include "fixture.h"
#include "recfile_internal.h"
#include "writer.h"

namespace {

const char* kPath = "C:\\R.TAV";

struct RecWrite : ::testing::Test {
  FxDir dir;
  RecFile f;
  uint8_t work[1800];
  RecTable tb;
  void SetUp() override { ASSERT_EQ(rec_create(&f, kPath, work, sizeof work), REC_OK); }
  void TearDown() override {
    if (rec_is_open(&f)) {
      EXPECT_EQ(joined(problems_of(f, tb.t)), "");
      EXPECT_EQ(rec_close(&f), REC_OK);
    }
  }
  int16_t add(const std::string& a, const std::string& b, const std::string& c,
              const std::string& text = "") {
    tb.set(a, b, c, text);
    return rec_add(&f, tb.t);
  }
  // The record numbers met along index k, with their first key.
  std::string walk(int16_t k) {
    std::string out;
    for (int16_t r = rec_move(&f, k, REC_MOVE_FIRST); r == REC_OK;
         r = rec_move(&f, k, REC_MOVE_NEXT)) {
      out += std::string(f.key) + ":" + std::to_string(f.curRecord) + " ";
    }
    return out;
  }
  bool has_entry(int k, const char* key, int32_t recNo) {
    set_entry(f, k, key, recNo);
    return ix_find(&f) == REC_OK;
  }
};

TEST_F(RecWrite, StoredBytesOfARecordAndItsKey) {
  struct {
    char a[8], b[8];
  } v = {"7 0", "Hello"};
  FieldDesc t[3] = {
      {'S', 'S', 'U', 8, 1, v.a}, {'S', 'N', 'N', 8, 0, v.b}, {'E', 0, 0, 0, 0, nullptr}};
  ASSERT_EQ(rec_add(&f, t), REC_OK);
  EXPECT_EQ(f.curRecord, 1);
  Bytes leaf = fx_read(kPath);
  leaf.erase(leaf.begin(), leaf.begin() + PAGE_SIZE);
  const uint8_t key[] = {0x0A, 0x01, 0x37, 0x20, 0x30, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80};
  const uint8_t rec[] = {0x1C, 0x13, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80, 0xB8, 0x9A,
                         0xEA, 0x6D, 0x00, 0x00, 0x00, 0x37, 0x20, 0x30, 0x00, 0x01,
                         0x00, 0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x00, 0xFF, 0xFF};
  EXPECT_EQ(pg_count(leaf.data()), 2);
  EXPECT_EQ(memcmp(leaf.data() + PG_HDR_SIZE, key, sizeof key), 0);
  EXPECT_EQ(memcmp(leaf.data() + PG_HDR_SIZE + sizeof key, rec, sizeof rec), 0);
  EXPECT_EQ(pg_free(leaf.data()), PG_AREA - 40);
  EXPECT_EQ(joined(problems_of(f, t)), "");
  // Read back through the record layer.
  memset(&v, 0, sizeof v);
  ASSERT_EQ(rec_find(&f, 1, "7 0", 'S', REC_FIND_EQ), REC_OK);
  ASSERT_EQ(rec_read(&f, t), REC_OK);
  EXPECT_STREQ(v.b, "Hello");
  ASSERT_EQ(rec_delete(&f, t), REC_OK);
}

TEST_F(RecWrite, RefusedUniqueKeyLeavesNothingBehind) {
  ASSERT_EQ(add("a", "x", "a"), REC_OK);
  ASSERT_EQ(add("b", "x", "b"), REC_OK);
  EXPECT_EQ(f.curRecord, 2);
  // Unique index 3 refuses "a"; the keys of indexes 1 and 2 stored before go again.
  EXPECT_EQ(add("c", "x", "a"), REC_NOT_FOUND);
  EXPECT_EQ(f.curRecord, 2);
  EXPECT_FALSE(has_entry(1, "c", 3));
  EXPECT_FALSE(has_entry(2, "x", 3));
  EXPECT_FALSE(has_entry(IX_RECORDS, "", 3));
  EXPECT_TRUE(has_entry(IX_FREE, "", 3));
  EXPECT_EQ(walk(2), "x:1 x:2 ");
  // The number goes to the next add.
  ASSERT_EQ(add("c", "y", "c"), REC_OK);
  EXPECT_EQ(f.curRecord, 3);
  EXPECT_FALSE(has_entry(IX_FREE, "", 3));
  EXPECT_EQ(f.nextRecNo, 4);
  EXPECT_EQ(walk(1), "a:1 b:2 c:3 ");
}

TEST_F(RecWrite, UpdateGivesANewNumberAndFreesTheOld) {
  for (const char* k : {"a", "b", "c", "d", "e"}) ASSERT_EQ(add(k, "x", k), REC_OK);
  ASSERT_EQ(rec_find(&f, 1, "e", 'S', REC_FIND_EQ), REC_OK);
  ASSERT_EQ(f.curRecord, 5);
  tb.set("e", "y", "e2", "changed", 42);
  ASSERT_EQ(rec_update(&f, tb.t), REC_OK);
  EXPECT_EQ(f.curRecord, 6);
  EXPECT_TRUE(has_entry(IX_FREE, "", 5));
  EXPECT_EQ(walk(3), "a:1 b:2 c:3 d:4 e2:6 ");
  EXPECT_EQ(walk(2), "x:1 x:2 x:3 x:4 y:6 ");
  RecTable back;
  f.curRecord = 6;
  ASSERT_EQ(rec_read(&f, back.t), REC_OK);
  EXPECT_STREQ(back.v.text, "changed");
  EXPECT_EQ(back.v.num, 42);
  ASSERT_EQ(add("f", "x", "f"), REC_OK);
  EXPECT_EQ(f.curRecord, 5);
}

TEST_F(RecWrite, RefusedUpdateKeepsTheOldRecord) {
  ASSERT_EQ(add("a", "x", "a", "first"), REC_OK);
  ASSERT_EQ(add("b", "y", "b", "second"), REC_OK);
  ASSERT_EQ(rec_find(&f, 1, "b", 'S', REC_FIND_EQ), REC_OK);
  // Index 3 of record 1 holds "a" already.
  tb.set("b2", "z", "a", "new");
  EXPECT_EQ(rec_update(&f, tb.t), REC_NOT_FOUND);
  EXPECT_EQ(f.curRecord, 2);
  EXPECT_EQ(walk(1), "a:1 b:2 ");
  EXPECT_EQ(walk(2), "x:1 y:2 ");
  EXPECT_EQ(walk(3), "a:1 b:2 ");
  EXPECT_TRUE(has_entry(IX_FREE, "", 3));  // the replacement's number goes back
  RecTable back;
  f.curRecord = 2;
  ASSERT_EQ(rec_read(&f, back.t), REC_OK);
  EXPECT_STREQ(back.v.text, "second");
  // A replacement that does not fit the work buffer also keeps it.
  tb.set("b", "y", "b", std::string(1390, 'q'));
  f.workSize = 1000;
  EXPECT_EQ(rec_update(&f, tb.t), REC_ETOOBIG);
  f.workSize = sizeof work;
  EXPECT_EQ(walk(3), "a:1 b:2 ");
  f.curRecord = -1;
  EXPECT_EQ(rec_update(&f, tb.t), REC_ENOCURRENT);
}

TEST_F(RecWrite, ReplaceKeepsTheNumberAndARefusedOneTheOldRecord) {
  for (const char* k : {"a", "b", "c"}) ASSERT_EQ(add(k, "x", k, std::string(300, *k)), REC_OK);
  int32_t next = f.nextRecNo;
  // Keys changed, data grown into several fragments: the number stays.
  ASSERT_EQ(rec_find(&f, 1, "b", 'S', REC_FIND_EQ), REC_OK);
  tb.set("b2", "y", "b", std::string(1300, 'n'), 7);
  ASSERT_EQ(rec_replace(&f, tb.t), REC_OK);
  EXPECT_EQ(f.curRecord, 2);
  EXPECT_EQ(walk(1), "a:1 b2:2 c:3 ");
  EXPECT_EQ(walk(2), "x:1 x:3 y:2 ");
  EXPECT_EQ(walk(3), "a:1 b:2 c:3 ");
  EXPECT_EQ(f.nextRecNo, next);
  EXPECT_FALSE(has_entry(IX_FREE, "", 2));
  RecTable back;
  f.curRecord = 2;
  ASSERT_EQ(rec_read(&f, back.t), REC_OK);
  EXPECT_EQ(std::string(back.v.text), std::string(1300, 'n'));
  EXPECT_EQ(back.v.num, 7);

  // Refused: a unique key of another record, too large (the old record,
  // 1329 bytes packed, fits the buffer; the new, 1373, does not), no current
  // record.
  struct Case {
    const char* k1;
    const char* k3;
    int workSize;
    int16_t result;
  };
  for (const Case& c : {Case{"b3", "c", 1800, REC_NOT_FOUND}, Case{"c", "b", 1800, REC_NOT_FOUND},
                        Case{"b3", "b", 1340, REC_ETOOBIG}}) {
    SCOPED_TRACE(c.k1);
    f.curRecord = 2;
    tb.set(c.k1, "z", c.k3, std::string(1350, 'q'));
    f.workSize = static_cast<int16_t>(c.workSize);
    EXPECT_EQ(rec_replace(&f, tb.t), c.result);
    f.workSize = sizeof work;
    EXPECT_EQ(walk(1), "a:1 b2:2 c:3 ");
    EXPECT_EQ(walk(2), "x:1 x:3 y:2 ");
    EXPECT_EQ(walk(3), "a:1 b:2 c:3 ");
    f.curRecord = 2;
    ASSERT_EQ(rec_read(&f, back.t), REC_OK);
    EXPECT_EQ(back.v.num, 7);
  }
  f.curRecord = -1;
  EXPECT_EQ(rec_replace(&f, tb.t), REC_ENOCURRENT);
}

TEST_F(RecWrite, DeleteLeavesTheCursorsInTheGap) {
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_EQ(add(k, "x", k, std::string(400, *k)), 0);
  ASSERT_EQ(rec_find(&f, 1, "b", 'S', REC_FIND_EQ), REC_OK);
  ASSERT_EQ(rec_delete(&f, tb.t), REC_OK);
  EXPECT_EQ(f.curRecord, -1);
  EXPECT_EQ(rec_move(&f, 1, REC_MOVE_NEXT), REC_OK);
  EXPECT_STREQ(f.key, "c");
  // Every key index that lost an entry stands in its gap.
  EXPECT_EQ(rec_move(&f, 3, REC_MOVE_PREV), REC_OK);
  EXPECT_STREQ(f.key, "a");
  EXPECT_EQ(rec_move(&f, 2, REC_MOVE_NEXT), REC_OK);
  EXPECT_EQ(f.curRecord, 3);
  EXPECT_EQ(rec_delete(&f, tb.t), REC_OK);
  EXPECT_EQ(rec_move(&f, 2, REC_MOVE_PREV), REC_OK);
  EXPECT_EQ(f.curRecord, 1);
  EXPECT_EQ(rec_delete(&f, tb.t), REC_OK);
  EXPECT_EQ(rec_delete(&f, tb.t), REC_ENOCURRENT);
  EXPECT_EQ(walk(1), "d:4 ");
  // Freed numbers come back lowest first.
  ASSERT_EQ(add("e", "x", "e"), REC_OK);
  EXPECT_EQ(f.curRecord, 1);
  ASSERT_EQ(add("f", "x", "f"), REC_OK);
  EXPECT_EQ(f.curRecord, 2);
}

TEST_F(RecWrite, DeleteWithAnotherTableChangesNothing) {
  ASSERT_EQ(add("a", "x", "a"), REC_OK);
  struct {
    RecTable tb;
    FieldDesc more[7];
  } x;
  memcpy(x.more, x.tb.t, 5 * sizeof(FieldDesc));
  char extra[8] = "";
  x.more[5] = {'S', 'N', 'N', 8, 0, extra};
  x.more[6] = {'E', 0, 0, 0, 0, nullptr};
  EXPECT_EQ(rec_delete(&f, x.more), REC_ETABLE);
  EXPECT_EQ(f.curRecord, -1);
  EXPECT_EQ(walk(1), "a:1 ");
  f.curRecord = 1;
  EXPECT_EQ(rec_update(&f, x.more), REC_ETABLE);
  EXPECT_EQ(walk(1), "a:1 ");
}

TEST_F(RecWrite, PackedSizeAgainstTheWorkBuffer) {
  // Prefix 5, fields 0-2 of 2 + 2 bytes each, text field 2 + n + 1, terminator 2.
  f.workSize = 200;
  int n = 200 - 5 - 12 - 3 - 2;
  EXPECT_EQ(add("a", "b", "c", std::string(n, 't')), REC_OK);
  set_entry(f, IX_RECORDS, "", 1, work, sizeof work);
  ASSERT_EQ(ix_find(&f), REC_OK);
  EXPECT_EQ(f.totalLen, 200);
  int32_t next = f.nextRecNo;
  EXPECT_EQ(add("d", "e", "f", std::string(n + 1, 't')), REC_ETOOBIG);
  EXPECT_EQ(f.status, REC_ETOOBIG);
  EXPECT_EQ(f.nextRecNo, next);
  EXPECT_EQ(walk(1), "a:1 ");
  f.workSize = sizeof work;
}

TEST_F(RecWrite, KeysAtTheirLimitAndDuplicates) {
  std::string k99(99, 'k'), k100(100, 'k');
  EXPECT_EQ(add(k99, "x", "a"), REC_OK);
  EXPECT_EQ(add(k100, "x", "b"), REC_EPARAM);
  EXPECT_FALSE(has_entry(3, "b", 2));
  EXPECT_EQ(walk(2), "x:1 ");
  // Duplicates of index 2 come in record-number order, also after replacing.
  ASSERT_EQ(add("b", "x", "b"), REC_OK);
  ASSERT_EQ(add("c", "x", "c"), REC_OK);
  ASSERT_EQ(rec_find(&f, 1, k99.c_str(), 'S', REC_FIND_EQ), REC_OK);
  tb.set(k99, "x", "a");
  ASSERT_EQ(rec_update(&f, tb.t), REC_OK);
  EXPECT_EQ(walk(2), "x:2 x:3 x:4 ");
  // Bad tables are refused before anything is stored.
  tb.t[1].keyKind = 'Q';
  EXPECT_EQ(add("z", "z", "z"), REC_EDESCKEYKIND);
  tb.t[1].keyKind = 'D';
  tb.t[4].length = 10241;
  EXPECT_EQ(add("z", "z", "z"), REC_EDESCLENGTH);
  tb.t[4].length = 4;
  EXPECT_EQ(walk(1).find("z:"), std::string::npos);
}

}  // namespace
