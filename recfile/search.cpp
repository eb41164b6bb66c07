// Record file engine: the descent from the root to a leaf, the cursors of the
// indexes, and stepping along the leaf level in both directions. Every walk
// is bounded, so that a damaged file ends in an error and never in a loop.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "recfile_internal.h"

int32_t page_budget(const RecFile* f) {
  int32_t n = f->pagesWritten > f->nextFreePage ? f->pagesWritten : f->nextFreePage;
  return (n > 0 ? n : 0) + 2;
}

int32_t step_budget(const RecFile* f) {
  return page_budget(f) * (PG_MAX_ENTRIES + 1);
}

// Reads page n into the working buffer and checks it has `level` and sound
// entries.
static bool read_checked(RecFile* f, int16_t n, int level) {
  uint8_t* w = rec_engine.work;
  bool sound = false;
  if (pg_read_sound(f, n, w, &sound) != REC_OK) return false;
  return sound && (level < 0 || pg_level(w) == level);
}

static bool parse_at(const uint8_t* w, int pos, EntryRef* e) {
  return ent_parse(w, pg_entry_off(w, pos), PAGE_SIZE, pg_level(w) > 0, e);
}

// In the leaf `page` (sound, in the working buffer): the first entry not
// less than s into *pos (the count at the end), the page into *leaf, and
// cursor k onto that position.
static void leaf_position(RecFile* f, const SearchKey& s, int k, int16_t page, int16_t* leaf,
                          int16_t* pos) {
  const uint8_t* w = rec_engine.work;
  int off;
  int16_t p = static_cast<int16_t>(pg_first_not_less(w, s, &off));
  *leaf = page;
  *pos = p;
  EntryRef e;
  cursor_set(f, k, page, p,
             p < pg_count(w) && ent_parse(w, off, PAGE_SIZE, pg_level(w) > 0, &e) ? &e : nullptr);
  f->curGap[k] = 0;  // the cursor stands on the position found, in no gap
}

bool ix_descend(RecFile* f, const SearchKey& s, int k, int16_t* leaf, int16_t* pos) {
  uint8_t* w = rec_engine.work;
  int16_t page = f->root;
  if (!read_checked(f, page, -1)) return false;
  int level = pg_level(w);
  if (level >= PATH_LEVELS || level != f->height - 1) return false;
  int32_t budget = page_budget(f);
  while (level > 0) {
    rec_engine.path[level] = page;
    int16_t child;
    for (;;) {
      // The child of the last entry below the key (child 0 when none is).
      int at, below;
      bool stopped = pg_first_not_less(w, s, &at, &below) < pg_count(w);
      EntryRef e;
      child = below >= 0 && ent_parse(w, below, PAGE_SIZE, true, &e) ? e.child : pg_child0(w);
      int16_t next = pg_next(w);
      if (stopped || next == -1) break;
      if (--budget <= 0 || !read_checked(f, next, level)) return false;
    }
    if (!read_checked(f, child, level - 1)) return false;
    page = child;
    level--;
  }
  rec_engine.path[0] = page;
  leaf_position(f, s, k, page, leaf, pos);
  return true;
}

// Record numbers whose leaf is remembered: below this (2 bytes each).
constexpr int32_t kMemoRecords = 1 << 22;

static LeafMemo* memo_of(const RecFile* f) {
  auto& m = rec_engine.leafMemo;
  if (f->fd < 0 || static_cast<size_t>(f->fd) >= m.size()) return nullptr;
  return &m[static_cast<size_t>(f->fd)];
}

void leaf_memo_forget(int fd) {
  auto& m = rec_engine.leafMemo;
  if (fd >= 0 && static_cast<size_t>(fd) < m.size()) m[static_cast<size_t>(fd)] = LeafMemo{};
}

void leaf_memo_drop(RecFile* f) {
  LeafMemo* m = memo_of(f);
  if (m != nullptr && m->owner == f) m->owner = nullptr;
}

namespace {

// Entries a and b in the order of the file: key text, record number,
// fragment byte. <0, 0, >0.
int ent_order(const EntryRef& a, const EntryRef& b) {
  int n = std::min(a.textLen, b.textLen);
  for (int i = 0; i <= n; i++)
    if (a.text[i] != b.text[i]) return a.text[i] < b.text[i] ? -1 : 1;
  if (a.recNo != b.recNo) return a.recNo < b.recNo ? -1 : 1;
  return a.frag == b.frag ? 0 : a.frag < b.frag ? -1 : 1;
}

// The separators a descent took at one level: the keys it reached there lie
// above `lo` and not above `hi` (hasLo / hasHi false: no bound).
struct LevelBounds {
  bool hasLo = false, hasHi = false;
  uint8_t loText[KEYTEXT_MAX + 1], hiText[KEYTEXT_MAX + 1];
  EntryRef lo{}, hi{};
};

void keep_entry(const EntryRef& e, uint8_t* text, EntryRef* out) {
  *out = e;
  memcpy(text, e.text, static_cast<size_t>(e.textLen) + 1);
  out->text = text;
  out->data = nullptr;
}

// Whether the entries of internal page pg (number n, sound) stand in key
// order, looked at once per page while the memo m holds.
bool in_order(LeafMemo* m, int16_t n, const uint8_t* pg) {
  size_t at = static_cast<size_t>(n);
  if (at >= m->ordered.size()) m->ordered.resize(at + 1, 0);
  if (m->ordered[at] == 0) {
    bool ok = true;
    int count = pg_count(pg), off = PG_HDR_SIZE;
    EntryRef prev{}, e{};
    for (int i = 0; i < count && ok; i++, off += pg[off] + 1) {
      ok = ent_parse(pg, off, PAGE_SIZE, true, &e) && (i == 0 || ent_order(prev, e) <= 0);
      prev = e;
    }
    m->ordered[at] = ok ? 1 : 2;
  }
  return m->ordered[at] == 1;
}

// The bounds at every internal level of the descent for s that reached
// `leaf` along rec_engine.path, into b[1 .. height - 1]: false unless a
// descent for any key within all of them provably takes the same path (every
// page of it readable, sound and in key order, no step to a sibling; m
// keeps which pages are in order).
bool path_bounds(RecFile* f, LeafMemo* m, const SearchKey& s, int16_t leaf, LevelBounds* b) {
  uint8_t pg[PAGE_SIZE];
  for (int level = f->height - 1; level > 0; level--) {
    bool sound = false;
    int16_t n = rec_engine.path[level];
    if (pg_read_sound(f, n, pg, &sound) != REC_OK || !sound || pg_level(pg) != level ||
        !in_order(m, n, pg)) {
      return false;
    }
    int count = pg_count(pg);
    int at, below;
    int i = pg_first_not_less(pg, s, &at, &below);
    if (i == count && pg_next(pg) != -1) return false;
    EntryRef lo{}, hi{};
    bool hasLo = below >= 0 && ent_parse(pg, below, PAGE_SIZE, true, &lo);
    int16_t child = hasLo ? lo.child : pg_child0(pg);
    if (child != (level > 1 ? rec_engine.path[level - 1] : leaf)) return false;
    b[level].hasLo = hasLo;
    if (hasLo) keep_entry(lo, b[level].loText, &b[level].lo);
    b[level].hasHi = i < count && ent_parse(pg, at, PAGE_SIZE, true, &hi);
    if (b[level].hasHi) keep_entry(hi, b[level].hiText, &b[level].hi);
  }
  return true;
}

}  // namespace

bool ix_descend_find(RecFile* f, const SearchKey& s, int k, int16_t* leaf, int16_t* pos) {
  bool byNumber = k == IX_RECORDS && s.textLen == 1 && s.frag == 0 && s.recNo > 0 &&
                  s.recNo < kMemoRecords && f->writeDepth == 0 && f->mode != 'S';
  if (!byNumber) return ix_descend(f, s, k, leaf, pos);
  LeafMemo* m = memo_of(f);
  size_t r = static_cast<size_t>(s.recNo);
  if (m != nullptr && m->owner == f && m->serial == f->serial && r < m->leaf.size() &&
      m->leaf[r] >= 0) {
    int16_t page = m->leaf[r];
    if (read_checked(f, page, 0)) {
      leaf_position(f, s, k, page, leaf, pos);
      return true;
    }
  }
  if (!ix_descend(f, s, k, leaf, pos)) return false;
  auto& all = rec_engine.leafMemo;
  if (static_cast<size_t>(f->fd) >= all.size()) all.resize(static_cast<size_t>(f->fd) + 1);
  m = &all[static_cast<size_t>(f->fd)];
  if (m->owner != f || m->serial != f->serial) {
    m->owner = f;
    m->serial = f->serial;
    m->leaf.assign(m->leaf.size(), -1);
    m->ordered.assign(m->ordered.size(), 0);
    m->misses = 0;
  }
  if (r >= m->leaf.size()) m->leaf.resize(std::max(r + 1, m->leaf.size() * 2), -1);
  m->leaf[r] = *leaf;
  // The other records that begin in this leaf (their first fragment is
  // there) are remembered with it where a descent for them provably reaches
  // it too: between the separators this descent took at every level. In a
  // damaged file that is not so for all of them, and a read by number must
  // give what the descent gives (as it does in shared mode, without this).
  // The first read at a serial (a read after each write) remembers its own
  // record only: the path's pages are looked at from the second on.
  if (++m->misses < 2) return true;
  const uint8_t* w = rec_engine.work;
  int32_t others[PG_MAX_ENTRIES];
  int n = 0, off = PG_HDR_SIZE;
  for (int i = 0; i < pg_count(w); i++, off += w[off] + 1) {
    EntryRef e;
    if (!ent_parse(w, off, PAGE_SIZE, false, &e)) break;
    if (e.text[0] != IX_RECORDS || e.textLen != 1 || (e.frag & FRAG_NUMBER) != 0 || e.recNo <= 0 ||
        e.recNo >= kMemoRecords || e.recNo == s.recNo)
      continue;
    others[n++] = e.recNo;
  }
  if (n == 0) return true;
  LevelBounds bounds[PATH_LEVELS];
  if (!path_bounds(f, m, s, *leaf, bounds)) return true;
  for (int i = 0; i < n; i++) {
    SearchKey x = s;
    x.recNo = others[i];
    bool reached = true;
    for (int level = f->height - 1; level > 0 && reached; level--) {
      const LevelBounds& b = bounds[level];
      reached = (!b.hasLo || ent_compare(b.lo, x) < 0) && (!b.hasHi || ent_compare(b.hi, x) >= 0);
    }
    if (!reached) continue;
    size_t at = static_cast<size_t>(others[i]);
    if (at >= m->leaf.size()) m->leaf.resize(std::max(at + 1, m->leaf.size() * 2), -1);
    m->leaf[at] = *leaf;
  }
  return true;
}

void cursor_set(RecFile* f, int k, int16_t leaf, int16_t pos, const EntryRef* e) {
  assert(k >= 0 && k < REC_CURSORS);
  f->curPos[k] = pos;
  f->curPage[k] = leaf;
  if (e == nullptr) {
    f->curIndex[k] = static_cast<int16_t>(k + 1);
    f->keyText[k][0] = 0;
    f->curRecNo[k] = 0;
    f->curFragment[k] = 0;
    return;
  }
  f->curIndex[k] = e->text[0];
  int n = e->textLen - 1;
  if (n > REC_KEYTEXT_SIZE - 1) n = REC_KEYTEXT_SIZE - 1;
  memcpy(f->keyText[k], e->text + 1, static_cast<size_t>(n));
  f->keyText[k][n] = 0;
  f->curRecNo[k] = e->recNo;
  f->curFragment[k] = e->frag;
}

void cursor_save(const RecFile* f, int k, CursorSave* c) {
  c->pos = f->curPos[k];
  c->page = f->curPage[k];
  c->index = f->curIndex[k];
  c->gap = f->curGap[k];
  memcpy(c->keyText, f->keyText[k], sizeof c->keyText);
  c->recNo = f->curRecNo[k];
  c->frag = f->curFragment[k];
}

void cursor_restore(RecFile* f, int k, const CursorSave& c) {
  f->curPos[k] = c.pos;
  f->curPage[k] = c.page;
  f->curIndex[k] = c.index;
  f->curGap[k] = c.gap;
  memcpy(f->keyText[k], c.keyText, sizeof c.keyText);
  f->curRecNo[k] = c.recNo;
  f->curFragment[k] = c.frag;
}

void reached_set(RecFile* f, const EntryRef& e) {
  memset(f->entry, 0, sizeof f->entry);
  memcpy(f->entry, e.text, static_cast<size_t>(e.size - 1));
  f->recNo = e.recNo;
  f->fragment = e.frag;
  f->key = reinterpret_cast<const char*>(f->entry + 1);
}

void reached_clear(RecFile* f) {
  memset(f->entry, 0, sizeof f->entry);
  f->recNo = 0;
  f->dataLen = 0;
  f->totalLen = 0;
  f->status = REC_NOT_FOUND;
  f->key = reinterpret_cast<const char*>(f->entry + 1);
}

// Walks the sibling links from the leaf in the working buffer (next or
// previous) to the first leaf that has entries. 1 found (page in the working
// buffer, *page set), 0 none, -1 damaged.
static int walk_leaves(RecFile* f, bool forward, int16_t* page) {
  uint8_t* w = rec_engine.work;
  int32_t budget = page_budget(f);
  for (;;) {
    int16_t n = forward ? pg_next(w) : pg_prev(w);
    if (n == -1) return 0;
    if (--budget <= 0 || !read_checked(f, n, 0)) return -1;
    if (pg_count(w) > 0) {
      *page = n;
      return 1;
    }
  }
}

int leaf_step_next(RecFile* f, int k, EntryRef* e) {
  uint8_t* w = rec_engine.work;
  if (!read_checked(f, f->curPage[k], 0)) return -1;
  int16_t count = pg_count(w);
  int pos = f->curPos[k] < -1 ? 0 : f->curPos[k] + 1;
  if (pos < count) {
    f->curPos[k] = static_cast<int16_t>(pos);
    return parse_at(w, pos, e) ? 1 : -1;
  }
  int16_t page;
  int r = walk_leaves(f, true, &page);
  if (r <= 0) {
    f->curPos[k] = count;  // at the end of its leaf
    return r;
  }
  f->curPage[k] = page;
  f->curPos[k] = 0;
  return parse_at(w, 0, e) ? 1 : -1;
}

int leaf_step_prev(RecFile* f, int k, EntryRef* e) {
  uint8_t* w = rec_engine.work;
  if (!read_checked(f, f->curPage[k], 0)) return -1;
  int16_t count = pg_count(w);
  int pos = f->curPos[k] > count ? count : f->curPos[k];
  if (pos == -1 && pg_prev(w) == -1) return 0;
  if (pos > 0) {
    f->curPos[k] = static_cast<int16_t>(pos - 1);
    return parse_at(w, pos - 1, e) ? 1 : -1;
  }
  int16_t page;
  int r = walk_leaves(f, false, &page);
  if (r <= 0) {
    f->curPos[k] = -1;  // before the first entry of its leaf
    return r;
  }
  f->curPage[k] = page;
  f->curPos[k] = static_cast<int16_t>(pg_count(w) - 1);
  return parse_at(w, pg_count(w) - 1, e) ? 1 : -1;
}

int leaf_entry_at_cursor(RecFile* f, int k, EntryRef* e) {
  uint8_t* w = rec_engine.work;
  if (!read_checked(f, f->curPage[k], 0)) return -1;
  int pos = f->curPos[k];
  if (pos < 0 || pos >= pg_count(w)) return 0;
  return parse_at(w, pos, e) ? 1 : -1;
}

void cursors_reseek(RecFile* f) {
  uint8_t* w = rec_engine.work;
  for (int k = 1; k < REC_CURSORS; k++) {
    int index = f->curIndex[k];
    if (index < 1 || index > IX_MAX + 1 || f->curPage[k] < 0) continue;
    CursorSave c;
    cursor_save(f, k, &c);
    SearchKey s;
    size_t n = strnlen(c.keyText, KEY_MAX_CHARS);
    s.text[0] = static_cast<uint8_t>(index);
    memcpy(s.text + 1, c.keyText, n);
    s.text[n + 1] = 0;
    s.textLen = static_cast<int>(n) + 1;
    s.recNo = c.recNo;
    s.frag = c.frag;
    int16_t leaf, pos;
    bool found = ix_descend(f, s, k, &leaf, &pos);
    EntryRef e;
    bool exact = found && pos < pg_count(w) && parse_at(w, pos, &e) && ent_compare(e, s) == 0;
    cursor_restore(f, k, c);
    if (!found) continue;  // a damaged file: the next step reports it
    f->curPage[k] = leaf;
    if (exact || index != k) {
      f->curPos[k] = pos;
    } else {
      // Its entry is gone: the cursor stands in the gap where it was.
      f->curPos[k] = static_cast<int16_t>(pos - 1);
      f->curGap[k] = 1;
    }
  }
}
