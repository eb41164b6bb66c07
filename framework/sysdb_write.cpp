// System database writing: replace with retry, add, replace and delete.
#include "framework/sysdb_write.h"

#include "framework/message.h"
#include "framework/sysdb.h"
#include "framework/task.h"

// Changes the open system database through the shared handle and record buffer, so the caller
// opens it first and makes the record to replace or delete current. The engine status is stored
// before reporting because show_message passes last_status to the host.
int16_t rewrite_system_record() {
  for (;;) {
    last_status = rec_update(&system_db, system_fields);
    if (last_status == REC_OK) return 1;
    int16_t answer = show_message(21, MSG_ERROR, 1, SYSTEM_DB_FILE, system_record.S00, 5);
    last_status = answer;
    if (answer != 4) return 0;
  }
}

int16_t add_system_record() {
  last_status = rec_add(&system_db, system_fields);
  return last_status == REC_OK ? 1 : 0;
}

int16_t replace_system_record() {
  last_status = rec_update(&system_db, system_fields);
  return last_status == REC_OK ? 1 : 0;
}

int16_t delete_system_record() {
  last_status = rec_delete(&system_db, system_fields);
  if (last_status != REC_OK) return 0;
  // This only moves; system_record is not read again here.
  last_status = rec_move(&system_db, 1, REC_MOVE_NEXT);
  return 1;
}
