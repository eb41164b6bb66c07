// SQLite as a benchmark backend: one table holding the four keys as indexed
// columns (S00 unique) and the other fields as a blob, its rowid the record
// number. Every statement runs in autocommit with synchronous=FULL, so each
// write is durable on its own, as with the record engine: once in WAL mode
// (what a user who picks SQLite for durability runs) and once in its default
// journal mode, each in files of its own. Both are given the engine's page
// cache (bench_cache_bytes), and a row is read as the engine's side reads a
// record: each key column copied by its length.
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "row_codec.h"
#include "workload.h"

namespace {

// Keeps one connection and five prepared statements in a heap object that the benchmark passes
// back as an untyped pointer. A write copies the record into the object's buffer, packs the
// non-key fields into its blob, binds both and steps the statement once; a read goes the other
// way, from columns and blob into the buffer and then to the caller. The two journal modes share
// all of this and differ only in how they open and in their file names. Statements are reset after
// use so that they can run again.
const char* const kWalFiles[] = {"wal.db", "wal.db-wal", "wal.db-shm", nullptr};
const char* const kFiles[] = {"bench.db", "bench.db-journal", nullptr};

const char kSchema[] =
    "CREATE TABLE node(s00 TEXT NOT NULL, s01 TEXT NOT NULL, s02 TEXT NOT NULL,"
    " s58 TEXT NOT NULL, rest BLOB NOT NULL);"
    "CREATE UNIQUE INDEX node_s00 ON node(s00);"
    "CREATE INDEX node_s01 ON node(s01);"
    "CREATE INDEX node_s02 ON node(s02);"
    "CREATE INDEX node_s58 ON node(s58);";

// These values index both kStatements and SqliteDb::st, so the order of the SQL texts must follow
// this one.
enum { ST_INSERT, ST_FIND, ST_SCAN, ST_REPLACE, ST_DELETE, STATEMENTS };
// INSERT and UPDATE number the keys and the blob alike, from ?2 to ?6, so bind_record serves both.
// ?1 is the row number in INSERT and goes unused in UPDATE.
const char* const kStatements[STATEMENTS] = {
    "INSERT INTO node(rowid, s00, s01, s02, s58, rest) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
    "SELECT s00, s01, s02, s58, rest FROM node WHERE s00 = ?1",
    "SELECT s00, s01, s02, s58, rest FROM node ORDER BY s00",
    "UPDATE node SET s01 = ?3, s02 = ?4, s58 = ?5, rest = ?6 WHERE s00 = ?2",
    "DELETE FROM node WHERE s00 = ?1",
};

// The table points at rec inside this same object, so the object must stay where it was allocated
// and must not be copied.
struct SqliteDb {
  sqlite3* db = nullptr;
  sqlite3_stmt* st[STATEMENTS] = {};
  int64_t nextRowid = 1;
  SystemRecord rec;
  FieldDesc table[SYSTEM_FIELDS];
  uint8_t blob[ROW_BLOB_MAX];
  std::string error;
};

// SQLite normally supplies a handle even when opening fails, and its message can be read from
// that; the handle is null only when none could be allocated.
bool fail(SqliteDb* s, const char* what) {
  s->error = std::string(what) + ": " + (s->db ? sqlite3_errmsg(s->db) : "no database");
  return false;
}

bool exec(SqliteDb* s, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(s->db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  s->error = std::string(sql) + ": " + (msg ? msg : "failed");
  // The message is allocated by SQLite and so has to be released with its own function, which
  // accepts null.
  sqlite3_free(msg);
  return false;
}

// Statements are finalized first because sqlite3_close refuses a connection that still has some.
// Null statements and a null connection are harmless here, so this also cleans up after an open
// that stopped halfway.
void close_db(SqliteDb* s) {
  for (sqlite3_stmt* st : s->st) sqlite3_finalize(st);
  sqlite3_close(s->db);
  delete s;
}

// Opens the database file `name` in dir in the given journal mode.
void* open_mode(const char* dir, const char* name, const char* journal, std::string* error) {
  SqliteDb* s = new SqliteDb();
  system_table_fill(s->table, &s->rec);
  std::string path = std::string(dir) + "/" + name;
  std::string pragmas = std::string("PRAGMA journal_mode=") + journal +
                        "; PRAGMA synchronous=FULL; PRAGMA cache_size=-" +
                        std::to_string(bench_cache_bytes() / 1024) + ";";
  bool ok = sqlite3_open_v2(path.c_str(), &s->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) == SQLITE_OK
                ? exec(s, pragmas.c_str()) && exec(s, kSchema)
                : fail(s, "open");
  for (int i = 0; ok && i < STATEMENTS; i++)
    if (sqlite3_prepare_v2(s->db, kStatements[i], -1, &s->st[i], nullptr) != SQLITE_OK)
      ok = fail(s, kStatements[i]);
  if (!ok) {
    *error = s->error;
    close_db(s);
    return nullptr;
  }
  return s;
}

void* sqlite_open(const char* dir, long /*records*/, std::string* error) {
  const char* journal = getenv("TAV_BENCH_SQLITE_JOURNAL");
  return open_mode(dir, kFiles[0], journal && *journal ? journal : "delete", error);
}

void* sqlite_wal_open(const char* dir, long /*records*/, std::string* error) {
  return open_mode(dir, kWalFiles[0], "wal", error);
}

// Binds ?2 .. ?6: the four keys and the blob of the other fields.
bool bind_record(SqliteDb* s, sqlite3_stmt* st, const SystemRecord& rec) {
  // row_pack reads through the table, which is bound to s->rec, so the record has to be copied
  // there first. The copy also keeps the bound texts alive: SQLITE_STATIC makes SQLite use the
  // buffers in place, and they must not change until the statement has run.
  s->rec = rec;
  size_t len = row_pack(s->table, s->blob, sizeof s->blob);
  if (len == 0) {
    s->error = "record does not pack";
    return false;
  }
  return sqlite3_bind_text(st, 2, s->rec.S00, -1, SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_bind_text(st, 3, s->rec.S01, -1, SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_bind_text(st, 4, s->rec.S02, -1, SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_bind_text(st, 5, s->rec.S58, -1, SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_bind_blob(st, 6, s->blob, static_cast<int>(len), SQLITE_STATIC) == SQLITE_OK;
}

// Runs a write statement; true when it changed exactly one row.
bool run_write(SqliteDb* s, sqlite3_stmt* st, const char* what) {
  int rc = sqlite3_step(st);
  // An UPDATE or DELETE whose key matches nothing still ends with SQLITE_DONE, but with 0 changed
  // rows, and is reported as a missing record.
  bool ok = rc == SQLITE_DONE && sqlite3_changes(s->db) == 1;
  if (!ok) {
    if (rc == SQLITE_DONE)
      s->error = std::string(what) + ": no such record";
    else
      fail(s, what);
  }
  // The reset comes after the error text is taken, because sqlite3_errmsg describes the most
  // recent call on the connection.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return ok;
}

// Copies text column col of st's row into a field of N bytes, by its
// length and with its NUL; false when it does not fit or is not there.
template <size_t N>
bool copy_text(char (&field)[N], sqlite3_stmt* st, int col) {
  const unsigned char* text = sqlite3_column_text(st, col);  // before its length
  int len = sqlite3_column_bytes(st, col);
  if (text == nullptr || len < 0 || static_cast<size_t>(len) >= N) return false;
  memcpy(field, text, static_cast<size_t>(len));
  field[len] = '\0';
  return true;
}

// Reads the current row of st into s->rec.
bool read_row(SqliteDb* s, sqlite3_stmt* st) {
  const uint8_t* blob = static_cast<const uint8_t*>(sqlite3_column_blob(st, 4));
  if (copy_text(s->rec.S00, st, 0) && copy_text(s->rec.S01, st, 1) &&
      copy_text(s->rec.S02, st, 2) && copy_text(s->rec.S58, st, 3) &&
      row_unpack(blob, sqlite3_column_bytes(st, 4), s->table))
    return true;
  s->error = "damaged row";
  return false;
}

bool sqlite_add(void* p, const SystemRecord& rec) {
  SqliteDb* s = static_cast<SqliteDb*>(p);
  sqlite3_stmt* st = s->st[ST_INSERT];
  if (!bind_record(s, st, rec) || sqlite3_bind_int64(st, 1, s->nextRowid) != SQLITE_OK)
    return false;
  if (!run_write(s, st, "insert")) return false;
  // The number advances only after a successful insert, so a failed one leaves no gap.
  s->nextRowid++;
  return true;
}

bool sqlite_find(void* p, const char* key, SystemRecord* out) {
  SqliteDb* s = static_cast<SqliteDb*>(p);
  sqlite3_stmt* st = s->st[ST_FIND];
  sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
  int rc = sqlite3_step(st);
  bool ok = false;
  if (rc == SQLITE_ROW)
    ok = read_row(s, st);
  else if (rc == SQLITE_DONE)
    s->error = "no such record";
  else
    fail(s, "find");
  // The reset ends the read that the SELECT would otherwise hold open; the row is already in
  // s->rec by then.
  sqlite3_reset(st);
  if (ok) *out = s->rec;
  return ok;
}

bool sqlite_scan(void* p, bool (*visit)(const SystemRecord&, void*), void* ctx) {
  SqliteDb* s = static_cast<SqliteDb*>(p);
  sqlite3_stmt* st = s->st[ST_SCAN];
  int rc;
  bool ok = true;
  while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW) ok = read_row(s, st) && visit(s->rec, ctx);
  // A loop stopped by a damaged row or by the visitor skips this test and keeps ok false.
  // Otherwise anything but SQLITE_DONE is an error; an empty table gives SQLITE_DONE at once and
  // succeeds.
  if (ok && rc != SQLITE_DONE) ok = fail(s, "scan");
  sqlite3_reset(st);
  return ok;
}

bool sqlite_replace(void* p, const SystemRecord& rec) {
  SqliteDb* s = static_cast<SqliteDb*>(p);
  sqlite3_stmt* st = s->st[ST_REPLACE];
  return bind_record(s, st, rec) && run_write(s, st, "replace");
}

bool sqlite_remove(void* p, const char* key) {
  SqliteDb* s = static_cast<SqliteDb*>(p);
  sqlite3_stmt* st = s->st[ST_DELETE];
  sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
  return run_write(s, st, "delete");
}

bool sqlite_close(void* p, std::string* error) {
  SqliteDb* s = static_cast<SqliteDb*>(p);
  // Each pointer is cleared after its finalize, and the connection after a successful close,
  // because close_db goes over them again before it frees the object.
  for (sqlite3_stmt*& st : s->st) {
    sqlite3_finalize(st);
    st = nullptr;
  }
  bool ok = sqlite3_close(s->db) == SQLITE_OK;
  if (!ok)
    *error = sqlite3_errmsg(s->db);
  else
    s->db = nullptr;
  close_db(s);
  return ok;
}

const char* sqlite_error(void* p) {
  return static_cast<SqliteDb*>(p)->error.c_str();
}

}  // namespace

const Backend sqlite_backend = {"SQLite",     sqlite_open,    sqlite_add,    sqlite_find,
                                sqlite_scan,  sqlite_replace, sqlite_remove, sqlite_close,
                                sqlite_error, kFiles};
const Backend sqlite_wal_backend = {"SQLite-WAL", sqlite_wal_open, sqlite_add,    sqlite_find,
                                    sqlite_scan,  sqlite_replace,  sqlite_remove, sqlite_close,
                                    sqlite_error, kWalFiles};
