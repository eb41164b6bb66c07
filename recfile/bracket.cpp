// Record file engine: the validity of a control block, its state after an
// open, and the bracket every operation runs in: depth counts, the file
// lock of the shared mode and the lock between programs held by the
// outermost operation, and the transaction of the outermost write
// operation, committed when it ends (journal.cpp).
#include <cstring>

#include "recfile_internal.h"

bool rec_is_open(const RecFile* f) {
  return f != nullptr && f->markVA[0] == 'V' && f->markVA[1] == 'A' && f->markL == 'L' &&
         f->markI == 'I' && f->markD == 'D' && f->markA == 'A' && f->markTE[0] == 'T' &&
         f->markTE[1] == 'E' && f->state == 'O';
}

void rec_set_marks(RecFile* f) {
  f->markVA[0] = 'V';
  f->markVA[1] = 'A';
  f->markL = 'L';
  f->markI = 'I';
  f->markD = 'D';
  f->markA = 'A';
  f->markTE[0] = 'T';
  f->markTE[1] = 'E';
}

void rec_prepare(RecFile* f, char mode) {
  for (int i = 0; i < REC_CURSORS; i++) {
    f->curKeyText[i] = f->keyText[i];
    f->keyText[i][0] = 0;
    f->curLock[i] = 'U';
    f->curIndex[i] = -1;
    f->curRecNo[i] = 0;
    f->curFragment[i] = 0;
    f->curPos[i] = -1;
    f->curPage[i] = -1;
    f->curGap[i] = 0;
  }
  memset(f->entry, 0, sizeof f->entry);
  f->compound = 0;
  f->readDepth = 0;
  f->writeDepth = 0;
  f->fileLock = 'U';
  f->grew = 0;
  f->mode = mode;
  f->slot = -1;
  f->headerDirty = 0;
  f->recFlag = 0;  // until a record is read: packed into new records
}

// In shared mode the outermost operation holds the file lock (byte 1) around
// the lock between programs, so that shared users take turns.
int16_t op_begin_read(RecFile* f) {
  if (f->readDepth == 0 && f->writeDepth == 0) {
    if (file_lock_take(f) != REC_OK) return REC_EFILELOCK;
    int16_t r = op_lock(f, false);
    if (r != REC_OK) {
      file_lock_release(f);
      return r;
    }
  }
  f->readDepth++;
  return REC_OK;
}

int16_t op_end_read(RecFile* f) {
  if (f->readDepth > 0) f->readDepth--;
  if (f->readDepth == 0 && f->writeDepth == 0) {
    op_unlock(f);
    file_lock_release(f);
  }
  return REC_OK;
}

int16_t op_begin_write(RecFile* f) {
  rec_engine.workFd = -1;  // write operations change the working buffer in place
  if (f->writeDepth == 0 && f->readDepth > 0 && jrn_view_held(f->fd)) return REC_EPARAM;
  if (f->writeDepth == 0) {
    bool outermost = f->readDepth == 0;
    if (outermost && file_lock_take(f) != REC_OK) return REC_EFILELOCK;
    int16_t r = op_lock(f, true);
    if (r != REC_OK) {
      if (outermost) file_lock_release(f);
      return r;
    }
    txn_begin(f);
    leaf_memo_drop(f);
  } else if (f->writeDepth == 1 && txn_batch(f->fd) && !txn_room(f->fd)) {
    // An operation of a batch, which the journal might not hold with it.
    return REC_EJOURNALROOM;
  }
  f->writeDepth++;
  return REC_OK;
}

int16_t op_end_write(RecFile* f) {
  int16_t saved = f->status;
  int16_t r = REC_OK;
  if (f->writeDepth > 0) f->writeDepth--;
  if (f->writeDepth == 0) {
    if (txn_running(f->fd)) {
      r = txn_commit(f);
      if (r != REC_OK) f->ioError = r;
    } else if (f->writeMode > 0) {
      r = os_flush();
    }
    if (f->readDepth == 0) {
      op_unlock(f);
      file_lock_release(f);
      // A shared user commits a grown file once its operation is over.
      if (f->mode == 'S' && f->grew && f->writeMode != 0 && r == REC_OK) {
        r = file_commit(f);
        f->grew = 0;
      }
    }
  }
  f->status = saved;
  return r;
}
