// The comm tasks' table onto the framework's system database and mailbox
// archive.
#include <cstring>

#include "comm/comm_db.h"
#include "framework/archive.h"
#include "framework/sysdb.h"
#include "platform/hostlib/hostlib.h"

namespace {

// Copies out of the one global system_record, which the next read or step may overwrite, so it
// runs only after a call that has reported success.
void take(CommRecord* out) {
  const SystemRecord& r = system_record;
  host_copy_text(out->S00, r.S00);
  host_copy_text(out->S03, r.S03);
  host_copy_text(out->S18, r.S18);
  host_copy_text(out->S40, r.S40);
  host_copy_text(out->S41, r.S41);
  host_copy_text(out->S42, r.S42);
  host_copy_text(out->S43, r.S43);
  host_copy_text(out->S44, r.S44);
  out->I19 = r.I19;
  out->I20 = r.I20;
  out->I21 = r.I21;
  out->I22 = r.I22;
  out->I23 = r.I23;
  out->I24 = r.I24;
  out->I26 = r.I26;
  out->I28 = r.I28;
}

int16_t db_open() {
  return open_system_db(false);
}

// A miss returns 0 before take() runs, so the caller's record keeps whatever it held.
int16_t db_read_key(const char* key, CommRecord* out) {
  if (!read_system_record(key, -1, 1)) return 0;
  take(out);
  return 1;
}

int16_t db_step_next(CommRecord* out) {
  if (!step_system_record(1, 1)) return 0;
  take(out);
  return 1;
}

int16_t db_close() {
  return close_system_db();
}

// Filled by position, so the order here must match CommDb's members. move_to_archive goes in
// directly, without a wrapper.
const CommDb framework_db = {db_open, db_read_key, db_step_next, db_close, move_to_archive};

}  // namespace

const CommDb* const comm_framework_db = &framework_db;
