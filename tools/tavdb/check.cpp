// tavdb's commands verify and stat.
//
// verify is the engine's structural check with the chosen table. stat reads
// the header and the pages of the tree through the engine's page layer,
// since the engine offers no figures of its own.
#include <cstdio>
#include <string>

#include "commands.h"
#include "db_file.h"
#include "recfile/recfile_internal.h"
#include "record_json.h"
#include "tables.h"

namespace {

void print_problem(void* context, const char* problem) {
  ++*static_cast<long*>(context);
  printf("%s\n", problem);
}

}  // namespace

int cmd_verify(const Args& a) {
  const RecordTable* t = tavdb_args_table(a);
  if (t == nullptr) return 2;
  const std::string& file = a.positional[0];
  DbFile db;
  std::string why;
  if (!db_open(file, t->workSize, &db, &why)) {
    // A file that opens but is no sound record file is a problem found; one
    // that cannot be opened at all is an I/O error.
    if (db.code != REC_EMARKS && db.code != REC_ESEEKREAD && db.code != REC_ESHORTREAD &&
        db.code != REC_EWRITE)
      return tavdb_fail(why);
    printf("%s\n", why.c_str());
    return 1;
  }
  RecordBuffer r(*t);
  long printed = 0;
  int32_t n = rec_verify(&db.f, r.desc.data(), print_problem, &printed);
  if (n < 0) return tavdb_fail(file + ": the check failed (code " + std::to_string(n) + ")");
  if (!db_close(&db, &why)) return tavdb_fail(why);
  if (fflush(stdout) != 0 || ferror(stdout)) return tavdb_fail("writing to standard output failed");
  return n > 0 ? 1 : 0;
}

int cmd_stat(const Args& a) {
  const std::string& file = a.positional[0];
  DbFile db;
  std::string why;
  if (!db_open(file, 200, &db, &why)) return tavdb_fail(why);
  RecFile* f = &db.f;
  uint8_t hdr[HDR_SIZE];
  int16_t r = hdr_read(f, hdr);
  if (r != REC_OK)
    return tavdb_fail(file + ": header cannot be read (code " + std::to_string(r) + ")");

  // Pages in use by level; the leaves' used bytes.
  long leaves = 0, internal = 0, leafUsed = 0;
  uint8_t page[PAGE_SIZE];
  for (int16_t n = 0; n < f->nextFreePage; ++n) {
    r = pg_read(f, n, page);
    if (r != REC_OK)
      return tavdb_fail(file + ": page " + std::to_string(n) + " cannot be read (code " +
                        std::to_string(r) + ")");
    if (pg_level(page) == 0) {
      ++leaves;
      leafUsed += PG_AREA - pg_free(page);
    } else {
      ++internal;
    }
  }

  printf("root page: %d\n", f->root);
  printf("height: %d\n", f->height);
  printf("next free page: %d\n", f->nextFreePage);
  printf("next record number: %ld\n", static_cast<long>(f->nextRecNo));
  printf("pages written: %d\n", f->pagesWritten);
  printf("change serial: %ld\n", static_cast<long>(get32(hdr + HDR_SERIAL)));
  printf("pages in use: %d (leaves %ld, internal %ld)\n", f->nextFreePage, leaves, internal);

  // Entries per index, counted by stepping along each index (an entry whose
  // data spans several fragments counts once).
  for (int16_t k = 1; k <= IX_MAX; ++k) {
    long entries = 0;
    for (int16_t m = rec_move(f, k, REC_MOVE_FIRST); m == REC_OK; m = rec_move(f, k, REC_MOVE_NEXT))
      ++entries;
    if (f->status != REC_NOT_FOUND)
      return tavdb_fail(file + ": index " + std::to_string(k) + " cannot be read (code " +
                        std::to_string(f->status) + ")");
    if (entries == 0) continue;
    const char* what = k == IX_LOCKS     ? " (record locks)"
                       : k == IX_FREE    ? " (free record numbers)"
                       : k == IX_RECORDS ? " (records)"
                                         : "";
    printf("index %d%s: %ld entries\n", k, what, entries);
  }
  long room = leaves * PG_AREA;
  printf("leaf fill: %.1f%% (%ld of %ld bytes)\n", room > 0 ? 100.0 * leafUsed / room : 0.0,
         leafUsed, room);
  if (!db_close(&db, &why)) return tavdb_fail(why);
  if (fflush(stdout) != 0 || ferror(stdout)) return tavdb_fail("writing to standard output failed");
  return 0;
}
