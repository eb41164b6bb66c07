// Tests of damaged files: each damage gives its code, and no damage makes
// the engine crash, touch memory it does not own, or walk for ever.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "fixture.h"
#include "recfile_internal.h"

namespace {

const char* kPath = "C:\\BAD.TAV";

// Each test lays out an image, damages bytes in it, and opens it through open(), which writes the
// file afresh and hands the engine the 1800-byte work buffer. A record longer than that buffer is
// one of the damages tested.
struct RecDamage : ::testing::Test {
  FxDir dir;
  RecFile f;
  uint8_t work[1800];
  int16_t open(const Bytes& img) {
    fx_write(kPath, img);
    return rec_open(&f, kPath, work, sizeof work);
  }
  // A failed ASSERT leaves a test early with the file open. TearDown runs before the members are
  // destroyed, so the file is closed while the directory of dir still exists.
  void TearDown() override {
    if (rec_is_open(&f)) rec_close(&f);
  }
};

// Six leaves of keys under two internal levels.
FxFile sample() {
  // Keys "a" to "l" with record numbers 1 to 12. Two per leaf give leaves 0-5; a fan-out of 2 then
  // gives pages 6-8 on level 1, 9-10 on level 2 and the root, page 11, so the height is 4.
  std::vector<FxEntry> es;
  for (int i = 0; i < 12; i++)
    es.push_back(fx_key(1, std::string(1, static_cast<char>('a' + i)), i + 1));
  return fx_tree_sorted(es, 2, 2);
}

// The header takes the first PAGE_SIZE bytes, so page 0 starts at PAGE_SIZE and page 5 at 6 *
// PAGE_SIZE. The pointer goes into img's own storage and is good only until img grows or is
// assigned.
uint8_t* page(Bytes& img, int n) {
  return img.data() + (n + 1) * PAGE_SIZE;
}

TEST_F(RecDamage, DamagedPagesFailTheDescent) {
  FxFile ff = sample();
  ASSERT_EQ(ff.height, 4);
  // The key "a" is in leaf 0, and the way down to it leads through page 6, so damage to the root,
  // to page 6 or to leaf 0 lies on the path of the search below.
  const int root = ff.root, leaf = 0, inner = 6;  // page 6: first page of level 1
  struct Case {
    const char* what;
    void (*damage)(Bytes&, int, int, int);
  } cases[] = {
      {"more than 150 entries",
       [](Bytes& b, int, int l, int) { put16(page(b, l) + PG_COUNT, 151); }},
      {"count beyond the entries",
       [](Bytes& b, int, int l, int) { put16(page(b, l) + PG_COUNT, 9); }},
      {"entry past the page",
       [](Bytes& b, int, int l, int) {
         // A length byte counts the bytes behind it, so 255 makes the first entry 256 bytes long.
         // The fill holds no zero byte to end a key, and its 'x' (120) is also read as the length
         // of the entry that follows.
         page(b, l)[PG_HDR_SIZE] = 255;
         put16(page(b, l) + PG_COUNT, 4);
         memset(page(b, l) + PG_HDR_SIZE + 1, 'x', 1000);
       }},
      {"child one level too low",
       [](Bytes& b, int, int, int i) { put16(page(b, i) + PG_LEVEL, 2); }},
      {"root below the height", [](Bytes& b, int r, int, int) { put16(page(b, r) + PG_LEVEL, 1); }},
      {"negative child", [](Bytes& b, int, int, int i) { put16(page(b, i) + PG_CHILD0, -3); }},
      {"child beyond the file",
       [](Bytes& b, int, int, int i) { put16(page(b, i) + PG_CHILD0, 3000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes img = fx_image(ff);
    c.damage(img, root, leaf, inner);
    // The header is intact, so opening succeeds and the damage only shows when the search reads
    // the page.
    ASSERT_EQ(open(img), REC_OK);
    EXPECT_EQ(rec_find(&f, 1, "a", 'S', REC_FIND_EQ), REC_EDESCENT);
    EXPECT_EQ(f.curRecord, -1);
    // The label chooses this check: if it is reworded, the ioError test is silently skipped.
    if (strstr(c.what, "beyond the file") != nullptr) {
      EXPECT_EQ(f.ioError, REC_ESHORTREAD);
    }
    EXPECT_EQ(rec_close(&f), REC_OK);
  }
}

TEST_F(RecDamage, SiblingCyclesEnd) {
  FxFile ff = sample();
  Bytes img = fx_image(ff);
  // Leaf 5 (the last) links back to leaf 0; level 1 page 8 links to itself.
  put16(page(img, 5) + PG_NEXT, 0);
  ASSERT_EQ(open(img), REC_OK);
  int16_t r = rec_move(&f, 1, REC_MOVE_FIRST);
  int steps = 0;
  while (r == REC_OK && steps < 100) {
    r = rec_move(&f, 1, REC_MOVE_NEXT);
    steps++;
  }
  EXPECT_EQ(r, REC_EDESCENT);
  // MOVE_FIRST stands on the first of 12 entries and eleven steps reach the last. The twelfth
  // follows the link from leaf 5 back to leaf 0 and must fail; the limit of 100 only keeps a
  // broken engine from hanging the test.
  EXPECT_EQ(steps, 12);
  EXPECT_EQ(rec_close(&f), REC_OK);

  // An internal page whose entries are all less than the key and whose
  // right sibling is itself.
  img = fx_image(ff);
  put16(page(img, 8) + PG_NEXT, 8);
  ASSERT_EQ(open(img), REC_OK);
  EXPECT_EQ(rec_find(&f, 1, "zz", 'S', REC_FIND_GE), REC_EDESCENT);
  // Empty leaves linked in a ring.
  EXPECT_EQ(rec_close(&f), REC_OK);
  // An empty leaf has no last entry to separate it from the next, so the first one is given the
  // key "m". fx_tree links leaf 0 to leaf 1, and the changed link below closes the ring.
  FxFile ring = fx_tree(std::vector<FxLeaf>{FxLeaf(std::vector<FxEntry>{}, fx_key(1, "m", 1)),
                                            FxLeaf(std::vector<FxEntry>{})});
  img = fx_image(ring);
  put16(page(img, 1) + PG_NEXT, 0);
  ASSERT_EQ(open(img), REC_OK);
  EXPECT_EQ(rec_move(&f, 1, REC_MOVE_FIRST), REC_EDESCENT);
}

TEST_F(RecDamage, FragmentsOutOfSequence) {
  Bytes data(400, 'd');
  std::vector<FxEntry> es = fx_data(IX_RECORDS, "", 1, data);
  ASSERT_EQ(es.size(), 2u);
  // 400 bytes make fragments 0 and 1. Renumbering the second as 2 keeps its last-fragment mark, so
  // only the gap in the numbers is wrong.
  es[1].frag = 2 | FRAG_LAST;  // fragment 1 missing
  std::vector<FxEntry> tail = fx_data(IX_RECORDS, "", 2, Bytes(300, 'e'));
  tail.pop_back();  // record 2 lacks its last fragment
  es.insert(es.end(), tail.begin(), tail.end());
  ASSERT_EQ(open(fx_image(fx_tree_sorted(es, 2))), REC_OK);
  FieldDesc t[] = {{'E', 0, 0, 0, 0, nullptr}};
  for (int32_t rec : {1, 2}) {
    f.curRecord = rec;
    EXPECT_EQ(rec_read(&f, t), REC_EFRAGMENTS) << rec;
  }
}

TEST_F(RecDamage, DamagedRecords) {
  char s[8];
  uint8_t blk[4];
  FieldDesc t[] = {
      {'S', 'N', 'N', 8, 0, s}, {'B', 'N', 'N', 4, 0, blk}, {'E', 0, 0, 0, 0, nullptr}};
  // The records carry the checksum of this very table, so that each is refused for its own damage
  // and not for belonging to another table.
  uint16_t sum = desc_checksum(t);
  Bytes bad = fx_pack(sum, 0, {{0, fx_text("ok")}});
  // Behind the 5-byte prefix, byte 6 is the high byte of the first field number. The data checksum
  // covers everything from byte 4, so the stored one is now stale.
  bad[6] ^= 1;  // checksum no longer matches
  // A block is stored as a two-byte length, low byte first, and its bytes: {5, 0, ...} claims 5
  // bytes for a variable of 4, and {3, 0, 1} claims 3 where one byte is left before the
  // terminator.
  struct Case {
    const char* what;
    Bytes packed;
  } cases[] = {
      {"field number beyond the table", fx_pack(sum, 0, {{2, fx_text("x")}})},
      {"block longer than its variable", fx_pack(sum, 0, {{1, Bytes{5, 0, 1, 2, 3, 4, 5}}})},
      {"block running past the record", fx_pack(sum, 0, {{1, Bytes{3, 0, 1}}})},
      {"text without its NUL", fx_pack(sum, 0, {{0, Bytes{'a', 'b'}}})},
      {"no terminator", Bytes{}},
      {"data checksum", bad},
      {"shorter than its prefix", Bytes{0x00, 0x01}},
      {"longer than the work buffer", fx_pack(sum, 0, {{0, fx_text(std::string(2000, 'x'))}})},
  };
  {
    Bytes p = fx_pack(sum, 0, {{0, fx_text("ab")}});
    p.resize(p.size() - 2);  // terminator cut off, checksum made to match
    put16(p.data() + 2, data_checksum(p.data() + 4, static_cast<int>(p.size()) - 4));
    // The index ties this to the "no terminator" case, as cases[6] below is tied to the short one;
    // reordering the table means changing both.
    cases[4].packed = p;
  }
  put16(cases[6].packed.data(), sum);
  std::vector<FxEntry> es;
  int32_t n = 1;
  // Records are numbered from 1 in the order of the cases, and the reading loop counts the same
  // way to find each one.
  for (const Case& c : cases) fx_add_record(es, n++, c.packed);
  ASSERT_EQ(open(fx_image(fx_tree_sorted(es, 3))), REC_OK);
  n = 1;
  for (const Case& c : cases) {
    // A refused record must leave the variables as they were, so "keep" has to survive, and the
    // block's length in the table too.
    strcpy(s, "keep");
    f.curRecord = n++;
    EXPECT_EQ(rec_read(&f, t), REC_ECHECKSUM) << c.what;
    EXPECT_STREQ(s, "keep") << c.what;
    EXPECT_EQ(t[1].length, 4) << c.what;
  }
}

// Random damage to a sound file: every operation returns, and (under the
// sanitizers) touches no memory it does not own.
TEST_F(RecDamage, RandomDamageNeverCrashes) {
  char text[400];
  FieldDesc t[] = {{'S', 'N', 'N', 400, 0, text}, {'E', 0, 0, 0, 0, nullptr}};
  std::vector<FxEntry> es;
  for (int i = 0; i < 40; i++) {
    // 7 and 40 have no common factor, so the forty keys are all different but come out of order: i
    // = 6 gives "key2". The text lengths below run from 0 to 299 in the same manner.
    es.push_back(fx_key(1, "key" + std::to_string(i * 7 % 40), i + 1));
    Bytes value = fx_text(std::string(i * 13 % 300, 'r'));
    fx_add_record(es, i + 1, fx_pack(desc_checksum(t), 0, {{0, value}}));
  }
  const Bytes good = fx_image(fx_tree_sorted(es, 4, 3));
  // One generator serves all rounds, so replaying a failure in round 37 needs the same seed and at
  // least 38 rounds.
  std::mt19937 rng(getenv("FXSEED") ? atoi(getenv("FXSEED")) : 5);
  int rounds = getenv("FXROUNDS") ? atoi(getenv("FXROUNDS")) : 300;
  for (int round = 0; round < rounds; round++) {
    Bytes img = good;
    int hits = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < hits; i++) {
      size_t at = rng() % img.size();
      // About a third of the hits are moved into the first 12 bytes of their page, where counts
      // and links are, as evenly spread hits would seldom strike them.
      if (rng() % 3 == 0) at = (at / PAGE_SIZE) * PAGE_SIZE + rng() % 12;  // page headers
      img[at] = static_cast<uint8_t>(rng());
    }
    // Refusing a file with a damaged header is a proper outcome too.
    if (open(img) != REC_OK) continue;
    for (int16_t k : {1, 19}) {
      for (int16_t cmd : {REC_MOVE_FIRST, REC_MOVE_LAST}) {
        int16_t step = cmd == REC_MOVE_FIRST ? REC_MOVE_NEXT : REC_MOVE_PREV;
        int n = 0;
        for (int16_t r = rec_move(&f, k, cmd); r == REC_OK && n < 1000; r = rec_move(&f, k, step)) {
          rec_read(&f, t);
          n++;
        }
        // The sound file holds far fewer than 1000 entries in an index, so reaching the limit
        // means the walk went round in a cycle. The results of the reads and searches are ignored:
        // they need only return.
        EXPECT_LT(n, 1000) << "round " << round << " index " << k << " cmd " << cmd;
      }
      for (int16_t mode = 1; mode <= 5; mode++) rec_find(&f, k, "key2", 'S', mode);
    }
    rec_close(&f);
  }
}

// The same damaged bytes read the same way in both modes: in exclusive mode
// a read by number takes the leaf an earlier read by number reached, which
// must be the leaf the descent reaches; shared mode always descends. Damage
// in the internal pages sends some descents astray, whatever was read first.
TEST_F(RecDamage, DamagedSeparatorsReadAlikeInBothModes) {
  char text[400];
  FieldDesc t[] = {{'S', 'N', 'N', 400, 0, text}, {'E', 0, 0, 0, 0, nullptr}};
  std::vector<FxEntry> es;
  for (int i = 0; i < 60; i++) {
    Bytes value = fx_text(std::string(20 + i * 13 % 200, static_cast<char>('a' + i % 26)));
    fx_add_record(es, i + 1, fx_pack(desc_checksum(t), 0, {{0, value}}));
  }
  const FxFile ff = fx_tree_sorted(es, 3, 3);
  const Bytes good = fx_image(ff);
  std::vector<int> internal;
  for (size_t p = 0; p < ff.pages.size(); p++)
    if (ff.pages[p].level > 0) internal.push_back(static_cast<int>(p));
  ASSERT_GE(internal.size(), 4u);
  // Every record by number, in the order given: its result and text.
  auto reads = [&](char mode, const std::vector<int32_t>& order) {
    std::map<int32_t, std::string> got;
    if (rec_open_mode(&f, kPath, work, sizeof work, mode) != REC_OK) return got;
    for (int32_t n : order) {
      f.curRecord = n;
      int16_t r = rec_read(&f, t);
      got[n] = std::to_string(r) + (r == REC_OK ? std::string(" ") + text : "");
    }
    rec_close(&f);
    return got;
  };
  std::vector<int32_t> up, down;
  for (int32_t n = 1; n <= 62; n++) up.push_back(n);
  down.assign(up.rbegin(), up.rend());
  std::mt19937 rng(7);
  int astray = 0;
  for (int round = 0; round < 400; round++) {
    Bytes img = good;
    int p = internal[rng() % internal.size()];
    size_t at = static_cast<size_t>(p + 1) * PAGE_SIZE + PG_HDR_SIZE + rng() % 60;
    img[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
    fx_write(kPath, img);
    std::map<int32_t, std::string> shared = reads('S', up);
    if (shared.empty()) continue;
    EXPECT_EQ(reads('E', up), shared) << "round " << round << ", byte " << at;
    EXPECT_EQ(reads('E', down), shared) << "round " << round << ", byte " << at;
    for (const auto& [n, r] : shared) astray += r[0] != '0';
  }
  EXPECT_GT(astray, 0);  // some damage sent descents astray
}

}  // namespace
