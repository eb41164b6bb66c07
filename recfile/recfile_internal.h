// Record file engine: internals shared by the engine's own source files.
//
// The on-disk layout (header, pages, entries, packed records), the engine-wide
// state every open file shares (page cache, working buffers, descent path,
// last I/O error), the page and header I/O, the operation bracket, the
// descent and the cursor helpers of the entry layer. Nothing here is for the
// engine's callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "recfile.h"

// ---- Layout constants -----------------------------------------------------------

inline constexpr int PAGE_SIZE = 1024;  // a block on disk; page n is block n + 1
inline constexpr int WORK_PAGE_SIZE =
    1280;                               // working page buffer: room for one entry past a full page
inline constexpr int HDR_SIZE = 28;     // bytes of block 0 that form the header
inline constexpr int PG_HDR_SIZE = 12;  // page header before the entries
inline constexpr int PG_AREA = 1012;    // entry area of a page
inline constexpr int PG_MAX_ENTRIES = 150;     // a page claiming more is damaged
inline constexpr int KEY_MAX_CHARS = 99;       // key characters of one entry
inline constexpr int KEYTEXT_MAX = 101;        // index byte, key characters, NUL
inline constexpr int DATA_MAX = 16318;         // all fragments of one key text and record number
inline constexpr int FRAG_BYTES = 248;         // fragment size plus the key text length
inline constexpr int FRAG_LAST = 0x80;         // fragment byte: last fragment
inline constexpr int FRAG_NUMBER = 0x7F;       // fragment byte: fragment number
inline constexpr int CACHE_BUFFERS = 10;       // the page cache's size in the original engine
inline constexpr int PATH_LEVELS = 33;         // descent path, levels 0-32
inline constexpr int IX_LOCKS = 17;            // record locks (shared mode)
inline constexpr int IX_FREE = 18;             // free record numbers
inline constexpr int IX_RECORDS = 19;          // packed records
inline constexpr int IX_MAX = 20;              // highest index number of an entry
inline constexpr int DESC_MAX_LENGTH = 10240;  // highest descriptor length for add and replace
inline constexpr int COMMIT_MARKER = 0x33BD;   // header offset 1020 while a shared commit reopens

// Header page offsets.
inline constexpr int HDR_ROOT = 1;
inline constexpr int HDR_HEIGHT = 10;
inline constexpr int HDR_NEXT_FREE = 13;
inline constexpr int HDR_NEXT_RECNO = 16;
inline constexpr int HDR_PAGES_WRITTEN = 21;
inline constexpr int HDR_SERIAL = 24;
inline constexpr int HDR_SLOTS = 512;
inline constexpr int HDR_COMMIT = 1020;

// Page header offsets.
inline constexpr int PG_LEVEL = 0;
inline constexpr int PG_COUNT = 2;
inline constexpr int PG_FREE = 4;
inline constexpr int PG_CHILD0 = 6;
inline constexpr int PG_NEXT = 8;
inline constexpr int PG_PREV = 10;

// ---- Little-endian fields -----------------------------------------------------------

inline int16_t get16(const uint8_t* p) {
  return static_cast<int16_t>(p[0] | (p[1] << 8));
}
inline uint16_t getu16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline int32_t get32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}
inline uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put16(uint8_t* p, int v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

// ---- Pages and entries -------------------------------------------------------------

inline int16_t pg_level(const uint8_t* pg) {
  return get16(pg + PG_LEVEL);
}
inline int16_t pg_count(const uint8_t* pg) {
  return get16(pg + PG_COUNT);
}
inline int16_t pg_free(const uint8_t* pg) {
  return get16(pg + PG_FREE);
}
inline int16_t pg_child0(const uint8_t* pg) {
  return get16(pg + PG_CHILD0);
}
inline int16_t pg_next(const uint8_t* pg) {
  return get16(pg + PG_NEXT);
}
inline int16_t pg_prev(const uint8_t* pg) {
  return get16(pg + PG_PREV);
}

// Fills a page buffer with an empty page of the given level (no entries, 1012
// free bytes, no siblings, zero entry area). `size` bytes are cleared.
void pg_init(uint8_t* pg, int size, int16_t level);

// One entry parsed in place. `off` is the offset of its length byte in the
// page; the entry occupies `size` = L + 1 bytes.
struct EntryRef {
  int off;
  int size;
  const uint8_t* text;  // key text: index byte, key characters, NUL
  int textLen;          // bytes of the key text without the NUL (n)
  int32_t recNo;
  uint8_t frag;
  const uint8_t* data;  // leaf: the data bytes; internal: the child page number
  int dataLen;          // leaf: L - n - 6
  int16_t child;        // internal: child page
};

// Parses the entry whose length byte is at `off`, which must end at or before
// `limit`. Internal entries must carry their child page. false: damaged.
bool ent_parse(const uint8_t* pg, int off, int limit, bool internal, EntryRef* e);

// Checks a page's claims: at most 150 entries, every entry well-formed and
// inside `limit` bytes of the buffer. On success `end` (if given) receives
// the offset behind the last entry.
bool pg_check(const uint8_t* pg, int limit, int* end = nullptr);
// pg_read, and pg_check(buf, PAGE_SIZE) of what it read into *sound; the
// cache keeps the verdict with the page until the page changes, so a page
// read again and again is checked once. 0 or pg_read's code.
int16_t pg_read_sound(RecFile* f, int16_t n, uint8_t* buf, bool* sound);

// Offset of entry `pos` (0 ... count) of a page that passed pg_check; pos =
// count gives the end of the entries.
int pg_entry_off(const uint8_t* pg, int pos);

// A search key: key text (index byte, key characters, NUL), record number and
// fragment byte. With fragment number 0 every fragment compares equal.
struct SearchKey {
  uint8_t text[KEYTEXT_MAX + 1];
  int textLen;  // without the NUL
  int32_t recNo;
  uint8_t frag;
};

// Builds a search key of index k from key characters (nullptr: none). false
// when the characters are 100 or more.
bool key_build(SearchKey* s, int k, const char* chars, int32_t recNo, uint8_t frag);

// Compares an entry with a search key: <0, 0, >0 (entry less, equal, greater).
// With `sameText` (if given) tells whether the key texts were equal.
int ent_compare(const EntryRef& e, const SearchKey& s, bool* sameText = nullptr);
// ent_compare of the entry whose length byte is at `off` of a page that
// passed pg_check, read in place in one pass (the descent's inner loop).
int ent_compare_at(const uint8_t* pg, int off, const SearchKey& s);
// In a page that passed pg_check, whose entries stand in key order: the
// position of the first entry not less than s (the count when there is
// none), with the offset of that entry (the end of the entries) in *at and
// of the one before it (-1: none) in *before when given.
int pg_first_not_less(const uint8_t* pg, const SearchKey& s, int* at, int* before = nullptr);

// ---- Packed records -----------------------------------------------------------------

// Number of descriptors before the end mark 'E'.
int desc_count(const FieldDesc* table);
// Descriptor checksum of a table.
uint16_t desc_checksum(const FieldDesc* table);
// Data checksum of bytes [p, p + n), signed bytes (it depends on the last 15
// bytes only, as the format defines it).
uint16_t data_checksum(const uint8_t* p, int n);
// Checks a table in descriptor order; withLength adds the 0-10240 length
// check of add and replace. 0 or -22 ... -27.
int16_t desc_check(const FieldDesc* table, bool withLength);
// Bytes of one stored value of a fixed-size type ('D' 8, 'F'/'L' 4, 'H'/'I' 2),
// 0 for 'B' and 'S'.
int type_size(char type);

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

// ---- Transactions and the journal ------------------------------------------------------
//
// Each outermost write operation of a file opened for use (writeMode above
// 0) is one transaction: the page and header writes it makes are kept in
// memory, and when it ends they go to the journal beside the file with one
// flush, then to their places in the file (journal.cpp states the format).
// Operations of all programs on one file are kept apart by a lock between
// programs on a byte beyond the file's end: shared for reads, exclusive for
// writes, open and close.

// Offset of the operation lock byte of a record file.
inline constexpr int32_t OP_LOCK_BYTE = 0x7FFFFF00;
// Header byte 28 from before a transaction's record goes to the journal
// until it is copied into place: a program that finds it there repeats the
// copy from the journal.
inline constexpr int HDR_APPLYING = 28;
inline constexpr uint8_t APPLYING_MARK = 0x4A;
// Header byte 29 while pages or the header are being written into the file
// (a copy into place, a replay): reads without the lock (mapping.cpp) count
// only when it was clear before and after them and the serial did not move.
inline constexpr int HDR_PLACING = 29;
inline constexpr uint8_t PLACING_MARK = 0x50;

// Kept by pg_write_past_cache, pg_read_past_cache and hdr_write while a transaction
// of the file under fd is running: true when the page (header) was taken
// from or given to the transaction instead of the file.
bool txn_page_read(int fd, int16_t n, uint8_t* buf);
bool txn_page_write(int fd, int16_t n, const uint8_t* buf);
bool txn_header_write(int fd, const uint8_t* hdr);
bool txn_header_read(int fd, uint8_t* hdr);
bool txn_running(int fd);

// At open, with the file's handle in f->fd and the exclusive lock held
// (shared for a handle opened `readOnly`): attaches the file's journal
// state and repeats what a journal holds that may not have reached the file
// (then flushes the file and starts the journal again); when the file
// cannot take it, reads see the file as the journal completes it
// (REC_JRN_PENDING). 0 or a negative code.
int16_t jrn_attach(RecFile* f, const char* path, bool readOnly);
// At close (exclusive lock held, no transaction running): when the journal
// holds changes, flushes the file and starts the journal again, so that a
// file closed this way needs no journal; detaches the journal state. 0 or a
// negative code (the state stays attached for another attempt).
int16_t jrn_detach(RecFile* f);
// Forgets the journal state of a handle that is being closed without it.
void jrn_forget(int fd);

// The bracket's lock: taken at the start of an outermost operation
// (exclusive for writes), released at its end. Taking it brings the block
// up to date with the file: a copy into place that another program left
// unfinished is repeated, and after a change by another program the file's
// cached pages are dropped, the header copy is read again and the cursors
// find their entries again. 0 or -102.
int16_t op_lock(RecFile* f, bool exclusive);
void op_unlock(RecFile* f);
// Starts the transaction of the outermost write operation; txn_commit ends
// it (0 once its record is durable in the journal, also when the copy into
// place then fails: the next operation, the close or the next open repeats
// it; or the failure, and nothing of it is in the file nor ever will be).
// Without a journal state (a file being created) both do nothing.
void txn_begin(RecFile* f);
int16_t txn_commit(RecFile* f);
// Ends the running transaction without committing it: the block, its
// cursors and the cache are as at txn_begin, the file was not touched.
void txn_abort(RecFile* f);
// Whether the running transaction is a batch's (rec_batch_begin), and its
// marking as one (only while a transaction runs).
bool txn_batch(int fd);
void txn_batch_set(int fd, bool on);
// Whether the running transaction leaves room in the journal for one more
// operation (a quarter of the journal's half kept for it); true when none
// runs.
bool txn_room(int fd);
// The file's length in bytes as the reads see it: its own, or, while its
// journal is pending (REC_JRN_PENDING), the length the journal gives it;
// -1 when it cannot be told.
int32_t jrn_length(RecFile* f);
// Whether a view (rec_view_begin) is held on the file under fd, and its
// marking.
bool jrn_view_held(int fd);
void jrn_view_set(int fd, bool on);

// The one rule for a change by another program: when the change serial of
// the header bytes h differs from the block's, the file's cached pages are
// dropped, the block takes the header and the mapping its length. True
// when it did (the caller puts the cursors back onto their entries).
bool serial_follow(RecFile* f, const uint8_t* h);
// Puts every cursor that stands somewhere back onto its entry (or into the
// gap where it was) after the file was changed by another program.
void cursors_reseek(RecFile* f);

// Checksum of the journal's records (the 64-bit xxHash of p[0 .. n)),
// hash.cpp.
uint64_t jrn_hash(const uint8_t* p, size_t n, uint64_t seed);

// A file's handle changed (the commit by closing and reopening): the
// journal state of handle `from` is now that of `to`.
void jrn_rekey(int from, int to);

// ---- Shared access mode (shared.cpp) -----------------------------------------------------
//
// Byte 1 is the file lock, bytes 512-639 the user slots, offset 1020 the
// commit marker; record locks are entries of index 17 (shared.cpp states
// the invariants).

// Takes the file lock (mode 'S', not held): waits while another user holds
// it. 0, or -1 when the platform fails otherwise. Exclusive mode: 0.
int16_t file_lock_take(RecFile* f);
// Releases it when held.
void file_lock_release(RecFile* f);
// Takes the first free user slot into `slot`: 0, or -1 when all 128 are in
// use. slot_release gives it back (0 or -1).
int16_t slot_take(RecFile* f);
int16_t slot_release(RecFile* f);
// At a shared open: reads the commit marker up to 5000 times while it is
// set, then clears it as left over. 0 or -4.
int16_t commit_marker_wait(RecFile* f);
// The file commit of a platform without one: commit marker set (mode 'S'),
// the file's buffers dropped, the handle closed and the file opened again by
// its path (before DOS 3.10: a duplicate handle closed), the marker cleared
// and the slot taken again. 0, -4, -1 (the reopen failed) or -108.
int16_t commit_by_reopen(RecFile* f);
// At a shared open, once the slot is taken: deletes every lock entry that
// names this slot (left by an earlier user of the slot that ended without
// closing), in a write operation of its own. 0 or a failure.
int16_t stale_locks_remove(RecFile* f);
// Lock entries of (index k, key characters, record number), each in a write
// bracket with the parameter members kept. Add: 0, -105 this user holds it
// already, -104 another user does (a stale entry is replaced). Remove: 0
// (also when there is none), -104 another user's. Test: -106 none (a stale
// one is deleted), -105 this user's, -104 another's. Exclusive mode: add and
// remove do nothing (0), test gives -105. Keys of 99 characters cannot be
// locked (-2).
int16_t lock_entry_add(RecFile* f, int k, const char* chars, int32_t recNo);
int16_t lock_entry_remove(RecFile* f, int k, const char* chars, int32_t recNo);
int16_t lock_entry_test(RecFile* f, int k, const char* chars, int32_t recNo);
// Before a page access without the file lock (mode 'S'): when the header's
// change serial moved, drops the file's cached pages and loads the header.
void shared_page_check(RecFile* f);

// ---- Block and bracket ----------------------------------------------------------------------

// True when all eight marks are present and state is 'O'.
bool rec_is_open(const RecFile* f);
// Sets the eight marks.
void rec_set_marks(RecFile* f);
// Puts cursors, lock states and depth counts into their state after an open.
void rec_prepare(RecFile* f, char mode);

int16_t op_begin_read(RecFile* f);
int16_t op_end_read(RecFile* f);
int16_t op_begin_write(RecFile* f);
int16_t op_end_write(RecFile* f);

// Releases the record lock held on cursor k (exclusive mode: only the mark).
int16_t lock_release(RecFile* f, int k);

// ---- Descent and cursors
// -------------------------------------------------------------------------

// Descends from the root to the leaf for search key s. On success the leaf is
// in rec_engine.work, *pos is the first entry not less than s (the count at
// the end of the leaf), *leaf its page number, cursor k is set there and the
// descent path is recorded. false: unreadable or damaged page, a page claiming
// more than 150 entries, entries running past the page, or levels not
// descending by one from the root at level height - 1.
bool ix_descend(RecFile* f, const SearchKey& s, int k, int16_t* leaf, int16_t* pos);

// ix_descend for a find. A read (no write operation running, exclusive
// mode) of a record number in the records index (no key characters, the
// first fragment) takes the leaf a descent for that number reached before,
// while the file is unchanged: the same descent would reach it again. Only
// the leaf is read then, and the descent path is not recorded.
bool ix_descend_find(RecFile* f, const SearchKey& s, int k, int16_t* leaf, int16_t* pos);
// Forgets the leaves remembered for a handle (opened or closed), or for a
// block that writes.
void leaf_memo_forget(int fd);
void leaf_memo_drop(RecFile* f);

// Sets cursor k onto entry e at (leaf, pos), or to the end of the leaf
// (curIndex = k + 1, empty key, record number 0) when e is nullptr.
void cursor_set(RecFile* f, int k, int16_t leaf, int16_t pos, const EntryRef* e);
// Cursor k as it stood, to be put back.
struct CursorSave {
  int16_t pos, page, index;
  uint8_t gap;
  char keyText[REC_KEYTEXT_SIZE];
  int32_t recNo;
  uint8_t frag;
};
void cursor_save(const RecFile* f, int k, CursorSave* c);
void cursor_restore(RecFile* f, int k, const CursorSave& c);
// Where the cursors of a block stand, kept at the start of a transaction:
// one that does not reach the journal puts them back with the file.
struct BlockCursors {
  int16_t pos[REC_CURSORS], page[REC_CURSORS], index[REC_CURSORS];
  uint8_t gap[REC_CURSORS], fragment[REC_CURSORS];
  int32_t recNo[REC_CURSORS];
  char lock[REC_CURSORS];
  char keyText[REC_CURSORS][REC_KEYTEXT_SIZE];
  int32_t curRecord, lockedRecord;
};
void cursors_keep(const RecFile* f, BlockCursors* c);
void cursors_put_back(RecFile* f, const BlockCursors& c);

// Copies entry e into `entry` (without its length byte) and sets recNo,
// fragment and key (its key characters) from it.
void reached_set(RecFile* f, const EntryRef& e);
// Clears the entry reached: entry empty, recNo 0, dataLen 0, totalLen 0,
// status -1.
void reached_clear(RecFile* f);

// Steps cursor k along the leaf level; the cursor's leaf is read into
// rec_engine.work first. 1: moved onto an entry (in *e, in rec_engine.work),
// 0: nothing there, negative: unreadable or damaged page.
int leaf_step_next(RecFile* f, int k, EntryRef* e);
int leaf_step_prev(RecFile* f, int k, EntryRef* e);
// Reads the cursor's leaf into rec_engine.work and takes the entry at curPos.
// 1 entry, 0 none, negative damaged.
int leaf_entry_at_cursor(RecFile* f, int k, EntryRef* e);

// Bounds of walks over a damaged file: sibling pages one walk may visit, and
// entries one operation may step over.
int32_t page_budget(const RecFile* f);
int32_t step_budget(const RecFile* f);

// The entry-layer operations without their frame (validation, bracket, lock
// release), for use inside other operations. They work on cursor k =
// f->keyNo and the data parameters of the block. A step checks that it moves
// strictly past the cursor's key (curIndex, key text, record number, fragment
// byte), so those must describe the entry at the cursor's position (or, in a
// gap, the entry deleted there); out-of-order leaves give -30.
int16_t find_core(RecFile* f, const SearchKey& s, int k);  // the bare find: 0, 1, 2, -1, -30
int16_t find_read(RecFile* f, const SearchKey& s);         // ix_find: find, index check, data
int16_t next_core(RecFile* f);
int16_t prev_core(RecFile* f);
int16_t read_data_core(RecFile* f);
// Shared mode: finds the entry under cursor keyNo again by its key
// characters and record number and delivers its data as ix_find does. 0
// when it is there; -16 when it is not (the cursor as it was), -30.
int16_t current_refind(RecFile* f);

// ---- The mapping of the file and quiet reads (mapping.cpp) -------------------------------------
//
// The whole file mapped read-only; read operations of exclusive mode run
// against it without a lock call when the file did not change while they
// ran (mapping.cpp states the protocol).

// Maps the file of handle fd (a failure leaves it without a mapping: every
// read then reads the file); pagesWritten pages are known to be in it.
void map_attach(int fd, int16_t pagesWritten);
void map_detach(int fd);
// The pages known to be in the file: set from a committed header (after a
// commit, a replay, or a change by another program).
void map_pages(int fd, int16_t pagesWritten);
// Copies the file's first n bytes (at most a block) as they stand from the
// mapping: true; false without a mapping or when the file does not hold them.
bool map_header(int fd, uint8_t* out, int n);
// Copies page n from the mapping when it lies among the pages known to be in
// the file: true; false: the caller reads the file.
bool map_page(int fd, int16_t n, uint8_t* buf);

// What a quiet read may change, kept to be put back when it does not count.
struct QuietRead {
  int k;
  CursorSave cursor, records;
  uint8_t entry[REC_ENTRY_SIZE];
  const char* key;
  int32_t recNo;
  void* data;
  int16_t dataLen, totalLen, fragment, status, ioError, keyNo;
  int32_t curRecord, lockedRecord;
  bool staged;  // the caller's data goes to the engine's buffer first
};
// Starts a quiet read of cursor k when it may run (exclusive mode, no
// operation of the block running, the mapping shows the file unchanged since
// the block last saw it): true, the block counts as inside a read. With
// `stage` the data parameters are the caller's and are delivered only when
// it counts.
bool quiet_begin(RecFile* f, int k, bool stage, QuietRead* q);
// Ends it: true when it counts (its data delivered); false when the file
// changed during it: the block is put back as quiet_begin found it, the
// file's cached pages and leaf memo are dropped.
bool quiet_end(RecFile* f, QuietRead* q);
// Runs body(f, ctx) as a read operation on cursor k: quietly when it may
// and that counts, else in the read bracket (op_begin_read ... op_end_read,
// nested when the block is inside an operation). Its result, or -102.
int16_t read_run(RecFile* f, int k, bool stage, int16_t (*body)(RecFile*, void*), void* ctx);

// ---- Writing entries ---------------------------------------------------------------------

// Cursor moves after an insertion or a deletion at position pos of leaf page
// by index k: cursors of the indexes from k on that stand behind it move.
void cursors_after_insert(RecFile* f, int k, int16_t page, int16_t pos);
void cursors_after_delete(RecFile* f, int k, int16_t page, int16_t pos);
// Deletes the entry at pos of leaf page (in rec_engine.work) with all its
// fragments, on into the following leaves when they run on; cursor k ends
// before the gap. 0, 1 when following leaves were changed (the caller reads
// its leaf again), -1 when a page write failed.
int entry_delete_all(RecFile* f, int k, int16_t page, int16_t pos);
// find_core that keeps the parameters key, recNo and fragment as they were.
int16_t find_keeping_params(RecFile* f, const SearchKey& s, int k);

// ---- Writing records ---------------------------------------------------------------------

// One stored field of a packed record: its field number and value bytes
// (for 'B' behind the 2-byte length).
struct PackedField {
  uint16_t number;
  const uint8_t* value;
  int size;
};
// Steps over the stored field at *off of a packed record of len bytes
// (start at 5). 1 a field, 0 the terminator (*off behind it), -1 damaged:
// a field number outside the table or a value running past the record.
int packed_field_next(const uint8_t* rec, int len, const FieldDesc* table, int fields, int* off,
                      PackedField* pf);

// A record number for a new record: the lowest freed one, else the next new one.
int32_t recno_alloc(RecFile* f);
// Puts a record number into the free list.
int16_t recno_free(RecFile* f, int32_t recNo);
// Packs the table's variables into workBuf; the length, or -1 when it does
// not fit into workSize bytes.
int16_t rec_pack(RecFile* f, const FieldDesc* table);
// Stores (removes) the key entries of a packed record of len bytes. With
// `restore` the record's own keys are put back: an entry that is there
// already counts as stored, also in a unique index.
int16_t rec_insert_keys(RecFile* f, const FieldDesc* table, const uint8_t* rec, int len,
                        int32_t recNo, bool restore);
int16_t rec_delete_keys(RecFile* f, const FieldDesc* table, const uint8_t* rec, int len,
                        int32_t recNo);
