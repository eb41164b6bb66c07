// Record file engine: the state of an open record file that its journal
// (journal.cpp) and the lock between programs (oplock.cpp) share. Nothing
// here is for the engine's callers or its other layers.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "recfile_internal.h"

using Page = std::array<uint8_t, PAGE_SIZE>;

// The journal file and where this program stands in it.
struct JournalLog {
  std::string path;    // DOS path of the journal
  uint64_t name = 0;   // hash of the record file's name, in every record
  int jfd = -1;        // journal handle, -1 while not open
  int32_t region = 0;  // bytes of one half
  // Where the next record goes: generation (0: none yet), number, offset in
  // its half; whether the generation holds changes.
  uint32_t gen = 0;
  uint32_t seq = 1;
  int32_t off = 0;
  bool changes = false;
  // The generation does not describe the file: the next commit starts one.
  bool stale = false;
  // The generation is known to be this file's (started here or by another
  // user of it, or its digest checked at the open): the next one's digest
  // follows from its records.
  bool bound = false;
  // The pages whose before-image a record of generation seenGen of this
  // program carries already.
  uint32_t seenGen = 0;
  std::set<int16_t> seen;
  // The generation's digest as its start record carries it (digestKnown),
  // and the digest terms of the before-images of the pages its records
  // change, by offset (journal.cpp, "The file's digest").
  bool digestKnown = false;
  uint64_t startDigest = 0;
  std::map<int32_t, uint64_t> firstTerms;
};

// The running transaction: its pages and header, kept in memory until it
// commits, and the block as it stood before it.
struct Transaction {
  bool running = false;
  bool batch = false;  // a batch's (rec_batch_begin)
  std::map<int16_t, Page> pages;
  // Before-images (half hashes) of the transaction's pages, taken as it
  // commits.
  std::map<int16_t, std::array<uint64_t, 2>> before;
  bool hasHeader = false;
  uint8_t header[HDR_SIZE] = {};
  int16_t savedRoot = 0, savedHeight = 0, savedFree = 0, savedWritten = 0, savedDirty = 0;
  int32_t savedRecNo = 0, savedSerial = 0;
  BlockCursors savedCursors;
};

// What the file owes to its journal: a generation that could not be copied
// in, read in place of the file's pages; the mark of a copy cut off; a
// committed record whose copy into place failed.
struct Overlay {
  // The newest generation could not be copied into the file (no room, no
  // write access): its pages and header as it leaves them, read in place
  // of the file's; every commit is refused (-34), the journal kept.
  bool pending = false;
  std::map<int16_t, Page> pages;
  bool hasHeader = false;
  uint8_t header[HDR_SIZE] = {};
  // The file carries the apply mark and no usable journal completes it:
  // every commit is refused (-33), the journal is left as it is.
  bool halfApplied = false;
  std::vector<uint8_t> unapplied;
};

// The handle's locks and access.
struct LockState {
  char held = 0;          // the lock between programs: 0, 'R' shared, 'W' exclusive
  bool viewHeld = false;  // rec_view_begin holds the block's read bracket
  bool readOnly = false;  // the file is open for reading only
};

struct FileJournal {
  int fd = -1;  // the record file's handle
  JournalLog log;
  Transaction txn;
  Overlay over;
  LockState lk;
  RecJournalInfo info{};
};

// The state of the file under handle fd, nullptr when it has none (a file
// being created).
FileJournal* jrn_find(int fd);
// Copies the newest generation into the file again when it lacks some of
// it and clears the marks (exclusive lock held; journal.cpp states how).
// *replayed: operations the file lacked. 0 or a negative code.
int16_t jrn_recover(RecFile* f, FileJournal& j, int32_t* replayed, bool opening);
