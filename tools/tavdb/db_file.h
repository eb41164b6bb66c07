// The record file a tavdb command works on: the FILE argument made a DOS
// path, the file opened or created, and the engine's codes in words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recfile/access.h"
#include "recfile/recfile.h"

// A file name as the DOS layer takes it. A name that begins with a drive
// letter and a colon is a DOS path on the drives of TAV_DRIVES; any other is
// a Linux path, whose directory becomes drive C: for this run. false with the
// reason in *why when the directory cannot be reached.
bool db_dos_path(const std::string& arg, std::string* dosPath, std::string* why);

// An open record file with a work buffer of its own.
struct DbFile {
  RecFile f{};
  std::vector<uint8_t> work;
  std::string path;  // the DOS path it was opened or created by
  bool open = false;
  int16_t code = 0;  // the engine's result of the open or create, once tried
  // The system's reason met by the open (for a journal whose changes could
  // not be copied into the file), or "".
  std::string openReason;
  // The open failed because this user may not write the file's journal (or
  // the file, or its directory): the file is not damaged.
  bool accessRefused = false;
  DbFile() = default;
  DbFile(const DbFile&) = delete;
  DbFile& operator=(const DbFile&) = delete;
  ~DbFile();
};

// The access mode of every open and create that follows: 'E' exclusive
// (the default) or 'S' shared, beside programs that have the file open in
// shared mode.
void db_set_mode(char mode);

// Opens (or creates) the file named by arg with a work buffer of workSize
// bytes, in the mode db_set_mode set. false with one line in *why: the
// file's name, what failed, the system's reason and the engine's code.
bool db_open(const std::string& arg, int16_t workSize, DbFile* db, std::string* why);
bool db_create(const std::string& arg, int16_t workSize, DbFile* db, std::string* why);
// Whether the open of db failed because the file's header or root page
// cannot be read or is no record file's: a file damaged (or no record
// file), not one that cannot be reached, nor one whose journal this user
// may not write (accessRefused).
bool db_damaged_at_open(const DbFile& db);
// What stands in the way of a user who may not write a record file's
// journal, the file, or its directory (rec_access_cause).
using AccessCause = RecAccessCause;
// rec_access_cause for db's file: after a failure for want of access, which
// of its journal, the file and its directory this user may not read or
// write. Reads db.path only.
AccessCause db_access_cause(const DbFile& db);
// For a file opened with operations in its journal that cannot be copied
// into it (no room on the disk, no write access): that it is not damaged,
// which operations wait and what the replay needs, in words; otherwise "".
std::string db_pending_words(const DbFile& db, const std::string& file);
// Closes it; false with *why when the close fails.
bool db_close(DbFile* db, std::string* why);

// The meaning of an engine code in a few words ("a unique key is already
// stored").
const char* rec_code_text(int16_t code);

// The system's reason for the latest failure of the DOS layer since
// dos_clear_errno() ("ENOSPC: No space left on device"), or "".
std::string db_system_reason();
// An errno in words: "ENOSPC: No space left on device".
std::string errno_words(int e);
// "writing to standard output failed", with the system's reason (errno as
// the failed write or flush left it) when there is one.
std::string stdout_failed();
// An engine code in words for a message, with the system's reason when one
// is known: "code -4: write failed; ENOSPC: No space left on device".
std::string db_code_words(int16_t code);
// Whether the latest failure of the DOS layer was for lack of room on the
// disk (ENOSPC, EDQUOT, EFBIG).
bool db_no_room();
