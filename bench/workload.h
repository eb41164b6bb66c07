// The benchmark's workload: the records every backend stores, the order they
// are found, replaced and deleted in, and the table of one run.
//
// A backend is a plain table of operations on one database in one Linux
// directory. run_workload drives it through six timed phases and checks
// every answer: each find must deliver exactly the record stored (compared
// outside the timed stretches, so that no backend's time holds the check),
// each scan must visit every record once in key order, and at the end the
// database must hold exactly the records expected. The first scan is the
// first read after the adds; the second comes after the finds, so that a
// backend that keeps what the finds left (a leaf memo, a warm cache) shows
// it apart from a scan of its own.
#pragma once

#include <cstdint>
#include <string>

#include "framework/system_record.h"
#include "io_count.h"

struct Backend {
  const char* name;
  // Creates an empty database in dir for at most `records` records (a store
  // whose room is fixed ahead is sized by it); nullptr and *error on failure.
  void* (*open)(const char* dir, long records, std::string* error);
  // Each write operation is durable on its own when it returns true.
  bool (*add)(void* db, const SystemRecord& rec);
  // Finds the record whose S00 is key and reads all of its fields into out.
  bool (*find)(void* db, const char* key, SystemRecord* out);
  // Visits every record in the order of S00; false from visit stops the
  // scan and makes it fail.
  bool (*scan)(void* db, bool (*visit)(const SystemRecord& rec, void* ctx), void* ctx);
  // Replaces the record whose S00 equals rec.S00 by rec.
  bool (*replace)(void* db, const SystemRecord& rec);
  // Deletes the record whose S00 is key.
  bool (*remove)(void* db, const char* key);
  // Closes the database; false and *error when that fails.
  bool (*close)(void* db, std::string* error);
  // The cause of the last failed operation.
  const char* (*error)(void* db);
  // The database's files, for their size at the end (nullptr ends).
  const char* const* files;
};

extern const Backend engine_backend;
extern const Backend sqlite_backend;  // SQLite's default journal mode (TAV_BENCH_SQLITE_JOURNAL)
extern const Backend sqlite_wal_backend;  // SQLite in WAL mode
extern const Backend lmdb_backend;        // LMDB, records by number (lmdb_backend.cpp)
extern const Backend lmdb_s00_backend;    // LMDB, records keyed by S00 (lmdb_backend.cpp)

// The page cache given to every backend that keeps one of its own: the
// engine's default (rec_cache_pages() pages of 1 KiB), so that SQLite reads
// from memory as much as the engine does. LMDB reads through the system's
// page cache and has no setting.
long bench_cache_bytes();

struct WorkloadOptions {
  long records = 20000;  // added
  long replaces = 5000;
  long deletes = 5000;
  uint32_t seed = 12;
  // When above 0, the flush floor is measured for this long (untimed) just
  // before and just after the adds, so that the adds are held against the
  // disk of the same moment.
  double floorSeconds = 0;
};

// Replaces and deletes for a run of n records: 5,000 each, at most a
// quarter of the records.
WorkloadOptions workload_for(long records);

// The phases in the order they run.
enum {
  PHASE_ADD,
  PHASE_SCAN_COLD,  // the first read after the adds
  PHASE_FIND,
  PHASE_SCAN,  // right after the finds
  PHASE_REPLACE,
  PHASE_DELETE,
  PHASES
};
extern const char* const phase_names[PHASES];

struct PhaseResult {
  long count = 0;  // operations done
  double seconds = 0;
  IoCount io;  // what the phase cost the operating system
};

struct RunResult {
  bool ok = false;
  std::string error;  // why the run stopped
  PhaseResult phase[PHASES];
  long finalCount = 0;  // records held at the end
  long long bytes = 0;  // size of the database's files at the end
  double floor = 0;     // the mean flush floor around the adds (flushes per second)
};

// The i-th record of the workload (0 <= i < 1,000,000), and the one that
// replaces it.
void make_record(long i, SystemRecord* rec);
void make_replacement(long i, SystemRecord* rec);

// True when every field of a and b holds the same value.
bool records_equal(const SystemRecord& a, const SystemRecord& b);

// Runs the six phases on a new database in dir. When visit is given, the
// records held at the end are passed to it in key order (not timed).
RunResult run_workload(const Backend& b, const char* dir, const WorkloadOptions& o,
                       bool (*visit)(const SystemRecord& rec, void* ctx) = nullptr,
                       void* ctx = nullptr);

// The cost of one durable flush on dir's file system: a file of 1 MiB made
// and flushed in dir, then its 4 KiB blocks written in turn, each flushed
// with fdatasync, until at least minSeconds have passed and minFlushes were
// made (at most maxFlushes): a writer that commits each operation with one
// flush of its own room cannot go faster. The file is removed. Returns
// flushes per second, or 0 and *error when the file cannot be made, written
// or flushed.
double flush_floor(const char* dir, double minSeconds, long minFlushes, long maxFlushes,
                   std::string* error);
// The file flush_floor makes in its directory while it runs.
extern const char kFlushFloorFile[];
