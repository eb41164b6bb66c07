// Tests of the structural check: a sound file laid out by hand passes, and
// each kind of damage is named.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "fixture.h"
#include "recfile_internal.h"
#include "writer.h"

namespace {

// Builds a small record file in memory as a list of entries, arranges them into a page tree,
// renders that to bytes and runs rec_verify on the written image. Damage goes in either on the
// tree before rendering or on the finished bytes, and the reported texts are searched for the
// expected wording. One fixture holds the file handle, work buffer and descriptor table for the
// tests, so the handle must be closed before the next image is opened. The last test swaps the
// hand-made tree for a file written through the engine, and mixes random byte damage with further
// writes.
const char* kPath = "C:\\V.TAV";

// The three key strings must match those of add_record, because the check looks up each key field
// of a record as an index entry. For i = 5 they are "k05", "d2" and "c05". Field 3 is left out
// entirely when text is empty.
Bytes packed(const FieldDesc* t, int i, const std::string& text = "") {
  char k[3][16];
  snprintf(k[0], sizeof k[0], "k%02d", i);
  snprintf(k[1], sizeof k[1], "d%d", i % 3);
  snprintf(k[2], sizeof k[2], "c%02d", i);
  std::vector<FxField> f = {{0, fx_text(k[0])}, {1, fx_text(k[1])}, {2, fx_text(k[2])}};
  if (!text.empty()) f.push_back({3, fx_text(text)});
  return fx_pack(desc_checksum(t), 0, f);
}

// Adds one entry to each of the three key indexes and then the record itself, all under record
// number i. Record 4 gives "k04", "d1" and "c04".
void add_record(std::vector<FxEntry>& es, int i, const Bytes& rec) {
  char k[16];
  snprintf(k, sizeof k, "k%02d", i);
  es.push_back(fx_key(1, k, i));
  snprintf(k, sizeof k, "d%d", i % 3);
  es.push_back(fx_key(2, k, i));
  snprintf(k, sizeof k, "c%02d", i);
  es.push_back(fx_key(3, k, i));
  fx_add_record(es, i, rec);
}

// Twelve records, record 5 in three fragments, numbers 13 and 14 free.
std::vector<FxEntry> sample(const FieldDesc* t) {
  std::vector<FxEntry> es;
  for (int i = 1; i <= 12; i++)
    add_record(es, i, packed(t, i, i == 5 ? std::string(600, 'f') : ""));
  es.push_back(fx_key(IX_FREE, "", 13));
  es.push_back(fx_key(IX_FREE, "", 14));
  return es;
}

FxFile tree(const std::vector<FxEntry>& es) {
  FxFile ff = fx_tree_sorted(es, 4, 3);
  // Record numbers 1 to 12 are in use and 13 and 14 are free, so the next one is 15. The check
  // reports record entries and free numbers at or above this value.
  ff.nextRecNo = 15;
  return ff;
}

// Searches leaves only, since separators can carry the same key. A negative frag takes the first
// match; otherwise the whole fragment byte is compared, so the last fragment of record 5 is 0x82,
// number 2 plus the last-fragment flag. Returns null without a match, and callers dereference the
// result directly.
FxEntry* entry(FxFile& ff, int index, const std::string& key, int32_t recNo, int frag = -1) {
  for (FxPage& p : ff.pages) {
    if (p.level != 0) continue;
    for (FxEntry& e : p.entries) {
      if (e.index == index && e.key == key && e.recNo == recNo && (frag < 0 || e.frag == frag))
        return &e;
    }
  }
  return nullptr;
}

FxPage* leaf_with(FxFile& ff, int index, const std::string& key, int32_t recNo) {
  for (FxPage& p : ff.pages) {
    if (p.level != 0) continue;
    for (FxEntry& e : p.entries)
      if (e.index == index && e.key == key && e.recNo == recNo) return &p;
  }
  return nullptr;
}

// Puts e into the leaf of (index, key, recNo), right before or behind it.
void insert_at(FxFile& ff, int index, const std::string& key, int32_t recNo, const FxEntry& e,
               bool behind) {
  FxPage* p = leaf_with(ff, index, key, recNo);
  for (size_t i = 0; i < p->entries.size(); i++) {
    FxEntry& x = p->entries[i];
    if (x.index == index && x.key == key && x.recNo == recNo) {
      // The entry goes in by position and nothing is sorted again, so the caller picks a neighbour
      // that keeps the key order if order is not the damage wanted.
      p->entries.insert(p->entries.begin() + static_cast<long>(i + (behind ? 1 : 0)), e);
      return;
    }
  }
}

void erase(FxFile& ff, int index, const std::string& key, int32_t recNo) {
  FxPage* p = leaf_with(ff, index, key, recNo);
  // Fragment numbers are not compared, so all matching fragments in this leaf go together.
  std::erase_if(p->entries, [&](const FxEntry& x) {
    return x.index == index && x.key == key && x.recNo == recNo;
  });
}

uint8_t* block(Bytes& img, int page) {
  // The file header takes the first block, so page 0 starts at PAGE_SIZE and page 2 at 3 *
  // PAGE_SIZE.
  return img.data() + (page + 1) * PAGE_SIZE;
}

struct RecVerify : ::testing::Test {
  FxDir dir;
  RecFile f;
  uint8_t work[1800];
  RecTable tb;
  void TearDown() override {
    // A failed ASSERT leaves a test before its own rec_close, so the handle may still be open
    // here.
    if (rec_is_open(&f)) rec_close(&f);
  }
  // An empty result means no problem was found. "cannot open" contains none of the texts the
  // damage cases look for, so an image that is refused fails its case.
  std::string problems(const Bytes& img) {
    fx_write(kPath, img);
    if (rec_open(&f, kPath, work, sizeof work) != REC_OK) return "cannot open";
    std::string p = joined(problems_of(f, tb.t));
    rec_close(&f);
    return p;
  }
};

TEST_F(RecVerify, SoundFileLaidOutByHand) {
  FxFile ff = tree(sample(tb.t));
  // Three levels give internal pages that have internal pages as children, so separators are
  // checked above the leaf level too.
  ASSERT_GE(ff.height, 3);
  EXPECT_EQ(problems(fx_image(ff)), "");
  // problems() has closed the handle by now, so this covers the call on a closed file.
  EXPECT_EQ(rec_verify(&f, tb.t, nullptr, nullptr), REC_ENOTOPEN);
}

TEST_F(RecVerify, EachDamageIsNamed) {
  struct Case {
    const char* want;  // a part of the problem text
    void (*onFile)(FxFile&, const FieldDesc*);
    void (*onImage)(Bytes&);
  } cases[] = {
      {"out of order",
       [](FxFile& ff, const FieldDesc*) {
         // Only the key texts change places; the record numbers stay. The walk meets "k03" record
         // 2 and then "k02" record 3, which is smaller than its predecessor.
         std::swap(entry(ff, 1, "k02", 2)->key, entry(ff, 1, "k03", 3)->key);
       },
       nullptr},
      {"is above the separator after it",
       [](FxFile& ff, const FieldDesc*) {
         for (FxPage& p : ff.pages)
           if (p.level == 1) {
             // An empty key with record number 0 sorts before the keys of its index, so the last
             // entry of the child to its left now lies above this separator.
             p.entries[0].key = "";
             p.entries[0].recNo = 0;
             break;
           }
       },
       nullptr},
      {"without its last fragment",
       [](FxFile& ff, const FieldDesc*) { entry(ff, IX_RECORDS, "", 5, 1)->frag = 2; }, nullptr},
      {"the data checksum does not match",
       [](FxFile& ff, const FieldDesc*) {
         // The sum keeps only the last 16 bytes' influence: change one of them.
         std::vector<uint8_t>& d = entry(ff, IX_RECORDS, "", 5, 0x82)->data;
         d[d.size() - 4] ^= 1;
       },
       nullptr},
      {"written with another descriptor table",
       [](FxFile& ff, const FieldDesc*) {
         FxEntry* e = entry(ff, IX_RECORDS, "", 7);
         // The first two bytes hold the table checksum, while the data checksum covers byte 4
         // onwards. It still matches, so the check gets as far as comparing tables.
         e->data[0] ^= 1;
       },
       nullptr},
      {"its key entry index 2 key \"d1\" record 4 is missing",
       [](FxFile& ff, const FieldDesc*) { erase(ff, 2, "d1", 4); }, nullptr},
      {"a key entry without its record",
       [](FxFile& ff, const FieldDesc*) {
         // Number 13 is free, so no record stands behind this key. Placing it after "k12" keeps
         // the leaf in order.
         insert_at(ff, 1, "k12", 12, fx_key(1, "k13", 13), true);
       },
       nullptr},
      {"a second entry of this key in a unique index",
       [](FxFile& ff, const FieldDesc*) { entry(ff, 3, "c04", 4)->key = "c03"; }, nullptr},
      {"free, but a record has this number",
       [](FxFile& ff, const FieldDesc*) { entry(ff, IX_FREE, "", 13)->recNo = 12; }, nullptr},
      {"a free record number the header has not handed out",
       [](FxFile& ff, const FieldDesc*) { ff.nextRecNo = 14; }, nullptr},
      {"carries data",
       [](FxFile& ff, const FieldDesc*) {
         // Record 5 has "d2" because 5 % 3 is 2. Entries of a key index must have a total of zero
         // data bytes.
         entry(ff, 2, "d2", 5)->data = {1, 2};
       },
       nullptr},
      {"index 16 is not used",
       [](FxFile& ff, const FieldDesc*) {
         insert_at(ff, IX_FREE, "", 13, fx_key(16, "", 1), false);
       },
       nullptr},
      {"pages in use are not part of the tree",
       [](FxFile& ff, const FieldDesc*) { ff.pages.push_back(FxPage{}); }, nullptr},
      {"free bytes claimed", nullptr,
       [](Bytes& b) { put16(block(b, 1) + PG_FREE, pg_free(block(b, 1)) - 1); }},
      {"behind the entries is not zero", nullptr, [](Bytes& b) { block(b, 2)[PAGE_SIZE - 1] = 7; }},
      {"page 1: previous page 3, expected 0", nullptr,
       [](Bytes& b) { put16(block(b, 1) + PG_PREV, 3); }},
      {"a leaf with leftmost child", nullptr, [](Bytes& b) { put16(block(b, 0) + PG_CHILD0, 2); }},
      {"is not zero", nullptr, [](Bytes& b) { b[b.size() - 5] = 1; }},
      {"bytes long", nullptr, [](Bytes& b) { b.resize(b.size() - PAGE_SIZE); }},
      {"reached a second time", nullptr, [](Bytes& b) { put16(block(b, 2) + PG_NEXT, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Each case starts from a fresh tree, so damage does not add up.
    FxFile ff = tree(sample(tb.t));
    if (c.onFile) c.onFile(ff, tb.t);
    Bytes img = fx_image(ff);
    if (c.onImage) c.onImage(img);
    std::string p = problems(img);
    // A substring is enough, as one change can cause several problems: renaming "c04" to "c03"
    // also leaves record 4 without its key entry.
    EXPECT_NE(p.find(c.want), std::string::npos) << p;
  }
}

TEST_F(RecVerify, WithoutATableOnlyTheStructure) {
  FxFile ff = tree(sample(tb.t));
  entry(ff, IX_RECORDS, "", 7)->data[0] ^= 1;  // another table
  erase(ff, 2, "d1", 4);                       // a key gone missing
  fx_write(kPath, fx_image(ff));
  ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  // Without a table, entry_done returns at once. With it, record 7 is dropped at the table
  // checksum and its keys are not counted, so the entries against the fields are 12 to 11, 11 to
  // 10 and 12 to 11. Those three mismatches, the foreign checksum and the missing "d1" make five.
  EXPECT_EQ(joined(problems_of(f)), "");
  // With the table: the two records, and the key entries of record 7 that
  // no record calls for on each of the three indexes.
  EXPECT_EQ(rec_verify(&f, tb.t, nullptr, nullptr), 5);
}

}  // namespace

namespace {

// Damage at random places: the check and the writes end, whatever they find.
TEST_F(RecVerify, RandomDamageNeverCrashes) {
  ASSERT_EQ(rec_create(&f, kPath, work, sizeof work), REC_OK);
  // The default seed is fixed so that a run can be repeated; FXSEED and FXROUNDS vary it.
  std::mt19937 rng(getenv("FXSEED") ? atoi(getenv("FXSEED")) : 3);
  for (int i = 0; i < 150; i++) {
    tb.set("k" + std::to_string(i), "d" + std::to_string(i % 9), "c" + std::to_string(i),
           std::string(rng() % 700, 'r'), i);
    ASSERT_EQ(rec_add(&f, tb.t), REC_OK);
  }
  ASSERT_EQ(rec_close(&f), REC_OK);
  const Bytes good = fx_read(kPath);
  int rounds = getenv("FXROUNDS") ? atoi(getenv("FXROUNDS")) : 150;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    Bytes img = good;
    int hits = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < hits; i++) {
      // Offsets start behind the file header, which stays intact.
      size_t at = PAGE_SIZE + rng() % (img.size() - PAGE_SIZE);
      // About a third of the hits move to the first 12 bytes of the same page, which evenly spread
      // hits would seldom reach.
      if (rng() % 3 == 0) at = (at / PAGE_SIZE) * PAGE_SIZE + rng() % 12;  // page headers
      img[at] = static_cast<uint8_t>(rng());
    }
    fx_write(kPath, img);
    if (rec_open(&f, kPath, work, sizeof work) != REC_OK) continue;
    EXPECT_GE(rec_verify(&f, tb.t, nullptr, nullptr), 0);
    for (int i = 0; i < 12; i++) {
      // Keys run to k159 but only k0 to k149 were added, so some are absent.
      std::string k = "k" + std::to_string(rng() % 160);
      tb.set(k, "d1", k + "c", std::string(rng() % 900, 's'));
      int16_t r;
      switch (i % 4) {
        case 0:
          r = rec_add(&f, tb.t);
          break;
        case 1:
          r = rec_find(&f, 1, k.c_str(), 'S', REC_FIND_GE);
          if (r >= 0) r = rec_update(&f, tb.t);
          break;
        case 2:
          r = rec_find(&f, 3, k.c_str(), 'S', REC_FIND_LE);
          if (r >= 0) r = rec_delete(&f, tb.t);
          break;
        default:
          // Index numbers 1 to 19 take in the engine's own indexes besides the user keys, and the
          // record number may be negative.
          set_entry(f, 1 + static_cast<int>(rng() % 19), k.c_str(), static_cast<int32_t>(rng()));
          r = rng() % 2 ? ix_insert(&f, static_cast<int16_t>(1 + rng() % 5)) : ix_delete(&f);
          break;
      }
      // Errors are acceptable on a damaged file, so the result is bounded only from above.
      EXPECT_LE(r, REC_PREVIOUS_KEY);
    }
    EXPECT_GE(rec_verify(&f, tb.t, nullptr, nullptr), 0);
    rec_close(&f);
  }
}

}  // namespace
