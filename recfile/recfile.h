// Record file engine: the public interface.
//
// A record file is one DOS file holding variable-length records and up to 15
// indexes over their fields in a single B-tree of 1024-byte pages. The caller
// owns every buffer: the control block (RecFile), the field-descriptor table
// (an array of FieldDesc ended by type 'E'), the record variables the table
// points at and the work buffer a packed record is built or read in; the
// engine keeps no pointer to any of them beyond a call, except the block's
// own members. The engine itself allocates its page cache (buffers made as
// pages are read, up to rec_set_cache_pages), a journal state and a
// read-only mapping of the whole file per open file, and the transaction's
// pages of a write operation; it is not reentrant, and all open files of a
// program share one page cache.
//
// Every operation returns a signed 16-bit result (0 success, small positive
// positioning results, -1 not found, other negative codes below) and leaves it
// in the block's `status`.
//
// The layers, each calling only the ones below it (today the page cache
// still calls up into the transaction, the shared mode and the mapping; see
// internal_io.h):
//
//   record layer   record.cpp write.cpp batch.cpp      rec_* calls
//   entry layer    entry.cpp insert.cpp delete.cpp     ix_* calls, splits
//                  lock.cpp search.cpp cursors.cpp     descent, cursors
//   bracket        bracket.cpp shared.cpp oplock.cpp   depths, file lock,
//                                                      lock between programs
//   pages          cache.cpp extend.cpp mapping.cpp    cache, reserve, the
//                                                      mapping's quiet reads
//   transactions   journal.cpp hash.cpp                the journal, replay
//   format         format.cpp                          header, pages, entries
//
// Where the texts are: the record file's layout, internal_format.h (and the
// format's own description); the journal's format, its crash rules and the
// replay, journal.cpp's top; the mapping and the reads without a lock,
// mapping.cpp's top; the locks and the block's states, bracket.cpp's top.
//
// Caveats:
// - The engine installs a handler for SIGBUS for the whole process at the
//   first open (mapping.cpp): a look at the mapping of a file cut short
//   behind its back becomes a failed read. A SIGBUS that is not such a look
//   goes to the action the program had before; a program that installs its
//   own SIGBUS action after the first open replaces the engine's, and a
//   file cut short then ends the program.
// - Local file systems only: the mapping, the byte-range locks between
//   programs and the flushes are those of one machine's kernel; on a network
//   file system programs on two machines may see each other's writes late
//   and the journal's rules do not hold.
// - One thread: the engine is not reentrant and keeps engine-wide state
//   (the cache, the working buffers); every call comes from the same thread.
// - No fork with a file open, unless the child leaves the parent's blocks
//   alone: a child copies the handles, the cache and the journal states but
//   holds none of the parent's locks (they are the process's), so that its
//   operations or close on those blocks would break the parent's file. A
//   child that opens blocks of its own, or only calls exec or _exit, is
//   fine.
#pragma once

#include <cstdint>

// ---- Result codes -------------------------------------------------------------
// Positive results position; -1 is "not found"; the rest are failures.
inline constexpr int16_t REC_OK = 0;
inline constexpr int16_t REC_GREATER_RECNO = 1;  // ix_find: key exists, greater record number
inline constexpr int16_t REC_GREATER_KEY = 2;    // stopped on the next greater key
inline constexpr int16_t REC_PREVIOUS_KEY = 3;   // rec_find mode 5: the previous key is current
inline constexpr int16_t REC_NOT_FOUND = -1;     // also: duplicate unique key, cannot open/close
inline constexpr int16_t REC_EPARAM = -2;        // parameter out of range
inline constexpr int16_t REC_ENOTOPEN = -3;      // the RecFile is not open
inline constexpr int16_t REC_EWRITE = -4;        // write failed; open: root page unreadable
inline constexpr int16_t REC_EMARKS = -5;        // header marks wrong: not a record file
inline constexpr int16_t REC_ESEEKREAD = -7;     // seek failed while reading
inline constexpr int16_t REC_ESHORTWRITE = -8;   // page write short or its seek failed
inline constexpr int16_t REC_ESHORTREAD = -9;    // page or header read short
inline constexpr int16_t REC_EFRAGMENTS = -12;   // fragments not numbered consecutively
inline constexpr int16_t REC_ENOCURRENT = -16;   // no current record / cursor on no entry
inline constexpr int16_t REC_EUPDKEYS = -17;     // rec_update: removing old key entries failed
inline constexpr int16_t REC_EDATAENTRY = -18;   // storing or reading a record's data failed
inline constexpr int16_t REC_EUPDDATA = -19;     // rec_update: removing old data entry failed
inline constexpr int16_t REC_ETABLE = -20;       // record written with another table
inline constexpr int16_t REC_ECHECKSUM = -21;    // record damaged or longer than work buffer
inline constexpr int16_t REC_EDESCTYPE = -22;    // descriptor type invalid
inline constexpr int16_t REC_EDESCKEYTYPE = -23;
inline constexpr int16_t REC_EDESCKEYKIND = -24;
inline constexpr int16_t REC_EDESCLENGTH = -25;   // descriptor length not in 0-10240
inline constexpr int16_t REC_EDESCTEXT = -26;     // text longer than its length allows
inline constexpr int16_t REC_EDESCKEYNO = -27;    // descriptor key number not in 0-15
inline constexpr int16_t REC_ETOOBIG = -28;       // packed record larger than work buffer
inline constexpr int16_t REC_EEXISTS = -29;       // rec_create: the file exists
inline constexpr int16_t REC_EDESCENT = -30;      // descent failed: unreadable/damaged page
inline constexpr int16_t REC_EPAGES = -31;        // page numbers exhausted: the file is full
inline constexpr int16_t REC_EJOURNALROOM = -32;  // the journal cannot hold the batch
inline constexpr int16_t REC_EHALFAPPLIED = -33;  // left half-applied, no journal completes it
inline constexpr int16_t REC_EPENDING = -34;      // the journal cannot be copied into the file
inline constexpr int16_t REC_ESHAREDOPEN = -101;  // shared open and exclusive reopen failed
inline constexpr int16_t REC_EFILELOCK = -102;    // file lock at an operation's start failed
inline constexpr int16_t REC_LOCKED_OTHER = -104;
inline constexpr int16_t REC_LOCKED_SELF = -105;
inline constexpr int16_t REC_NOT_LOCKED = -106;
inline constexpr int16_t REC_ELOCKREFUSED = -107;  // refused because of a record lock
inline constexpr int16_t REC_ESLOT = -108;         // commit: retaking the user slot failed

// ---- Field-descriptor table -----------------------------------------------------

// One field of a record. type: 'B' bytes, 'D' double, 'F' float, 'H'/'I'
// 16-bit, 'L' 32-bit, 'S' text, 'E' ends the table. keyType 'N' for a
// non-key field. keyKind 'U' unique, 'D' duplicates, 'N' none. length: room
// of the caller's variable (for 'S' including the NUL; for 'B' replaced by
// the stored length on a read). keyNo: index 1-15 of a key field, else 0.
struct FieldDesc {
  char type;
  char keyType;
  char keyKind;
  int16_t length;
  uint8_t keyNo;
  void* buffer;
};

// ---- Control block ----------------------------------------------------------------

inline constexpr int REC_CURSORS = 22;  // cursors per block, indexes 0-21
inline constexpr int REC_KEYTEXT_SIZE = 102;
inline constexpr int REC_PATH_SIZE = 67;  // file name of at most 66 characters and its NUL
inline constexpr int REC_ENTRY_SIZE = 256;

// Caller-owned control block of one open record file. Callers use
// `curRecord` (the current record), `key` (the key reached by a find or
// move) and `status`; the entry layer takes its parameters in keyNo, key,
// recNo, data, dataLen and fragment. Everything else is the engine's.
struct RecFile {
  char markVA[2];
  int16_t keyNo;
  const char* key;
  int32_t recNo;
  void* data;
  int16_t dataLen;
  char state;  // 'O' open, 'C' closed
  int16_t totalLen;
  int16_t status;
  int16_t ioError;
  char markL;
  int16_t root;
  char markI;
  int16_t height;
  int16_t nextFreePage;
  int32_t nextRecNo;
  int16_t pagesWritten;
  char markD;
  int16_t fd;
  int16_t headerDirty;
  int16_t checkFields;
  char markA;
  int16_t fragment;
  uint8_t entry[REC_ENTRY_SIZE];  // entry reached, without its length byte
  int16_t curPos[REC_CURSORS];
  int16_t curPage[REC_CURSORS];
  int16_t curIndex[REC_CURSORS];
  uint8_t curGap[REC_CURSORS];
  char path[REC_PATH_SIZE];
  int16_t writeMode;  // 0 creating, 3 open (pages written through)
  int16_t grew;
  void* workBuf;
  int16_t workSize;
  uint8_t recFlag;
  int32_t curRecord;
  int32_t lockedRecord;
  char* curKeyText[REC_CURSORS];
  int32_t curRecNo[REC_CURSORS];
  uint8_t curFragment[REC_CURSORS];
  int32_t serial;
  int16_t slot;
  char curLock[REC_CURSORS];
  char mode;      // 'E' exclusive, 'S' shared
  char fileLock;  // 'L' held, 'U' not
  uint8_t readDepth;
  uint8_t writeDepth;
  int16_t compound;
  char markTE[2];
  char keyText[REC_CURSORS][REC_KEYTEXT_SIZE];
};

// ---- Open, create, close ------------------------------------------------------------

// Mode 'E' exclusive or 'S' shared. In shared mode several programs (or
// several blocks of one program) use the file at once: each takes a user
// slot, every operation holds the file lock while it runs, and record locks
// (ix_lock, rl_lock) keep other users from replacing or deleting an entry;
// an open fails with -1 when all 128 slots are in use. In both, every
// operation holds a lock between
// programs for its duration (readers share it, a writer holds it alone), so
// that the operations of several programs on one file never interleave; a
// write operation is atomic and durable when it returns (see the journal
// below). Open repeats what a journal left by a crash holds.
int16_t rec_open(RecFile* f, const char* path, void* workBuf, int16_t workSize);
int16_t rec_open_mode(RecFile* f, const char* path, void* workBuf, int16_t workSize, int16_t mode);
int16_t rec_create(RecFile* f, const char* path, void* workBuf, int16_t workSize);
int16_t rec_create_mode(RecFile* f, const char* path, void* workBuf, int16_t workSize,
                        int16_t mode);
int16_t rec_close(RecFile* f);

// ---- Entry layer (parameters in the block) --------------------------------------------

// The entry reads work on the cursor of index keyNo (1-20) and read the
// parameters keyNo and, where named, key, recNo, data and dataLen. On an
// entry reached they set `entry` to it, `key` to its key characters inside
// `entry`, recNo and fragment from it, and deliver its data (all fragments
// gathered) into the caller's `data` buffer of dataLen bytes: dataLen
// becomes the bytes delivered, totalLen the data's whole length; the
// buffer is the caller's and is written only during the call (what it holds
// after a result of -1 or a failure is undefined). When nothing is reached
// the entry is emptied, recNo, dataLen and totalLen are 0 and status -1.
// Failures: -3 not open, -2 keyNo outside 1-20 or a data buffer that wraps,
// -30 a damaged page (a find leaves the cursor where it stood), -12 fragments not
// numbered in turn (the data delivered may be incomplete), -102 the lock
// could not be taken (shared mode). In exclusive mode they take no lock
// (mapping.cpp); in shared mode each holds the file lock while it runs.
//
// ix_find: the first entry not less than (key, recNo) in index keyNo (key:
// the caller's key characters, read during the call only, nullptr for
// none). 0 that entry, 1 the same key with a greater record number, 2 the
// next greater key, -1 none left in the index.
int16_t ix_find(RecFile* f);
// ix_first, ix_last: the first (last) entry of the index. 0, -1 empty.
int16_t ix_first(RecFile* f);
int16_t ix_last(RecFile* f);
// ix_next, ix_prev: the entry after (before) the cursor's, on the first
// fragment of an entry; from a cursor never set ix_next starts at the first
// entry and ix_prev gives -1; from a cursor in the gap of a deleted entry
// the neighbours of the gap. 0, -1 none (the cursor then stands past the
// end, or before the first entry).
int16_t ix_next(RecFile* f);
int16_t ix_prev(RecFile* f);
// ix_current: the entry under the cursor read again. 0; -1 the cursor
// stands on none (never set, past an end, in a gap); shared mode: -16 the
// entry is gone or changed (the cursor as it was).
int16_t ix_current(RecFile* f);
// ix_read_data: the data of the entry reached (`entry`) gathered again into
// data (dataLen bytes). 0; with no data or dataLen 0 it delivers nothing
// (dataLen, totalLen 0). Moves no cursor.
int16_t ix_read_data(RecFile* f);

// Insert modes of ix_insert (only the first fragment of an entry is tested).
inline constexpr int16_t REC_INS_REPLACE = 1;  // the entry must exist; it is replaced
inline constexpr int16_t REC_INS_PUT = 2;      // an existing entry is replaced, else inserted
inline constexpr int16_t REC_INS_ANY = 3;      // inserted without a test
inline constexpr int16_t REC_INS_NEW = 4;      // -1 when the entry exists
inline constexpr int16_t REC_INS_REPLACE_LOCKED = 5;  // as 1, keeping the cursor's record lock

// Entry writes: an entry is (keyNo, key, recNo) with data and dataLen; long
// data is stored in fragments. ix_insert_unique refuses (-1) a key that the
// index holds under any record number; ix_delete removes the entry with
// exactly this key and record number, ix_delete_current the entry under the
// cursor of keyNo; a deletion leaves that cursor in the gap.
int16_t ix_insert(RecFile* f, int16_t mode);
int16_t ix_insert_unique(RecFile* f);
int16_t ix_delete(RecFile* f);
int16_t ix_delete_current(RecFile* f);

// Record locks on the cursor of keyNo, and on the current record. Results of
// the tests: -104 locked by another user, -105 by this user, -106 not locked.
int16_t ix_lock(RecFile* f);
int16_t ix_unlock(RecFile* f);
int16_t ix_test_lock(RecFile* f);
int16_t rl_lock(RecFile* f);
int16_t rl_unlock(RecFile* f);
int16_t rl_test(RecFile* f);

// ---- Record layer ---------------------------------------------------------------------

// rec_find modes: 1 equal, 2 greater, 3 greater or equal, 4 less, 5 less or equal.
inline constexpr int16_t REC_FIND_EQ = 1;
inline constexpr int16_t REC_FIND_GT = 2;
inline constexpr int16_t REC_FIND_GE = 3;
inline constexpr int16_t REC_FIND_LT = 4;
inline constexpr int16_t REC_FIND_LE = 5;
// rec_move commands.
inline constexpr int16_t REC_MOVE_NEXT = 1;
inline constexpr int16_t REC_MOVE_PREV = 2;
inline constexpr int16_t REC_MOVE_FIRST = 3;
inline constexpr int16_t REC_MOVE_LAST = 4;

// rec_find positions on the user key `key` of index keyNo (1-20) by mode
// and makes the record reached current (curRecord; -1 when none). Results:
// mode 1 0 found, -1 not; mode 2 0 the next record after the key, -1 none;
// mode 3 0 found, 2 the next greater key, -1 none; mode 4 0 the record
// before the key, -1 none; mode 5 0 found, 3 the previous key, -1 none;
// -2 keyNo or mode out of range or a key of 100 characters or more, -3,
// -30, -102 as for the entry reads. The cursor of keyNo stays where the
// search left it, also on -1 (mode 1 leaves it on the next greater key).
// keyType is not used. The engine reads the key characters during the call
// only; they may lie in the block itself (the `key` of an earlier find).
// It keeps the caller's pointer in f->key while it searches: once an entry
// was searched f->key points at the key reached inside `entry` (empty when
// none); on a failure before the search (-2 for the key's length, -102)
// f->key still holds the caller's pointer and names no key reached.
int16_t rec_find(RecFile* f, int16_t keyNo, const char* key, int16_t keyType, int16_t mode);
// rec_move steps the cursor of index keyNo: cmd 1 next, 2 previous, 3
// first, 4 last, as ix_next, ix_prev, ix_first and ix_last, and makes the
// record reached current (curRecord, -1 when none; `key` its key). 0, -1
// none, -2 keyNo or cmd out of range, -3, -30, -102.
int16_t rec_move(RecFile* f, int16_t keyNo, int16_t cmd);
// rec_read reads the current record (curRecord, which a caller may set to
// a record number) into the variables the table points at: every field of
// the table is cleared (texts empty, numbers 0; byte blocks kept), then the
// stored ones filled (a text cut to its variable and NUL-ended, a byte
// block's length into its descriptor). The table is checked the first time
// it is given (-22 ... -27) and then compared with a copy of its
// descriptors, so a table changed in place is checked again. The packed
// record goes through the block's work buffer. 0; -16 no current record;
// -1 no such record (the records' cursor as it was); -20 written with
// another table, -21 damaged or longer than the work buffer (no variable
// changed on either); -3, -30, -102. The table and variables stay the
// caller's; nothing is kept after the call but the copy of the table.
int16_t rec_read(RecFile* f, FieldDesc* table);
// rec_find (rec_move) and rec_read of the record it made current, as one
// read operation: another program's change to the file falls before or
// after both, never between them. The table is checked first (its failure,
// -22 ... -27, is the result and nothing moves). Then the find's (move's)
// result when it made no record current (-1 or a failure; curRecord -1);
// else the read's failure (-1 when the record's data is missing, -20, -21,
// ...; the variables as rec_read leaves them), or else the find's (move's)
// result: 0, 2 or 3.
int16_t rec_find_read(RecFile* f, int16_t keyNo, const char* key, int16_t keyType, int16_t mode,
                      FieldDesc* table);
int16_t rec_move_read(RecFile* f, int16_t keyNo, int16_t cmd, FieldDesc* table);
// rec_add stores the variables as a new record and makes it current;
// rec_update replaces the current record (the replacement gets a new record
// number); rec_delete removes the current record with its key entries.
int16_t rec_add(RecFile* f, FieldDesc* table);
int16_t rec_update(RecFile* f, FieldDesc* table);
// rec_replace replaces the current record by the variables under the same
// record number, so that what refers to the record by number (other
// records, the host's command lines) stays valid; the free list and the
// next new number stay as they are. The record stays current; a record
// lock this user holds on it stays. Results as rec_update's: -16 no
// current record, -107 locked by another user, -1 a unique key the new
// variables give is another record's, -28 too large, -20/-21 the stored
// record was written with another table or is damaged (it is left as it
// is); on every failure the old record stands with all its keys.
int16_t rec_replace(RecFile* f, FieldDesc* table);
int16_t rec_delete(RecFile* f, FieldDesc* table);

// ---- Batches ----------------------------------------------------------------------------

// A batch makes the write operations of one block between rec_batch_begin
// and rec_batch_commit one transaction: they reach the journal together,
// with one flush, when the batch commits, and a crash or a kill before that
// loses the whole batch and nothing else (the file is as before
// rec_batch_begin). Every operation inside the batch gives the result it
// would give alone, and the block's own reads see the batch's writes; other
// programs (and other blocks) see none of them until the commit. The block
// holds the lock between programs (and in shared mode the file lock) from
// rec_batch_begin to the commit or the abort: other programs wait for it.
//
// The journal holds the batch: when what the batch has written leaves less
// than a quarter of one half of the journal free (about 1.5 MiB of changed
// pages with the default journal, some thousands of records added), the
// next write operation is refused with -32 and changes nothing; the caller
// commits the batch and begins another for it. The operations of a batch
// are therefore always committed whole or not at all; there is no early
// commit.
//
// rec_batch_begin: 0; -3 not open; -2 inside an operation or a batch
// already; the failure of taking the lock (-102).
int16_t rec_batch_begin(RecFile* f);
// Commits the batch: 0 when all of it is durable (once its record is in
// the journal: a copy into the file that fails after that is repeated by
// the next operation, the close or the next open); otherwise the failure of
// the commit (-4, -8, -32, -33, -34 ...) and nothing of the batch is in the
// file, nor will be (the block, its cursors and its current record are as
// at rec_batch_begin). The batch has ended either way. -2 when no batch
// runs.
int16_t rec_batch_commit(RecFile* f);
// Ends the batch without committing: the file, the block, its cursors and
// its current record are as at rec_batch_begin. 0, or -2 when no batch runs.
// rec_close commits a running batch first (and fails as its commit does).
int16_t rec_batch_abort(RecFile* f);

// A view makes the reads of one block between rec_view_begin and
// rec_view_end see one state of the file: the block holds the lock between
// programs, shared (and in shared mode the file lock), so that no other
// program's write operation runs in between; other programs' reads go on.
// Write operations of the block are refused (-2) while its view is held;
// rec_close ends it.
// rec_view_begin: 0; -3 not open; -2 inside an operation, a batch or a view
// already; the failure of taking the lock (-102). rec_view_end: 0, or -2
// when no view is held.
int16_t rec_view_begin(RecFile* f);
int16_t rec_view_end(RecFile* f);

// ---- Settings, the journal -------------------------------------------------------------

// The page cache that all open files of the program share holds this many
// pages at most (0: every page is read and written directly; default 32768,
// 32 MiB; memory is taken only as pages are read).
// Dirty buffers are written back first and every buffer is freed. 0, or the
// failure of a write-back (the cache then stays as it was).
int16_t rec_set_cache_pages(int32_t pages);
int32_t rec_cache_pages();

// Every change to a record file reaches it through its journal: a file
// beside it whose name is the record file's with ".JNL" appended
// ("C:\TAV\SYSTEM\S.TAV" has "C:\TAV\SYSTEM\S.TAV.JNL"). It is made at the
// first change after an open, keeps its size while the file is in use, and
// holds nothing a file needs once the file is closed: the last user's
// close takes it away. It has the owner, group and permissions (read and
// write) of the record file, whoever makes it. Journals made from now on
// have `bytes` bytes (rounded down to 8 KiB, at least 64 KiB; default 4
// MiB); on a disk without room for that, as many as the operation being
// committed needs (RecJournalInfo's needBytes tells how many when even
// those are missing), and a batch then ends sooner (-32).
void rec_set_journal_size(int32_t bytes);
// The journal's name for a record file's path, into out (room bytes). false
// when it does not fit.
bool rec_journal_path(const char* path, char* out, int room);

enum : int16_t {
  REC_JRN_NONE = 0,      // no journal beside the file
  REC_JRN_CLEAN = 1,     // a journal that held nothing the file lacked
  REC_JRN_REPLAYED = 2,  // operations were repeated from it at open
  REC_JRN_FOREIGN = 3,   // its changes are another file's or another state's: left unused
  // The file carries the mark of a copy into place that was cut off, and no
  // journal (none, damaged, cut, or not this file's) can complete it: the
  // file may hold part of an operation. It can be read; every write
  // operation is refused with -33 and changes nothing. `tavdb salvage`
  // copies the records it still holds into a new, sound file.
  REC_JRN_HALF = 4,
  // The journal holds changes the file lacks and that cannot be copied
  // into it: the disk has no room for them, or the file cannot be written
  // (applyError, a DOS error code: 39 disk full, 5 access denied ...). An
  // open leaves the file as it is and reads it as the journal completes it;
  // every write operation is refused with -34; the next open that can copy
  // them does.
  REC_JRN_PENDING = 5,
};
// What the open of a file found in its journal. An operation counts as
// replayed (or pending) only when the file lacked some of its changes: a
// journal whose every change the file holds already (beside a program that
// writes the file) is REC_JRN_CLEAN.
struct RecJournalInfo {
  int16_t found;     // REC_JRN_*
  int32_t size;      // bytes of the journal, 0 when there is none
  int32_t replayed;  // operations repeated from it at open (pending: waiting in it)
  // REC_JRN_PENDING: the change serials of the first
  // and the last operation waiting, and the bytes the file grows by when
  // they are replayed.
  int32_t firstSerial;
  int32_t lastSerial;
  int32_t growBytes;
  int16_t applyError;  // REC_JRN_PENDING at an open: why the copy failed (DOS error code)
  // After a write operation refused for want of room on the disk (-4, the
  // DOS error 39): the free bytes it needed, for the journal it had to make
  // and what the file grows by; 0 otherwise.
  int32_t needBytes;
};
// 0, or -3 when the block is not open.
int16_t rec_journal_info(const RecFile* f, RecJournalInfo* info);

// ---- Structural check -----------------------------------------------------------------

// Receives one problem found in a file, as one line of text without a line end.
using RecVerifyReport = void (*)(void* context, const char* problem);

// Checks an open file: the header against the file's size, every page of
// every level (levels, entry counts, free bytes, zero tails, sibling links,
// entry order across the level, separators against their children), that
// every page in use belongs to the tree and every reserve page is zero, and
// the fragments of every entry. With the table the records were written
// with, also the file as a record file: both checksums of every record,
// record and free numbers against the header and each other, key entries
// without data, that every key entry of indexes 1-15 has its record, that
// every record's key fields have their key entries and no more, and that
// unique indexes hold each key once. Without it (nullptr) only the
// structure is checked. Every problem goes to `report` (may be nullptr).
// Returns the number of problems found (0: sound), or -3 when the block is
// not open.
int32_t rec_verify(RecFile* f, const FieldDesc* table, RecVerifyReport report, void* context);

// ---- Figures ----------------------------------------------------------------------------

// The engine's own indexes beside the callers' 1-15; rec_move steps along
// them as along any other.
inline constexpr int16_t REC_INDEX_LOCKS = 17;    // record locks (shared mode)
inline constexpr int16_t REC_INDEX_FREE = 18;     // free record numbers
inline constexpr int16_t REC_INDEX_RECORDS = 19;  // packed records
inline constexpr int16_t REC_INDEX_MAX = 20;      // highest index number of an entry

// A file's figures: the header's values and the pages in use by kind.
struct RecStat {
  int16_t root;          // page number of the root
  int16_t height;        // levels of the tree
  int16_t nextFreePage;  // pages 0 ... nextFreePage - 1 are in use
  int32_t nextRecNo;     // record number the next new record gets
  int16_t pagesWritten;  // the header's count of page writes
  int32_t serial;        // change serial, counted up by every header write
  int32_t leafPages;     // pages of level 0
  int32_t internalPages;
  int32_t leafBytesUsed;  // entry bytes of the leaves
  int32_t leafBytesRoom;  // entry area of all leaves (leafPages x 1012)
};

// Reads the header and every page in use of an open file into *s (owned by
// the caller; left as it was on failure). Only reads; the file's cursors and
// current record stay. 0, -3 not open, or the code of the failed header or
// page read (-5, -7, -9).
int16_t rec_stat(RecFile* f, RecStat* s);
