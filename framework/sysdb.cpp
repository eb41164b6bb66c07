// System database access: open, close, read by key or number, step along a
// key, and the reports and retries around them.
#include "framework/sysdb.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "framework/message.h"
#include "framework/task.h"
#include "platform/dos/dos.h"
#include "platform/hostlib/hostlib.h"
#include "recfile/access.h"

RecFile system_db;
FieldDesc* system_fields = nullptr;
SystemRecord system_record;
SystemDbOpen system_db_open = rec_open;

namespace {

uint8_t* work_buffer = nullptr;

// The automatic retries of an open that finds the file lock taken.
constexpr int BUSY_RETRIES = 4;

// Frees what is still held of the field table and the work buffer.
void release_buffers() {
  delete[] system_fields;
  system_fields = nullptr;
  delete[] work_buffer;
  work_buffer = nullptr;
}

// A report with a retry prompt; the answer becomes last_status.
int16_t ask(int16_t number, int16_t kind, int16_t location, const char* text2, int16_t style) {
  int16_t answer = show_message(number, kind, location, SYSTEM_DB_FILE, text2, style);
  last_status = answer;
  return answer;
}

int16_t read_current() {
  last_status = rec_read(&system_db, system_fields);
  return last_status;
}

}  // namespace

void busy_wait() {
  for (int round = 0; round < 5; ++round) {
    volatile int32_t counter = 0;
    while (counter < 50000) counter = counter + 1;
  }
}

int16_t open_system_db(bool promptOnBusy) {
  release_buffers();
  system_fields = new (std::nothrow) FieldDesc[SYSTEM_FIELDS];
  if (system_fields == nullptr) {
    show_message(10, MSG_FATAL, 1, "Unable to Allocate S.tav Memory", nullptr, 0);
    return 0;
  }
  system_table_fill(system_fields, &system_record);
  work_buffer = new (std::nothrow) uint8_t[SYSTEM_WORK_SIZE];
  if (work_buffer == nullptr) {
    release_buffers();
    show_message(10, MSG_FATAL, 1, "S.TAV workbuf", nullptr, 0);
    return 0;
  }

  char root[HOST_PATH_SIZE] = "";
  host_get_root_dir(root);
  std::string path = std::string(root) + SYSTEM_DB_DIR + SYSTEM_DB_FILE;
  if (!dos_exists(path.c_str()) || dos_is_dir(path.c_str())) {
    char text1[sizeof task_title + 32];
    snprintf(text1, sizeof text1, "%s SYSTEM DATABASE", task_title);
    show_message(14, MSG_FATAL, 2, text1, path.c_str(), 0);
    release_buffers();
    return 0;
  }

  int busy = 0;
  for (;;) {
    dos_clear_errno();
    last_status = system_db_open(&system_db, path.c_str(), work_buffer, SYSTEM_WORK_SIZE);
    if (last_status == REC_OK) return 1;
    if (last_status != REC_EFILELOCK) {
      // A journal (or the file, or its directory) of another user that this
      // one may not write: the report says whose it is.
      RecAccessCause cause = rec_access_cause(path.c_str());
      show_message(14, MSG_FATAL, 4, SYSTEM_DB_FILE,
                   cause.words.empty() ? nullptr : cause.words.c_str(), 0);
      break;
    }
    if (busy < BUSY_RETRIES) {
      ++busy;
      busy_wait();
      continue;
    }
    if (!promptOnBusy || ask(22, MSG_ERROR, 3, nullptr, 5) != 4) break;
  }
  release_buffers();
  return 0;
}

int16_t close_system_db() {
  release_buffers();
  for (;;) {
    last_status = rec_close(&system_db);
    if (last_status == REC_OK) return 1;
    int16_t answer = ask(16, MSG_FATAL, 1, nullptr, 2);
    if (answer != 4) return answer == 3 ? 0 : 1;
  }
}

int16_t read_system_record(const char* key, int32_t recordNumber, int16_t keyNumber) {
  if (recordNumber < 0) {
    // Room for a key one character longer than the engine takes, so that an
    // overlong key is refused rather than cut into another one.
    char copy[REC_KEYTEXT_SIZE];
    snprintf(copy, sizeof copy, "%s", key != nullptr ? key : "");
    last_status = rec_find(&system_db, keyNumber, copy, 'S', REC_FIND_EQ);
    if (last_status != REC_OK) return 0;
    while (read_current() != REC_OK)
      if (ask(18, MSG_ERROR, 3, nullptr, 5) != 4) return 0;
    return 1;
  }
  char text2[64];
  snprintf(text2, sizeof text2, "Unable to Read Record From Offset (%ld) ",
           static_cast<long>(recordNumber));
  for (;;) {
    system_db.curRecord = recordNumber;
    if (read_current() == REC_OK) return 1;
    if (ask(23, MSG_ERROR, 1, text2, 5) != 4) return 0;
  }
}

int16_t step_system_record(int16_t direction, int16_t keyNumber) {
  last_status = rec_move(&system_db, keyNumber, direction);
  if (last_status != REC_OK) return 0;
  if (read_current() == REC_OK) return 1;
  char text2[32];
  snprintf(text2, sizeof text2, "cmd=%d key=%d", direction, keyNumber);
  show_message(23, MSG_ERROR, 1, SYSTEM_DB_FILE, text2, 0);
  return 0;
}
