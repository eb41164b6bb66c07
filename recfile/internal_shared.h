// Record file engine, internal: the shared access mode. Part of
// recfile_internal.h (which includes every layer); nothing here is for the
// engine's callers.
#pragma once

#include "internal_journal.h"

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
