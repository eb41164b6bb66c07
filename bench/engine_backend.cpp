// The record engine as a benchmark backend: the system database's table on
// a file "S.TAV" opened exclusively; every write operation is committed
// through the file's journal "S.TAV.JNL" with one flush. A find and a scan
// step read their record in the same call (rec_find_read, rec_move_read);
// a replacement keeps the record's number (rec_replace), as SQLite's
// UPDATE keeps the rowid and LMDB's put the record's key.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/dos/dos.h"
#include "recfile/recfile.h"
#include "workload.h"

namespace {

// Adapts the record engine to the table of functions that the benchmark drives. Opening maps drive
// C to the run's directory, creates the table there and hands back a heap object, which later
// calls receive as an untyped pointer. Records pass through one buffer in that object because the
// field table is bound to it: writes copy into it before the engine call, and reads fill it before
// it is copied out. Closing frees the object.
const char kPath[] = "C:\\S.TAV";
const char* const kFiles[] = {"S.TAV", "S.TAV.JNL", nullptr};

struct EngineDb {
  RecFile f;
  uint8_t work[SYSTEM_WORK_SIZE];
  SystemRecord rec;
  FieldDesc table[SYSTEM_FIELDS];
  std::string error;
};

// A success leaves the earlier error text in place, so the text belongs to the last failed status
// and not to the last call.
bool check(EngineDb* db, const char* what, int16_t r) {
  if (r == REC_OK) return true;
  char buf[96];
  snprintf(buf, sizeof buf, "%s: status %d, I/O detail %d", what, r, db->f.ioError);
  db->error = buf;
  return false;
}

void* engine_open(const char* dir, long /*records*/, std::string* error) {
  char* real = realpath(dir, nullptr);
  if (real == nullptr) {
    *error = std::string("no directory ") + dir;
    return nullptr;
  }
  std::string map = std::string("C=") + real;
  free(real);
  if (dos_set_drive_map(map.c_str()) != 0) {
    *error = "drive map " + map + " refused";
    return nullptr;
  }
  EngineDb* db = new EngineDb();
  system_table_fill(db->table, &db->rec);
  if (!check(db, "rec_create", rec_create(&db->f, kPath, db->work, SYSTEM_WORK_SIZE))) {
    *error = db->error;
    delete db;
    return nullptr;
  }
  return db;
}

bool engine_add(void* p, const SystemRecord& rec) {
  EngineDb* db = static_cast<EngineDb*>(p);
  db->rec = rec;
  return check(db, "rec_add", rec_add(&db->f, db->table));
}

bool engine_position(EngineDb* db, const char* key) {
  return check(db, "rec_find", rec_find(&db->f, 1, key, 'S', REC_FIND_EQ));
}

// A find and the read of its record in one call (one operation).
bool engine_find(void* p, const char* key, SystemRecord* out) {
  EngineDb* db = static_cast<EngineDb*>(p);
  if (!check(db, "rec_find_read", rec_find_read(&db->f, 1, key, 'S', REC_FIND_EQ, db->table)))
    return false;
  *out = db->rec;
  return true;
}

// Each step and the read of its record in one call.
bool engine_scan(void* p, bool (*visit)(const SystemRecord&, void*), void* ctx) {
  EngineDb* db = static_cast<EngineDb*>(p);
  int16_t r = rec_move_read(&db->f, 1, REC_MOVE_FIRST, db->table);
  while (r == REC_OK) {
    if (!visit(db->rec, ctx)) return false;
    r = rec_move_read(&db->f, 1, REC_MOVE_NEXT, db->table);
  }
  return r == REC_NOT_FOUND || check(db, "rec_move_read", r);
}

bool engine_replace(void* p, const SystemRecord& rec) {
  EngineDb* db = static_cast<EngineDb*>(p);
  if (!engine_position(db, rec.S00)) return false;
  db->rec = rec;
  return check(db, "rec_replace", rec_replace(&db->f, db->table));
}

bool engine_remove(void* p, const char* key) {
  EngineDb* db = static_cast<EngineDb*>(p);
  return engine_position(db, key) && check(db, "rec_delete", rec_delete(&db->f, db->table));
}

bool engine_close(void* p, std::string* error) {
  EngineDb* db = static_cast<EngineDb*>(p);
  bool ok = check(db, "rec_close", rec_close(&db->f));
  // The text lives inside the object, so it is copied out before the delete. The object is freed
  // even when the close failed.
  if (!ok) *error = db->error;
  delete db;
  return ok;
}

const char* engine_error(void* p) {
  return static_cast<EngineDb*>(p)->error.c_str();
}

}  // namespace

const Backend engine_backend = {"engine",     engine_open,    engine_add,    engine_find,
                                engine_scan,  engine_replace, engine_remove, engine_close,
                                engine_error, kFiles};
