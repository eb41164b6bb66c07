// tavdb's commands. Each returns the exit status: 0 success, 1 a problem
// found or a record refused, 2 usage or I/O error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Args {
  std::vector<std::string> positional;  // FILE, then KEY (get, delete) or NEWFILE (salvage)
  std::string table = "system";
  int index = 1;
  long batch = 0;  // lines per transaction of load and put; 0: the default
};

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
