// Tests of the reads for damaged files: the cheap check of the header and the
// tree's edges, the page-by-page reading that needs neither, and the
// unpacking of a record it gathered.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "damage.h"
#include "fixture.h"
#include "recfile_internal.h"

namespace {

const char* kPath = "C:\\HURT.TAV";

uint8_t* page(Bytes& img, int n) {
  return img.data() + (n + 1) * PAGE_SIZE;
}

// The callback handed to rec_check_quick. It copies the text into a string, so nothing depends on
// how long the engine keeps the message.
void collect(void* context, const char* problem) {
  static_cast<std::vector<std::string>*>(context)->push_back(problem);
}

TEST(RecCheckQuick, SeesTheHeaderAndTheEdgesOfTheTreeOnly) {
  FxDir dir;
  std::vector<FxEntry> es;
  for (int i = 0; i < 12; i++)
    es.push_back(fx_key(1, std::string(1, static_cast<char>('a' + i)), i + 1));
  const FxFile ff = fx_tree_sorted(es, 2, 2);  // six leaves, pages 0-5, under three levels
  ASSERT_EQ(ff.height, 4);
  struct Case {
    const char* what;
    void (*damage)(Bytes&, const FxFile&);
    // Whether the quick check must report the damage; false for the sound file and for damage away
    // from the edges.
    bool seen;
  } cases[] = {
      {"sound", [](Bytes&, const FxFile&) {}, false},
      {"root on the wrong level",
       [](Bytes& b, const FxFile& f) { put16(page(b, f.root) + PG_LEVEL, 2); }, true},
      {"leftmost leaf with a previous page",
       [](Bytes& b, const FxFile&) { put16(page(b, 0) + PG_PREV, 3); }, true},
      {"rightmost leaf with a next page",
       [](Bytes& b, const FxFile&) { put16(page(b, 5) + PG_NEXT, 2); }, true},
      {"rightmost child beyond the pages in use",
       [](Bytes& b, const FxFile& f) {
         // The last entry starts at off, and its length byte counts what follows, so it ends at
         // off + 1 + r[off] and its child number is the two bytes before that. For the one-letter
         // key here the length is 10 and the child lies at off + 9.
         uint8_t* r = page(b, f.root);
         int off = pg_entry_off(r, pg_count(r) - 1);
         put16(r + off + 1 + r[off] - 2, 3000);  // the child behind the last entry
       },
       true},
      {"leftmost page with damaged entries",
       [](Bytes& b, const FxFile&) { put16(page(b, 0) + PG_COUNT, 151); }, true},
      {"file shorter than its header says",
       [](Bytes& b, const FxFile&) { b.resize(b.size() - 100); }, true},
      // Damage inside the tree is left to the whole check.
      {"a middle leaf damaged", [](Bytes& b, const FxFile&) { put16(page(b, 2) + PG_COUNT, 151); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes img = fx_image(ff);
    c.damage(img, ff);
    fx_write(kPath, img);
    RecFile f;
    uint8_t work[64];
    // Each damaged file must still open, even the shortened one: finding the damage is left to the
    // check.
    ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
    std::vector<std::string> problems;
    int32_t n = rec_check_quick(&f, collect, &problems);
    EXPECT_EQ(n > 0, c.seen);
    // The return value is the number of problems passed to the callback.
    EXPECT_EQ(static_cast<size_t>(n), problems.size());
    EXPECT_EQ(rec_close(&f), REC_OK);
    // The check only reads: after it and the close, the file holds the same bytes, damage
    // included.
    EXPECT_EQ(fx_read(kPath), img);
  }
  RecFile closed;
  // The state is set by hand because this RecFile was never opened. The call must be refused
  // before the null callback could be used.
  closed.state = 'C';
  EXPECT_EQ(rec_check_quick(&closed, nullptr, nullptr), REC_ENOTOPEN);
}

// What rec_scan gave: each entry by (page, index, key, record number,
// fragment), each page report by page.
struct Found {
  // The page is part of the tuple, so an entry given from the wrong page fails the comparison. A
  // set drops repeats, so the same entry given twice from one page would not show.
  std::set<std::tuple<int, int, std::string, int32_t, int>> entries;
  std::map<int, int> pages;  // page -> code
  std::map<int32_t, Bytes> data;
};

// An item with a code other than REC_OK is a report about a page, and only its page and code are
// used. Otherwise it is one leaf entry, and for IX_RECORDS its data is joined to what came before
// for that record. Nothing is sorted, so the joined bytes are right only if the fragments arrive
// in order.
void take_item(void* context, const RecScanItem* item) {
  Found& f = *static_cast<Found*>(context);
  if (item->code != REC_OK) {
    f.pages[item->page] = item->code;
    return;
  }
  f.entries.insert({item->page, item->keyNo, item->key, item->recNo, item->fragment});
  if (item->keyNo == IX_RECORDS) {
    Bytes& d = f.data[item->recNo];
    d.insert(d.end(), item->data, item->data + item->dataLen);
  }
}

Found scan(const Bytes& img) {
  fx_write(kPath, img);
  Found f;
  // The scan takes a path and not an open RecFile, so it does not depend on rec_open accepting the
  // file.
  EXPECT_GE(rec_scan(kPath, take_item, &f), 0);
  return f;
}

// The leaf entries of a page as the fixture laid them.
std::set<std::tuple<int, int, std::string, int32_t, int>> leaf_entries(const FxFile& ff, int p,
                                                                       size_t from = 0) {
  std::set<std::tuple<int, int, std::string, int32_t, int>> v;
  // The entries come from the layout, not from the image, so they stay the true answer after a
  // test has damaged the bytes.
  for (size_t i = from; i < ff.pages[p].entries.size(); i++) {
    const FxEntry& e = ff.pages[p].entries[i];
    v.insert({p, e.index, e.key, e.recNo, e.frag});
  }
  return v;
}

TEST(RecScan, ReadsEveryLeafEntryWhateverTheHeaderAndTheTreeClaim) {
  FxDir dir;
  std::vector<FxEntry> es;
  for (int i = 0; i < 9; i++) {
    std::string k(1, static_cast<char>('a' + i));
    es.push_back(fx_key(1, k, i + 1));
    // The scan hands out raw fragments without unpacking them, so 0x1234 need not be the checksum
    // of a real table. The 300-byte value makes the records large.
    fx_add_record(es, i + 1, fx_pack(0x1234, 0, {{0, fx_text(k)}, {1, Bytes(300, 'x')}}));
  }
  const FxFile ff = fx_tree_sorted(es, 3);  // leaves first, then the internal pages
  const int used = static_cast<int>(ff.pages.size());
  int leaves = 0;
  while (leaves < used && ff.pages[leaves].level == 0) leaves++;
  // The cases below damage pages 1 to 4 as leaves and the root as an internal page, so the tree
  // must be large enough for these to be different pages.
  ASSERT_GE(leaves, 6);
  ASSERT_GE(ff.height, 3);
  std::set<std::tuple<int, int, std::string, int32_t, int>> all;
  for (int p = 0; p < leaves; p++) {
    auto v = leaf_entries(ff, p);
    all.insert(v.begin(), v.end());
  }
  const Bytes sound = fx_image(ff);

  {
    SCOPED_TRACE("sound: every leaf entry, no report, nothing from the root");
    Found f = scan(sound);
    EXPECT_EQ(f.entries, all);
    EXPECT_TRUE(f.pages.empty());
    // The fragments of a record, joined, are its packed record.
    Bytes want = fx_pack(0x1234, 0, {{0, fx_text("e")}, {1, Bytes(300, 'x')}});
    EXPECT_EQ(f.data[5], want);
  }
  {
    SCOPED_TRACE("counts, links and levels are not believed");
    Bytes img = sound;
    // Four leaves each get one false header field: a count of 0, an ended chain, an internal level
    // and a wrong free space. The entries themselves are untouched, and all of them must still be
    // found.
    put16(page(img, 1) + PG_COUNT, 0);
    put16(page(img, 2) + PG_NEXT, -1);
    put16(page(img, 3) + PG_LEVEL, 1);
    put16(page(img, 4) + PG_FREE, 3);
    Found f = scan(img);
    EXPECT_EQ(f.entries, all);
    EXPECT_TRUE(f.pages.empty());
  }
  {
    SCOPED_TRACE("a malformed entry, an entry out of order, a zeroed page, a damaged root");
    Bytes img = sound;
    uint8_t* p1 = page(img, 1);
    // Even with an empty key an entry needs 7 bytes behind its length: the index, the NUL, four
    // for the record number and one for the fragment.
    p1[pg_entry_off(p1, 1)] = 3;  // the second entry too short for its key text
    uint8_t* p2 = page(img, 2);
    // Adding 2 skips the length and index bytes and lands on the first byte of the key.
    p2[pg_entry_off(p2, 2) + 2] = 'a';  // the third entry's key falls below the second's
    memset(page(img, 3), 0, PAGE_SIZE);
    put16(page(img, ff.root) + PG_COUNT, 151);
    Found f = scan(img);
    std::set<std::tuple<int, int, std::string, int32_t, int>> want;
    for (int p = 0; p < leaves; p++) {
      if (p == 3) continue;
      auto v = leaf_entries(ff, p);
      // A page is given up at its first bad entry, but the entries before it count. The set sorts
      // a page's tuples in the order they were laid, so begin() is the page's first entry.
      if (p == 1) v = {*leaf_entries(ff, 1).begin()};
      if (p == 2) {
        v.clear();
        for (size_t i = 0; i < 2; i++) {
          const FxEntry& e = ff.pages[2].entries[i];
          v.insert({2, e.index, e.key, e.recNo, e.frag});
        }
      }
      want.insert(v.begin(), v.end());
    }
    EXPECT_EQ(f.entries, want);
    // One report for each damaged page, also where some entries were saved. The root holds no leaf
    // entries but is reported as well.
    std::map<int, int> pages = {
        {1, REC_EDESCENT}, {2, REC_EDESCENT}, {3, REC_EDESCENT}, {ff.root, REC_EDESCENT}};
    EXPECT_EQ(f.pages, pages);
  }
  {
    SCOPED_TRACE("a file cut in the middle of a page");
    Bytes img = sound;
    uint8_t* p2 = page(img, 2);
    // The cut falls 5 bytes into the third entry of page 2, so pages 0 and 1 and two entries of
    // page 2 are left whole.
    size_t cut = static_cast<size_t>(p2 - img.data()) + pg_entry_off(p2, 2) + 5;
    img.resize(cut);
    Found f = scan(img);
    std::set<std::tuple<int, int, std::string, int32_t, int>> want = leaf_entries(ff, 0);
    auto one = leaf_entries(ff, 1);
    want.insert(one.begin(), one.end());
    for (size_t i = 0; i < 2; i++) {
      const FxEntry& e = ff.pages[2].entries[i];
      want.insert({2, e.index, e.key, e.recNo, e.frag});
    }
    EXPECT_EQ(f.entries, want);
    // The cut page, and every page in use behind it.
    std::map<int, int> pages;
    // The header still tells how many pages are in use, so those wholly lost behind the cut can be
    // named. The reserve pages are not reported.
    for (int p = 2; p < used; p++) pages[p] = REC_ESHORTREAD;
    EXPECT_EQ(f.pages, pages);

    SCOPED_TRACE("... and its header damaged: the pages behind the cut are not known");
    img[0] = 'X';
    f = scan(img);
    EXPECT_EQ(f.entries, want);
    EXPECT_EQ(f.pages, (std::map<int, int>{{2, REC_ESHORTREAD}}));
  }
  // take_item would write through its null context, so this also shows that no item is given for a
  // missing file.
  EXPECT_EQ(rec_scan("C:\\NONE.TAV", take_item, nullptr), REC_NOT_FOUND);
}

TEST(RecUnpack, ReadsAGatheredRecordAsTheCurrentRecordIsRead) {
  char key[10] = "", text[8] = "";  // the table is checked as rec_read checks it
  int32_t num = 5;
  FieldDesc t[4] = {{'S', 'S', 'U', 10, 1, key},
                    {'S', 'N', 'N', 8, 0, text},
                    {'L', 'N', 'N', 4, 0, &num},
                    {'E', 0, 0, 0, 0, nullptr}};
  // Field 2 is left out of the record, so num must go from 5 to 0 and not keep its old value.
  const Bytes rec = fx_pack(desc_checksum(t), 3, {{0, fx_text("K1")}, {1, fx_text("hello")}});
  strcpy(text, "old");
  ASSERT_EQ(rec_unpack(t, rec.data(), static_cast<int32_t>(rec.size())), REC_OK);
  EXPECT_STREQ(key, "K1");
  EXPECT_STREQ(text, "hello");
  EXPECT_EQ(num, 0);  // not stored: empty

  // fx_pack computes the data checksum over the record as built, so only the table's checksum is
  // wrong here.
  Bytes other = fx_pack(desc_checksum(t) ^ 1, 0, {{0, fx_text("K2")}});
  Bytes flipped = rec;
  // The last two bytes are the terminator, so this is the NUL of "hello", byte 17 of 20.
  flipped[rec.size() - 3] ^= 1;
  Bytes longer = fx_pack(desc_checksum(t), 0, {{0, fx_text("K3")}, {1, fx_text("far too long")}});
  struct Case {
    const char* what;
    Bytes bytes;
    // Kept apart from bytes so that a sound record can be offered with too small a length: 18 of
    // its 20 bytes, or 3, which is less than the prefix.
    int32_t len;
    int16_t code;
  } cases[] = {
      {"another table", other, static_cast<int32_t>(other.size()), REC_ETABLE},
      {"a flipped byte", flipped, static_cast<int32_t>(flipped.size()), REC_ECHECKSUM},
      {"cut short", rec, static_cast<int32_t>(rec.size()) - 2, REC_ECHECKSUM},
      {"no room", rec, 3, REC_ECHECKSUM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    strcpy(key, "same");
    EXPECT_EQ(rec_unpack(t, c.bytes.data(), c.len), c.code);
    EXPECT_STREQ(key, "same");  // nothing changed
  }
  // A text longer than its variable is cut, as rec_read cuts it.
  ASSERT_EQ(rec_unpack(t, longer.data(), static_cast<int32_t>(longer.size())), REC_OK);
  // The variable has 8 bytes: seven characters and the NUL.
  EXPECT_STREQ(text, "far too");
  EXPECT_EQ(rec_unpack(t, nullptr, 0), REC_EPARAM);
  FieldDesc bad[2] = {{'X', 'N', 'N', 4, 0, &num}, {'E', 0, 0, 0, 0, nullptr}};
  // The record was packed for another table, yet the unknown type 'X' is what is reported, so the
  // types are checked first.
  EXPECT_EQ(rec_unpack(bad, rec.data(), static_cast<int32_t>(rec.size())), REC_EDESCTYPE);
}

}  // namespace
