// Record file engine: growing the file — the reserve of zero-filled pages
// kept beyond the next free page, and the commit that makes a grown file's
// length and content durable.
#include "dos.h"
#include "recfile_internal.h"

int16_t file_commit(RecFile* f) {
  if (txn_running(f->fd)) return REC_OK;  // the transaction's commit makes it durable
  if (dos_version() < DOS_VERSION_COMMIT) return commit_by_reopen(f);
  dos_commit(f->fd);  // the answer is not used: a commit that fails changes nothing
  return REC_OK;
}

int16_t pg_reserve(RecFile* f) {
  engine_setup();
  int16_t r = REC_OK;
  bool wrote = false;
  while (static_cast<int32_t>(f->pagesWritten) - f->nextFreePage < f->height + 1) {
    if (f->pagesWritten == INT16_MAX) break;  // no page number left to write
    r = pg_write_past_cache(f->fd, f->pagesWritten, rec_engine.zero);
    if (r != REC_OK) break;
    f->grew = 1;
    f->pagesWritten++;
    wrote = true;
  }
  if (wrote && f->writeMode != 0 && r == REC_OK && f->mode == 'E') {
    r = file_commit(f);
    f->grew = 0;
    if (r == REC_OK && f->writeMode >= 1) r = hdr_write(f);
  }
  f->ioError = r;
  return r;
}
