// Record file engine: the validity of a control block, its state after an
// open, and the bracket every operation runs in: depth counts, the file
// lock of the shared mode and the lock between programs held by the
// outermost operation, and the transaction of the outermost write
// operation, committed when it ends (journal.cpp).
//
// The locks, all byte-range locks of one byte on the record file:
//
//   byte        name           who, how                      held
//   1           file lock      shared mode: the outermost    from the start to
//                              operation, the open and the   the end of it
//                              close; exclusive, waiting
//                              (the platform retries, then
//                              reports a deadlock, and the
//                              engine asks again)
//   512 + slot  user slot      shared mode: the open tries   open to close
//                              512, 513 ... 639 and keeps
//                              the first it gets; exclusive
//   0x7FFFFF00  lock between   every outermost operation of  from the start to
//               programs       both modes: shared for reads, the end of it
//                              exclusive for writes, the
//                              open (shared for a file that
//                              cannot be written) and the
//                              close; waiting
//
// Order: the file lock before the lock between programs; the slot is taken
// with both held (at the open). A write inside a read, and a replay found
// necessary under a shared lock, let the shared lock between programs go
// and wait for the exclusive one (so two readers never wait for each other
// to upgrade); the block's state is then brought up to date again. A read
// of exclusive mode that no operation of its block encloses takes no lock
// at all: it runs against the file's mapping and counts only when no copy
// into the file overlapped it (mapping.cpp), else it runs again under the
// shared lock. Record locks (index 17) are entries of the file, not locks
// of the system.
//
// The states of an open block (f->state 'O'):
//   idle        no operation running (readDepth and writeDepth 0): no lock
//               held but the slot (shared mode); the cached pages, the
//               header copy and the cursors are those of change serial
//               f->serial, which the next lock taken or quiet read checks
//   quiet read  exclusive mode, readDepth 1 without a lock (mapping.cpp)
//   reading     readDepth > 0, writeDepth 0: the lock between programs
//               shared (and the file lock in shared mode)
//   writing     writeDepth > 0: the lock exclusive, a transaction running
//               (journal.cpp), committed when writeDepth returns to 0
//   in a batch  writeDepth held at 1 between rec_batch_begin and its
//               commit or abort: the operations inside are nested ones
//   in a view   readDepth held at 1 between rec_view_begin and
//               rec_view_end: writes of the block refused (-2)
// and, from what the open found in the journal: half-applied (every write
// refused, -33) or pending (the journal's changes could not be copied in:
// writes refused, -34). A block whose close failed stays 'O'; a closed
// block is 'C' and may be opened again.
#include <cassert>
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

void assert_block_state(const RecFile* f) {
  assert(rec_is_open(f));
  assert(f->mode == 'E' || f->mode == 'S');
  assert(f->writeMode == 0 || f->writeMode == 3);
  // The file lock only in shared mode, and only inside an operation.
  assert(f->fileLock == 'U' || (f->fileLock == 'L' && f->mode == 'S'));
  assert(f->fileLock == 'U' || f->readDepth > 0 || f->writeDepth > 0);
  assert(f->slot == -1 || f->mode == 'S');
  jrn_assert_state(f);
  (void)f;
}

// In shared mode the outermost operation holds the file lock (byte 1) around
// the lock between programs, so that shared users take turns.
int16_t op_begin_read(RecFile* f) {
  assert_block_state(f);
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
  assert_block_state(f);
  return REC_OK;
}

int16_t op_begin_write(RecFile* f) {
  assert_block_state(f);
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
  assert_block_state(f);
  return r;
}
