// System database access: the record file "SYSTEM\S.TAV" under the product's
// root directory, one record per node.
//
// A task keeps one open handle, one field table and one record buffer. The
// database is opened exclusively for a short time (open_system_db ...
// close_system_db); the field table and the engine's work buffer exist only
// while it is open. Every operation returns 1 for success and 0 for failure
// and reports engine failures through show_message, with a Retry prompt where
// retrying makes sense; last_status receives the status of every engine call
// made here and the answer of every retry prompt. A failed find by key is the
// ordinary answer for a missing record and is not reported.
#pragma once

#include <cstdint>

#include "framework/system_record.h"
#include "recfile/recfile.h"

// The database's file name relative to the root directory.
inline constexpr char SYSTEM_DB_DIR[] = "SYSTEM\\";
inline constexpr char SYSTEM_DB_FILE[] = "S.TAV";

// The engine's control block of the database, its field table (while open;
// nullptr otherwise) and the record buffer, which holds the record read last.
extern RecFile system_db;
extern FieldDesc* system_fields;
extern SystemRecord system_record;

// Builds the field table, allocates the work buffer and opens the database.
// While the engine's file lock is not taken (-102) the open is tried five
// times with busy_wait between; after that it fails, or with promptOnBusy
// reports 22 and tries once more for every Retry. Any other failure of the
// open reports 14 (text 1 "S.TAV"), with text 2 naming the journal, file or
// directory this user may not write and its owner (rec_access_cause) when
// that is the cause, else no text 2.
int16_t open_system_db(bool promptOnBusy);

// Frees the field table and work buffer (whatever of them is still held) and
// closes the file; a failed close reports 16 with Abort, Retry and Ignore.
int16_t close_system_db();

// recordNumber < 0: finds the record whose key keyNumber equals key and
// reads it (report 18 and retry when the read fails). Otherwise reads the
// record with that number (report 23 and retry when that fails).
int16_t read_system_record(const char* key, int32_t recordNumber, int16_t keyNumber);

// Moves along key keyNumber (direction 1 next, 2 previous) and reads the
// record reached. The end of the key fails without a report.
int16_t step_system_record(int16_t direction, int16_t keyNumber);

// A fixed delay that does not give way to other programs.
void busy_wait();

// The engine's open as the database is opened with: rec_open unless a test
// puts another in its place.
using SystemDbOpen = int16_t (*)(RecFile* f, const char* path, void* workBuf, int16_t workSize);
extern SystemDbOpen system_db_open;
