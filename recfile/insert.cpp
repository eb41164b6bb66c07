// Record file engine: inserting entries — the five insert modes, cutting long
// data into fragments, placing an entry into its leaf, splitting pages up the
// descent path, growing the tree at the root, and moving the cursors that an
// insertion or a split displaces.
#include <cstring>

#include "dos.h"
#include "recfile_internal.h"

// Puts `ent` (size bytes) at entry position pos of the page in buf; free bytes
// may become negative (the page then overflows into the working buffer's
// extra room).
static void place(uint8_t* buf, int pos, const uint8_t* ent, int size) {
  int count = pg_count(buf);
  int off = pg_entry_off(buf, pos);
  int end = pg_entry_off(buf, count);
  memmove(buf + off + size, buf + off, static_cast<size_t>(end - off));
  memcpy(buf + off, ent, static_cast<size_t>(size));
  put16(buf + PG_COUNT, count + 1);
  put16(buf + PG_FREE, PG_AREA - (end + size - PG_HDR_SIZE));
}

void cursors_after_insert(RecFile* f, int k, int16_t page, int16_t pos) {
  for (int j = k + 1; j < REC_CURSORS; j++) {
    if (f->curPage[j] != page || f->curIndex[j] == -1) continue;
    if (f->curPos[j] > pos || f->curIndex[j] > k) f->curPos[j]++;
  }
}

// Takes the next free page number; in exclusive mode the header is written
// at once.
static int16_t page_alloc(RecFile* f, int16_t* page) {
  int16_t n = f->nextFreePage;
  if (n < 0 || n >= INT16_MAX) return REC_EPAGES;
  f->nextFreePage = static_cast<int16_t>(n + 1);
  if (f->writeMode >= 1) {
    if (hdr_write(f) != REC_OK) {
      f->nextFreePage = n;  // the file does not know of the page
      return REC_EWRITE;
    }
  } else {
    f->headerDirty = 1;
  }
  *page = n;
  return REC_OK;
}

// Reads internal page n of the given level into buf and checks it.
static bool read_internal(RecFile* f, int16_t n, int level, uint8_t* buf) {
  bool sound = false;
  return pg_read_sound(f, n, buf, &sound) == REC_OK && sound && pg_level(buf) == level;
}

// Finds where the separator of a new right sibling of `child` goes on level
// `level`: behind the entry whose child is `child`, or at the front of the
// page whose leftmost child it is. The search starts at the page the last
// descent recorded for the level and follows right siblings, so that a
// descent that went on to a sibling still finds its parent. A child that is
// both the last child of one page and the leftmost child of its right
// sibling belongs to the sibling. Without a match the separator goes to the
// end of the recorded page. The page is left in the working buffer.
static int16_t parent_find(RecFile* f, int level, int16_t child, int16_t* page, int16_t* pos) {
  uint8_t* w = rec_engine.work;
  int16_t start = rec_engine.path[level];
  int16_t p = start;
  int16_t behindPage = -1, behindPos = -1;  // a last entry's child, unless its sibling claims it
  int32_t budget = page_budget(f);
  while (p != -1 && --budget > 0) {
    if (!read_internal(f, p, level, w)) break;
    if (pg_child0(w) == child) {
      *page = p;
      *pos = 0;
      return REC_OK;
    }
    if (behindPage != -1) break;  // the sibling does not claim it
    int count = pg_count(w);
    int off = PG_HDR_SIZE;
    for (int i = 0; i < count; i++) {
      EntryRef e;
      ent_parse(w, off, PAGE_SIZE, true, &e);
      off += e.size;
      if (e.child != child) continue;
      if (i + 1 < count || pg_next(w) == -1) {
        *page = p;
        *pos = static_cast<int16_t>(i + 1);
        return REC_OK;
      }
      behindPage = p;
      behindPos = static_cast<int16_t>(i + 1);
      break;
    }
    p = pg_next(w);
  }
  if (behindPage == -1) {
    behindPage = start;
    behindPos = -1;
  }
  if (!read_internal(f, behindPage, level, w)) return REC_EWRITE;
  *page = behindPage;
  *pos = behindPos >= 0 ? behindPos : pg_count(w);
  return REC_OK;
}

// Splits the overflowing page in the working buffer (page number `page`):
// the first entries stay, the rest move to the new right sibling np. *sep
// receives the separator for the parent; *untouched tells that no page
// reached the file (np is then given back).
static int16_t split_page(RecFile* f, int16_t page, int16_t np, bool leaf, uint8_t* sep,
                          int* sepSize, bool* untouched) {
  uint8_t* w = rec_engine.work;
  uint8_t* s = rec_engine.split;
  int16_t level = pg_level(w);
  int16_t oldNext = pg_next(w);
  int count = pg_count(w);
  // Pages at the right edge fill to about 1000 bytes (ascending keys), the
  // others split in halves.
  int limit = oldNext == -1 ? 1000 : 520;
  int off = PG_HDR_SIZE, c = 0;
  while (c < count && off + w[off] + 1 - PG_HDR_SIZE < limit) {
    off += w[off] + 1;
    c++;
  }
  if (c == 0) {  // an entry larger than the limit cannot occur; keep one anyway
    off += w[off] + 1;
    c = 1;
  }
  int end = pg_entry_off(w, count);

  EntryRef last;
  ent_parse(w, pg_entry_off(w, c - 1), off, level > 0, &last);
  int n = last.textLen;
  sep[0] = static_cast<uint8_t>(n + 8);
  memcpy(sep + 1, last.text, static_cast<size_t>(n + 1));
  put32(sep + n + 2, last.recNo);
  sep[n + 6] = last.frag;
  put16(sep + n + 7, np);
  *sepSize = n + 9;

  pg_init(s, PAGE_SIZE, level);
  memcpy(s + PG_HDR_SIZE, w + off, static_cast<size_t>(end - off));
  put16(s + PG_COUNT, count - c);
  put16(s + PG_FREE, PG_AREA - (end - off));
  put16(s + PG_CHILD0, level > 0 ? last.child : 0);
  put16(s + PG_NEXT, oldNext);
  put16(s + PG_PREV, page);

  memset(w + off, 0, static_cast<size_t>(WORK_PAGE_SIZE - off));
  put16(w + PG_COUNT, c);
  put16(w + PG_FREE, PG_AREA - (off - PG_HDR_SIZE));
  put16(w + PG_NEXT, np);

  if (leaf) {
    for (int j = 0; j < REC_CURSORS; j++) {
      if (f->curPage[j] == page && f->curPos[j] >= c) {
        f->curPage[j] = np;
        f->curPos[j] = static_cast<int16_t>(f->curPos[j] - c);
      }
    }
  }
  int16_t r = pg_write(f, np, s);
  *untouched = r != REC_OK;
  if (r != REC_OK) {
    // No page of the tree has changed: the new page is given back.
    if (f->nextFreePage == np + 1) {
      f->nextFreePage = np;
      if (f->writeMode < 1 || hdr_write(f) != REC_OK) f->headerDirty = 1;
    }
    return r;
  }
  r = pg_write(f, page, w);
  if (r == REC_OK && oldNext != -1) {
    r = pg_read(f, oldNext, w);
    if (r == REC_OK) {
      put16(w + PG_PREV, np);
      r = pg_write(f, oldNext, w);
    }
  }
  return r;
}

// Grows the tree: a new root above the old one, left in the working buffer.
// When the header naming it cannot be written, *page is the page of the new
// root all the same, for the caller to take back.
static int16_t grow_root(RecFile* f, int16_t* page) {
  int16_t np;
  *page = -1;
  int16_t r = page_alloc(f, &np);
  if (r != REC_OK) return r;
  uint8_t* w = rec_engine.work;
  pg_init(w, WORK_PAGE_SIZE, f->height);
  put16(w + PG_CHILD0, f->root);
  int16_t oldRoot = f->root;
  r = pg_write(f, np, w);
  if (r != REC_OK) {
    // The tree keeps its old root; the page is given back.
    if (f->nextFreePage == np + 1) f->nextFreePage = np;
    f->headerDirty = 1;
    return r;
  }
  f->height++;
  f->root = np;
  f->headerDirty = 1;
  if (f->writeMode >= 1 && hdr_write(f) != REC_OK) {
    // The header on disk still names the old root, which stays sound.
    f->height--;
    f->root = oldRoot;
    *page = np;
    return REC_EWRITE;
  }
  *page = np;
  return REC_OK;
}

// Takes back a split of leaf `leaf` while no internal page has changed: a
// root grown over the leaf goes again (root and height as they were), the
// leaf is as it was before the insertion, the new pages are zero again and
// given back, the right sibling's link is restored. 0 or the failure.
struct LeafSplit {
  int16_t leaf;
  const uint8_t* orig;  // the leaf before the insertion
  int16_t newPage;      // its new right sibling
  int16_t grownRoot;    // -1, or the root grown over the leaf
  int16_t oldRoot, oldHeight;
};

static int16_t undo_leaf_split(RecFile* f, const LeafSplit& u) {
  uint8_t* w = rec_engine.work;
  int16_t r = REC_OK;
  if (u.grownRoot >= 0) {
    f->root = u.oldRoot;
    f->height = u.oldHeight;
    f->headerDirty = 1;
    r = pg_write(f, u.grownRoot, rec_engine.zero);
  }
  if (r == REC_OK) r = pg_write(f, u.leaf, u.orig);
  if (r == REC_OK) r = pg_write(f, u.newPage, rec_engine.zero);
  int16_t next = pg_next(u.orig);
  if (r == REC_OK && next != -1) {
    r = pg_read(f, next, w);
    if (r == REC_OK) {
      put16(w + PG_PREV, u.leaf);
      r = pg_write(f, next, w);
    }
  }
  if (r == REC_OK) {
    if (u.grownRoot >= 0 && f->nextFreePage == u.grownRoot + 1) f->nextFreePage = u.grownRoot;
    if (f->nextFreePage == u.newPage + 1) f->nextFreePage = u.newPage;
    if (f->writeMode >= 1) r = hdr_write(f);
  }
  return r;
}

// Inserts entry `ent` at position pos of leaf `leaf` (in the working buffer)
// for index k, splitting pages as they overflow, and writes what changed. A
// failure before any page reached the file leaves file and cursors as they
// were; so does a failure after the leaf alone was split, which is undone.
static int16_t leaf_insert(RecFile* f, int k, int16_t leaf, int16_t pos, const uint8_t* ent,
                           int size) {
  uint8_t* w = rec_engine.work;
  int16_t savedPos[REC_CURSORS], savedPage[REC_CURSORS];
  memcpy(savedPos, f->curPos, sizeof savedPos);
  memcpy(savedPage, f->curPage, sizeof savedPage);
  CursorSave savedK;
  cursor_save(f, k, &savedK);
  uint8_t orig[PAGE_SIZE];
  memcpy(orig, w, sizeof orig);
  auto restore_cursors = [&]() {
    memcpy(f->curPos, savedPos, sizeof savedPos);
    memcpy(f->curPage, savedPage, sizeof savedPage);
    cursor_restore(f, k, savedK);
  };
  LeafSplit undo = {leaf, orig, -1, -1, f->root, f->height};
  bool internalDone = false;  // an internal page has been written
  auto fail = [&](int16_t code) {
    if (undo.newPage < 0 || (!internalDone && undo_leaf_split(f, undo) == REC_OK)) {
      restore_cursors();
    }
    return code;
  };

  place(w, pos, ent, size);
  EntryRef e;
  ent_parse(w, pg_entry_off(w, pos), WORK_PAGE_SIZE, false, &e);
  cursor_set(f, k, leaf, pos, &e);
  cursors_after_insert(f, k, leaf, pos);

  int16_t page = leaf;
  bool first = true;
  int16_t r = REC_OK;
  while (pg_free(w) < 0) {
    int16_t np = -1;
    if (first) {
      // A header claiming fewer written pages than pages in use would make
      // the reserve overwrite pages of the tree.
      int16_t written = f->pagesWritten;
      r = f->pagesWritten < f->nextFreePage ? REC_EDESCENT : pg_reserve(f);
      if (r != REC_OK && r != REC_EDESCENT) {
        // Zero pages that did not all reach the file are cut off again, so
        // that its length matches the header (a write of no bytes sets it).
        int32_t end = (static_cast<int32_t>(written) + 1) * PAGE_SIZE;
        if (dos_seek(f->fd, end, DOS_SEEK_SET) == end && dos_write(f->fd, w, 0) == 0) {
          f->pagesWritten = written;
        } else if (f->pagesWritten != written) {
          f->headerDirty = 1;
        }
      }
    } else {
      pg_reserve(f);
    }
    if (r == REC_OK) r = page_alloc(f, &np);
    if (r != REC_OK) return fail(r);
    int level = pg_level(w);
    uint8_t sep[REC_ENTRY_SIZE];
    int sepSize;
    bool untouched;
    r = split_page(f, page, np, first, sep, &sepSize, &untouched);
    if (!first && !untouched) internalDone = true;
    if (first && !untouched) undo.newPage = np;
    if (r != REC_OK) return fail(r);
    f->headerDirty = 1;
    int16_t parent, ppos;
    if (f->height - level == 1) {
      r = grow_root(f, &parent);
      if (first) undo.grownRoot = parent;
      ppos = 0;
    } else {
      r = parent_find(f, level + 1, page, &parent, &ppos);
    }
    if (r != REC_OK) return fail(r);
    place(w, ppos, sep, sepSize);
    page = parent;
    first = false;
  }
  r = pg_write(f, page, w);
  if (r != REC_OK) return fail(r);
  if (!first) f->headerDirty = 1;
  return REC_OK;
}

// Inserts one entry (one fragment) for search key s with the given data.
static int16_t insert_one(RecFile* f, const SearchKey& s, int16_t mode, const uint8_t* data,
                          int dataLen) {
  int k = s.text[0];
  int16_t leaf, pos;
  if (!ix_descend(f, s, k, &leaf, &pos)) return f->status = REC_EDESCENT;
  uint8_t* w = rec_engine.work;
  if ((s.frag & FRAG_NUMBER) == 0) {
    EntryRef e;
    bool equal = pos < pg_count(w) && ent_parse(w, pg_entry_off(w, pos), PAGE_SIZE, false, &e) &&
                 ent_compare(e, s) == 0;
    if (mode == REC_INS_NEW && equal) return REC_NOT_FOUND;
    bool replace = mode == REC_INS_REPLACE || mode == REC_INS_REPLACE_LOCKED;
    if (replace && !equal) return REC_NOT_FOUND;
    if (equal && (replace || mode == REC_INS_PUT)) {
      if (entry_delete_all(f, k, leaf, pos) < 0) return REC_EWRITE;
      if (pg_read(f, leaf, w) != REC_OK || !pg_check(w, PAGE_SIZE) || pos > pg_count(w)) {
        return f->status = REC_EDESCENT;
      }
    }
  }
  uint8_t ent[REC_ENTRY_SIZE];
  int n = s.textLen;
  ent[0] = static_cast<uint8_t>(n + 6 + dataLen);
  memcpy(ent + 1, s.text, static_cast<size_t>(n + 1));
  put32(ent + n + 2, s.recNo);
  ent[n + 6] = s.frag;
  if (dataLen > 0) memcpy(ent + n + 7, data, static_cast<size_t>(dataLen));
  int16_t r = leaf_insert(f, k, leaf, pos, ent, n + 7 + dataLen);
  f->curGap[k] = 0;
  return f->status = r;
}

// Cuts the data into fragments and inserts them; the mode applies to the
// first. Afterwards cursor k stands on the first fragment.
static int16_t insert_fragments(RecFile* f, SearchKey& s, int16_t mode, const uint8_t* data,
                                int dataLen, int* stored) {
  *stored = 0;
  if (dataLen == 0) {
    s.frag = FRAG_LAST;
    return insert_one(f, s, mode, nullptr, 0);
  }
  int size = FRAG_BYTES - s.textLen;
  int number = 0, left = dataLen;
  int16_t r = REC_OK;
  f->ioError = 0;
  while (left > 0 && f->ioError == 0) {
    int n = left <= size ? left : size;
    s.frag = static_cast<uint8_t>(number | (n == left ? FRAG_LAST : 0));
    r = insert_one(f, s, number == 0 ? mode : REC_INS_ANY, data, n);
    if (r != REC_OK) return r;
    ++*stored;
    data += n;
    left -= n;
    number++;
  }
  int k = s.text[0];
  for (int steps = 1; steps < number && (f->curFragment[k] & FRAG_NUMBER) != 0; steps++) {
    EntryRef e;
    if (leaf_step_prev(f, k, &e) <= 0) break;
    cursor_set(f, k, f->curPage[k], f->curPos[k], &e);
  }
  return r;
}

int16_t ix_insert(RecFile* f, int16_t mode) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (int16_t b = op_begin_write(f); b != REC_OK) return f->status = b;
  int k = f->keyNo;
  SearchKey s;
  bool bad = k < 1 || k > IX_MAX || f->dataLen < 0 || f->dataLen > DATA_MAX ||
             mode < REC_INS_REPLACE || mode > REC_INS_REPLACE_LOCKED ||
             (f->dataLen > 0 &&
              (f->data == nullptr || reinterpret_cast<uintptr_t>(f->data) >
                                         UINTPTR_MAX - static_cast<uintptr_t>(f->dataLen))) ||
             !key_build(&s, k, f->key, f->recNo, 0);
  if (bad) {
    int16_t b = op_end_write(f);
    return f->status = b != REC_OK ? b : REC_EPARAM;
  }
  if (mode != REC_INS_REPLACE_LOCKED) lock_release(f, k);
  f->ioError = 0;
  rec_engine.lastIoError = 0;
  const char* key = f->key;
  int32_t recNo = f->recNo;
  void* data = f->data;
  int16_t dataLen = f->dataLen;
  int16_t fragment = f->fragment;

  int stored;
  int16_t r = insert_fragments(f, s, mode, static_cast<const uint8_t*>(data), dataLen, &stored);

  f->key = key;
  f->recNo = recNo;
  f->data = data;
  f->dataLen = dataLen;
  f->fragment = fragment;
  f->ioError = r < REC_NOT_FOUND ? r : 0;
  // After a failed page write, take back what was stored of this entry
  // (without a test, an equal entry may have been there before).
  if ((r == REC_ESHORTWRITE || r == REC_EWRITE) && (mode != REC_INS_ANY || stored > 0)) {
    f->keyNo = static_cast<int16_t>(k);
    int16_t d = ix_delete(f);
    f->key = key;
    f->recNo = recNo;
    if (d < REC_NOT_FOUND) r = d;
  }
  int16_t b = op_end_write(f);
  if (b != REC_OK && r != REC_EWRITE) r = b;
  return f->status = r;
}

int16_t ix_insert_unique(RecFile* f) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (int16_t b = op_begin_write(f); b != REC_OK) return f->status = b;
  int k = f->keyNo;
  SearchKey s;
  int16_t r;
  if (k < 1 || k > IX_MAX || !key_build(&s, k, f->key, 0, 0)) {
    r = REC_EPARAM;
  } else {
    lock_release(f, k);
    r = find_keeping_params(f, s, k);
    if (r == REC_OK || r == REC_GREATER_RECNO) {
      r = REC_NOT_FOUND;
    } else if (r >= REC_NOT_FOUND) {
      r = ix_insert(f, REC_INS_ANY);
    }
  }
  int16_t b = op_end_write(f);
  if (b != REC_OK) r = b;
  return f->status = r;
}
