// Record file engine: the lock between programs. Every outermost operation
// holds the byte OP_LOCK_BYTE of the record file through the system's lock
// (shared for reads, exclusive for writes, open and close); taking it
// brings the block up to date with the file: a copy into place that another
// program left unfinished (the apply mark set) is repeated first, and when
// the change serial moved the file's cached pages go (serial_follow, the one
// rule for it).
#include "dos.h"
#include "journal_state.h"
#include "recfile_internal.h"

namespace {

constexpr int kLook = 32;  // the header and the marks

// The file's first 32 bytes as they stand (lock held): from the mapping when
// there is one (no system call), else read.
bool header_look(RecFile* f, uint8_t* h) {
  return map_header(f->fd, h, kLook) || dos_pread(f->fd, h, kLook, 0) == kLook;
}

// Brings the block up to date with the file (lock held; see op_lock).
int16_t catch_up(RecFile* f, FileJournal& j) {
  // Nothing changes a file read through its pending journal until it is
  // opened again.
  if (j.over.pending) return REC_OK;
  uint8_t h[kLook];
  if (!header_look(f, h)) return REC_EFILELOCK;
  if ((h[HDR_APPLYING] == APPLYING_MARK && !j.over.halfApplied) || !j.over.unapplied.empty()) {
    bool shared = j.lk.held == 'R';
    if (shared &&
        (dos_os_unlock(f->fd, OP_LOCK_BYTE) != 0 || dos_os_lock(f->fd, OP_LOCK_BYTE, true) != 0)) {
      j.lk.held = 0;
      return REC_EFILELOCK;
    }
    int32_t replayed = 0;
    int16_t r = jrn_recover(f, j, &replayed, false);
    if (shared && dos_os_lock(f->fd, OP_LOCK_BYTE, false) != 0) r = REC_EFILELOCK;
    if (r != REC_OK) return REC_EFILELOCK;
    cache_discard(f);
    if (!header_look(f, h)) return REC_EFILELOCK;
    f->serial = get32(h + HDR_SERIAL) - 1;  // taken as changed below
  }
  if (serial_follow(f, h)) cursors_reseek(f);
  return REC_OK;
}

}  // namespace

bool serial_follow(RecFile* f, const uint8_t* h) {
  if (get32(h + HDR_SERIAL) == f->serial) return false;
  cache_discard(f);
  hdr_load(f, h);
  f->headerDirty = 0;
  map_pages(f->fd, f->pagesWritten);
  return true;
}

int16_t op_lock(RecFile* f, bool exclusive) {
  FileJournal* j = jrn_find(f->fd);
  if (j == nullptr) return REC_OK;
  // A handle without write access can hold the lock shared only; its
  // writes fail at their commit.
  if (j->lk.readOnly) exclusive = false;
  if (j->lk.held == 'W' || (j->lk.held == 'R' && !exclusive)) return REC_OK;
  if (j->lk.held == 'R') {  // a write inside a read: the others' reads first
    dos_os_unlock(f->fd, OP_LOCK_BYTE);
    j->lk.held = 0;
  }
  if (dos_os_lock(f->fd, OP_LOCK_BYTE, exclusive) != 0) return REC_EFILELOCK;
  j->lk.held = exclusive ? 'W' : 'R';
  int16_t r = catch_up(f, *j);
  if (r != REC_OK) op_unlock(f);
  return r;
}

void op_unlock(RecFile* f) {
  FileJournal* j = jrn_find(f->fd);
  if (j == nullptr || j->lk.held == 0) return;
  dos_os_unlock(f->fd, OP_LOCK_BYTE);
  j->lk.held = 0;
}
