// System database writing: the changes the update utility makes to the
// database opened by open_system_db, on the record buffer system_record and
// the current record system_db.curRecord.
//
// All return 1 for success and 0 for failure and leave the status of their
// last engine call in last_status. Only rewrite_system_record reports (21)
// and offers a retry; the others leave the reporting to their caller.
#pragma once

#include <cstdint>

// Replaces the current record by the record buffer; report 21 and retry on
// failure. The replacement gets a new record number (system_db.curRecord).
int16_t rewrite_system_record();
// Adds the record buffer as a new record, which becomes current.
int16_t add_system_record();
// Replaces the current record by the record buffer, without report or retry.
int16_t replace_system_record();
// Deletes the current record and, when that succeeded, moves to the next
// record along key 1 (the result stays 1 when there is none; last_status then
// holds the move's status).
int16_t delete_system_record();
