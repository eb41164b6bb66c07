// The system database and the mailbox archive as the comm tasks use them.
//
// The comm tasks read a few fields of two node records (their own and their
// network's), look up a file's archive count among the file records, and
// move handled mailbox files into the archive. They reach the framework's
// database and archive through this small table, so that tests can give them
// records without a database file.
#pragma once

#include <cstdint>

// The fields of a system record that the comm tasks read.
struct CommRecord {
  char S00[98] = {};
  char S03[9] = {};
  char S18[128] = {};
  char S40[11] = {};
  char S41[11] = {};
  char S42[11] = {};
  char S43[21] = {};
  char S44[21] = {};
  int16_t I19 = 0, I20 = 0, I21 = 0, I22 = 0, I23 = 0, I24 = 0, I26 = 0, I28 = 0;
};

// Every operation returns 1 for success, 0 for failure (reported by the
// framework where it reports).
struct CommDb {
  int16_t (*open)();                                      // open_system_db, no prompting
  int16_t (*read_key)(const char* key, CommRecord* out);  // by key 1
  int16_t (*step_next)(CommRecord* out);                  // next along key 1 (first after open)
  int16_t (*close)();
  int16_t (*move_to_archive)(const char* path, int16_t generations);
};

// The framework's database and archive.
extern const CommDb* const comm_framework_db;

// The table in use: the framework's unless a test sets another; nullptr
// restores the framework's.
void comm_set_db(const CommDb* db);
const CommDb* comm_db();
