// Record file engine: the structural check of a whole file. It walks every
// level of the tree from the root along the sibling links, checks each page
// and the order of entries across the level, the separators of internal
// pages against the pages below them, the fragments and checksums of the
// leaf entries, the reserve of zero pages, and that key entries, records and
// free record numbers agree. It only reads, and reports each problem as a
// line of text. A cheap form of it (rec_check_quick) checks the header and
// the two edges of the tree only.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "damage.h"
#include "dos.h"
#include "recfile_internal.h"

namespace {

constexpr int kMaxTexts = 500;  // problems described; further ones are only counted

struct Chain {  // the fragments of one leaf entry seen so far
  bool open = false;
  SearchKey key{};  // key text and record number of the entry
  int number = 0;   // last fragment number
  int total = 0;    // data bytes
};

struct Verifier {
  RecFile* f = nullptr;
  const FieldDesc* table = nullptr;
  RecVerifyReport report = nullptr;
  void* context = nullptr;
  int32_t problems = 0;
  bool searchable = true;  // lookups through the tree still work
  Chain chain;
  SearchKey lastKey{};  // previous complete key entry, for unique indexes
  bool haveLastKey = false;
  int32_t keyEntries[16] = {0};  // per user index: key entries whose record exists
  int32_t keyFields[16] = {0};   // per user index: key entries the records call for
  bool unusedSeen[IX_MAX + 1] = {false};
};

uint8_t g_seen[(INT16_MAX + 1) / 8];  // pages reached by the walk
uint8_t g_page[PAGE_SIZE];            // the page being checked
uint8_t g_child[PAGE_SIZE];           // a child page, for its separators
uint8_t g_record[DATA_MAX];           // the packed record being gathered

void problem(Verifier& v, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void problem(Verifier& v, const char* fmt, ...) {
  v.problems++;
  if (v.report == nullptr || v.problems > kMaxTexts + 1) return;
  char text[400];
  if (v.problems == kMaxTexts + 1) {
    snprintf(text, sizeof text, "further problems are not listed");
  } else {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
  }
  v.report(v.context, text);
}

// "index 1 key \"abc\" record 5", key characters escaped.
const char* describe(const uint8_t* text, int textLen, int32_t recNo, char* out, size_t size) {
  char chars[4 * 40 + 8];
  size_t n = 0;
  for (int i = 1; i < textLen && n + 8 < sizeof chars; i++) {
    uint8_t c = text[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      chars[n++] = static_cast<char>(c);
    } else {
      n += static_cast<size_t>(snprintf(chars + n, sizeof chars - n, "\\x%02X", c));
    }
    if (i == 40 && textLen > 41) {
      n += static_cast<size_t>(snprintf(chars + n, sizeof chars - n, "..."));
      break;
    }
  }
  chars[n] = 0;
  snprintf(out, size, "index %d key \"%s\" record %d", text[0], chars, static_cast<int>(recNo));
  return out;
}

const char* describe(const EntryRef& e, char* out, size_t size) {
  return describe(e.text, e.textLen, e.recNo, out, size);
}

void key_of(const EntryRef& e, SearchKey* s) {
  int n = e.textLen <= KEYTEXT_MAX - 1 ? e.textLen : KEYTEXT_MAX - 1;
  memcpy(s->text, e.text, static_cast<size_t>(n));
  s->text[n] = 0;
  s->textLen = n;
  s->recNo = e.recNo;
  s->frag = e.frag;
}

// Entry against a key, fragment bytes included.
int compare_full(const EntryRef& e, const SearchKey& s) {
  SearchKey t = s;
  t.frag = 0;
  int c = ent_compare(e, t);
  if (c == 0 && e.frag != s.frag) c = e.frag < s.frag ? -1 : 1;
  return c;
}

// Whether a separator is less than an entry taken as a search key, as the
// descent compares: an entry with fragment number 0 (the first or only
// fragment) equals every fragment of its key text and record number.
bool sep_below(const SearchKey& sep, const EntryRef& e) {
  SearchKey k;
  key_of(e, &k);
  EntryRef s{};
  s.text = sep.text;
  s.textLen = sep.textLen;
  s.recNo = sep.recNo;
  s.frag = sep.frag;
  return ent_compare(s, k) < 0;
}

bool same_entry(const EntryRef& e, const SearchKey& s) {
  return e.textLen == s.textLen && e.recNo == s.recNo &&
         memcmp(e.text, s.text, static_cast<size_t>(e.textLen)) == 0;
}

// Whether the entry (k, chars, recNo) is stored: 1 yes, 0 no, -1 the tree
// cannot be searched.
int lookup(Verifier& v, int k, const char* chars, int32_t recNo) {
  SearchKey s;
  if (!key_build(&s, k, chars, recNo, 0)) return 0;
  int16_t r = find_core(v.f, s, 0);
  if (r == REC_EDESCENT) {
    if (v.searchable) problem(v, "the tree cannot be searched: a descent from the root fails");
    v.searchable = false;
    return -1;
  }
  return r == REC_OK ? 1 : 0;
}

bool unique_index(const Verifier& v, int k) {
  if (v.table == nullptr) return false;
  bool key = false;
  for (const FieldDesc* d = v.table; d->type != 'E'; d++) {
    if (d->keyType == 'N' || d->keyNo != k) continue;
    if (d->keyKind == 'D') return false;
    key = true;
  }
  return key;
}

// Checks a complete record (index 19) gathered in g_record.
void record_done(Verifier& v, const Chain& c) {
  char d[300];
  const char* what = describe(c.key.text, c.key.textLen, c.key.recNo, d, sizeof d);
  int len = c.total;
  if (c.key.textLen != 1) problem(v, "%s: a record entry with key characters", what);
  if (len > DATA_MAX) {
    problem(v, "%s: the record is %d bytes long", what, len);
    return;
  }
  if (len < 7) {
    problem(v, "%s: the record of %d bytes is too short", what, len);
    return;
  }
  if (getu16(g_record + 2) != data_checksum(g_record + 4, len - 4)) {
    problem(v, "%s: the data checksum does not match", what);
    return;
  }
  if (getu16(g_record) != desc_checksum(v.table)) {
    problem(v, "%s: written with another descriptor table (checksum %04X, table %04X)", what,
            getu16(g_record), desc_checksum(v.table));
    return;
  }
  int fields = desc_count(v.table);
  int off = 5;
  PackedField pf;
  int r;
  while ((r = packed_field_next(g_record, len, v.table, fields, &off, &pf)) == 1) {
    const FieldDesc& fd = v.table[pf.number];
    if (fd.keyType == 'N') continue;
    char key[KEY_MAX_CHARS + 2];
    int n = 0;
    while (n < pf.size && n <= KEY_MAX_CHARS && pf.value[n] != 0) {
      key[n] = static_cast<char>(pf.value[n]);
      n++;
    }
    key[n] = 0;
    if (fd.keyNo < 1 || fd.keyNo > 15 || n > KEY_MAX_CHARS) {
      problem(v, "%s: field %u holds a key that cannot be stored", what, pf.number);
      continue;
    }
    int found = lookup(v, fd.keyNo, key, c.key.recNo);
    if (found == 1) {
      v.keyFields[fd.keyNo]++;
    } else if (found == 0) {
      char kd[300];
      uint8_t text[KEYTEXT_MAX + 1];
      text[0] = fd.keyNo;
      memcpy(text + 1, key, static_cast<size_t>(n));
      problem(v, "%s: its key entry %s is missing", what,
              describe(text, n + 1, c.key.recNo, kd, sizeof kd));
    }
  }
  if (r < 0) {
    problem(v, "%s: the stored fields do not match the table", what);
  } else if (off != len) {
    problem(v, "%s: %d bytes follow the terminator", what, len - off);
  }
}

// Checks a complete leaf entry of any index.
void entry_done(Verifier& v, const Chain& c) {
  if (v.table == nullptr) return;  // the structure only
  char d[300];
  const char* what = describe(c.key.text, c.key.textLen, c.key.recNo, d, sizeof d);
  int k = c.key.text[0];
  if (k == IX_RECORDS) {
    if (c.key.recNo < 1 || c.key.recNo >= v.f->nextRecNo) {
      problem(v, "%s: a record number the header has not handed out (next %d)", what,
              static_cast<int>(v.f->nextRecNo));
    }
    record_done(v, c);
    return;
  }
  if (k == IX_LOCKS) {
    if (c.total != 2 || c.number != 0) problem(v, "%s: a lock entry without its owner", what);
    return;
  }
  if (c.total != 0 || c.number != 0) problem(v, "%s: carries data", what);
  if (k == IX_FREE) {
    if (c.key.textLen != 1) problem(v, "%s: a free record number with key characters", what);
    if (c.key.recNo < 1 || c.key.recNo >= v.f->nextRecNo) {
      problem(v, "%s: a free record number the header has not handed out", what);
    }
    if (lookup(v, IX_RECORDS, nullptr, c.key.recNo) == 1) {
      problem(v, "%s: free, but a record has this number", what);
    }
    return;
  }
  if (k < 1 || k > 15) return;
  if (unique_index(v, k) && v.haveLastKey && v.lastKey.textLen == c.key.textLen &&
      memcmp(v.lastKey.text, c.key.text, static_cast<size_t>(c.key.textLen)) == 0) {
    problem(v, "%s: a second entry of this key in a unique index", what);
  }
  v.lastKey = c.key;
  v.haveLastKey = true;
  int found = lookup(v, IX_RECORDS, nullptr, c.key.recNo);
  if (found == 1) {
    v.keyEntries[k]++;
  } else if (found == 0) {
    problem(v, "%s: a key entry without its record", what);
  }
}

// One leaf entry, in key order: follows the fragments of an entry.
void leaf_entry(Verifier& v, const EntryRef& e) {
  char d[300];
  int k = e.text[0];
  int number = e.frag & FRAG_NUMBER;
  if (k < 1 || k > IX_MAX) {
    problem(v, "%s: index number out of range", describe(e, d, sizeof d));
    return;
  }
  if ((k == 16 || k == 20) && !v.unusedSeen[k]) {
    v.unusedSeen[k] = true;
    problem(v, "%s: index %d is not used, but holds entries", describe(e, d, sizeof d), k);
  }
  if (e.textLen - 1 > KEY_MAX_CHARS) {
    problem(v, "%s: %d key characters", describe(e, d, sizeof d), e.textLen - 1);
  }
  Chain& c = v.chain;
  if (c.open && !(same_entry(e, c.key) && number == c.number + 1)) {
    problem(v, "%s: ends after fragment %d without its last fragment",
            describe(c.key.text, c.key.textLen, c.key.recNo, d, sizeof d), c.number);
    c.open = false;
  }
  if (!c.open) {
    if (number != 0) {
      problem(v, "%s: fragment %d without the fragments before it", describe(e, d, sizeof d),
              number);
      return;
    }
    c.open = true;
    key_of(e, &c.key);
    c.total = 0;
  }
  c.number = number;
  if (k == IX_RECORDS && c.total + e.dataLen <= DATA_MAX) {
    memcpy(g_record + c.total, e.data, static_cast<size_t>(e.dataLen));
  }
  c.total += e.dataLen;
  if (e.frag & FRAG_LAST) {
    c.open = false;
    entry_done(v, c);
  }
}

bool seen(int16_t p) {
  return (g_seen[p >> 3] >> (p & 7)) & 1;
}
void mark_seen(int16_t p) {
  g_seen[p >> 3] = static_cast<uint8_t>(g_seen[p >> 3] | (1 << (p & 7)));
}

// The separators around one child of an internal level.
struct Bounds {
  bool haveLow = false, haveHigh = false;
  SearchKey low{}, high{};
};

// Checks child page `child` (expected to be `expect`, the next page of the
// level below) against its separators. Returns the child's right sibling,
// the next expected page, or -2 when the child cannot be read.
int16_t check_child(Verifier& v, int level, int16_t child, int16_t expect, const Bounds& b) {
  if (child != expect) {
    problem(v, "level %d: child page %d where the sibling links of level %d lead to page %d", level,
            child, level - 1, expect);
  }
  if (child < 0 || child >= v.f->nextFreePage || pg_read(v.f, child, g_child) != REC_OK ||
      !pg_check(g_child, PAGE_SIZE)) {
    return -2;  // reported by the walk of its own level
  }
  int count = pg_count(g_child);
  bool internal = pg_level(g_child) > 0;
  if (count > 0) {
    EntryRef first, last;
    ent_parse(g_child, PG_HDR_SIZE, PAGE_SIZE, internal, &first);
    ent_parse(g_child, pg_entry_off(g_child, count - 1), PAGE_SIZE, internal, &last);
    char d[300];
    // Each entry must be where a descent for it arrives.
    if (b.haveLow && !sep_below(b.low, first)) {
      problem(v, "page %d: its first entry %s is not above the separator before it", child,
              describe(first, d, sizeof d));
    }
    if (b.haveHigh && sep_below(b.high, last)) {
      problem(v, "page %d: its last entry %s is above the separator after it", child,
              describe(last, d, sizeof d));
    }
  }
  return pg_next(g_child);
}

// Walks one level from its leftmost page. Returns the leftmost page of the
// level below (-1 for the leaf level or when it cannot be known).
int16_t walk_level(Verifier& v, int level, int16_t first) {
  RecFile* f = v.f;
  char d[300];
  int16_t prev = -1;
  int16_t p = first;
  int16_t below = -1;
  bool haveLast = false;
  SearchKey lastEntry{};
  // Internal levels: the child expected next, the pending child and its
  // lower separator.
  int16_t expect = -1, pending = -1;
  Bounds bounds;
  bool childrenOk = true;
  while (p != -1) {
    if (p < 0 || p >= f->nextFreePage) {
      problem(v, "level %d: page %d is not a page in use (next free page %d)", level, p,
              f->nextFreePage);
      break;
    }
    if (seen(p)) {
      problem(v, "level %d: page %d is reached a second time", level, p);
      break;
    }
    mark_seen(p);
    if (pg_read(f, p, g_page) != REC_OK) {
      problem(v, "page %d cannot be read", p);
      break;
    }
    int end;
    if (pg_level(g_page) != level) {
      problem(v, "page %d: level %d on level %d of the tree", p, pg_level(g_page), level);
      break;
    }
    if (!pg_check(g_page, PAGE_SIZE, &end)) {
      problem(v, "page %d: %d entries claimed, the entries are damaged", p, pg_count(g_page));
      break;
    }
    if (pg_prev(g_page) != prev) {
      problem(v, "page %d: previous page %d, expected %d", p, pg_prev(g_page), prev);
    }
    if (pg_free(g_page) != PG_AREA - (end - PG_HDR_SIZE)) {
      problem(v, "page %d: %d free bytes claimed, %d free", p, pg_free(g_page),
              PG_AREA - (end - PG_HDR_SIZE));
    }
    for (int i = end; i < PAGE_SIZE; i++) {
      if (g_page[i] != 0) {
        problem(v, "page %d: byte %d behind the entries is not zero", p, i);
        break;
      }
    }
    if (level == 0 && pg_child0(g_page) != 0) {
      problem(v, "page %d: a leaf with leftmost child %d", p, pg_child0(g_page));
    }
    if (level > 0) {
      int16_t c0 = pg_child0(g_page);
      if (prev == -1) {
        below = c0;
        expect = c0;
        pending = c0;
      } else if (c0 != pending) {
        problem(v, "page %d: leftmost child %d, but page %d ends with child %d", p, c0, prev,
                pending);
      }
    }
    int off = PG_HDR_SIZE;
    for (int i = 0; i < pg_count(g_page); i++) {
      EntryRef e;
      ent_parse(g_page, off, PAGE_SIZE, level > 0, &e);
      off += e.size;
      if (haveLast && compare_full(e, lastEntry) <= 0) {
        problem(v, "page %d: entry %s is out of order", p, describe(e, d, sizeof d));
      }
      key_of(e, &lastEntry);
      haveLast = true;
      if (level == 0) {
        leaf_entry(v, e);
        // leaf_entry may search the tree; the page stays in g_page.
        continue;
      }
      if (e.size != e.textLen + 9) {
        problem(v, "page %d: internal entry %s of %d bytes", p, describe(e, d, sizeof d), e.size);
      }
      if (childrenOk) {
        bounds.haveHigh = true;
        bounds.high = lastEntry;
        expect = check_child(v, level, pending, expect, bounds);
        if (expect == -2) childrenOk = false;
        bounds.haveLow = true;
        bounds.low = lastEntry;
      }
      pending = e.child;
    }
    prev = p;
    p = pg_next(g_page);
  }
  if (level > 0 && childrenOk && pending != -1) {
    bounds.haveHigh = false;
    expect = check_child(v, level, pending, expect, bounds);
    if (expect >= 0) {
      problem(v, "level %d: page %d of level %d is not a child of any page", level, expect,
              level - 1);
    }
  }
  if (level == 0 && v.chain.open) {
    problem(v, "%s: ends after fragment %d without its last fragment",
            describe(v.chain.key.text, v.chain.key.textLen, v.chain.key.recNo, d, sizeof d),
            v.chain.number);
  }
  return below;
}

void check_header(Verifier& v, bool* walkable) {
  RecFile* f = v.f;
  *walkable = true;
  if (f->height < 1 || f->height >= PATH_LEVELS) {
    problem(v, "header: tree height %d", f->height);
    *walkable = false;
  }
  if (f->nextFreePage < 1) {
    problem(v, "header: next free page %d", f->nextFreePage);
    *walkable = false;
  }
  if (f->root < 0 || f->root >= f->nextFreePage) {
    problem(v, "header: root page %d is not a page in use", f->root);
    *walkable = false;
  }
  // The reserve is topped up before a split, so after the root grew it may
  // hold fewer than height + 1 pages.
  if (f->pagesWritten < f->nextFreePage) {
    problem(v, "header: %d pages written, but %d in use", f->pagesWritten, f->nextFreePage);
  }
  if (f->nextRecNo < 1) problem(v, "header: next record number %d", static_cast<int>(f->nextRecNo));
  int32_t size = jrn_length(f);
  int32_t want = (static_cast<int32_t>(f->pagesWritten) + 1) * PAGE_SIZE;
  if (size != want) {
    // A file of 2 GiB or more has no 32-bit length: its own from the system.
    DosFileInfo info;
    long long length = size;
    if (size < 0 && dos_handle_info(f->fd, &info) == 0) length = info.size;
    problem(v, "the file is %lld bytes long; %d pages written make %d", length, f->pagesWritten,
            static_cast<int>(want));
  }
}

void check_pages(Verifier& v) {
  RecFile* f = v.f;
  int unreached = 0;
  int16_t firstUnreached = -1;
  for (int16_t p = 0; p < f->nextFreePage && p >= 0; p++) {
    if (seen(p)) continue;
    if (unreached++ == 0) firstUnreached = p;
  }
  if (unreached > 0) {
    problem(v, "%d pages in use are not part of the tree, the first page %d", unreached,
            firstUnreached);
  }
  int32_t size = jrn_length(f);
  for (int32_t p = f->nextFreePage; p < f->pagesWritten; p++) {
    if ((p + 2) * PAGE_SIZE > size) break;  // reported with the file's size
    if (pg_read(f, static_cast<int16_t>(p), g_page) != REC_OK) {
      problem(v, "reserve page %d cannot be read", static_cast<int>(p));
      continue;
    }
    for (int i = 0; i < PAGE_SIZE; i++) {
      if (g_page[i] != 0) {
        problem(v, "reserve page %d is not zero", static_cast<int>(p));
        break;
      }
    }
  }
}

void check_counts(Verifier& v) {
  if (v.table == nullptr || !v.searchable) return;
  for (int k = 1; k <= 15; k++) {
    if (v.keyEntries[k] != v.keyFields[k]) {
      problem(v, "index %d: %d key entries have their record, the records call for %d", k,
              static_cast<int>(v.keyEntries[k]), static_cast<int>(v.keyFields[k]));
    }
  }
}

// One edge of the tree, the leftmost (left) or the rightmost path from the
// root down to the leaf level.
void check_edge(Verifier& v, bool left) {
  RecFile* f = v.f;
  const char* side = left ? "leftmost" : "rightmost";
  int16_t p = f->root;
  for (int level = f->height - 1; level >= 0; level--) {
    if (p < 0 || p >= f->nextFreePage) {
      problem(v, "%s path: page %d on level %d is not a page in use", side, p, level);
      return;
    }
    if (pg_read(f, p, g_page) != REC_OK) {
      problem(v, "page %d cannot be read", p);
      return;
    }
    if (pg_level(g_page) != level) {
      problem(v, "page %d: level %d on level %d of the tree", p, pg_level(g_page), level);
      return;
    }
    if (!pg_check(g_page, PAGE_SIZE)) {
      problem(v, "page %d: %d entries claimed, the entries are damaged", p, pg_count(g_page));
      return;
    }
    int16_t beyond = left ? pg_prev(g_page) : pg_next(g_page);
    if (beyond != -1) {
      problem(v, "page %d: the %s page of level %d has %s page %d", p, side, level,
              left ? "a previous" : "a next", beyond);
    }
    if (level == 0) return;
    int count = pg_count(g_page);
    if (left || count == 0) {
      p = pg_child0(g_page);
    } else {
      EntryRef e;
      ent_parse(g_page, pg_entry_off(g_page, count - 1), PAGE_SIZE, true, &e);
      p = e.child;
    }
  }
}

}  // namespace

int32_t rec_check_quick(RecFile* f, RecVerifyReport report, void* context) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (op_begin_read(f) != REC_OK) return f->status = REC_EFILELOCK;
  rec_engine.fileReads = true;
  Verifier v;
  v.f = f;
  v.report = report;
  v.context = context;
  bool walkable;
  check_header(v, &walkable);
  if (walkable) {
    check_edge(v, true);
    check_edge(v, false);
  }
  rec_engine.fileReads = false;
  op_end_read(f);
  f->status = REC_OK;
  return v.problems;
}

int32_t rec_verify(RecFile* f, const FieldDesc* table, RecVerifyReport report, void* context) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (op_begin_read(f) != REC_OK) return f->status = REC_EFILELOCK;
  rec_engine.fileReads = true;
  // The lookups move cursor 0, which no operation uses, and the entry reached.
  CursorSave cursor;
  cursor_save(f, 0, &cursor);
  const char* key = f->key;
  int32_t recNo = f->recNo;
  int16_t fragment = f->fragment, dataLen = f->dataLen, totalLen = f->totalLen;
  uint8_t entry[REC_ENTRY_SIZE];
  memcpy(entry, f->entry, sizeof entry);

  Verifier v;
  v.f = f;
  v.table = table;
  v.report = report;
  v.context = context;
  memset(g_seen, 0, sizeof g_seen);
  bool walkable;
  check_header(v, &walkable);
  if (walkable) {
    int16_t first = f->root;
    if (pg_read(f, first, g_page) == REC_OK) {
      if (pg_next(g_page) != -1 || pg_prev(g_page) != -1) {
        problem(v, "root page %d has siblings", first);
      }
    }
    for (int level = f->height - 1; level >= 0 && first != -1; level--) {
      first = walk_level(v, level, first);
      if (level > 0 && first == -1) break;
    }
    check_pages(v);
    check_counts(v);
  }

  cursor_restore(f, 0, cursor);
  f->key = key;
  f->recNo = recNo;
  f->fragment = fragment;
  f->dataLen = dataLen;
  f->totalLen = totalLen;
  memcpy(f->entry, entry, sizeof entry);
  rec_engine.fileReads = false;
  op_end_read(f);
  f->status = REC_OK;
  return v.problems;
}
