// Record file engine: deleting entries — an entry with all its fragments,
// also when they run on into the following leaves, by key (ix_delete) or
// under the cursor (ix_delete_current), with the record locks of the shared
// mode, and the cursor moves a deletion causes. Pages are never freed: an
// emptied leaf stays linked in its level.
#include <cstring>

#include "recfile_internal.h"

void cursors_after_delete(RecFile* f, int k, int16_t page, int16_t pos) {
  f->curGap[k] = 1;
  for (int j = k; j < REC_CURSORS; j++) {
    if (f->curPage[j] == page && f->curPos[j] != -1 && f->curPos[j] >= pos) f->curPos[j]--;
  }
}

// Removes the entry at pos from the page in buf.
static void remove_at(uint8_t* buf, int pos) {
  int count = pg_count(buf);
  int off = pg_entry_off(buf, pos);
  int size = buf[off] + 1;
  int end = pg_entry_off(buf, count);
  memmove(buf + off, buf + off + size, static_cast<size_t>(end - off - size));
  memset(buf + end - size, 0, static_cast<size_t>(size));
  put16(buf + PG_COUNT, count - 1);
  put16(buf + PG_FREE, PG_AREA - (end - size - PG_HDR_SIZE));
}

int entry_delete_all(RecFile* f, int k, int16_t page, int16_t pos) {
  uint8_t* w = rec_engine.work;
  const int16_t startPage = page, startPos = pos;
  // The entry's identity: only its own fragments are removed, in sequence.
  uint8_t text[KEYTEXT_MAX + 1];
  int textLen = 0;
  int32_t recNo = 0;
  int number = -1;  // fragment number of the last fragment removed
  bool done = false, touched = false;
  int32_t budget = page_budget(f);
  int16_t savedPos[REC_CURSORS];  // for a first page that cannot be written
  memcpy(savedPos, f->curPos, sizeof savedPos);
  uint8_t savedGap = f->curGap[k];
  for (;;) {
    bool changed = false;
    while (!done && pos < pg_count(w)) {
      EntryRef e;
      if (!ent_parse(w, pg_entry_off(w, pos), PAGE_SIZE, false, &e)) {
        done = true;
        break;
      }
      if (number < 0) {
        textLen = e.textLen < KEYTEXT_MAX ? e.textLen : KEYTEXT_MAX;
        memcpy(text, e.text, static_cast<size_t>(textLen));
        recNo = e.recNo;
      } else if ((e.frag & FRAG_NUMBER) != number + 1 || e.recNo != recNo || e.textLen != textLen ||
                 memcmp(e.text, text, static_cast<size_t>(textLen)) != 0) {
        done = true;  // the next entry is not the following fragment
        break;
      }
      bool last = (e.frag & FRAG_LAST) != 0;
      number = e.frag & FRAG_NUMBER;
      remove_at(w, pos);
      cursors_after_delete(f, k, page, pos);
      f->curPage[k] = page;
      f->curPos[k] = pos;
      changed = true;
      if (last) done = true;
    }
    if (changed && pg_write(f, page, w) != REC_OK) {
      if (!touched) {
        // Nothing reached the file: the cursors stay where they stood.
        memcpy(f->curPos, savedPos, sizeof savedPos);
        f->curPage[k] = startPage;
        f->curGap[k] = savedGap;
        return -1;
      }
      f->curPage[k] = startPage;
      f->curPos[k] = static_cast<int16_t>(startPos - 1);
      return -1;
    }
    if (done || number < 0) break;
    int16_t next = pg_next(w);
    if (next == -1 || --budget <= 0) break;
    if (pg_read(f, next, w) != REC_OK || pg_level(w) != 0 || !pg_check(w, PAGE_SIZE)) break;
    page = next;
    pos = 0;
    touched = true;
  }
  f->curPage[k] = startPage;
  f->curPos[k] = static_cast<int16_t>(startPos - 1);
  f->curGap[k] = 1;
  return touched ? 1 : 0;
}

int16_t find_keeping_params(RecFile* f, const SearchKey& s, int k) {
  const char* key = f->key;
  int32_t recNo = f->recNo;
  int16_t fragment = f->fragment;
  int16_t r = find_core(f, s, k);
  f->key = key;
  f->recNo = recNo;
  f->fragment = fragment;
  return r;
}

int16_t ix_delete(RecFile* f) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (int16_t b = op_begin_write(f); b != REC_OK) return f->status = b;
  int k = f->keyNo;
  SearchKey s;
  int16_t r;
  if (k < 1 || k > IX_MAX || !key_build(&s, k, f->key, f->recNo, 0)) {
    r = REC_EPARAM;
  } else {
    lock_release(f, k);
    // Shared mode: not an entry another user has locked.
    r = REC_OK;
    if (f->mode == 'S' && k != IX_LOCKS &&
        lock_entry_test(f, k, f->key == nullptr ? "" : f->key, f->recNo) == REC_LOCKED_OTHER) {
      r = REC_LOCKED_OTHER;
    }
    if (r == REC_OK) r = find_keeping_params(f, s, k);
    if (r == REC_OK) {
      r = entry_delete_all(f, k, f->curPage[k], f->curPos[k]) < 0 ? REC_EWRITE : REC_OK;
    } else if (r >= REC_NOT_FOUND) {
      r = REC_NOT_FOUND;
    }
  }
  int16_t b = op_end_write(f);
  if (b != REC_OK) r = b;
  return f->status = r;
}

int16_t ix_delete_current(RecFile* f) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  int k = f->keyNo;
  if (k < 1 || k > IX_MAX) return f->status = REC_EPARAM;
  bool shared = f->mode == 'S' && k != IX_LOCKS;
  // Shared mode: only an entry whose lock this user holds, or inside an
  // operation that manages the locks itself and has tested them.
  if (shared && f->curLock[k] != 'L' && !f->compound) return f->status = REC_ELOCKREFUSED;
  if (f->curIndex[k] != k) return f->status = REC_NOT_FOUND;
  if (shared) {
    // By its key characters and record number, as ix_delete finds it.
    char key[REC_KEYTEXT_SIZE];
    memcpy(key, f->keyText[k], sizeof key);
    const char* was = f->key;
    int32_t recNo = f->recNo;
    f->key = key;
    f->recNo = f->curRecNo[k];
    int16_t r = ix_delete(f);
    f->key = was;
    f->recNo = recNo;
    return f->status = r;
  }
  if (int16_t b = op_begin_write(f); b != REC_OK) return f->status = b;
  int16_t r = REC_NOT_FOUND;
  EntryRef e;
  int c = f->curGap[k] ? 0 : leaf_entry_at_cursor(f, k, &e);
  if (c < 0) {
    r = REC_EDESCENT;
  } else if (c > 0) {
    // The entry under the cursor must still be the one the cursor describes.
    size_t n = strnlen(f->keyText[k], REC_KEYTEXT_SIZE - 1);
    bool same = e.text[0] == k && e.recNo == f->curRecNo[k] &&
                static_cast<size_t>(e.textLen) == n + 1 &&
                memcmp(e.text + 1, f->keyText[k], n) == 0;
    if (same) {
      r = entry_delete_all(f, k, f->curPage[k], f->curPos[k]) < 0 ? REC_EWRITE : REC_OK;
    }
  }
  int16_t b = op_end_write(f);
  if (b != REC_OK) r = b;
  return f->status = r;
}
