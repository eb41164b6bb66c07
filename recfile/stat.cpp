// Record file engine: a file's figures from its header and pages.
#include "recfile_internal.h"

// Callers' REC_INDEX_* values must equal the internal IX_* ones; changing one side alone stops the
// build.
static_assert(REC_INDEX_LOCKS == IX_LOCKS && REC_INDEX_FREE == IX_FREE &&
              REC_INDEX_RECORDS == IX_RECORDS && REC_INDEX_MAX == IX_MAX);

int16_t rec_stat(RecFile* f, RecStat* s) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  // Nothing is set up yet, so this return has nothing to undo.
  if (op_begin_read(f) != REC_OK) return f->status = REC_EFILELOCK;
  rec_engine.fileReads = true;
  // Collected here and copied to *s only on success; after a failure the caller's struct is
  // untouched.
  RecStat out{};
  uint8_t hdr[HDR_SIZE];
  int16_t r = hdr_read(f, hdr);
  if (r == REC_OK) {
    out.root = f->root;
    out.height = f->height;
    out.nextFreePage = f->nextFreePage;
    out.nextRecNo = f->nextRecNo;
    out.pagesWritten = f->pagesWritten;
    out.serial = get32(hdr + HDR_SERIAL);
    uint8_t page[PAGE_SIZE];
    // Page numbers run from 0 to nextFreePage - 1; at 0 the page figures stay zero.
    for (int16_t n = 0; n < f->nextFreePage && r == REC_OK; ++n) {
      r = pg_read(f, n, page);
      if (r != REC_OK) break;
      if (pg_level(page) == 0) {
        ++out.leafPages;
        out.leafBytesUsed += PG_AREA - pg_free(page);
      } else {
        ++out.internalPages;
      }
    }
    out.leafBytesRoom = out.leafPages * PG_AREA;
  }
  // Failed reads arrive here too, so the flag and the read lock are released on either outcome.
  rec_engine.fileReads = false;
  op_end_read(f);
  if (r == REC_OK) *s = out;
  return f->status = r;
}
