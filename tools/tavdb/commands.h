// tavdb's commands. Each returns the exit status: 0 success, 1 a problem
// found or a record refused, 2 usage or I/O error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct Args {
  std::vector<std::string> positional;  // FILE, then KEY (get, delete) or NEWFILE (salvage)
  std::string table = "system";
  int index = 1;
  long batch = 0;    // lines per transaction of load and put; 0: the default
  bool all = false;  // --all: every line of a list that is otherwise cut short
};

// The size of a journal that load, put and salvage make: room for batches
// of thousands of records (one that exists keeps its size).
inline constexpr int32_t kBatchJournalBytes = 16 * 1024 * 1024;

// A list that may run long (lines refused, records left out or in doubt):
// the first kListShown lines are printed, the others only counted, unless
// --all asks for every one.
inline constexpr long kListShown = 100;
struct CappedList {
  FILE* out;
  std::string prefix;  // put before each line ("tavdb: ")
  bool all = false;
  long shown = 0;
  long more = 0;  // counted, not printed
};
// Prints prefix, line and a line end to l.out, or counts the line once
// kListShown are printed.
void list_line(CappedList& l, const std::string& line);
// When lines were only counted, one line: prefix, "and N more ", what and
// how to see them ("tavdb: and 98900 more lines refused (--all lists every
// one)"). Nothing otherwise.
void list_end(const CappedList& l, const std::string& what);

// A progress line on standard error when it is a terminal: "tavdb: " and
// text, written over in place (the cursor stays on it); progress_clear
// takes it away before other output. Nothing when standard error is no
// terminal.
void progress_line(const std::string& text);
void progress_clear();

struct RecordTable;
struct DbFile;

// Reports one line on standard error ("tavdb: " and text) and returns 2.
int tavdb_fail(const std::string& text);
// The record table --table names, or nullptr after the failure was reported.
const RecordTable* tavdb_args_table(const Args& a);
// Where to turn with a damaged file: verify and salvage, for a message.
std::string damage_advice(const std::string& file);
// Why a write to db failed with code, when something beyond the code tells
// (for the end of a message, "" otherwise): this user may not write the
// file or its journal (db_access_cause), the file is full, or its tree may
// be damaged.
std::string tavdb_write_cause(const DbFile& db, int16_t code, const std::string& file);
// The end of a command: closes db and flushes standard output. status, or
// 2 after the failure of either was reported.
int tavdb_finish(DbFile& db, int status);

int cmd_create(const Args& a);
int cmd_dump(const Args& a);
int cmd_load(const Args& a);
int cmd_put(const Args& a);
int cmd_delete(const Args& a);
int cmd_get(const Args& a);
int cmd_verify(const Args& a);
int cmd_stat(const Args& a);
int cmd_salvage(const Args& a);
