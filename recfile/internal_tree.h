// Record file engine, internal: the descent, the cursors and the reads of the
// entry layer, the mapping of the file and quiet reads. Part of
// recfile_internal.h (which includes every layer); nothing here is for the
// engine's callers.
#pragma once

#include "internal_bracket.h"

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
