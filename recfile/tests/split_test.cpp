// Tests of the entry layer's writes: page splits and growth at the root, the
// reserve of zero pages, fragments, insert modes, deletion and the cursors
// that insertions and deletions move. Every test ends with the structural
// check of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "dos.h"
#include "fixture.h"
#include "recfile_internal.h"
#include "writer.h"

namespace {

const char* kPath = "C:\\W.TAV";

// The helpers put and find fill f and then call the entry layer. page and leaf_fill read the pages
// back from disk instead, so they show what was written and not what f holds in memory.
struct RecSplit : ::testing::Test {
  FxDir dir;
  RecFile f;
  uint8_t work[1800];
  void SetUp() override { ASSERT_EQ(rec_create(&f, kPath, work, sizeof work), REC_OK); }
  void TearDown() override {
    dos_fault_clear();
    if (rec_is_open(&f)) {
      EXPECT_EQ(joined(problems_of(f)), "");
      EXPECT_EQ(rec_close(&f), REC_OK);
    }
  }
  // recNo is part of an entry's identity: the same key with another number is another entry. The
  // default mode refuses a key and number already present, so a test that overwrites passes
  // another mode.
  int16_t put(int k, const std::string& key, int32_t recNo, const Bytes& data = {},
              int16_t mode = REC_INS_NEW) {
    set_entry(f, k, key.c_str(), recNo, data.data(), static_cast<int>(data.size()));
    return ix_insert(&f, mode);
  }
  int16_t find(int k, const std::string& key, int32_t recNo, Bytes* data = nullptr) {
    // Static, so the address handed to set_entry stays valid after the return. The next call that
    // reads data overwrites it, which is why the caller gets a copy.
    static uint8_t buf[DATA_MAX];
    set_entry(f, k, key.c_str(), recNo, buf, data ? sizeof buf : 0);
    int16_t r = ix_find(&f);
    if (data) data->assign(buf, buf + f.dataLen);
    return r;
  }
  // Keys met stepping along index k with ix_next (or ix_prev).
  std::string walk(int k, bool forward = true) {
    // One blank follows each key, so the string shows both order and number of the entries met. An
    // index without entries gives an empty string.
    std::string out;
    f.keyNo = static_cast<int16_t>(k);
    f.data = nullptr;
    f.dataLen = 0;
    for (int16_t r = forward ? ix_first(&f) : ix_last(&f); r == REC_OK;
         r = forward ? ix_next(&f) : ix_prev(&f)) {
      out += std::string(f.key) + " ";
      // Set again before each step, so the walk does not depend on what the last call left in
      // keyNo.
      f.keyNo = static_cast<int16_t>(k);
    }
    return out;
  }
  static Bytes page(int n) {
    // Block 0 of the file is the header, so page n lies in block n + 1.
    Bytes img = fx_read(kPath);
    return Bytes(img.begin() + (n + 1) * PAGE_SIZE, img.begin() + (n + 2) * PAGE_SIZE);
  }
  // Used bytes of each leaf, left to right.
  std::vector<int> leaf_fill() {
    Bytes img = fx_read(kPath);
    auto pg = [&](int n) { return img.data() + (n + 1) * PAGE_SIZE; };
    // The first child at each level leads to the leftmost leaf; from there the next links run
    // through the leaf level until -1.
    int p = f.root;
    while (pg_level(pg(p)) > 0) p = pg_child0(pg(p));
    std::vector<int> out;
    for (; p != -1; p = pg_next(pg(p))) out.push_back(PG_AREA - pg_free(pg(p)));
    return out;
  }
};

// The zero padding makes text order equal number order, which the ascending tests rely on.
std::string key6(int i) {
  char b[16];
  snprintf(b, sizeof b, "k%05d", i);
  return b;
}

TEST_F(RecSplit, FirstRootSplitThenReserveBeforeTheNext) {
  // Entries of 14 bytes: 72 fit a page; the 73rd splits it.
  int i = 0;
  while (f.nextFreePage == 1) ASSERT_EQ(put(1, key6(++i), 1), REC_OK);
  // An entry is a length byte, the index byte, six characters with a NUL, four bytes of record
  // number and the fragment byte: 1 + 1 + 7 + 4 + 1 = 14. 72 of them take 1008 of the 1012 bytes;
  // a 73rd would need 1022.
  EXPECT_EQ(i, 73);
  // The old root stays page 0 as the left leaf. The right leaf becomes page 1 and the new root
  // page 2, so the first leaf keeps its number.
  EXPECT_EQ(f.root, 2);
  EXPECT_EQ(f.height, 2);
  EXPECT_EQ(f.nextFreePage, 3);
  EXPECT_EQ(f.pagesWritten, 3);
  EXPECT_EQ(dos_file_size(kPath), 4 * PAGE_SIZE);
  Bytes left = page(0), right = page(1), root = page(2);
  // 71 entries take 994 bytes, and a 72nd would end at 1008, past the limit. That leaves two of
  // the 73 for the right page.
  EXPECT_EQ(pg_count(left.data()), 71);  // the first entries ending below 1000 bytes
  EXPECT_EQ(pg_next(left.data()), 1);
  EXPECT_EQ(pg_count(right.data()), 2);
  EXPECT_EQ(pg_prev(right.data()), 0);
  EXPECT_EQ(pg_next(right.data()), -1);
  EXPECT_EQ(pg_level(root.data()), 1);
  EXPECT_EQ(pg_child0(root.data()), 0);
  ASSERT_EQ(pg_count(root.data()), 1);
  EntryRef sep;
  // The separator repeats the last entry of the left leaf and has the right leaf as its child;
  // what sorts up to it is reached through child0. Its text starts with the index byte, hence text
  // + 1 below.
  ASSERT_TRUE(ent_parse(root.data(), PG_HDR_SIZE, PAGE_SIZE, true, &sep));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sep.text + 1)), key6(71));
  EXPECT_EQ(sep.child, 1);
  // The header on disk says the same.
  Bytes img = fx_read(kPath);
  EXPECT_EQ(get16(&img[HDR_ROOT]), 2);
  EXPECT_EQ(get16(&img[HDR_HEIGHT]), 2);
  EXPECT_EQ(get16(&img[HDR_NEXT_FREE]), 3);

  // The next split first writes pages 3, 4 and 5 (height + 1 beyond page 2).
  while (f.nextFreePage == 3) {
    // Still 3 right before the insertion that splits, so the reserve is written by the split
    // itself and not in advance.
    ASSERT_EQ(f.pagesWritten, 3);
    ASSERT_EQ(put(1, key6(++i), 1), REC_OK);
  }
  EXPECT_EQ(f.nextFreePage, 4);
  EXPECT_EQ(f.pagesWritten, 6);
  EXPECT_EQ(dos_file_size(kPath), 7 * PAGE_SIZE);
  for (int n : {4, 5}) {
    Bytes z = page(n);
    EXPECT_TRUE(std::all_of(z.begin(), z.end(), [](uint8_t b) { return b == 0; })) << n;
  }
  EXPECT_EQ(get16(&fx_read(kPath)[HDR_PAGES_WRITTEN]), 6);
}

TEST_F(RecSplit, AscendingFillsLeaves) {
  for (int i = 0; i < 1500; i++) ASSERT_EQ(put(1, key6(i), 1), REC_OK);
  std::vector<int> fill = leaf_fill();
  ASSERT_GT(fill.size(), 10u);
  // The last leaf is left out because it is still being filled. A split leaves 71 entries, 994
  // bytes, on the left page, and ascending keys do not come back to it.
  for (size_t i = 0; i + 1 < fill.size(); i++) {
    EXPECT_GE(fill[i], 1000 - 14) << i;
    EXPECT_LT(fill[i], 1000) << i;
  }
}

TEST_F(RecSplit, RandomOrderFillsLeavesAboutHalf) {
  std::vector<int> order(1500);
  for (int i = 0; i < 1500; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int i : order) ASSERT_EQ(put(2, key6(i), 1), REC_OK);
  std::vector<int> fill = leaf_fill();
  int sum = 0, leaves = static_cast<int>(fill.size());
  for (int used : fill) sum += used;
  // The 1500 entries take 21000 bytes, so the bounds below allow between 25 and 46 leaves.
  ASSERT_GT(leaves, 10);
  EXPECT_GT(sum / leaves, 450);
  EXPECT_LT(sum / leaves, 850);
  EXPECT_EQ(walk(2).size(), 1500u * 7);
}

TEST_F(RecSplit, LongDataInFragments) {
  Bytes d600(600);
  for (int i = 0; i < 600; i++) d600[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(put(IX_RECORDS, "", 1, d600), REC_OK);
  // The cursor ends on the first fragment.
  EXPECT_EQ(f.curPos[IX_RECORDS], 0);
  EXPECT_EQ(f.curFragment[IX_RECORDS], 0);
  Bytes leaf = page(0);
  ASSERT_EQ(pg_count(leaf.data()), 3);
  // 600 bytes are cut into 247 + 247 + 106. The fragment byte counts from 0, and the last fragment
  // also has the top bit set: 2 + 0x80 = 0x82.
  const int sizes[3] = {247, 247, 106};
  const uint8_t frags[3] = {0, 1, 0x82};
  for (int i = 0; i < 3; i++) {
    EntryRef e;
    ASSERT_TRUE(ent_parse(leaf.data(), pg_entry_off(leaf.data(), i), PAGE_SIZE, false, &e));
    EXPECT_EQ(e.dataLen, sizes[i]);
    EXPECT_EQ(e.frag, frags[i]);
  }
  Bytes back;
  EXPECT_EQ(find(IX_RECORDS, "", 1, &back), REC_OK);
  EXPECT_EQ(back, d600);

  // Data running over several leaves, between two small entries; the key
  // text of 5 bytes makes fragments of 243 bytes.
  Bytes big(16318);
  // A full fragment makes an entry of 255 bytes, so a page of 1012 takes three at most. The 16318
  // bytes need 68 fragments, the last of 37 bytes, and so more than 20 leaves.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 13 + 1);
  ASSERT_EQ(put(3, "aaaa", 1, Bytes{1}), REC_OK);
  ASSERT_EQ(put(3, "bbbb", 2, big), REC_OK);
  ASSERT_EQ(put(3, "cccc", 3, Bytes{3}), REC_OK);
  EXPECT_GT(f.nextFreePage, 10);
  EXPECT_EQ(find(3, "bbbb", 2, &back), REC_OK);
  EXPECT_EQ(f.totalLen, 16318);
  EXPECT_EQ(back, big);
  EXPECT_EQ(walk(3), "aaaa bbbb cccc ");
  EXPECT_EQ(walk(3, false), "cccc bbbb aaaa ");
  EXPECT_EQ(problems_of(f), std::vector<std::string>{});

  // Deleting it empties the leaves it ran into; stepping skips them.
  set_entry(f, 3, "bbbb", 2);
  // The cursor of index 3 is left in the gap between "aaaa" and "cccc", so the step below has to
  // cross the emptied leaves.
  ASSERT_EQ(ix_delete(&f), REC_OK);
  f.keyNo = 3;
  EXPECT_EQ(ix_next(&f), REC_OK);
  EXPECT_STREQ(f.key, "cccc");
  EXPECT_EQ(walk(3), "aaaa cccc ");
  EXPECT_EQ(walk(3, false), "cccc aaaa ");
  EXPECT_EQ(find(3, "bbbb", 2), 2);
  EXPECT_EQ(find(IX_RECORDS, "", 1, &back), REC_OK);
  EXPECT_EQ(back, d600);
}

TEST_F(RecSplit, InsertModes) {
  // A key of one character leaves room for 246 data bytes in a fragment, so these 300 bytes take
  // two: 246 + 54.
  ASSERT_EQ(put(1, "b", 5, Bytes(300, 'o')), REC_OK);
  struct Case {
    int16_t mode;
    const char* key;
    int32_t recNo;
    int len;
    int16_t want;
  } cases[] = {
      {REC_INS_NEW, "b", 5, 1, REC_NOT_FOUND},      // exists: nothing changes
      {REC_INS_REPLACE, "c", 5, 2, REC_NOT_FOUND},  // missing
      {REC_INS_REPLACE_LOCKED, "b", 6, 2, REC_NOT_FOUND},
      {REC_INS_PUT, "b", 5, 20, REC_OK},       // replaces the two fragments by one
      {REC_INS_REPLACE, "b", 5, 400, REC_OK},  // and back to two
      {REC_INS_REPLACE_LOCKED, "b", 5, 3, REC_OK},
      {REC_INS_PUT, "c", 5, 4, REC_OK},  // inserts
      {REC_INS_ANY, "c", 6, 5, REC_OK},
  };
  // The model: key character and record number joined as the name, data length as the value.
  std::map<std::string, int> want = {{"b5", 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.key << c.recNo);
    EXPECT_EQ(put(1, c.key, c.recNo, Bytes(c.len, static_cast<uint8_t>(c.len)), c.mode), c.want);
    // On a refusal the model keeps the old length, so a call that reported REC_NOT_FOUND but
    // changed "b" 5 all the same would fail the comparison below.
    if (c.want == REC_OK) want[c.key + std::to_string(c.recNo)] = c.len;
    for (auto& [k, len] : want) {
      Bytes back;
      ASSERT_EQ(find(1, k.substr(0, 1), std::stoi(k.substr(1)), &back), REC_OK) << k;
      EXPECT_EQ(back.size(), static_cast<size_t>(len)) << k;
    }
    EXPECT_EQ(problems_of(f), std::vector<std::string>{});
  }
  // "c" appears twice because records 5 and 6 make separate entries.
  EXPECT_EQ(walk(1), "b c c ");
  // A lock on the cursor stays only with mode 5.
  ASSERT_EQ(find(1, "b", 5), REC_OK);
  ASSERT_EQ(ix_lock(&f), REC_OK);
  EXPECT_EQ(put(1, "b", 5, Bytes(1, 1), REC_INS_REPLACE_LOCKED), REC_OK);
  EXPECT_EQ(ix_test_lock(&f), REC_LOCKED_SELF);
  EXPECT_EQ(put(1, "b", 5, Bytes(1, 1), REC_INS_REPLACE), REC_OK);
  EXPECT_EQ(ix_test_lock(&f), REC_NOT_LOCKED);
}

TEST_F(RecSplit, UniqueInsertAndLimits) {
  ASSERT_EQ(put(1, "dup", 3), REC_OK);
  // With another record number this would be a new entry for ix_insert; here the key text alone
  // decides, and the call is refused.
  set_entry(f, 1, "dup", 7);
  EXPECT_EQ(ix_insert_unique(&f), REC_NOT_FOUND);
  // "du" is a prefix of "dup" and "dupe" extends it. A comparison that stopped at the shorter text
  // would refuse both.
  set_entry(f, 1, "du", 7);
  EXPECT_EQ(ix_insert_unique(&f), REC_OK);
  set_entry(f, 1, "dupe", 1);
  EXPECT_EQ(ix_insert_unique(&f), REC_OK);
  EXPECT_EQ(walk(1), "du dup dupe ");

  // Together with the index byte, 99 characters make a text of 100 bytes, the longest that is
  // accepted.
  std::string k99(99, 'x'), k100(100, 'x');
  EXPECT_EQ(put(2, k99, 1), REC_OK);
  EXPECT_EQ(find(2, k99, 1), REC_OK);
  EXPECT_EQ(put(2, k100, 1), REC_EPARAM);
  EXPECT_EQ(f.status, REC_EPARAM);
  EXPECT_EQ(put(4, "d", 1, Bytes(16318, 1)), REC_OK);
  EXPECT_EQ(put(4, "e", 1, Bytes(16319, 1)), REC_EPARAM);
  EXPECT_EQ(put(0, "a", 1), REC_EPARAM);
  EXPECT_EQ(put(21, "a", 1), REC_EPARAM);
  EXPECT_EQ(find(4, "e", 1), REC_NOT_FOUND);
}

// Thirty keys with data, several leaves.
struct RecSplitGap : RecSplit {
  void SetUp() override {
    RecSplit::SetUp();
    // With 90 data bytes an entry takes 99, so ten fit a leaf and the 26 of index 1 need at least
    // three. With the root that gives the four pages asserted below.
    for (char c = 'a'; c <= 'z'; c++) ASSERT_EQ(put(1, std::string(1, c), 1, Bytes(90, 1)), 0);
    for (char c = 'a'; c <= 'e'; c++) ASSERT_EQ(put(2, std::string(1, c), 1), REC_OK);
    ASSERT_GE(f.nextFreePage, 4);
  }
};

TEST_F(RecSplitGap, StepsFromTheGapOfADeletion) {
  set_entry(f, 1, "m", 1);
  ASSERT_EQ(ix_delete(&f), REC_OK);
  EXPECT_EQ(f.curGap[1], 1);
  EXPECT_EQ(ix_current(&f), REC_NOT_FOUND);
  EXPECT_EQ(ix_next(&f), REC_OK);
  EXPECT_STREQ(f.key, "n");
  // "m" is gone already, so after "n" is deleted through the cursor a step back has to pass both
  // and reach "l".
  ASSERT_EQ(find(1, "n", 1), REC_OK);
  ASSERT_EQ(ix_delete_current(&f), REC_OK);
  EXPECT_EQ(ix_delete_current(&f), REC_NOT_FOUND);  // nothing under a cursor in a gap
  EXPECT_EQ(ix_prev(&f), REC_OK);
  EXPECT_STREQ(f.key, "l");
  set_entry(f, 1, "m", 1);
  EXPECT_EQ(ix_delete(&f), REC_NOT_FOUND);
  set_entry(f, 1, "a", 1);
  ASSERT_EQ(ix_delete(&f), REC_OK);  // the first entry: the cursor stands before its leaf
  EXPECT_EQ(ix_prev(&f), REC_NOT_FOUND);
  set_entry(f, 1, "b", 1);
  ASSERT_EQ(ix_delete(&f), REC_OK);
  EXPECT_EQ(ix_next(&f), REC_OK);
  EXPECT_STREQ(f.key, "c");
}

TEST_F(RecSplitGap, StepsBackFromTheGapAtTheStartOfALeaf) {
  // The first entry of the second leaf: the cursor stands before that leaf.
  Bytes second = page(pg_next(page(0).data()));
  EntryRef e;
  ASSERT_TRUE(ent_parse(second.data(), PG_HDR_SIZE, PAGE_SIZE, false, &e));
  const char c = static_cast<char>(e.text[1]);
  // The loop below steps back two keys, so c - 2 must still be "a" or later.
  ASSERT_GT(c, 'b');
  const char key[2] = {c, 0};
  set_entry(f, 1, key, 1);
  ASSERT_EQ(ix_delete(&f), REC_OK);
  for (char want : {char(c - 1), char(c - 2)}) {
    ASSERT_EQ(ix_prev(&f), REC_OK);
    EXPECT_EQ(f.key[0], want);
    EXPECT_EQ(ix_current(&f), REC_OK);
    EXPECT_EQ(f.key[0], want);
  }
}

TEST_F(RecSplitGap, CursorLeavesTheGapForARefusedInsertion) {
  set_entry(f, 1, "m", 1);
  ASSERT_EQ(ix_delete(&f), REC_OK);
  EXPECT_EQ(put(1, "k", 1), REC_NOT_FOUND);  // the search has put the cursor on "k"
  EXPECT_EQ(ix_current(&f), REC_OK);
  EXPECT_STREQ(f.key, "k");
  EXPECT_EQ(ix_prev(&f), REC_OK);
  EXPECT_STREQ(f.key, "j");
  set_entry(f, 1, "l", 1);
  ASSERT_EQ(ix_delete(&f), REC_OK);
  EXPECT_EQ(put(1, "m", 1, {}, REC_INS_REPLACE), REC_NOT_FOUND);
  EXPECT_EQ(ix_delete_current(&f), REC_OK);  // "m" missing: the cursor is on "n"
  EXPECT_EQ(ix_next(&f), REC_OK);
  EXPECT_STREQ(f.key, "o");
}

TEST_F(RecSplitGap, BeforeTheFirstEntryEntriesOfIndexesBelowAreNotInTheWay) {
  // Before its first entry, cursor 2 stands on the last entry of index 1.
  for (const char* below : {"yz", "zz"}) {
    f.keyNo = 2;
    ASSERT_EQ(ix_first(&f), REC_OK);
    ASSERT_EQ(ix_prev(&f), REC_NOT_FOUND);
    // "yz" sorts before "z" and shifts it; "zz" lands between "z" and the first entry of index 2.
    // In both cases cursor 2 must step to its own "a".
    ASSERT_EQ(put(1, below, 1), REC_OK);  // before and behind that entry
    f.keyNo = 2;
    EXPECT_EQ(ix_next(&f), REC_OK) << below;
    EXPECT_STREQ(f.key, "a");
  }
}

TEST_F(RecSplitGap, EmptiedLeafStaysLinked) {
  // Empty the first leaf entirely.
  Bytes first = page(0);
  int count = pg_count(first.data());
  ASSERT_GT(count, 2);
  std::string expect;
  for (char c = 'a'; c <= 'z'; c++) {
    if (c - 'a' < count) {
      const char key[2] = {c, 0};
      set_entry(f, 1, key, 1);
      ASSERT_EQ(ix_delete(&f), REC_OK);
    } else {
      expect += std::string(1, c) + " ";
    }
  }
  EXPECT_EQ(pg_count(page(0).data()), 0);
  EXPECT_EQ(pg_free(page(0).data()), PG_AREA);
  EXPECT_EQ(walk(1), expect);
  // Reversing "k l " gives " l k"; without the leading blank and with one added at the end it has
  // the form of a backward walk, "l k ".
  std::string back(expect.rbegin(), expect.rend());
  EXPECT_EQ(walk(1, false), back.substr(1) + " ");
  ASSERT_EQ(put(1, "a", 2), REC_OK);  // lands in the empty leaf again
  EXPECT_EQ(pg_count(page(0).data()), 1);
  EXPECT_EQ(walk(1).substr(0, 4), "a " + expect.substr(0, 2));
}

TEST_F(RecSplitGap, CursorsFollowInsertionsAndSplits) {
  // Cursor 2 on "c"; many insertions before it, with splits of its leaf.
  ASSERT_EQ(find(2, "c", 1), REC_OK);
  int16_t pages = f.nextFreePage;
  for (int i = 0; i < 40; i++) {
    // The index byte leads the text, so these keys of index 1 sort before the entries of index 2
    // and push the one under cursor 2 along.
    ASSERT_EQ(put(1, "w" + std::to_string(i), 1, Bytes(60, 2)), REC_OK);
    ASSERT_EQ(put(1, "x" + std::to_string(i), 1, Bytes(60, 2)), REC_OK);
  }
  EXPECT_GT(f.nextFreePage, pages + 3);
  f.keyNo = 2;
  EXPECT_EQ(ix_current(&f), REC_OK);
  EXPECT_STREQ(f.key, "c");
  EXPECT_EQ(ix_next(&f), REC_OK);
  EXPECT_STREQ(f.key, "d");
  // The cursor of the index written to stands on the entry inserted last.
  f.keyNo = 1;
  EXPECT_EQ(ix_current(&f), REC_OK);
  EXPECT_STREQ(f.key, "x39");
  EXPECT_EQ(ix_next(&f), REC_OK);
  // "x4" follows "x39" because keys compare character by character, and 4 is above 3.
  EXPECT_STREQ(f.key, "x4");
  // A deletion before the cursor of another index keeps it on its entry.
  ASSERT_EQ(find(2, "d", 1), REC_OK);
  set_entry(f, 1, "x5", 1);
  ASSERT_EQ(ix_delete(&f), REC_OK);
  f.keyNo = 2;
  EXPECT_EQ(ix_current(&f), REC_OK);
  EXPECT_STREQ(f.key, "d");
}

TEST_F(RecSplit, ManyRandomEntriesDeepTree) {
  std::mt19937 rng(11);
  std::set<std::string> keys;
  // The set keeps the keys distinct, since REC_INS_NEW would refuse a repeated one.
  while (keys.size() < 4000) {
    std::string k(10 + rng() % 60, 'a');
    for (char& c : k) c = static_cast<char>('a' + rng() % 26);
    keys.insert(k);
  }
  std::vector<std::string> order(keys.begin(), keys.end());
  std::shuffle(order.begin(), order.end(), rng);
  for (const std::string& k : order) ASSERT_EQ(put(5, k, 9), REC_OK);
  EXPECT_GE(f.height, 3);
  EXPECT_EQ(problems_of(f), std::vector<std::string>{});
  for (size_t i = 0; i < order.size(); i += 2) {
    set_entry(f, 5, order[i].c_str(), 9);
    ASSERT_EQ(ix_delete(&f), REC_OK);
  }
  EXPECT_EQ(problems_of(f), std::vector<std::string>{});
  for (size_t i = 0; i < order.size(); i++) {
    int16_t r = find(5, order[i], 9);
    if (i % 2) {
      ASSERT_EQ(r, REC_OK) << order[i];
    } else {
      ASSERT_TRUE(r == REC_GREATER_KEY || r == REC_NOT_FOUND) << order[i] << " " << r;
    }
  }
  ASSERT_EQ(rec_close(&f), REC_OK);
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  std::string all = walk(5);
  // The keys hold letters only, so each blank stands for one key: half of the 4000 remain after
  // the reopen.
  EXPECT_EQ(std::count(all.begin(), all.end(), ' '), 2000);
}

TEST_F(RecSplit, LocksInExclusiveMode) {
  ASSERT_EQ(put(1, "a", 1), REC_OK);
  ASSERT_EQ(put(1, "b", 2), REC_OK);
  ASSERT_EQ(find(1, "a", 1), REC_OK);
  EXPECT_EQ(ix_test_lock(&f), REC_NOT_LOCKED);
  EXPECT_EQ(ix_unlock(&f), REC_OK);  // never locked
  EXPECT_EQ(ix_lock(&f), REC_OK);
  EXPECT_EQ(ix_test_lock(&f), REC_LOCKED_SELF);
  EXPECT_EQ(ix_next(&f), REC_OK);  // moving releases it
  EXPECT_EQ(ix_test_lock(&f), REC_NOT_LOCKED);
  EXPECT_EQ(ix_next(&f), REC_NOT_FOUND);
  EXPECT_EQ(ix_test_lock(&f), REC_ENOCURRENT);  // on no entry
  f.keyNo = 21;
  EXPECT_EQ(ix_lock(&f), REC_EPARAM);

  Bytes rec = fx_pack(0, 0, {});
  ASSERT_EQ(put(IX_RECORDS, "", 4, rec), REC_OK);
  // Record locks go by f.curRecord and not by an index cursor; f.lockedRecord names the record
  // held, or -1.
  f.curRecord = 4;
  EXPECT_EQ(rl_test(&f), REC_NOT_LOCKED);
  EXPECT_EQ(rl_lock(&f), REC_OK);
  EXPECT_EQ(f.lockedRecord, 4);
  EXPECT_EQ(rl_test(&f), REC_LOCKED_SELF);
  EXPECT_EQ(rl_unlock(&f), REC_OK);
  EXPECT_EQ(f.lockedRecord, -1);
  EXPECT_EQ(rl_test(&f), REC_NOT_LOCKED);
  // Record 5 was not stored, so the lock is refused and lockedRecord stays -1.
  f.curRecord = 5;
  EXPECT_EQ(rl_lock(&f), REC_ENOCURRENT);
  EXPECT_EQ(f.lockedRecord, -1);
  f.curRecord = -1;
  EXPECT_EQ(rl_test(&f), REC_ENOCURRENT);
}

}  // namespace

namespace {

TEST(RecSplitLimits, PageNumbersExhausted) {
  FxDir dir;
  // A full root leaf in a file whose header has handed out every page number.
  std::vector<FxEntry> es;
  // 72 entries leave 4 bytes free and "zz" needs 10, so its insertion has to split the page.
  for (int i = 0; i < 72; i++) es.push_back(fx_key(1, key6(i), 1));
  Bytes img = fx_image(fx_tree_sorted(es, 72));
  put16(&img[HDR_NEXT_FREE], INT16_MAX);
  put16(&img[HDR_PAGES_WRITTEN], INT16_MAX);
  fx_write(kPath, img);
  int h = dos_open(kPath, DOS_O_RDWR);
  ASSERT_GE(h, 0);
  ASSERT_EQ(dos_seek(h, (INT16_MAX + 1) * PAGE_SIZE - 1, DOS_SEEK_SET),
            (INT16_MAX + 1) * PAGE_SIZE - 1);
  ASSERT_EQ(dos_write(h, "", 1), 1);  // the length the header claims, without its bytes
  dos_close(h);
  RecFile f;
  uint8_t work[64];
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  set_entry(f, 1, "zz", 1);
  EXPECT_EQ(ix_insert(&f, REC_INS_NEW), REC_EPAGES);
  // The refusal must leave the file as it was: the page number unchanged, the new key absent and
  // an old key still found.
  EXPECT_EQ(f.nextFreePage, INT16_MAX);
  set_entry(f, 1, "zz", 1);
  EXPECT_EQ(ix_find(&f), REC_NOT_FOUND);
  std::string k5 = key6(5);
  set_entry(f, 1, k5.c_str(), 1);
  EXPECT_EQ(ix_find(&f), REC_OK);
  EXPECT_EQ(rec_close(&f), REC_OK);
}

}  // namespace
