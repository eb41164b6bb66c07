// Record file engine, internal: the engine-wide state (page cache, working
// buffers, descent path, last I/O error), the header and page I/O and the
// growing of the file. Part of recfile_internal.h (which includes every
// layer); nothing here is for the engine's callers.
#pragma once

#include "internal_format.h"

// ---- Engine-wide state ------------------------------------------------------------------

// One buffer of the page cache. A buffer in use is found through the
// engine's index by (fd, page); free buffers stand at the back of the list,
// which holds every buffer made so far.
struct CacheBuf {
  int16_t fd;  // -1 when free
  int16_t page;
  int16_t dirty;
  int16_t sound;  // what pg_check said of data: 1 sound, 0 not, -1 not asked yet
  int32_t next;   // next buffer in most- to least-recently-used order, -1 at the end
  int32_t prev;   // the buffer before it, -1 at the front
  uint8_t data[PAGE_SIZE];
};

// The leaves that descents for record numbers in the records index reached,
// for one handle: leaf[r] for record number r (-1 or beyond the end: none),
// valid for the block `owner` while its change serial is `serial` and it
// has not written since.
struct LeafMemo {
  const RecFile* owner = nullptr;
  int32_t serial = 0;
  std::vector<int16_t> leaf;
  // Per internal page, at that serial: 0 not looked at, 1 its entries in
  // key order, 2 not.
  std::vector<uint8_t> ordered;
  int32_t misses = 0;  // descents made for the memo at that serial
};

struct RecEngine {
  bool ready;            // cache set up
  int32_t cacheBuffers;  // most buffers (the setting; 0 reads and writes directly)
  int32_t head;          // most recently used buffer
  int32_t tail;          // least recently used buffer
  std::vector<CacheBuf> cache;
  // The buffer holding page n of handle fd is index[fd][n] (-1 or beyond the
  // end: none); grown as pages come in.
  std::vector<std::vector<int32_t>> index;
  uint8_t work[WORK_PAGE_SIZE];    // working page buffer
  uint8_t split[PAGE_SIZE];        // right half of a page being split
  uint8_t zero[WORK_PAGE_SIZE];    // written when the file is extended
  std::vector<LeafMemo> leafMemo;  // by handle
  int16_t path[PATH_LEVELS];       // page visited per level by the last descent
  int16_t lastIoError;
  // Pages that are not cached are read from the file itself, not from its
  // mapping: set while rec_stat and rec_verify run, which tell what the file
  // holds (past the end of a file cut short the mapping shows zeros up to the
  // next boundary of the system's pages, the file gives a short read).
  bool fileReads;
  // The working page buffer holds, as read, page workPage of handle workFd
  // (buffer workBuf of the cache), so that reading it again copies
  // nothing: set by a read outside write operations, cleared by every
  // write operation's start, every page write and every drop of cached
  // pages (write operations change the buffer in place). workFd -1: not.
  int16_t workFd, workPage;
  int32_t workBuf;
};

extern RecEngine rec_engine;

// Sets the cache up on first use: no buffer made yet, room for the default.
void engine_setup();

// The page cache's size in pages when nothing else is set (32 MiB: the
// largest file the format allows fits; buffers are made only as pages are
// read).
inline constexpr int32_t CACHE_DEFAULT_PAGES = 32768;

// ---- Header and page I/O ------------------------------------------------------------------

// Reads the 28 header bytes and checks the marks (-7, -9, -5). The header is
// left in `hdr` (28 bytes) when given.
int16_t hdr_read(RecFile* f, uint8_t* hdr = nullptr);
// Builds the header from the block (serial + 1) and writes it (-4, -8).
int16_t hdr_write(RecFile* f);
// Builds the 28 header bytes from the block's copies.
void hdr_build(const RecFile* f, uint8_t* hdr);
// Copies root, height, next free page, next record number, pages written and
// serial from 28 header bytes into the block.
void hdr_load(RecFile* f, const uint8_t* hdr);

// Page I/O past the cache (-7/-9 reading, -8/-4 writing): a read takes the
// page from the running transaction, the journal pending for the file, the
// mapping or the file, in that order; a write gives it to the running
// transaction, else to the file. The code also becomes the last I/O error.
// Negative page numbers are refused.
int16_t pg_read_past_cache(int fd, int16_t n, uint8_t* buf);
int16_t pg_write_past_cache(int fd, int16_t n, const uint8_t* buf);

// Page I/O through the cache; pg_write applies the block's writeMode.
int16_t pg_read(RecFile* f, int16_t n, uint8_t* buf);
int16_t pg_write(RecFile* f, int16_t n, const uint8_t* buf);
// Writes back the file's dirty buffers; then, unless writeMode is 0, os_flush.
int16_t cache_flush(RecFile* f);
// Writes back the file's dirty buffers and frees all of its buffers; os_flush.
int16_t cache_drop(RecFile* f);
// Frees all of the file's buffers without writing them.
void cache_discard(RecFile* f);
// Makes everything written durable (the disk reset). 0 or -4.
int16_t os_flush();

// ---- Extending the file ---------------------------------------------------------------------

// Tops up the reserve of height + 1 zero pages beyond the next free page,
// writing them directly; commits the file afterwards unless writeMode is 0.
int16_t pg_reserve(RecFile* f);
// Makes a grown file's length and content durable (inside a transaction
// the transaction's commit does).
int16_t file_commit(RecFile* f);
