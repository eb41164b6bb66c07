// Cross-check of the files the engine writes: a file built through the record
// layer (adds, replacements, deletions, a reopen) is decoded from its raw
// bytes by a small reader of its own that knows nothing of the engine's
// sources, and every byte is held against a model: header and marks, page
// headers, free-byte counts and zero tails, the reserve pages, entry order,
// a descent to every entry, fragments, the packed records of every field type
// with both checksums, key entries and the free record numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fixture.h"

namespace {

const char* kPath = "C:\\X.TAV";

// ---- The reader -----------------------------------------------------------------

int rd16(const uint8_t* p) {
  return static_cast<int16_t>(p[0] | (p[1] << 8));
}
// The top byte is widened to unsigned before its shift, because shifting a byte of 0x80 or more by
// 24 would not fit a signed int.
int32_t rd32(const uint8_t* p) {
  return static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}
// Appends the low byte first and drops what lies above 16 bits.
void wr16(Bytes& b, int v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// An entry from a leaf has data and keeps child at -1; one from an internal page has a child and
// no data.
struct DEnt {
  Bytes text;  // index byte and key characters, without the NUL
  int32_t recNo = 0;
  uint8_t frag = 0;
  Bytes data;
  int child = -1;
};

struct DPage {
  int level = 0, count = 0, free = 0, child0 = 0, next = 0, prev = 0;
  std::vector<DEnt> ents;
};

// Order of entries: key text as unsigned bytes (a prefix first), record
// number signed, fragment byte unsigned. With `anyFragment` the fragment
// byte is not compared.
int order(const DEnt& a, const DEnt& b, bool anyFragment) {
  // The index byte leads the text, so the entries of one index lie together and index 1 comes
  // before index 2.
  if (a.text != b.text) return a.text < b.text ? -1 : 1;
  if (a.recNo != b.recNo) return a.recNo < b.recNo ? -1 : 1;
  if (anyFragment || a.frag == b.frag) return 0;
  return a.frag < b.frag ? -1 : 1;
}

// The calls have an order: img is filled first, load_header then checks the size and reads the
// counts, decode_page fills pages, and levels and locate work on that map alone.
struct Reader {
  Bytes img;
  int root = 0, height = 0, nextFree = 0, pagesWritten = 0;
  int32_t nextRecNo = 0;
  std::map<int, DPage> pages;

  const uint8_t* block(int page) const { return img.data() + (page + 1) * 1024; }

  void load_header() {
    ASSERT_GE(img.size(), 1024u);
    const char* marks = "VALIDATE";
    // The marks stand between the fields: one at 0, the root in bytes 1 and 2, the next mark at 3.
    // A field written too wide or at the wrong place would overwrite one.
    const int at[8] = {0, 3, 6, 9, 12, 15, 20, 23};
    for (int i = 0; i < 8; i++) ASSERT_EQ(img[at[i]], marks[i]) << "mark " << i;
    root = rd16(&img[1]);
    height = rd16(&img[10]);
    nextFree = rd16(&img[13]);
    nextRecNo = rd32(&img[16]);
    pagesWritten = rd16(&img[21]);
    for (int i = 28; i < 1024; i++) ASSERT_EQ(img[i], 0) << "header byte " << i;
    // The header takes a block of its own, so a file with 6 pages written is 7 * 1024 bytes long.
    ASSERT_EQ(img.size(), static_cast<size_t>(pagesWritten + 1) * 1024);
    ASSERT_LE(nextFree, pagesWritten);
  }

  void decode_page(int n) {
    const uint8_t* p = block(n);
    DPage d;
    d.level = rd16(p);
    d.count = rd16(p + 2);
    d.free = rd16(p + 4);
    d.child0 = rd16(p + 6);
    d.next = rd16(p + 8);
    d.prev = rd16(p + 10);
    ASSERT_LE(d.count, 150) << "page " << n;
    if (d.level == 0) {
      ASSERT_EQ(d.child0, 0) << "page " << n;
    }
    int off = 12;
    for (int i = 0; i < d.count; i++) {
      ASSERT_LT(off, 1024) << "page " << n;
      // The length byte does not count itself: the entry ends at off + 1 + len. Checking that end
      // first keeps the reads below inside the page.
      int len = p[off];
      ASSERT_LE(off + 1 + len, 1024) << "page " << n;
      const uint8_t* t = p + off + 1;
      const uint8_t* nul = static_cast<const uint8_t*>(memchr(t, 0, len));
      ASSERT_NE(nul, nullptr) << "page " << n;
      int tn = static_cast<int>(nul - t);
      ASSERT_GE(tn, 1);
      ASSERT_LE(tn, 100);
      // The text is followed by its NUL, four bytes of record number and the fragment byte, 6 in
      // all. For the key "ab" the text is 3 bytes with the index byte, so len is at least 9.
      ASSERT_GE(len, tn + 6);
      DEnt e;
      e.text.assign(t, t + tn);
      e.recNo = rd32(t + tn + 1);
      e.frag = t[tn + 5];
      if (d.level > 0) {
        // The child page number adds two bytes to those 6, and an internal entry carries no data.
        ASSERT_EQ(len, tn + 8) << "internal entry of page " << n;
        e.child = rd16(t + tn + 6);
      } else {
        e.data.assign(t + tn + 6, t + len);
      }
      d.ents.push_back(e);
      off += len + 1;
    }
    // The stored count must agree with the entries: 12 bytes of page header leave 1012, and an
    // empty page has all of them free.
    ASSERT_EQ(d.free, 1012 - (off - 12)) << "free bytes of page " << n;
    for (int i = off; i < 1024; i++) ASSERT_EQ(p[i], 0) << "tail of page " << n << " at " << i;
    pages[n] = d;
  }

  // The pages of each level from the top, left to right, through the links.
  std::vector<std::vector<int>> levels() {
    std::vector<std::vector<int>> out;
    int first = root;
    for (int level = height - 1; level >= 0; level--) {
      std::vector<int> row;
      int prev = -1;
      for (int p = first; p != -1; p = pages[p].next) {
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value.
        EXPECT_TRUE(pages.count(p)) << p;
        // A row longer than the number of pages means that the next links run in a circle; the
        // break ends the walk.
        if (!pages.count(p) || row.size() > pages.size()) break;
        EXPECT_EQ(pages[p].level, level) << "page " << p;
        EXPECT_EQ(pages[p].prev, prev) << "page " << p;
        row.push_back(p);
        prev = p;
      }
      out.push_back(row);
      first = pages[first].child0;
    }
    return out;
  }

  // The entry that a search for `key` reaches: (page, position).
  std::pair<int, int> locate(const DEnt& key) {
    // A first fragment has number 0, with or without the top bit for the last. For it the fragment
    // byte is ignored, so the search stops at the first entry of that text and record number.
    bool any = (key.frag & 0x7F) == 0;
    int page = root;
    while (pages[page].level > 0) {
      int child;
      for (;;) {
        const DPage& d = pages[page];
        child = d.child0;
        bool stopped = false;
        for (const DEnt& e : d.ents) {
          // An entry equal to the key stops the scan too, so the child to its left is taken: a
          // separator belongs to the page on its left.
          if (order(e, key, any) >= 0) {
            stopped = true;
            break;
          }
          child = e.child;
        }
        // If the whole page sorts below the key and has a right neighbour, the scan starts again
        // there from that page's first child.
        if (stopped || d.next == -1) break;
        page = d.next;
      }
      page = child;
    }
    for (;;) {
      const DPage& d = pages[page];
      for (size_t i = 0; i < d.ents.size(); i++) {
        // The first entry not below the key is the result. Emptied leaves have none and are passed
        // through the next link.
        if (order(d.ents[i], key, any) >= 0) return {page, static_cast<int>(i)};
      }
      if (d.next == -1) return {-1, -1};
      page = d.next;
    }
  }
};

// The doubling makes the sum depend on order: from 0, bytes 1 and 2 give 2 and then 8, while 2 and
// 1 give 4 and then 10. Bytes from 0x80 up count as negative, so 0xFF added to 1 gives 0.
uint16_t signed_sum(uint16_t h, int8_t v) {
  return static_cast<uint16_t>((h + v) << 1);
}

// ---- The records ----------------------------------------------------------------

struct Rec {
  std::string k1, k2, text;
  int32_t l = 0;
  int16_t h = 0, i = 0;
  double d = 0;
  float fl = 0;
  Bytes b;
};

struct Vars {
  char k1[104], k2[104], text[1300];
  int32_t l;
  int16_t h, i;
  double d;
  float fl;
  uint8_t b[40];
};

// Unique text key on index 1, duplicate text key on index 2, then a field of
// every other type.
struct Table {
  // The descriptors in t point into v of the same object, so a Table has to be built in place; a
  // copy would still point at the first one's buffers.
  Vars v;
  FieldDesc t[10];
  Table() {
    memset(&v, 0, sizeof v);
    FieldDesc d[10] = {{'S', 'S', 'U', sizeof v.k1, 1, v.k1},
                       {'S', 'S', 'D', sizeof v.k2, 2, v.k2},
                       {'S', 'N', 'N', sizeof v.text, 0, v.text},
                       {'L', 'N', 'N', 4, 0, &v.l},
                       {'H', 'N', 'N', 2, 0, &v.h},
                       {'D', 'N', 'N', 8, 0, &v.d},
                       {'F', 'N', 'N', 4, 0, &v.fl},
                       {'B', 'N', 'N', 0, 0, v.b},
                       {'I', 'N', 'N', 2, 0, &v.i},
                       {'E', 0, 0, 0, 0, nullptr}};
    memcpy(t, d, sizeof d);
  }
  void load(const Rec& r) {
    snprintf(v.k1, sizeof v.k1, "%s", r.k1.c_str());
    snprintf(v.k2, sizeof v.k2, "%s", r.k2.c_str());
    snprintf(v.text, sizeof v.text, "%s", r.text.c_str());
    v.l = r.l;
    v.h = r.h;
    v.i = r.i;
    v.d = r.d;
    v.fl = r.fl;
    if (!r.b.empty()) memcpy(v.b, r.b.data(), r.b.size());
    // The binary field has no terminator, so its descriptor carries the current length and must be
    // set again for each record.
    t[7].length = static_cast<int16_t>(r.b.size());
  }
};

// The packed record as the format lays it down, built without the engine.
Bytes expected_pack(const Table& tb, const Rec& r) {
  uint16_t desc = 0;
  // The first checksum covers four members of each descriptor before 'E'; lengths and addresses
  // stay out, so it is the same for every record here.
  for (const FieldDesc* d = tb.t; d->type != 'E'; d++) {
    for (char c : {d->type, d->keyType, d->keyKind, static_cast<char>(d->keyNo)}) {
      desc = signed_sum(desc, static_cast<int8_t>(c));
    }
  }
  Bytes body = {0};  // flag byte
  auto field = [&](int n, const void* p, size_t size) {
    wr16(body, n);
    const uint8_t* q = static_cast<const uint8_t*>(p);
    body.insert(body.end(), q, q + size);
  };
  auto text = [&](int n, const std::string& s) { field(n, s.c_str(), s.size() + 1); };
  text(0, r.k1);  // key fields always
  text(1, r.k2);
  if (!r.text.empty()) text(2, r.text);
  if (r.l != 0) field(3, &r.l, 4);
  if (r.h != 0) field(4, &r.h, 2);
  if (r.d != 0.0) field(5, &r.d, 8);
  if (r.fl != 0.0f) field(6, &r.fl, 4);
  if (!r.b.empty()) {
    wr16(body, 7);
    wr16(body, static_cast<int>(r.b.size()));
    body.insert(body.end(), r.b.begin(), r.b.end());
  }
  if (r.i != 0) field(8, &r.i, 2);
  wr16(body, 0xFFFF);
  uint16_t sum = 0;
  // The second checksum runs over the flag byte, the fields and the end mark, but not over the
  // first checksum.
  for (uint8_t c : body) sum = signed_sum(sum, static_cast<int8_t>(c));
  Bytes out;
  wr16(out, desc);
  wr16(out, sum);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct RecStoredLayout : ::testing::Test {
  FxDir dir;
  RecFile f;
  uint8_t work[1800];
  Table tb;
  std::map<int32_t, Rec> recs;
  std::set<int32_t> freeNums;
  int32_t next = 1;
  std::mt19937 rng{52026};
  int serial = 0;

  int rnd(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  int32_t alloc() {
    // The lowest freed number goes first: with 3 and 7 free the next record gets 3, and a new
    // number is drawn only when the set is empty.
    if (freeNums.empty()) return next++;
    int32_t n = *freeNums.begin();
    freeNums.erase(freeNums.begin());
    return n;
  }
  std::string bytes(int n, int lo) {
    std::string s;
    for (int i = 0; i < n; i++) s += static_cast<char>(lo + rnd(256 - lo));
    return s;
  }
  Rec random_rec() {
    Rec r;
    // Unique by its counter; high bytes and long tails test the order and
    // fill internal pages with long separators.
    r.k1 =
        bytes(1, 0x20) + std::to_string(serial++) + bytes(rnd(4) == 0 ? 60 + rnd(30) : rnd(8), 1);
    // First bytes from 0x7E up lie on both sides of 0x80, where signed and unsigned order differ.
    // Empty keys and the small number range bring duplicates.
    r.k2 = rnd(6) == 0 ? "" : bytes(1, 0x7E) + std::to_string(rnd(12));
    // Seven in ten texts stay under 40 bytes; the longer ones need several fragments. The longest,
    // 1249 bytes, fits text[1300] with its NUL.
    int len = rnd(10) < 7 ? rnd(40) : rnd(10) < 9 ? 200 + rnd(400) : 700 + rnd(550);
    r.text = bytes(len, 1);
    if (rnd(2)) r.l = static_cast<int32_t>(rng());
    if (rnd(2)) r.h = static_cast<int16_t>(rng());
    if (rnd(2)) r.i = static_cast<int16_t>(rng() | 1);
    if (rnd(2)) r.d = static_cast<double>(rng()) / 7.0;
    if (rnd(2)) r.fl = static_cast<float>(rng() % 1000) - 499.5f;
    int bl = rnd(3) == 0 ? 0 : rnd(40);
    for (int i = 0; i < bl; i++) r.b.push_back(static_cast<uint8_t>(rng()));
    return r;
  }
  void add() {
    Rec r = random_rec();
    tb.load(r);
    ASSERT_EQ(rec_add(&f, tb.t), REC_OK);
    int32_t n = alloc();
    ASSERT_EQ(f.curRecord, n);
    recs[n] = r;
  }
  int32_t pick() {
    auto it = recs.begin();
    // recs must not be empty here, as rnd would divide by zero. The test adds while there are
    // fewer than 20 records.
    std::advance(it, rnd(static_cast<int>(recs.size())));
    EXPECT_EQ(rec_find(&f, 1, it->second.k1.c_str(), 'S', REC_FIND_EQ), REC_OK);
    EXPECT_EQ(f.curRecord, it->first);
    return it->first;
  }
  void update() {
    int32_t old = pick();
    Rec r = random_rec();
    // Half of the updates keep the unique key, so the engine must not take the record's own old
    // key for a duplicate.
    if (rnd(2)) r.k1 = recs[old].k1;
    tb.load(r);
    ASSERT_EQ(rec_update(&f, tb.t), REC_OK);
    // The new number is drawn before the old one is freed, so a record does not get its own number
    // back. With nothing free and next at 21, record 5 becomes 21 and 5 is free afterwards.
    int32_t n = alloc();
    ASSERT_EQ(f.curRecord, n);
    recs.erase(old);
    freeNums.insert(old);
    recs[n] = r;
  }
  void remove() {
    int32_t n = pick();
    tb.load(recs[n]);
    ASSERT_EQ(rec_delete(&f, tb.t), REC_OK);
    recs.erase(n);
    freeNums.insert(n);
  }

  // Decodes the closed file and holds it against the model.
  void check_file() {
    Reader rd;
    rd.img = fx_read(kPath);
    ASSERT_NO_FATAL_FAILURE(rd.load_header());
    EXPECT_EQ(rd.nextRecNo, next);
    for (int n = 0; n < rd.nextFree; n++) ASSERT_NO_FATAL_FAILURE(rd.decode_page(n));
    for (int n = rd.nextFree; n < rd.pagesWritten; n++) {
      const uint8_t* p = rd.block(n);
      for (int i = 0; i < 1024; i++) ASSERT_EQ(p[i], 0) << "reserve page " << n;
    }
    ASSERT_EQ(rd.pages[rd.root].level, rd.height - 1);
    std::vector<std::vector<int>> levels = rd.levels();
    size_t inTree = 0;
    for (const auto& row : levels) inTree += row.size();
    // Pages are not given back, so the ones handed out, emptied leaves included, must all be found
    // through the levels.
    EXPECT_EQ(inTree, static_cast<size_t>(rd.nextFree)) << "pages outside the tree";

    // The leaf level in order, every entry reached by a descent.
    std::vector<DEnt> all;
    for (int p : levels.back()) {
      const DPage& d = rd.pages[p];
      for (size_t i = 0; i < d.ents.size(); i++) {
        if (!all.empty()) {
          // Strictly ascending, so two equal entries fail as well.
          ASSERT_LT(order(all.back(), d.ents[i], false), 0) << "order in page " << p;
        }
        all.push_back(d.ents[i]);
        EXPECT_EQ(rd.locate(d.ents[i]), std::make_pair(p, static_cast<int>(i)))
            << "descent to entry " << i << " of page " << p;
      }
    }

    std::set<std::tuple<int, std::string, int32_t>> keys, wantKeys;
    std::set<int32_t> freed;
    std::map<int32_t, Bytes> stored;
    // The record whose fragments are being collected, or -1 between records. A packed record of
    // 300 bytes comes as 247 bytes with fragment byte 0x00 and 53 with 0x81.
    int32_t fragRec = -1;
    int fragNo = 0;
    for (const DEnt& e : all) {
      int k = e.text[0];
      std::string chars(e.text.begin() + 1, e.text.end());
      if (k != 19) {
        EXPECT_EQ(e.frag, 0x80);
        EXPECT_TRUE(e.data.empty());
      }
      if (k == 1 || k == 2) {
        keys.insert({k, chars, e.recNo});
      } else if (k == 18) {
        EXPECT_EQ(chars, "");
        freed.insert(e.recNo);
      } else if (k == 19) {
        EXPECT_EQ(chars, "");
        int number = e.frag & 0x7F;
        if (number == 0) {
          EXPECT_EQ(fragRec, -1) << "record " << e.recNo << " begins inside another";
          EXPECT_FALSE(stored.count(e.recNo));
          fragRec = e.recNo;
          fragNo = 0;
        } else {
          EXPECT_EQ(e.recNo, fragRec);
          EXPECT_EQ(number, ++fragNo);
        }
        bool last = (e.frag & 0x80) != 0;
        EXPECT_LE(e.data.size(), 247u);
        if (!last) {
          EXPECT_EQ(e.data.size(), 247u) << "fragment of record " << e.recNo;
        }
        Bytes& b = stored[e.recNo];
        b.insert(b.end(), e.data.begin(), e.data.end());
        if (last) fragRec = -1;
      } else {
        ADD_FAILURE() << "entry of index " << k;
      }
    }
    EXPECT_EQ(fragRec, -1);
    EXPECT_EQ(freed, freeNums);
    // Equal sizes, together with the lookup of each model number below, rule out stored records
    // that the model lacks.
    ASSERT_EQ(stored.size(), recs.size());
    for (const auto& [n, r] : recs) {
      ASSERT_TRUE(stored.count(n)) << n;
      tb.load(r);
      EXPECT_EQ(stored[n], expected_pack(tb, r)) << "record " << n;
      wantKeys.insert({1, r.k1, n});
      wantKeys.insert({2, r.k2, n});
    }
    EXPECT_EQ(keys, wantKeys);
  }
};

TEST_F(RecStoredLayout, FileDecodedByItsLayoutMatchesTheRecords) {
  ASSERT_EQ(rec_create(&f, kPath, work, sizeof work), REC_OK);
  for (int round = 0; round < 2; round++) {
    for (int op = 0; op < 1500; op++) {
      int c = rnd(10);
      if (c < 6 || recs.size() < 20) {
        add();
      } else if (c < 8) {
        update();
      } else {
        remove();
      }
      // An ASSERT inside add, update or remove leaves just that helper, so the loop has to ask for
      // the failure itself.
      if (HasFatalFailure()) FAIL() << "operation " << op;
    }
    ASSERT_EQ(rec_close(&f), REC_OK);
    check_file();
    if (HasFailure()) return;
    // The second round goes on with the model and the reopened file, so it tests writing from what
    // the header and pages preserved.
    ASSERT_EQ(rec_open(&f, kPath, work, sizeof work), REC_OK);
  }
  EXPECT_GE(f.height, 3);
  EXPECT_FALSE(freeNums.empty());
  // What was read back through the engine is what was stored.
  for (const auto& [n, r] : recs) {
    Table back;
    // Before the read the length is the room in the buffer; after it, the number of bytes stored,
    // provided the field was stored.
    back.t[7].length = sizeof back.v.b;
    f.curRecord = n;
    ASSERT_EQ(rec_read(&f, back.t), REC_OK) << n;
    EXPECT_EQ(back.v.k1, r.k1);
    EXPECT_EQ(back.v.text, r.text);
    EXPECT_EQ(back.v.d, r.d);
    if (r.b.empty()) {
      EXPECT_EQ(back.t[7].length, static_cast<int16_t>(sizeof back.v.b));  // not stored: kept
    } else {
      EXPECT_EQ(Bytes(back.v.b, back.v.b + back.t[7].length), r.b);
    }
  }
  ASSERT_EQ(rec_close(&f), REC_OK);
}

}  // namespace
