// Record file engine: the engine-wide state, page and header I/O past the
// cache, and
// the page cache shared by all open files: up to a number of buffers set by
// rec_set_cache_pages (10 in the original engine), made as pages come in and
// kept in most-recently-used
// order with the write policies of the block's writeMode and found through
// an index by file handle and page number.
//
// Page and header writes past the cache of a file whose transaction is
// running are kept by the transaction (journal.cpp) and reach the file when
// it commits; reads past the cache see them, then the pages of a journal
// pending for the file, and otherwise take the page from the file's mapping
// (mapping.cpp) when it lies among the pages known to be in the file.
#include <cassert>
#include <cstring>

#include "dos.h"
#include "recfile_internal.h"

RecEngine rec_engine;

static const char kMarks[8] = {'V', 'A', 'L', 'I', 'D', 'A', 'T', 'E'};
static const int kMarkOffsets[8] = {0, 3, 6, 9, 12, 15, 20, 23};

// The buffer holding page n of handle fd, -1 when none does.
static int32_t index_find(int fd, int16_t n) {
  const auto& ix = rec_engine.index;
  if (fd < 0 || static_cast<size_t>(fd) >= ix.size()) return -1;
  const std::vector<int32_t>& pages = ix[static_cast<size_t>(fd)];
  return static_cast<size_t>(n) < pages.size() ? pages[static_cast<size_t>(n)] : -1;
}

static void index_set(int fd, int16_t n, int32_t i) {
  assert(fd >= 0 && n >= 0);
  auto& ix = rec_engine.index;
  if (static_cast<size_t>(fd) >= ix.size()) ix.resize(static_cast<size_t>(fd) + 1);
  std::vector<int32_t>& pages = ix[static_cast<size_t>(fd)];
  if (static_cast<size_t>(n) >= pages.size()) pages.resize(static_cast<size_t>(n) + 1, -1);
  pages[static_cast<size_t>(n)] = i;
}

static void index_clear(int fd, int16_t n) {
  if (index_find(fd, n) >= 0)
    rec_engine.index[static_cast<size_t>(fd)][static_cast<size_t>(n)] = -1;
}

// No buffer yet: buffers are made as pages come in, up to n.
static void cache_build(int32_t n) {
  RecEngine& g = rec_engine;
  g.workFd = -1;
  g.cache.clear();
  g.cache.shrink_to_fit();
  g.index.clear();
  g.head = -1;
  g.tail = -1;
  g.cacheBuffers = n;
}

void engine_setup() {
  RecEngine& g = rec_engine;
  if (g.ready) return;
  cache_build(CACHE_DEFAULT_PAGES);
  memset(g.zero, 0, sizeof g.zero);
  for (int16_t& p : g.path) p = -1;
  g.lastIoError = 0;
  g.workFd = -1;
  g.ready = true;
}

static int16_t io_fail(int16_t code) {
  rec_engine.lastIoError = code;
  return code;
}

int16_t pg_read_past_cache(int fd, int16_t n, uint8_t* buf) {
  if (n < 0) return io_fail(REC_ESEEKREAD);
  if (txn_page_read(fd, n, buf) || (!rec_engine.fileReads && map_page(fd, n, buf))) return REC_OK;
  int32_t off = (static_cast<int32_t>(n) + 1) * PAGE_SIZE;
  if (dos_pread(fd, buf, PAGE_SIZE, off) != PAGE_SIZE) return io_fail(REC_ESHORTREAD);
  return REC_OK;
}

int16_t pg_write_past_cache(int fd, int16_t n, const uint8_t* buf) {
  if (n < 0) return io_fail(REC_ESHORTWRITE);
  if (txn_page_write(fd, n, buf)) return REC_OK;
  int32_t off = (static_cast<int32_t>(n) + 1) * PAGE_SIZE;
  int32_t w = dos_pwrite(fd, buf, PAGE_SIZE, off);
  if (w < 0) return io_fail(REC_EWRITE);
  if (w != PAGE_SIZE) return io_fail(REC_ESHORTWRITE);
  return REC_OK;
}

// ---- Cache list ---------------------------------------------------------------

static void unlink_buf(int32_t i) {
  RecEngine& g = rec_engine;
  CacheBuf& b = g.cache[i];
  if (b.prev >= 0) {
    g.cache[b.prev].next = b.next;
  } else {
    g.head = b.next;
  }
  if (b.next >= 0) {
    g.cache[b.next].prev = b.prev;
  } else {
    g.tail = b.prev;
  }
  b.next = b.prev = -1;
}

static void to_front(int32_t i) {
  RecEngine& g = rec_engine;
  if (g.head == i) return;
  unlink_buf(i);
  CacheBuf& b = g.cache[i];
  b.next = g.head;
  b.prev = -1;
  if (g.head >= 0) g.cache[g.head].prev = i;
  g.head = i;
  if (g.tail < 0) g.tail = i;
}

// A freed buffer goes to the back of the list, to be recycled first.
static void free_buf(int32_t i) {
  RecEngine& g = rec_engine;
  if (i == g.workBuf) g.workFd = -1;
  CacheBuf& b = g.cache[i];
  if (b.fd >= 0) index_clear(b.fd, b.page);
  b.fd = -1;
  b.dirty = 0;
  unlink_buf(i);
  b.prev = g.tail;
  if (g.tail >= 0) g.cache[g.tail].next = i;
  g.tail = i;
  if (g.head < 0) g.head = i;
}

// Gives buffer i to (fd, n).
static void assign_buf(int32_t i, int fd, int16_t n) {
  RecEngine& g = rec_engine;
  if (i == g.workBuf) g.workFd = -1;
  CacheBuf& b = g.cache[i];
  if (b.fd >= 0) index_clear(b.fd, b.page);
  b.fd = static_cast<int16_t>(fd);
  b.page = n;
  b.sound = -1;
  index_set(fd, n, i);
}

// A new free buffer at the back of the list.
static int32_t add_buf() {
  RecEngine& g = rec_engine;
  int32_t i = static_cast<int32_t>(g.cache.size());
  g.cache.emplace_back();
  CacheBuf& b = g.cache.back();
  b.fd = -1;
  b.dirty = 0;
  b.sound = -1;
  b.next = -1;
  b.prev = g.tail;
  if (g.tail >= 0) g.cache[g.tail].next = i;
  g.tail = i;
  if (g.head < 0) g.head = i;
  return i;
}

// The buffer holding (fd, n), or else a free one, a new one while there are
// fewer than the setting, or the least recently used one; moved to the
// front.
static int32_t take_buf(int fd, int16_t n, bool* found) {
  RecEngine& g = rec_engine;
  int32_t at = n >= 0 ? index_find(fd, n) : -1;
  *found = at >= 0;
  int32_t i = g.tail;
  if (*found) {
    i = at;
  } else if ((i < 0 || g.cache[i].fd >= 0) &&
             static_cast<int32_t>(g.cache.size()) < g.cacheBuffers) {
    i = add_buf();
  }
  to_front(i);
  return i;
}

static int16_t write_back(int32_t i) {
  CacheBuf& b = rec_engine.cache[i];
  int16_t r = pg_write_past_cache(b.fd, b.page, b.data);
  if (r == REC_OK) b.dirty = 0;
  return r;
}

int16_t rec_set_cache_pages(int32_t pages) {
  engine_setup();
  if (pages < 0) return REC_EPARAM;
  RecEngine& g = rec_engine;
  for (int32_t i = 0; i < static_cast<int32_t>(g.cache.size()); i++) {
    if (g.cache[i].fd >= 0 && g.cache[i].dirty) {
      int16_t r = write_back(i);
      if (r != REC_OK) return r;
    }
  }
  cache_build(pages);
  return REC_OK;
}

int32_t rec_cache_pages() {
  engine_setup();
  return rec_engine.cacheBuffers;
}

// Reads page n into buf through the cache; *at receives the buffer that
// holds it (-1 without a cache).
static int16_t cache_read(RecFile* f, int16_t n, uint8_t* buf, int32_t* at) {
  engine_setup();
  RecEngine& g = rec_engine;
  if (buf == g.work && g.workFd == f->fd && g.workPage == n && f->writeDepth == 0 &&
      f->mode != 'S') {
    // The buffer still holds the page, as it holds the working copy.
    assert(g.workBuf >= 0 && g.cache[g.workBuf].fd == f->fd && g.cache[g.workBuf].page == n);
    *at = g.workBuf;
    return REC_OK;
  }
  if (buf == g.work) g.workFd = -1;
  *at = -1;
  if (f->mode == 'S') shared_page_check(f);
  if (g.cacheBuffers == 0) return pg_read_past_cache(f->fd, n, buf);
  bool found;
  int32_t i = take_buf(f->fd, n, &found);
  if (!found) {
    if (g.cache[i].fd >= 0 && g.cache[i].dirty) {
      int16_t r = write_back(i);
      if (r != REC_OK) return r;
    }
    int16_t r = pg_read_past_cache(f->fd, n, g.cache[i].data);
    if (r != REC_OK) {
      free_buf(i);
      return r;
    }
    assign_buf(i, f->fd, n);
    g.cache[i].dirty = 0;
  }
  memcpy(buf, g.cache[i].data, PAGE_SIZE);
  *at = i;
  if (buf == g.work && f->writeDepth == 0) {
    g.workFd = f->fd;
    g.workPage = n;
    g.workBuf = i;
  }
  return REC_OK;
}

int16_t pg_read(RecFile* f, int16_t n, uint8_t* buf) {
  int32_t at;
  return cache_read(f, n, buf, &at);
}

int16_t pg_read_sound(RecFile* f, int16_t n, uint8_t* buf, bool* sound) {
  int32_t at;
  int16_t r = cache_read(f, n, buf, &at);
  if (r != REC_OK) return r;
  if (at < 0) {
    *sound = pg_check(buf, PAGE_SIZE);
    return REC_OK;
  }
  CacheBuf& b = rec_engine.cache[at];
  if (b.sound < 0) b.sound = pg_check(buf, PAGE_SIZE) ? 1 : 0;
  *sound = b.sound == 1;
  return REC_OK;
}

int16_t pg_write(RecFile* f, int16_t n, const uint8_t* buf) {
  engine_setup();
  RecEngine& g = rec_engine;
  g.workFd = -1;
  if (f->mode == 'S') shared_page_check(f);
  f->headerDirty = 1;
  if (g.cacheBuffers == 0) return pg_write_past_cache(f->fd, n, buf);
  if (n < 0) return io_fail(REC_ESHORTWRITE);
  bool found;
  int32_t i = take_buf(f->fd, n, &found);
  CacheBuf& b = g.cache[i];
  if (!found && b.fd >= 0 && b.dirty) {
    int16_t r = write_back(i);
    if (r != REC_OK) return r;
  }
  memcpy(b.data, buf, PAGE_SIZE);
  if (!found) assign_buf(i, f->fd, n);
  b.sound = -1;
  bool now = f->writeMode == 3 || (f->writeMode == 2 && pg_level(buf) == 0);
  if (!now) {
    b.dirty = 1;
    return REC_OK;
  }
  int16_t r = pg_write_past_cache(b.fd, n, b.data);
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
  for (int32_t i = 0; i < static_cast<int32_t>(rec_engine.cache.size()); i++) {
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
  rec_engine.workFd = -1;
  int16_t result = REC_OK;
  for (int32_t i = 0; i < static_cast<int32_t>(rec_engine.cache.size()); i++) {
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
  rec_engine.workFd = -1;
  for (int32_t i = 0; i < static_cast<int32_t>(rec_engine.cache.size()); i++) {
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
  if (!txn_header_read(f->fd, h) && dos_pread(f->fd, h, HDR_SIZE, 0) != HDR_SIZE) {
    return io_fail(REC_ESHORTREAD);
  }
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
  if (!txn_header_write(f->fd, h) && dos_pwrite(f->fd, h, HDR_SIZE, 0) != HDR_SIZE) {
    f->serial--;  // the file keeps the serial it had
    return io_fail(REC_ESHORTWRITE);
  }
  f->headerDirty = 0;
  return REC_OK;
}
