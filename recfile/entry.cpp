// Record file engine: the entry layer — finding an entry by key text and
// record number, stepping through one index in both directions with its
// cursor, and gathering the fragments of the entry reached into the caller's
// buffer. Parameters come in the block's keyNo, key, recNo, data and dataLen.
#include <cstdint>
#include <cstring>

#include "recfile_internal.h"

// The entry reached as a search key with its full fragment byte, so that
// steps can be checked to move strictly forward or backward.
static void key_of(const RecFile* f, int k, SearchKey* s) {
  size_t n = strnlen(f->keyText[k], KEYTEXT_MAX - 1);
  s->text[0] = static_cast<uint8_t>(f->curIndex[k]);
  memcpy(s->text + 1, f->keyText[k], n);
  s->text[n + 1] = 0;
  s->textLen = static_cast<int>(n) + 1;
  s->recNo = f->curRecNo[k];
  s->frag = f->curFragment[k];
}

static int compare_full(const EntryRef& e, const SearchKey& s) {
  int c = ent_compare(e, s);
  if (c == 0 && e.frag != s.frag) c = e.frag < s.frag ? -1 : 1;
  return c;
}

// A find that meets damage leaves the cursor where it stood, so that a damaged
// file cannot send a caller's walk back over entries it has passed.
static int16_t find_damaged(RecFile* f, int k, const CursorSave& c) {
  cursor_restore(f, k, c);
  return f->status = REC_EDESCENT;
}

int16_t find_core(RecFile* f, const SearchKey& s, int k) {
  CursorSave saved;
  cursor_save(f, k, &saved);
  int16_t leaf, pos;
  if (!ix_descend_find(f, s, k, &leaf, &pos)) return find_damaged(f, k, saved);
  uint8_t* w = rec_engine.work;
  EntryRef e;
  bool have = false;
  if (pos < pg_count(w)) {
    have = ent_parse(w, pg_entry_off(w, pos), PAGE_SIZE, false, &e);
  } else {
    int32_t budget = page_budget(f);
    int16_t n = pg_next(w);
    while (n != -1) {
      if (--budget <= 0 || pg_read(f, n, w) != REC_OK || pg_level(w) != 0 ||
          !pg_check(w, PAGE_SIZE)) {
        return find_damaged(f, k, saved);
      }
      if (pg_count(w) > 0) {
        have = ent_parse(w, PG_HDR_SIZE, PAGE_SIZE, false, &e);
        cursor_set(f, k, n, 0, &e);
        break;
      }
      n = pg_next(w);
    }
  }
  bool sameText = false;
  int c = have ? ent_compare(e, s, &sameText) : 1;
  // An entry before the key, or a search for the first fragment that meets a
  // later one, means the separators or leaves are out of order.
  if (c < 0 || (c == 0 && (s.frag & FRAG_NUMBER) == 0 && (e.frag & FRAG_NUMBER) != 0)) {
    return find_damaged(f, k, saved);
  }
  f->curGap[k] = 0;
  if (!have) {
    reached_clear(f);
    return REC_NOT_FOUND;
  }
  reached_set(f, e);
  if (c == 0) return REC_OK;
  return sameText ? REC_GREATER_RECNO : REC_GREATER_KEY;
}

int16_t find_read(RecFile* f, const SearchKey& s) {
  int k = f->keyNo;
  void* data = f->data;
  int16_t dataLen = f->dataLen;
  int16_t r = find_core(f, s, k);
  f->data = data;
  if (r < 0) return r;
  if (f->curIndex[k] != k) {
    reached_clear(f);
    return REC_NOT_FOUND;
  }
  f->dataLen = dataLen;
  int16_t d = read_data_core(f);
  return d != REC_OK ? d : r;
}

int16_t read_data_core(RecFile* f) {
  int k = f->keyNo;
  if (f->dataLen <= 0 || f->data == nullptr || f->curIndex[k] != k) {
    f->dataLen = 0;
    f->totalLen = 0;
    return REC_OK;
  }
  EntryRef e;
  int r = leaf_entry_at_cursor(f, k, &e);
  if (r < 0) return REC_EDESCENT;
  if (r == 0 || e.dataLen == 0) {
    f->dataLen = 0;
    f->totalLen = 0;
    return REC_OK;
  }
  // Save the cursor; stepping over the fragments moves it (and nothing else
  // of the block: the entry reached stays as it is).
  CursorSave saved;
  cursor_save(f, k, &saved);

  uint8_t first[KEYTEXT_MAX + 1];  // key text of the first fragment, for comparison
  int firstLen = e.textLen < KEYTEXT_MAX ? e.textLen : KEYTEXT_MAX;
  memcpy(first, e.text, static_cast<size_t>(firstLen));
  int32_t firstRecNo = e.recNo;

  uint8_t* out = static_cast<uint8_t*>(f->data);
  int cap = f->dataLen, copied = 0, total = 0;
  int16_t result = REC_OK;
  int number = e.frag & FRAG_NUMBER;
  for (;;) {
    if (copied < cap) {
      int c = e.dataLen < cap - copied ? e.dataLen : cap - copied;
      memcpy(out + copied, e.data, static_cast<size_t>(c));
      copied += c;
    }
    total += e.dataLen;
    if (e.frag & FRAG_LAST) break;
    r = leaf_step_next(f, k, &e);
    if (r < 0) {
      result = REC_EDESCENT;
      break;
    }
    // A chain that ends without its last fragment, or runs into another
    // entry, is damaged: what was gathered is delivered with the fault.
    if (r == 0 || e.textLen != firstLen || memcmp(e.text, first, static_cast<size_t>(firstLen)) ||
        e.recNo != firstRecNo || (e.frag & FRAG_NUMBER) != number + 1) {
      result = REC_EFRAGMENTS;
      break;
    }
    number++;
  }

  cursor_restore(f, k, saved);
  f->dataLen = static_cast<int16_t>(copied);
  f->totalLen = static_cast<int16_t>(total);
  return result;
}

// Shared mode: the cursor's entry as a search key of index k (the key
// characters it keeps, its record number), for finding its place again in
// a file that other users may have changed.
static void cursor_key(const RecFile* f, int k, int32_t recNo, SearchKey* s) {
  key_of(f, k, s);
  s->text[0] = static_cast<uint8_t>(k);
  s->recNo = recNo;
  s->frag = 0;
}

// ix_next in shared mode, the cursor inside index k: the first entry after
// the cursor's key characters and record number, found from the root. When
// there is none the cursor stays between entries there (in a gap), so that
// a later step sees what other users add behind it.
static int16_t next_shared(RecFile* f) {
  int k = f->keyNo;
  CursorSave was;
  cursor_save(f, k, &was);
  SearchKey s;
  bool last = was.recNo == INT32_MAX;
  if (last) {
    // Past every record number of these key characters: the next key text.
    char chars[REC_KEYTEXT_SIZE + 1];
    size_t n = strnlen(was.keyText, KEY_MAX_CHARS);
    memcpy(chars, was.keyText, n);
    chars[n] = 0x01;
    chars[n + 1] = 0;
    if (!key_build(&s, k, chars, 0, 0)) {
      f->curRecNo[k] = 0;
      reached_clear(f);
      return REC_NOT_FOUND;
    }
  } else {
    cursor_key(f, k, was.recNo + 1, &s);
  }
  int16_t r = find_read(f, s);
  if (r < REC_NOT_FOUND) return r;
  if (r >= 0) return REC_OK;
  memcpy(f->keyText[k], was.keyText, sizeof was.keyText);
  f->curRecNo[k] = last ? 0 : was.recNo + 1;
  f->curFragment[k] = 0;
  f->curIndex[k] = static_cast<int16_t>(k);
  f->curGap[k] = 1;
  reached_clear(f);
  return REC_NOT_FOUND;
}

int16_t current_refind(RecFile* f) {
  int k = f->keyNo;
  CursorSave was;
  cursor_save(f, k, &was);
  SearchKey s;
  cursor_key(f, k, was.recNo, &s);
  int16_t r = find_read(f, s);
  if (r == REC_OK && f->curIndex[k] == k) return REC_OK;
  cursor_restore(f, k, was);
  if (r < REC_NOT_FOUND) return r;
  reached_clear(f);
  return REC_ENOCURRENT;
}

int16_t next_core(RecFile* f) {
  int k = f->keyNo;
  f->ioError = 0;
  // Never set, or before the first entry: the next entry is the first one.
  // (Standing before the first entry, the cursor's position is an entry of an
  // index below; entries inserted there since would stand in its way.)
  if (f->curIndex[k] < k) {
    SearchKey s;
    key_build(&s, k, nullptr, 0, 0);
    int16_t r = find_read(f, s);
    return r < 0 ? r : REC_OK;
  }
  if (f->curIndex[k] > k) {
    reached_clear(f);
    return REC_NOT_FOUND;
  }
  if (f->mode == 'S') return next_shared(f);
  SearchKey last;
  bool ordered = f->curIndex[k] == k;
  if (ordered) key_of(f, k, &last);
  int32_t budget = step_budget(f);
  EntryRef e;
  for (;;) {
    int r = leaf_step_next(f, k, &e);
    if (r < 0) return f->status = REC_EDESCENT;
    f->curGap[k] = 0;
    if (r == 0) {
      f->curIndex[k]++;
      reached_clear(f);
      return REC_NOT_FOUND;
    }
    if (ordered && compare_full(e, last) <= 0) return f->status = REC_EDESCENT;
    reached_set(f, e);
    cursor_set(f, k, f->curPage[k], f->curPos[k], &e);
    f->status = REC_OK;
    if ((e.frag & FRAG_NUMBER) == 0) break;
    if (--budget <= 0) return f->status = REC_EDESCENT;
    key_of(f, k, &last);
    ordered = true;
  }
  if (f->curIndex[k] != k) {
    reached_clear(f);
    return REC_NOT_FOUND;
  }
  return read_data_core(f);
}

int16_t prev_core(RecFile* f) {
  int k = f->keyNo;
  f->ioError = 0;
  if (f->mode == 'S' && f->curIndex[k] >= k) {
    // The place of the cursor's entry found again: the step goes back from
    // there, also when the entry is gone.
    SearchKey s;
    key_of(f, k, &s);
    s.frag = 0;
    int16_t r = find_keeping_params(f, s, k);
    if (r < REC_NOT_FOUND) return r;
  }
  if (f->curIndex[k] < k) {
    reached_clear(f);
    f->keyText[k][0] = 0;
    f->curRecNo[k] = -1;
    return REC_NOT_FOUND;
  }
  SearchKey last;
  bool ordered = f->curIndex[k] == k;
  if (ordered) key_of(f, k, &last);
  int32_t budget = step_budget(f);
  bool first = true;
  EntryRef e;
  int r;
  for (;;) {
    r = 0;
    if (first && f->curGap[k]) {
      // The cursor stands in the gap of a deleted entry: the entry before it
      // is the one at its position (before its leaf: the step goes on to the
      // leaves before). Either way the cursor leaves the gap.
      f->curGap[k] = 0;
      if (f->curPos[k] >= 0) r = leaf_entry_at_cursor(f, k, &e);
    }
    if (r == 0) r = leaf_step_prev(f, k, &e);
    first = false;
    if (r < 0) return f->status = REC_EDESCENT;
    if (r == 0) break;
    if (ordered && compare_full(e, last) >= 0) return f->status = REC_EDESCENT;
    reached_set(f, e);
    cursor_set(f, k, f->curPage[k], f->curPos[k], &e);
    if ((e.frag & FRAG_NUMBER) == 0) break;
    if (--budget <= 0) return f->status = REC_EDESCENT;
    key_of(f, k, &last);
    ordered = true;
  }
  if (r == 0 || f->curIndex[k] != k) {
    if (r == 0) f->curIndex[k] = static_cast<int16_t>(k - 1);  // before the first entry
    reached_clear(f);
    f->keyText[k][0] = 0;
    f->curRecNo[k] = -1;
    return REC_NOT_FOUND;
  }
  f->status = REC_OK;
  return read_data_core(f);
}

// ---- The operations with their frame ------------------------------------------

// Validates the block and the parameters. 0 or the failure (in status).
static int16_t frame_check(RecFile* f) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (f->keyNo < 1 || f->keyNo > IX_MAX || f->dataLen < 0 ||
      (f->dataLen > 0 &&
       (f->data == nullptr ||
        reinterpret_cast<uintptr_t>(f->data) > UINTPTR_MAX - static_cast<uintptr_t>(f->dataLen)))) {
    return f->status = REC_EPARAM;
  }
  return REC_OK;
}

// Inside the bracket: releases the record lock on the cursor first.
static void frame_enter(RecFile* f) {
  lock_release(f, f->keyNo);
  rec_engine.lastIoError = 0;
}

// A failure caused by a page read leaves its code in ioError.
static int16_t frame_result(RecFile* f, int16_t r) {
  if (r < REC_NOT_FOUND && rec_engine.lastIoError != 0) f->ioError = rec_engine.lastIoError;
  return r;
}

// Runs an entry read on the cursor of keyNo (mapping.cpp: quietly when it may),
// the data parameters being the caller's.
static int16_t entry_read(RecFile* f, int16_t (*body)(RecFile*, void*)) {
  int16_t r = frame_check(f);
  if (r != REC_OK) return r;
  return f->status = read_run(f, f->keyNo, true, body, nullptr);
}

static int16_t find_body(RecFile* f, void*) {
  frame_enter(f);
  SearchKey s;
  if (!key_build(&s, f->keyNo, f->key, f->recNo, 0)) return REC_EPARAM;
  return frame_result(f, find_read(f, s));
}

static int16_t first_body(RecFile* f, void*) {
  frame_enter(f);
  SearchKey s;
  key_build(&s, f->keyNo, nullptr, 0, 0);
  int16_t r = find_read(f, s);
  return frame_result(f, r < 0 ? r : REC_OK);
}

static int16_t last_body(RecFile* f, void*) {
  frame_enter(f);
  int k = f->keyNo;
  SearchKey s;
  key_build(&s, k + 1, nullptr, 0, 0);
  void* data = f->data;
  int16_t dataLen = f->dataLen;
  int16_t r = find_core(f, s, k);
  f->data = data;
  f->dataLen = dataLen;
  if (r < REC_NOT_FOUND) return frame_result(f, r);
  r = prev_core(f);
  return frame_result(f, r < 0 ? r : REC_OK);
}

static int16_t next_body(RecFile* f, void*) {
  frame_enter(f);
  return frame_result(f, next_core(f));
}

static int16_t prev_body(RecFile* f, void*) {
  frame_enter(f);
  return frame_result(f, prev_core(f));
}

static int16_t current_body(RecFile* f, void*) {
  frame_enter(f);
  int k = f->keyNo;
  if (f->curIndex[k] != k || f->curGap[k]) {
    reached_clear(f);
    return REC_NOT_FOUND;
  }
  // Shared mode: found again by its key; -16 when it has changed.
  if (f->mode == 'S') return frame_result(f, current_refind(f));
  EntryRef e;
  int c = leaf_entry_at_cursor(f, k, &e);
  if (c < 0) return frame_result(f, REC_EDESCENT);
  if (c > 0) {
    reached_set(f, e);
    cursor_set(f, k, f->curPage[k], f->curPos[k], &e);
  }
  if (c == 0 || f->curIndex[k] != k) {
    reached_clear(f);
    return REC_NOT_FOUND;
  }
  return frame_result(f, read_data_core(f));
}

static int16_t read_data_body(RecFile* f, void*) {
  frame_enter(f);
  return frame_result(f, read_data_core(f));
}

int16_t ix_find(RecFile* f) {
  return entry_read(f, find_body);
}

int16_t ix_first(RecFile* f) {
  return entry_read(f, first_body);
}

int16_t ix_last(RecFile* f) {
  return entry_read(f, last_body);
}

int16_t ix_next(RecFile* f) {
  return entry_read(f, next_body);
}

int16_t ix_prev(RecFile* f) {
  return entry_read(f, prev_body);
}

int16_t ix_current(RecFile* f) {
  return entry_read(f, current_body);
}

int16_t ix_read_data(RecFile* f) {
  return entry_read(f, read_data_body);
}
