// Record file engine: record locks on index cursors (ix_lock, ix_unlock,
// ix_test_lock) and on the current record through the records' cursor
// (rl_lock, rl_unlock, rl_test). In exclusive mode no other user can hold a
// lock, so a lock is only the mark kept per cursor in the block.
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

int16_t ix_lock(RecFile* f) {
  int16_t r = lock_frame(f);
  if (r != REC_OK) return r;
  f->curLock[f->keyNo] = 'L';
  return f->status = REC_OK;
}

int16_t ix_unlock(RecFile* f) {
  int16_t r = lock_frame(f);
  if (r != REC_OK) return r;
  f->curLock[f->keyNo] = 'U';
  return f->status = REC_OK;
}

int16_t ix_test_lock(RecFile* f) {
  int16_t r = lock_frame(f);
  if (r != REC_OK) return r;
  int k = f->keyNo;
  if (f->curIndex[k] != k || f->curGap[k]) return f->status = REC_ENOCURRENT;
  return f->status = f->curLock[k] == 'L' ? REC_LOCKED_SELF : REC_NOT_LOCKED;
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
  if (op_begin_write(f) != REC_OK) return f->status = REC_EFILELOCK;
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
