// Record file engine: batches — several write operations of one block made
// one transaction — and views — several reads of one block made to see one
// state. A batch is the write bracket of an operation held open between
// rec_batch_begin and rec_batch_commit: writeDepth stays 1 and the
// transaction marked as a batch's, so that the operations inside it are
// nested ones and only the batch's end commits (journal.cpp). A view is the
// read bracket held open in the same way (readDepth stays 1), writes
// refused.
#include "recfile_internal.h"

// The block must be open; `running` whether a batch must (or must not) run.
static int16_t batch_frame(RecFile* f, bool running) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  bool is = txn_batch(f->fd) && f->writeDepth == 1 && f->readDepth == 0;
  if (jrn_view_held(f->fd)) return f->status = REC_EPARAM;
  if (running != is) return f->status = REC_EPARAM;
  if (!running && (f->writeDepth != 0 || f->readDepth != 0)) return f->status = REC_EPARAM;
  return REC_OK;
}

int16_t rec_batch_begin(RecFile* f) {
  int16_t r = batch_frame(f, false);
  if (r != REC_OK) return r;
  r = op_begin_write(f);
  if (r != REC_OK) return f->status = r;
  txn_batch_set(f->fd, true);
  return f->status = REC_OK;
}

int16_t rec_batch_commit(RecFile* f) {
  int16_t r = batch_frame(f, true);
  if (r != REC_OK) return r;
  txn_batch_set(f->fd, false);
  return f->status = op_end_write(f);
}

int16_t rec_batch_abort(RecFile* f) {
  int16_t r = batch_frame(f, true);
  if (r != REC_OK) return r;
  txn_abort(f);
  f->writeDepth = 0;
  op_unlock(f);
  file_lock_release(f);
  return f->status = REC_OK;
}

int16_t rec_view_begin(RecFile* f) {
  int16_t r = batch_frame(f, false);
  if (r != REC_OK) return r;
  r = op_begin_read(f);
  if (r != REC_OK) return f->status = r;
  jrn_view_set(f->fd, true);
  return f->status = REC_OK;
}

int16_t rec_view_end(RecFile* f) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (!jrn_view_held(f->fd) || f->readDepth != 1 || f->writeDepth != 0) {
    return f->status = REC_EPARAM;
  }
  jrn_view_set(f->fd, false);
  return f->status = op_end_read(f);
}
