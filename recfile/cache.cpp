// Record file engine: the engine-wide state, direct page and header I/O, and
// the page cache of ten buffers shared by all open files, kept in
// most-recently-used order with the write policies of the block's writeMode.
#include <cstring>

#include "dos.h"
#include "recfile_internal.h"

RecEngine rec_engine;

static const char kMarks[8] = {'V', 'A', 'L', 'I', 'D', 'A', 'T', 'E'};
static const int kMarkOffsets[8] = {0, 3, 6, 9, 12, 15, 20, 23};

void engine_setup() {
  RecEngine& g = rec_engine;
  if (g.ready) return;
  for (int i = 0; i < CACHE_BUFFERS; i++) {
    g.cache[i].fd = -1;
    g.cache[i].page = 0;
    g.cache[i].dirty = 0;
    g.cache[i].next = static_cast<int16_t>(i + 1 < CACHE_BUFFERS ? i + 1 : -1);
  }
  g.head = 0;
  g.cacheBuffers = CACHE_BUFFERS;
  memset(g.zero, 0, sizeof g.zero);
  for (int16_t& p : g.path) p = -1;
  g.lastIoError = 0;
  g.ready = true;
}

static int16_t io_fail(int16_t code) {
  rec_engine.lastIoError = code;
  return code;
}

int16_t pg_read_direct(int fd, int16_t n, uint8_t* buf) {
  if (n < 0) return io_fail(REC_ESEEKREAD);
  int32_t off = (static_cast<int32_t>(n) + 1) * PAGE_SIZE;
  if (dos_seek(fd, off, DOS_SEEK_SET) != off) return io_fail(REC_ESEEKREAD);
  if (dos_read(fd, buf, PAGE_SIZE) != PAGE_SIZE) return io_fail(REC_ESHORTREAD);
  return REC_OK;
}

int16_t pg_write_direct(int fd, int16_t n, const uint8_t* buf) {
  if (n < 0) return io_fail(REC_ESHORTWRITE);
  int32_t off = (static_cast<int32_t>(n) + 1) * PAGE_SIZE;
  if (dos_seek(fd, off, DOS_SEEK_SET) != off) return io_fail(REC_ESHORTWRITE);
  int32_t w = dos_write(fd, buf, PAGE_SIZE);
  if (w < 0) return io_fail(REC_EWRITE);
  if (w != PAGE_SIZE) return io_fail(REC_ESHORTWRITE);
  return REC_OK;
}

// ---- Cache list ---------------------------------------------------------------

static void unlink_buf(int16_t i) {
  RecEngine& g = rec_engine;
  if (g.head == i) {
    g.head = g.cache[i].next;
  } else {
    for (int16_t p = g.head; p >= 0; p = g.cache[p].next) {
      if (g.cache[p].next == i) {
        g.cache[p].next = g.cache[i].next;
        break;
      }
    }
  }
  g.cache[i].next = -1;
}

static void to_front(int16_t i) {
  RecEngine& g = rec_engine;
  if (g.head == i) return;
  unlink_buf(i);
  g.cache[i].next = g.head;
  g.head = i;
}

// A freed buffer goes to the back of the list, to be recycled first.
static void free_buf(int16_t i) {
  RecEngine& g = rec_engine;
  g.cache[i].fd = -1;
  g.cache[i].dirty = 0;
  unlink_buf(i);
  if (g.head < 0) {
    g.head = i;
    return;
  }
  int16_t p = g.head;
  while (g.cache[p].next >= 0) p = g.cache[p].next;
  g.cache[p].next = i;
}

// The buffer holding (fd, n), or the least recently used one, moved to the
// front.
static int16_t take_buf(int fd, int16_t n, bool* found) {
  RecEngine& g = rec_engine;
  int16_t last = g.head;
  for (int16_t p = g.head; p >= 0; p = g.cache[p].next) {
    if (g.cache[p].fd == fd && g.cache[p].page == n) {
      *found = true;
      to_front(p);
      return p;
    }
    last = p;
  }
  *found = false;
  to_front(last);
  return last;
}

static int16_t write_back(int16_t i) {
  CacheBuf& b = rec_engine.cache[i];
  int16_t r = pg_write_direct(b.fd, b.page, b.data);
  if (r == REC_OK) b.dirty = 0;
  return r;
}

int16_t pg_read(RecFile* f, int16_t n, uint8_t* buf) {
  engine_setup();
  RecEngine& g = rec_engine;
  if (g.cacheBuffers == 0) return pg_read_direct(f->fd, n, buf);
  bool found;
  int16_t i = take_buf(f->fd, n, &found);
  if (!found) {
    if (g.cache[i].fd >= 0 && g.cache[i].dirty) {
      int16_t r = write_back(i);
      if (r != REC_OK) return r;
    }
    int16_t r = pg_read_direct(f->fd, n, g.cache[i].data);
    if (r != REC_OK) {
      free_buf(i);
      return r;
    }
    g.cache[i].fd = f->fd;
    g.cache[i].page = n;
    g.cache[i].dirty = 0;
  }
  memcpy(buf, g.cache[i].data, PAGE_SIZE);
  return REC_OK;
}

int16_t pg_write(RecFile* f, int16_t n, const uint8_t* buf) {
  engine_setup();
  RecEngine& g = rec_engine;
  f->headerDirty = 1;
  if (g.cacheBuffers == 0) return pg_write_direct(f->fd, n, buf);
  if (n < 0) return io_fail(REC_ESHORTWRITE);
  bool found;
  int16_t i = take_buf(f->fd, n, &found);
  CacheBuf& b = g.cache[i];
  if (!found && b.fd >= 0 && b.dirty) {
    int16_t r = write_back(i);
    if (r != REC_OK) return r;
  }
  memcpy(b.data, buf, PAGE_SIZE);
  b.fd = f->fd;
  b.page = n;
  bool now = f->writeMode == 3 || (f->writeMode == 2 && pg_level(buf) == 0);
  if (!now) {
    b.dirty = 1;
    return REC_OK;
  }
  int16_t r = pg_write_direct(b.fd, n, b.data);
  if (r != REC_OK) {
    // The file does not hold these bytes: the buffer must not claim it does.
    free_buf(i);
    return r;
  }
  b.dirty = 0;
  return REC_OK;
}

int16_t cache_flush(RecFile* f) {
  engine_setup();
  int16_t result = REC_OK;
  for (int16_t i = 0; i < CACHE_BUFFERS; i++) {
    CacheBuf& b = rec_engine.cache[i];
    if (b.fd == f->fd && b.dirty) {
      int16_t r = write_back(i);
      if (result == REC_OK) result = r;
    }
  }
  if (f->writeMode != 0) {
    int16_t r = os_flush();
    if (result == REC_OK) result = r;
  }
  return result;
}

int16_t cache_drop(RecFile* f) {
  engine_setup();
  int16_t result = REC_OK;
  for (int16_t i = 0; i < CACHE_BUFFERS; i++) {
    CacheBuf& b = rec_engine.cache[i];
    if (b.fd != f->fd) continue;
    int16_t r = b.dirty ? write_back(i) : REC_OK;
    if (r == REC_OK) {
      free_buf(i);
    } else if (result == REC_OK) {
      result = r;  // kept, still dirty, for a later attempt
    }
  }
  int16_t r = os_flush();
  if (result == REC_OK) result = r;
  return result;
}

void cache_discard(RecFile* f) {
  engine_setup();
  for (int16_t i = 0; i < CACHE_BUFFERS; i++) {
    if (rec_engine.cache[i].fd == f->fd) free_buf(i);
  }
}

int16_t os_flush() {
  if (dos_disk_reset() != 0) return io_fail(REC_EWRITE);
  return REC_OK;
}

// ---- Header -------------------------------------------------------------------

void hdr_build(const RecFile* f, uint8_t* hdr) {
  memset(hdr, 0, HDR_SIZE);
  for (int i = 0; i < 8; i++) hdr[kMarkOffsets[i]] = static_cast<uint8_t>(kMarks[i]);
  put16(hdr + HDR_ROOT, f->root);
  put16(hdr + HDR_HEIGHT, f->height);
  put16(hdr + HDR_NEXT_FREE, f->nextFreePage);
  put32(hdr + HDR_NEXT_RECNO, f->nextRecNo);
  put16(hdr + HDR_PAGES_WRITTEN, f->pagesWritten);
  put32(hdr + HDR_SERIAL, f->serial);
}

void hdr_load(RecFile* f, const uint8_t* hdr) {
  f->root = get16(hdr + HDR_ROOT);
  f->height = get16(hdr + HDR_HEIGHT);
  f->nextFreePage = get16(hdr + HDR_NEXT_FREE);
  f->nextRecNo = get32(hdr + HDR_NEXT_RECNO);
  f->pagesWritten = get16(hdr + HDR_PAGES_WRITTEN);
  f->serial = get32(hdr + HDR_SERIAL);
}

int16_t hdr_read(RecFile* f, uint8_t* hdr) {
  uint8_t h[HDR_SIZE];
  if (dos_seek(f->fd, 0, DOS_SEEK_SET) != 0) return io_fail(REC_ESEEKREAD);
  if (dos_read(f->fd, h, HDR_SIZE) != HDR_SIZE) return io_fail(REC_ESHORTREAD);
  for (int i = 0; i < 8; i++) {
    if (h[kMarkOffsets[i]] != static_cast<uint8_t>(kMarks[i])) return io_fail(REC_EMARKS);
  }
  if (hdr != nullptr) memcpy(hdr, h, HDR_SIZE);
  return REC_OK;
}

int16_t hdr_write(RecFile* f) {
  uint8_t h[HDR_SIZE];
  f->serial++;
  hdr_build(f, h);
  if (dos_seek(f->fd, 0, DOS_SEEK_SET) != 0) return io_fail(REC_EWRITE);
  if (dos_write(f->fd, h, HDR_SIZE) != HDR_SIZE) return io_fail(REC_ESHORTWRITE);
  f->headerDirty = 0;
  return REC_OK;
}
