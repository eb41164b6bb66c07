// Record file engine: opening, creating and closing a record file.
#include <cstring>

#include "dos.h"
#include "recfile_internal.h"

// Paths and modes the block can hold: at most 66 characters, 'E' or 'S'.
static int16_t check_args(const char* path, int16_t mode) {
  if (path == nullptr || strnlen(path, REC_PATH_SIZE) >= REC_PATH_SIZE) return REC_EPARAM;
  if (mode != 'E' && mode != 'S') return REC_EPARAM;
  return REC_OK;
}

// Opens for reading and writing, sharing with everybody in mode 'S'; a
// handle that does not fit the block's 16-bit member is given back.
static int open_handle(const char* path, char mode) {
  int h = dos_open(path, DOS_O_RDWR | (mode == 'S' ? DOS_SH_DENYNONE : DOS_SH_COMPAT));
  if (h > INT16_MAX) {
    dos_close(h);
    return -1;
  }
  return h;
}

static void close_handle(RecFile* f) {
  cache_discard(f);
  jrn_forget(f->fd);
  dos_close(f->fd);
  f->fd = -1;
}

int16_t rec_open_mode(RecFile* f, const char* path, void* workBuf, int16_t workSize, int16_t mode) {
  if (f == nullptr) return REC_EPARAM;
  int16_t r = check_args(path, mode);
  if (r != REC_OK) return f->status = r;
  engine_setup();
  // Without byte-range locks every open is exclusive.
  char m = mode == 'S' && dos_version() >= DOS_VERSION_LOCKS ? 'S' : 'E';
  f->ioError = 0;
  int h = open_handle(path, m);
  if (h < 0 && m == 'S') {
    m = 'E';
    h = open_handle(path, m);
  }
  // A file that cannot be written is opened for reading.
  bool readOnly = false;
  if (h < 0 && dos_last_error() == DOS_EACCES) {
    h = dos_open(path, DOS_O_READ | DOS_SH_COMPAT);
    if (h > INT16_MAX) {
      dos_close(h);
      h = -1;
    }
    readOnly = h >= 0;
  }
  if (h < 0) return f->status = REC_NOT_FOUND;
  f->fd = static_cast<int16_t>(h);
  rec_prepare(f, m);

  f->writeDepth++;
  if (m == 'S' && file_lock_take(f) != REC_OK) {
    // The file lock cannot be had: exclusive mode.
    close_handle(f);
    h = open_handle(path, 'E');
    if (h < 0) return f->status = REC_ESHAREDOPEN;
    f->fd = static_cast<int16_t>(h);
    m = 'E';
    rec_prepare(f, m);
    f->writeDepth++;
  }
  // Alone with the file while what its journal holds is repeated (a file
  // that cannot be written: among readers).
  if (dos_os_lock(f->fd, OP_LOCK_BYTE, !readOnly) != 0) {
    close_handle(f);
    f->writeDepth--;
    return f->status = REC_EFILELOCK;
  }
  uint8_t hdr[HDR_SIZE];
  r = m == 'S' ? commit_marker_wait(f) : REC_OK;
  if (r == REC_OK) r = hdr_read(f, hdr);
  if (r == REC_OK) {
    r = jrn_attach(f, path, readOnly);
    if (r != REC_OK) {
      rec_engine.lastIoError = r;
      r = REC_EWRITE;
    } else {
      r = hdr_read(f, hdr);
    }
  }
  if (r == REC_OK && m == 'S') r = slot_take(f);
  if (r != REC_OK) {
    f->ioError = rec_engine.lastIoError;
    close_handle(f);
    f->writeDepth--;
    return f->status = r;
  }
  hdr_load(f, hdr);
  f->headerDirty = 0;
  r = pg_read(f, f->root, rec_engine.work);
  if (r != REC_OK) {
    f->ioError = r;
    f->writeDepth--;
    close_handle(f);
    return f->status = REC_EWRITE;
  }
  rec_set_marks(f);
  f->state = 'O';
  // Shared mode too writes its pages through: into the operation's
  // transaction, which its end commits.
  f->writeMode = 3;
  f->checkFields = 1;
  memcpy(f->path, path, strlen(path) + 1);

  f->writeDepth--;
  op_unlock(f);
  file_lock_release(f);
  r = os_flush();
  f->workBuf = workBuf;
  f->workSize = workSize;
  f->curRecord = -1;
  f->lockedRecord = -1;
  // Locks that an earlier user of this slot left behind. A file whose
  // locks cannot be read or changed (a damaged page, a file that refuses
  // writes) opens all the same: a lock of a slot nobody holds counts as
  // stale wherever it is met.
  if (r == REC_OK && m == 'S') stale_locks_remove(f);
  if (r != REC_OK) {
    // Not usable: leave no handle behind for a block the caller sees failing.
    close_handle(f);
    f->state = 'C';
    return f->status = r;
  }
  return f->status = REC_OK;
}

int16_t rec_open(RecFile* f, const char* path, void* workBuf, int16_t workSize) {
  return rec_open_mode(f, path, workBuf, workSize, 'E');
}

// A create that failed half way: no handle, no file.
static int16_t create_fail(RecFile* f, const char* path, int16_t code) {
  if (f->fd >= 0) close_handle(f);
  dos_delete(path);
  return f->status = code;
}

int16_t rec_create_mode(RecFile* f, const char* path, void* workBuf, int16_t workSize,
                        int16_t mode) {
  if (f == nullptr) return REC_EPARAM;
  int16_t r = check_args(path, mode);
  if (r != REC_OK) return f->status = r;
  engine_setup();
  f->ioError = 0;
  int h = dos_open(path, DOS_O_RDWR | DOS_SH_COMPAT);
  if (h >= 0) {
    dos_close(h);
    return f->status = REC_EEXISTS;
  }
  // A journal left beside an earlier file of this name is not this file's.
  char jp[REC_PATH_SIZE + 8];
  if (rec_journal_path(path, jp, sizeof jp)) dos_delete(jp);
  h = dos_create(path);
  if (h < 0) return f->status = REC_NOT_FOUND;
  if (h > INT16_MAX) {
    dos_close(h);
    dos_delete(path);
    return f->status = REC_NOT_FOUND;
  }
  f->fd = static_cast<int16_t>(h);
  rec_prepare(f, 'E');
  f->root = 0;
  f->height = 1;
  f->nextFreePage = 1;
  f->nextRecNo = 1;
  f->pagesWritten = 0;
  f->serial = 0;

  int32_t w = -1;
  if (dos_seek(f->fd, 0, DOS_SEEK_SET) == 0) w = dos_write(f->fd, rec_engine.zero, PAGE_SIZE);
  if (w != PAGE_SIZE) return create_fail(f, path, w < 0 ? REC_EWRITE : REC_ESHORTWRITE);
  r = hdr_write(f);
  if (r != REC_OK) {
    f->ioError = r;
    return create_fail(f, path, REC_EWRITE);
  }
  memcpy(f->path, path, strlen(path) + 1);
  f->writeMode = 0;
  if (pg_reserve(f) != REC_OK) return create_fail(f, path, REC_ESHORTWRITE);
  pg_init(rec_engine.work, PAGE_SIZE, 0);
  r = pg_write(f, 0, rec_engine.work);
  if (r != REC_OK) {
    f->ioError = r;
    return create_fail(f, path, REC_EWRITE);
  }
  rec_set_marks(f);
  f->state = 'O';
  f->checkFields = 1;
  f->headerDirty = 1;
  r = rec_close(f);
  if (r != REC_OK) {
    f->state = 'C';
    return create_fail(f, path, r);
  }
  r = rec_open_mode(f, path, workBuf, workSize, mode);
  if (r != REC_OK) {
    dos_delete(path);
    return f->status = r;
  }
  return REC_OK;
}

int16_t rec_create(RecFile* f, const char* path, void* workBuf, int16_t workSize) {
  return rec_create_mode(f, path, workBuf, workSize, 'E');
}

int16_t rec_close(RecFile* f) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (txn_batch(f->fd)) {
    int16_t c = rec_batch_commit(f);
    if (c != REC_OK) return c;
  }
  if (jrn_view_held(f->fd)) rec_view_end(f);
  if (int16_t b = op_begin_write(f); b != REC_OK) return f->status = b;
  for (int k = 1; k <= IX_MAX; k++) lock_release(f, k);
  f->ioError = 0;
  int16_t r = REC_OK;
  if (f->headerDirty) r = hdr_write(f);
  r = r == REC_OK ? op_end_write(f) : (op_end_write(f), r);
  // The lock again, alone, while the journal is emptied into the file.
  if (r == REC_OK) r = op_lock(f, true);
  if (r == REC_OK) {
    r = jrn_detach(f);
    op_unlock(f);
  }
  if (r == REC_OK) r = cache_drop(f);
  if (r != REC_OK) {
    f->ioError = r;
    return f->status = REC_EWRITE;
  }
  if (f->mode == 'S' && slot_release(f) != REC_OK) return f->status = REC_NOT_FOUND;
  if (dos_close(f->fd) != 0) return f->status = REC_NOT_FOUND;
  f->fd = -1;
  f->state = 'C';
  return f->status = REC_OK;
}
