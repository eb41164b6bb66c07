// Reading every record a record file still holds, also when it is damaged,
// and naming every record that cannot be read. dump and salvage share it, so
// that a dump shows exactly what a salvage saves.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/record_table.h"

struct Recovery {
  // Every record read, as its JSON line (record_to_json, without the line
  // end), by record number.
  std::map<int32_t, std::string> records;
  // One line per record left out: its number, a key naming it when one is
  // known, and the engine's code.
  std::vector<std::string> lost;
  // One line per record read whose key field disagrees with its key entry:
  // the record (or the index) is damaged in a way its checksum cannot show.
  // Such a record is among `records` as it reads.
  std::vector<std::string> doubtful;
  // Empty, or for a file that the engine cannot open (its header or root
  // page cannot be read), one line saying so: nothing can vouch that the
  // records read from its pages are all it held.
  std::string unopened;
  // Empty, or for a file whose journal holds operations that cannot be
  // copied into it (no room, no write access), that it is not damaged and
  // which operations wait (db_pending_words): its records are read as the
  // journal leaves them.
  std::string pending;
  // Empty for a file that showed no damage; otherwise one line on what the
  // damage cost (pages, records read from their pages only).
  std::string note;
};

// Reads the record file named by `file` (as db_open takes it) with table t:
// first every record number the header has handed out, through the engine;
// then every page directly (rec_scan), which gives the records that damage
// in the tree hides from the engine, the key entries that name records, and
// the free record numbers. A record is left out when something names it (a
// key entry, a record entry, a failing read by its number, or, in a file that
// shows damage, a number handed out that is neither a record nor free) and no
// reading gives it. A record found only on the pages whose number is a free
// number is an old copy of a deleted record and is not taken. Every record
// read is held against the key entries of its index (see `doubtful`).
// false with *why when the file cannot be opened (no such file, no access,
// busy) or read at all. progress, when given, is called with ctx now and
// then while the records are read by their numbers: those read so far and
// all there are to read.
using RecoverProgress = void (*)(void* ctx, long done, long total);
bool recover_records(const std::string& file, const RecordTable& t, Recovery* out, std::string* why,
                     RecoverProgress progress = nullptr, void* ctx = nullptr);
