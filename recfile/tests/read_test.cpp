// Tests of key search, sequential access and reading records, on multi-level
// files laid out by the fixture.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "fixture.h"
#include "recfile_internal.h"

namespace {

const char* kPath = "C:\\DB.TAV";

// Records of the tests: three text keys (1 unique, 2 duplicates, 3 unique),
// a text and a number.
struct Vars {
  // The lengths in Table's descriptors follow these arrays, so a size changed here must be changed
  // there too, except for text, whose length is taken by sizeof.
  char k1[20], k2[20], k3[20], text[700];
  int32_t num;
};

struct Table {
  // The descriptors in t point into v of the same object. A copied Table would still read into the
  // variables of the one it was copied from.
  Vars v;
  FieldDesc t[6];
  // A smaller textLen shortens only the descriptor, not the variable, so a test can see whether a
  // read writes past the length it was given.
  explicit Table(int16_t textLen = sizeof(Vars::text)) {
    memset(&v, 0, sizeof v);
    FieldDesc d[6] = {{'S', 'S', 'U', 20, 1, v.k1},  {'S', 'S', 'D', 20, 2, v.k2},
                      {'S', 'S', 'U', 20, 3, v.k3},  {'S', 'N', 'N', textLen, 0, v.text},
                      {'L', 'N', 'N', 4, 0, &v.num}, {'E', 0, 0, 0, 0, nullptr}};
    memcpy(t, d, sizeof d);
  }
};

struct Rec {
  int32_t recNo;
  std::string k1, k2, k3, text;
  int32_t num;
};

// Packs a record under the field numbers of Table's descriptors. Empty text and a zero number are
// left out, which gives the reading tests fields that are not stored; the three keys are stored
// even when empty. The descriptor checksum ignores lengths and buffers, so the local Table serves
// for a reader with any text length.
Bytes pack(const Rec& r) {
  Table tb;
  std::vector<FxField> f = {{0, fx_text(r.k1)}, {1, fx_text(r.k2)}, {2, fx_text(r.k3)}};
  if (!r.text.empty()) f.push_back({3, fx_text(r.text)});
  if (r.num != 0) {
    Bytes n(4);
    put32(n.data(), r.num);
    f.push_back({4, n});
  }
  return fx_pack(desc_checksum(tb.t), 0, f);
}

// Gives each record one entry per index and then its data fragments. The result is in record
// order, not entry order, so the tests hand it to fx_tree_sorted.
std::vector<FxEntry> entries_of(const std::vector<Rec>& recs) {
  std::vector<FxEntry> out;
  for (const Rec& r : recs) {
    out.push_back(fx_key(1, r.k1, r.recNo));
    out.push_back(fx_key(2, r.k2, r.recNo));
    out.push_back(fx_key(3, r.k3, r.recNo));
    fx_add_record(out, r.recNo, pack(r));
  }
  return out;
}

struct RecRead : ::testing::Test {
  FxDir dir;
  RecFile f;
  uint8_t work[1800];
  // A failed ASSERT here leaves only this function, not the test that called it.
  void open(const FxFile& ff) {
    fx_write(kPath, fx_image(ff));
    ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  }
  void TearDown() override {
    if (rec_is_open(&f)) {
      EXPECT_EQ(rec_close(&f), REC_OK);
    }
  }
  // Keys met by moving with cmd from where the cursor stands until it fails.
  std::string walk(int16_t keyNo, int16_t first, int16_t cmd) {
    // Each step adds "key:record ", so entries of the record index, whose key is empty, show as
    // ":1 ". The walk ends on a failed move, and the cursor stays beyond that end for the next
    // walk to start from.
    std::string out;
    for (int16_t r = rec_move(&f, keyNo, first); r == REC_OK; r = rec_move(&f, keyNo, cmd)) {
      out += f.key;
      out += ':' + std::to_string(f.curRecord) + ' ';
    }
    return out;
  }
};

const std::vector<Rec> kThree = {
    {1, "b", "x", "b", "", 0}, {2, "d", "x", "d", "", 0}, {3, "f", "y", "f", "", 0}};

TEST_F(RecRead, FindModes) {
  open(fx_tree_sorted(entries_of(kThree), 2));
  std::map<std::string, int32_t> rec = {{"b", 1}, {"d", 2}, {"f", 3}};
  struct Case {
    // Results tell how the entry was met: 0 as asked, 2 the next greater key in place of a missing
    // one, 3 the next lower, -1 none. With keys b, d and f, GE "c" gives d with 2 and LE "e" gives
    // d with 3.
    int16_t mode;
    const char* key;
    int16_t want;
    const char* at;  // key made current, nullptr for none
  } cases[] = {
      {REC_FIND_EQ, "d", 0, "d"},      {REC_FIND_EQ, "c", -1, nullptr},
      {REC_FIND_EQ, "g", -1, nullptr}, {REC_FIND_GT, "d", 0, "f"},
      {REC_FIND_GT, "c", 0, "d"},      {REC_FIND_GT, "f", -1, nullptr},
      {REC_FIND_GT, "", 0, "b"},       {REC_FIND_GE, "d", 0, "d"},
      {REC_FIND_GE, "c", 2, "d"},      {REC_FIND_GE, "g", -1, nullptr},
      {REC_FIND_LT, "d", 0, "b"},      {REC_FIND_LT, "z", 0, "f"},
      {REC_FIND_LT, "b", -1, nullptr}, {REC_FIND_LT, "a", -1, nullptr},
      {REC_FIND_LE, "d", 0, "d"},      {REC_FIND_LE, "e", 3, "d"},
      {REC_FIND_LE, "z", 3, "f"},      {REC_FIND_LE, "a", -1, nullptr},
  };
  // Index 1 has no index before it, index 3 has both neighbours.
  for (int16_t keyNo : {1, 3}) {
    // In index 3, LT "b" has entries of index 2 just before it, and in index 1, GT "f" has them
    // just after. Both must fail rather than run into the other index.
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << "index " << keyNo << " mode " << c.mode << " key " << c.key);
      EXPECT_EQ(rec_find(&f, keyNo, c.key, 'S', c.mode), c.want);
      EXPECT_EQ(f.status, c.want);
      if (c.at != nullptr) {
        EXPECT_STREQ(f.key, c.at);
        EXPECT_EQ(f.curRecord, rec[c.at]);
      } else {
        // A failed find must also clear the current record, or a later read would return the
        // record of an earlier case.
        EXPECT_EQ(f.curRecord, -1);
      }
    }
  }
  // A missing key leaves the cursor on the next greater key: moving on passes it.
  EXPECT_EQ(rec_find(&f, 1, "c", 'S', REC_FIND_EQ), -1);
  EXPECT_EQ(rec_move(&f, 1, REC_MOVE_NEXT), 0);
  EXPECT_STREQ(f.key, "f");
  // An unknown mode and an index number above 20 are refused as parameters, unlike a key that is
  // merely missing.
  EXPECT_EQ(rec_find(&f, 1, "d", 'S', 9), REC_EPARAM);
  EXPECT_EQ(rec_find(&f, 21, "d", 'S', 1), REC_EPARAM);
}

TEST_F(RecRead, MovesAfterOpenAndAtTheEnds) {
  open(fx_tree_sorted(entries_of(kThree), 2));
  // After opening, the cursor stands before the first entry: moving back fails and leaves it
  // there, so the walk that follows starts at b.
  EXPECT_EQ(rec_move(&f, 3, REC_MOVE_PREV), -1);
  EXPECT_EQ(f.curRecord, -1);
  EXPECT_EQ(walk(3, REC_MOVE_NEXT, REC_MOVE_NEXT), "b:1 d:2 f:3 ");
  EXPECT_EQ(rec_move(&f, 3, REC_MOVE_NEXT), -1);  // stays past the end
  // From past the end, one step back gives the last entry, not the one before it.
  EXPECT_EQ(walk(3, REC_MOVE_PREV, REC_MOVE_PREV), "f:3 d:2 b:1 ");
  EXPECT_EQ(walk(3, REC_MOVE_NEXT, REC_MOVE_NEXT), "b:1 d:2 f:3 ");
  EXPECT_EQ(walk(3, REC_MOVE_LAST, REC_MOVE_PREV), "f:3 d:2 b:1 ");
  // Entries of index 2 follow f in the file, so the walk must stop at the border of index 1.
  EXPECT_EQ(walk(1, REC_MOVE_LAST, REC_MOVE_NEXT), "f:3 ");
  EXPECT_EQ(rec_move(&f, 4, REC_MOVE_FIRST), -1);  // an empty index
  EXPECT_EQ(rec_move(&f, 20, REC_MOVE_LAST), -1);
  EXPECT_EQ(rec_move(&f, 1, 5), REC_EPARAM);
}

TEST_F(RecRead, StepsOverEmptyLeavesBothWays) {
  // Leaves: empty, [b], empty, [d e], empty, empty, [f], empty; three levels.
  using V = std::vector<FxEntry>;
  // An empty leaf has no entry to show its place, so each is given a key between those of its
  // neighbours, such as "c" between b and d.
  std::vector<FxLeaf> leaves = {
      FxLeaf(V{}, fx_key(1, "a", 9)),  FxLeaf(V{fx_key(1, "b", 1)}),
      FxLeaf(V{}, fx_key(1, "c", 9)),  FxLeaf(V{fx_key(1, "d", 2), fx_key(1, "e", 3)}),
      FxLeaf(V{}, fx_key(1, "e1", 9)), FxLeaf(V{}, fx_key(1, "e5", 9)),
      FxLeaf(V{fx_key(1, "f", 4)}),    FxLeaf(V{}, fx_key(1, "zz", 9))};
  FxFile ff = fx_tree(leaves, 2);
  ASSERT_EQ(ff.height, 4);
  open(ff);
  EXPECT_EQ(walk(1, REC_MOVE_FIRST, REC_MOVE_NEXT), "b:1 d:2 e:3 f:4 ");
  // The walk ended past f, beyond the empty last leaf; the step back has to cross that leaf again.
  EXPECT_EQ(rec_move(&f, 1, REC_MOVE_PREV), 0);
  EXPECT_STREQ(f.key, "f");
  EXPECT_EQ(walk(1, REC_MOVE_LAST, REC_MOVE_PREV), "f:4 e:3 d:2 b:1 ");
  // "c" falls among the empty leaves, so the search goes forward to d. LE "e5" goes the other way,
  // back over empty leaves to e.
  EXPECT_EQ(rec_find(&f, 1, "c", 'S', REC_FIND_GE), 2);
  EXPECT_STREQ(f.key, "d");
  EXPECT_EQ(rec_find(&f, 1, "e5", 'S', REC_FIND_LE), 3);
  EXPECT_STREQ(f.key, "e");
  EXPECT_EQ(rec_find(&f, 1, "e5", 'S', REC_FIND_GT), 0);
  EXPECT_STREQ(f.key, "f");
}

TEST_F(RecRead, DuplicateKeysInRecordNumberOrder) {
  // Given out of order on purpose: index 2 must hold w:1, x:2, x:5, x:9, y:3, sorted by key and
  // then by record number.
  std::vector<Rec> recs = {{9, "a9", "x", "c9", "", 0},
                           {2, "a2", "x", "c2", "", 0},
                           {5, "a5", "x", "c5", "", 0},
                           {1, "a1", "w", "c1", "", 0},
                           {3, "a3", "y", "c3", "", 0}};
  open(fx_tree_sorted(entries_of(recs), 2));
  EXPECT_EQ(rec_find(&f, 2, "x", 'S', REC_FIND_EQ), 0);
  EXPECT_EQ(f.curRecord, 2);
  std::string seen;
  // Starts without a move, because the find has already made the first x current.
  for (int16_t r = REC_OK; r == REC_OK; r = rec_move(&f, 2, REC_MOVE_NEXT)) {
    seen += f.key + std::string(":") + std::to_string(f.curRecord) + " ";
  }
  EXPECT_EQ(seen, "x:2 x:5 x:9 y:3 ");
  EXPECT_EQ(rec_find(&f, 2, "x", 'S', REC_FIND_GT), 0);  // the next entry, same key
  EXPECT_EQ(f.curRecord, 5);
  // LT counts from the first x, so it gives w of record 1 and not another x.
  EXPECT_EQ(rec_find(&f, 2, "x", 'S', REC_FIND_LT), 0);
  EXPECT_EQ(f.curRecord, 1);
}

TEST_F(RecRead, RecordInSeveralFragments) {
  // The 600 bytes are 5 before the fields, 3 keys of 2 + 2, the text of 2 + 573 with its end byte,
  // the number of 2 + 4, and 2 at the end.
  Rec longRec = {2, "m", "m", "m", std::string(572, 'q'), 0x12345678};
  ASSERT_EQ(pack(longRec).size(), 600u);
  std::vector<Rec> recs = {{1, "a", "a", "a", "first", 0}, longRec, {3, "z", "z", "z", "", -5}};
  std::vector<FxEntry> es = entries_of(recs);
  FxFile ff = fx_tree_sorted(es, 2);
  open(ff);
  // 600 bytes stored as 247, 247 and 106 over more than one leaf.
  f.keyNo = IX_RECORDS;
  f.key = "";
  f.recNo = 2;
  uint8_t buf[100];
  f.data = buf;
  f.dataLen = sizeof buf;
  EXPECT_EQ(ix_find(&f), 0);
  // The buffer takes only the first 100 bytes; dataLen tells what was delivered and totalLen what
  // the whole record holds, so a caller can see that it was cut.
  EXPECT_EQ(f.dataLen, 100);
  EXPECT_EQ(f.totalLen, 600);
  EXPECT_EQ(f.fragment, 0);

  Table tb;
  strcpy(tb.v.text, "old");
  EXPECT_EQ(rec_find(&f, 1, "m", 'S', REC_FIND_EQ), 0);
  EXPECT_EQ(rec_read(&f, tb.t), 0);
  EXPECT_EQ(std::string(tb.v.text), longRec.text);
  EXPECT_EQ(tb.v.num, 0x12345678);
  // Stepping along the records visits each first fragment once.
  EXPECT_EQ(walk(IX_RECORDS, REC_MOVE_FIRST, REC_MOVE_NEXT), ":1 :2 :3 ");
  EXPECT_EQ(walk(IX_RECORDS, REC_MOVE_LAST, REC_MOVE_PREV), ":3 :2 :1 ");
}

TEST_F(RecRead, ReadByRecordNumber) {
  std::vector<Rec> recs = kThree;
  recs[2].text = "third";
  recs[2].num = -7;
  open(fx_tree_sorted(entries_of(recs), 3));
  Table tb;
  strcpy(tb.v.text, "junk");
  tb.v.num = 99;
  // Setting curRecord by hand is enough for rec_read; no find or move has to come first.
  f.curRecord = 3;
  EXPECT_EQ(rec_read(&f, tb.t), 0);
  EXPECT_STREQ(tb.v.k1, "f");
  EXPECT_STREQ(tb.v.k2, "y");
  EXPECT_STREQ(tb.v.text, "third");
  EXPECT_EQ(tb.v.num, -7);
  // The variables still hold "third" and -7 from the read before, so this shows that fields not
  // stored are cleared and not just skipped.
  f.curRecord = 1;  // fields not stored read back empty
  EXPECT_EQ(rec_read(&f, tb.t), 0);
  EXPECT_STREQ(tb.v.text, "");
  EXPECT_EQ(tb.v.num, 0);
  // A record number that does not exist is reported differently from -1, which means that no
  // record is current.
  f.curRecord = 77;
  EXPECT_EQ(rec_read(&f, tb.t), REC_NOT_FOUND);
  f.curRecord = -1;
  EXPECT_EQ(rec_read(&f, tb.t), REC_ENOCURRENT);
}

TEST_F(RecRead, TableWithOneFieldMoreChangesNothing) {
  open(fx_tree_sorted(entries_of(kThree), 3));
  struct {
    Table tb;
    FieldDesc more[7];
  } x;
  // Copies the five fields without the end descriptor; the copies still point at x.tb.v. The added
  // field changes the descriptor checksum, so the read is refused before any variable is written.
  memcpy(x.more, x.tb.t, 5 * sizeof(FieldDesc));
  char extra[8] = "keep";
  x.more[5] = {'S', 'N', 'N', 8, 0, extra};
  x.more[6] = {'E', 0, 0, 0, 0, nullptr};
  strcpy(x.tb.v.k1, "keep");
  f.curRecord = 2;
  EXPECT_EQ(rec_read(&f, x.more), REC_ETABLE);
  EXPECT_STREQ(x.tb.v.k1, "keep");
  EXPECT_STREQ(extra, "keep");
}

TEST_F(RecRead, FindOrMoveAndReadInOneCall) {
  std::vector<Rec> recs = {{1, "b", "x", "b", "one", 11}, {2, "d", "x", "d", "two", 22}};
  open(fx_tree_sorted(entries_of(recs), 2));
  Table tb;
  struct Case {
    int16_t mode;
    const char* key;
    int16_t want;
    int32_t num;  // of the record read, 0 for none
  } cases[] = {{REC_FIND_EQ, "d", 0, 22},
               {REC_FIND_GE, "c", 2, 22},
               {REC_FIND_LE, "c", 3, 11},
               {REC_FIND_EQ, "c", -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Cleared for each case, so that a failed find cannot pass on the number read by the case
    // before.
    tb.v.num = 0;
    EXPECT_EQ(rec_find_read(&f, 1, c.key, 'S', c.mode, tb.t), c.want);
    EXPECT_EQ(tb.v.num, c.num);
    // Each num is 11 times its record number, so 22 / 11 expects record 2.
    EXPECT_EQ(f.curRecord, c.num == 0 ? -1 : c.num / 11);
  }
  EXPECT_EQ(rec_move_read(&f, 1, REC_MOVE_FIRST, tb.t), 0);
  EXPECT_EQ(tb.v.num, 11);
  EXPECT_EQ(rec_move_read(&f, 1, REC_MOVE_NEXT, tb.t), 0);
  EXPECT_STREQ(tb.v.text, "two");
  EXPECT_EQ(rec_move_read(&f, 1, REC_MOVE_NEXT, tb.t), -1);
  EXPECT_EQ(f.curRecord, -1);
  // A table that fails its check moves nothing; the check is made again
  // when a table is changed in place after it passed once.
  EXPECT_EQ(rec_find_read(&f, 1, "b", 'S', REC_FIND_EQ, tb.t), 0);
  // Changes the very table that has just passed, so a check remembered by its address alone would
  // miss it. The refused find must leave record 1 current for the read that succeeds below.
  tb.t[3].type = 'X';
  EXPECT_EQ(rec_find_read(&f, 1, "d", 'S', REC_FIND_EQ, tb.t), REC_EDESCTYPE);
  EXPECT_EQ(rec_read(&f, tb.t), REC_EDESCTYPE);
  EXPECT_EQ(f.curRecord, 1);
  tb.t[3].type = 'S';
  EXPECT_EQ(rec_read(&f, tb.t), 0);
  EXPECT_STREQ(tb.v.text, "one");
}

TEST_F(RecRead, TextCutToReadersLength) {
  std::vector<Rec> recs = {{1, "a", "a", "a", "abcdefgh", 0}};
  open(fx_tree_sorted(entries_of(recs), 8));
  // The length of 4 includes the end byte, which leaves "abc" of the stored "abcdefgh".
  Table tb(4);
  memset(tb.v.text, 'z', sizeof tb.v.text);
  tb.v.text[0] = 0;
  f.curRecord = 1;
  EXPECT_EQ(rec_read(&f, tb.t), 0);
  EXPECT_STREQ(tb.v.text, "abc");
  EXPECT_EQ(tb.v.text[4], 'z');  // nothing written beyond the variable
}

TEST_F(RecRead, EntryLayerResults) {
  open(fx_tree_sorted(entries_of(kThree), 2));
  // Here the record number is part of the search: 0 is the exact entry, 1 the same key with a
  // later record, 2 a greater key. "d" with 1 gives d:2 with 1, while "d" with 3 passes it and
  // gives f:3 with 2.
  struct Case {
    const char* key;
    int32_t recNo;
    int16_t want;
    int32_t at;
  } cases[] = {{"d", 2, 0, 2}, {"d", 1, 1, 2}, {"d", 3, 2, 3}, {"c", 0, 2, 2}, {"f", 4, -1, 0}};
  for (const Case& c : cases) {
    // Set again for each case, since ix_find puts the entry it found in place of what was asked.
    f.keyNo = 1;
    f.key = c.key;
    f.recNo = c.recNo;
    f.data = nullptr;
    f.dataLen = 0;
    EXPECT_EQ(ix_find(&f), c.want) << c.key << c.recNo;
    EXPECT_EQ(f.recNo, c.at);
  }
  f.keyNo = 21;
  EXPECT_EQ(ix_first(&f), REC_EPARAM);
  f.keyNo = 1;
  f.dataLen = -1;
  EXPECT_EQ(ix_first(&f), REC_EPARAM);
  // Made valid again so that the key of 100 characters, one over the limit, is the only reason for
  // the refusal.
  f.dataLen = 0;
  std::string tooLong(100, 'k');
  f.key = tooLong.c_str();
  EXPECT_EQ(ix_find(&f), REC_EPARAM);
  // ix_current reads the entry under the cursor again.
  EXPECT_EQ(ix_last(&f), 0);
  EXPECT_STREQ(f.key, "f");
  EXPECT_EQ(ix_current(&f), 0);
  EXPECT_STREQ(f.key, "f");
  // Past the last entry there is nothing under the cursor, so ix_current must fail too and not
  // repeat f.
  EXPECT_EQ(ix_next(&f), -1);
  EXPECT_EQ(ix_current(&f), -1);
}

}  // namespace
