// Record file engine, internal: the transactions, the journal and the lock
// between programs. Part of recfile_internal.h (which includes every layer);
// nothing here is for the engine's callers.
#pragma once

#include "internal_io.h"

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

// The journal part of assert_block_state (bracket.cpp): the transaction
// only inside a write operation and always there, a batch only in a
// transaction, a view only in a read without one, the lock between programs
// exclusive while writing (a handle that cannot write holds it shared), the
// journal's position inside its half.
void jrn_assert_state(const RecFile* f);

// A file's handle changed (the commit by closing and reopening): the
// journal state of handle `from` is now that of `to`.
void jrn_rekey(int from, int to);
