// Record file engine: record locks on index cursors (ix_lock, ix_unlock,
// ix_test_lock) and on the current record through the records' cursor
// (rl_lock, rl_unlock, rl_test), and the release of a cursor's lock before
// it moves. In exclusive mode no other user can hold a lock, so a lock is
// only the mark kept per cursor in the block; in shared mode it is in
// addition an entry of index 17 (shared.cpp).
#include "recfile_internal.h"

// The block must be open and keyNo an index number. 0 or the code (in status).
static int16_t lock_frame(RecFile* f) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (f->keyNo < 1 || f->keyNo > IX_MAX) return f->status = REC_EPARAM;
  return REC_OK;
}

int16_t lock_release(RecFile* f, int k) {
  if (k < 0 || k >= REC_CURSORS) return REC_OK;
  // Inside an operation that manages record locks itself nothing is released.
  if (f->mode == 'S' && f->compound) return REC_OK;
  int16_t r = REC_OK;
  if (f->mode == 'S' && f->curLock[k] == 'L') {
    r = lock_entry_remove(f, k, f->keyText[k], f->curRecNo[k]);
  }
  f->curLock[k] = 'U';
  if (k == IX_RECORDS && f->mode == 'S') f->lockedRecord = -1;
  return r;
}

// The cursor of keyNo must stand on an entry of its index, not in a gap.
static bool on_entry(const RecFile* f) {
  int k = f->keyNo;
  return f->curIndex[k] == k && !f->curGap[k];
}

int16_t ix_lock(RecFile* f) {
  int16_t r = lock_frame(f);
  if (r != REC_OK) return r;
  int k = f->keyNo;
  // Inside an operation that manages record locks itself, as in exclusive
  // mode, the lock is only the mark.
  if (f->mode != 'S' || f->compound) {
    if (f->mode != 'S') f->curLock[k] = 'L';
    return f->status = REC_OK;
  }
  if (f->curLock[k] == 'L') return f->status = REC_OK;
  if (!on_entry(f)) return f->status = REC_ENOCURRENT;
  if (int16_t b = op_begin_write(f); b != REC_OK) return f->status = b;
  void* data = f->data;
  int16_t dataLen = f->dataLen;
  f->data = nullptr;
  f->dataLen = 0;
  r = current_refind(f);
  f->data = data;
  f->dataLen = dataLen;
  if (r == REC_OK) {
    r = lock_entry_add(f, k, f->keyText[k], f->curRecNo[k]);
    if (r == REC_LOCKED_SELF) r = REC_OK;
    if (r == REC_OK) f->curLock[k] = 'L';
  } else if (r != REC_EDESCENT) {
    r = REC_ENOCURRENT;
  }
  int16_t b = op_end_write(f);
  if (b != REC_OK) r = b;
  return f->status = r;
}

int16_t ix_unlock(RecFile* f) {
  int16_t r = lock_frame(f);
  if (r != REC_OK) return r;
  int k = f->keyNo;
  if (f->mode != 'S') {
    f->curLock[k] = 'U';
    return f->status = REC_OK;
  }
  if (f->compound) return f->status = REC_OK;
  if (f->curLock[k] == 'L') {
    if (!on_entry(f)) return f->status = REC_ENOCURRENT;
    r = lock_entry_remove(f, k, f->keyText[k], f->curRecNo[k]);
    if (r == REC_OK) f->curLock[k] = 'U';
    return f->status = r;
  }
  r = ix_test_lock(f);
  return f->status = r == REC_NOT_LOCKED ? REC_OK : r;
}

int16_t ix_test_lock(RecFile* f) {
  int16_t r = lock_frame(f);
  if (r != REC_OK) return r;
  int k = f->keyNo;
  if (!on_entry(f)) return f->status = REC_ENOCURRENT;
  if (f->curLock[k] == 'L') return f->status = REC_LOCKED_SELF;
  if (f->mode != 'S') return f->status = REC_NOT_LOCKED;
  return f->status = lock_entry_test(f, k, f->keyText[k], f->curRecNo[k]);
}

// Puts the records' cursor on the current record. 0 or -16.
static int16_t position_current(RecFile* f) {
  f->keyNo = IX_RECORDS;
  f->key = "";
  f->recNo = f->curRecord;
  f->data = nullptr;
  f->dataLen = 0;
  int16_t r = f->curRecord == -1 ? REC_NOT_FOUND : ix_find(f);
  f->keyNo = IX_RECORDS;
  return r == REC_OK ? REC_OK : REC_ENOCURRENT;
}

int16_t rl_lock(RecFile* f) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (f->curRecord != -1 && f->lockedRecord == f->curRecord && f->curLock[IX_RECORDS] == 'L') {
    return f->status = REC_OK;  // held already
  }
  if (int16_t b = op_begin_write(f); b != REC_OK) return f->status = b;
  int16_t r = position_current(f);
  if (r == REC_OK) r = ix_lock(f);
  f->lockedRecord = r == REC_OK ? f->curRecord : -1;
  int16_t b = op_end_write(f);
  if (b != REC_OK) r = b;
  return f->status = r;
}

int16_t rl_unlock(RecFile* f) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  f->keyNo = IX_RECORDS;
  int16_t r = ix_unlock(f);
  f->lockedRecord = -1;
  return f->status = r;
}

int16_t rl_test(RecFile* f) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (f->curRecord == -1) return f->status = REC_ENOCURRENT;
  if (f->lockedRecord != f->curRecord) {
    int16_t r = position_current(f);
    if (r != REC_OK) return f->status = r;
  }
  f->keyNo = IX_RECORDS;
  return ix_test_lock(f);
}
