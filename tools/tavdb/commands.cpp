// tavdb's commands create, dump, load and get.
#include "commands.h"

#include <cstdio>
#include <cstring>
#include <iostream>

#include "db_file.h"
#include "record_json.h"
#include "tables.h"

int tavdb_fail(const std::string& text) {
  fprintf(stderr, "tavdb: %s\n", text.c_str());
  return 2;
}

const RecordTable* tavdb_args_table(const Args& a) {
  const RecordTable* t = tavdb_table(a.table);
  if (t == nullptr) tavdb_fail("no table \"" + a.table + "\"; the tables are system and message");
  return t;
}

namespace {

// Opens FILE with the table of --table: the table, or nullptr after the
// failure was reported.
const RecordTable* open_with_table(const Args& a, DbFile* db) {
  const RecordTable* t = tavdb_args_table(a);
  if (t == nullptr) return nullptr;
  std::string why;
  if (!db_open(a.positional[0], t->workSize, db, &why)) {
    tavdb_fail(why);
    return nullptr;
  }
  return t;
}

std::string code_words(int16_t code) {
  return "code " + std::to_string(code) + ": " + rec_code_text(code);
}

// Writes one JSON line; false when standard output fails.
bool put_line(const Json& j) {
  std::string s = j.dump();
  s += '\n';
  return fwrite(s.data(), 1, s.size(), stdout) == s.size();
}

// Reads the current record into r and writes it; a record that cannot be
// read is reported and makes *status 1.
bool put_current(DbFile& db, RecordBuffer& r, const std::string& file, int* status) {
  int32_t recNo = db.f.curRecord;
  r.clear();
  int16_t rr = rec_read(&db.f, r.desc.data());
  if (rr != REC_OK) {
    fprintf(stderr, "tavdb: %s: record %ld cannot be read (%s)\n", file.c_str(),
            static_cast<long>(recNo), code_words(rr).c_str());
    *status = 1;
    return true;
  }
  return put_line(record_to_json(r, recNo));
}

// Closes the file and flushes standard output: the status, or 2 when either
// fails.
int finish(DbFile& db, int status) {
  std::string why;
  if (!db_close(&db, &why)) return tavdb_fail(why);
  if (fflush(stdout) != 0 || ferror(stdout)) return tavdb_fail("writing to standard output failed");
  return status;
}

}  // namespace

int cmd_create(const Args& a) {
  DbFile db;
  std::string why;
  if (!db_create(a.positional[0], 200, &db, &why)) return tavdb_fail(why);
  return finish(db, 0);
}

int cmd_dump(const Args& a) {
  const std::string& file = a.positional[0];
  DbFile db;
  const RecordTable* t = open_with_table(a, &db);
  if (t == nullptr) return 2;
  RecordBuffer r(*t);
  int status = 0;
  // The records' own index holds one entry per record in record-number order.
  constexpr int16_t records_index = 19;
  for (;;) {
    int16_t m = rec_move(&db.f, records_index, REC_MOVE_NEXT);
    if (m == REC_NOT_FOUND) break;
    if (m != REC_OK) return tavdb_fail(file + ": reading failed (" + code_words(m) + ")");
    if (!put_current(db, r, file, &status)) return tavdb_fail("writing to standard output failed");
  }
  return finish(db, status);
}

int cmd_load(const Args& a) {
  const std::string& file = a.positional[0];
  DbFile db;
  const RecordTable* t = open_with_table(a, &db);
  if (t == nullptr) return 2;
  RecordBuffer r(*t);
  int status = 0;
  std::string line, why;
  for (long lineNo = 1; std::getline(std::cin, line); ++lineNo) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json j;
    try {
      j = Json::parse(line);
    } catch (const Json::exception& e) {
      fprintf(stderr, "tavdb: line %ld: record refused: bad JSON (%s)\n", lineNo, e.what());
      status = 1;
      continue;
    }
    if (!record_from_json(j, &r, &why)) {
      fprintf(stderr, "tavdb: line %ld: record refused: %s\n", lineNo, why.c_str());
      status = 1;
      continue;
    }
    int16_t rr = rec_add(&db.f, r.desc.data());
    if (rr == REC_OK) continue;
    bool refusal =
        rr == REC_NOT_FOUND || rr == REC_EPARAM || (rr <= REC_EDESCTYPE && rr >= REC_ETOOBIG);
    if (!refusal)
      return tavdb_fail(file + ": line " + std::to_string(lineNo) + ": writing failed (" +
                        code_words(rr) + ")");
    fprintf(stderr, "tavdb: line %ld: record refused (code %d: %s)\n", lineNo, rr,
            rr == REC_NOT_FOUND ? "a unique key is already stored" : rec_code_text(rr));
    status = 1;
  }
  if (std::cin.bad()) return tavdb_fail("reading standard input failed");
  return finish(db, status);
}

int cmd_get(const Args& a) {
  const std::string& file = a.positional[0];
  DbFile db;
  const RecordTable* t = open_with_table(a, &db);
  if (t == nullptr) return 2;
  bool isKey = false;
  for (int i = 0; i < t->count; ++i)
    if (t->fields[i].keyType != 'N' && t->fields[i].keyNo == a.index) isKey = true;
  if (!isKey)
    return tavdb_fail("the " + std::string(t->name) + " table has no key " +
                      std::to_string(a.index));
  // The key as stored: Latin-1 when the argument is such text in UTF-8,
  // otherwise its bytes as given.
  std::string key;
  if (!utf8_to_latin1(a.positional[1], &key)) key = a.positional[1];
  RecordBuffer r(*t);
  int status = 0;
  int found = 0;
  // Keys of more than 99 characters cannot be stored.
  int16_t m = key.size() > 99
                  ? REC_NOT_FOUND
                  : rec_find(&db.f, static_cast<int16_t>(a.index), key.c_str(), 'S', REC_FIND_EQ);
  while (m == REC_OK) {
    ++found;
    if (!put_current(db, r, file, &status)) return tavdb_fail("writing to standard output failed");
    m = rec_move(&db.f, static_cast<int16_t>(a.index), REC_MOVE_NEXT);
    if (m == REC_OK && strcmp(db.f.key, key.c_str()) != 0) m = REC_NOT_FOUND;
  }
  if (m != REC_NOT_FOUND) return tavdb_fail(file + ": reading failed (" + code_words(m) + ")");
  if (found == 0) {
    fprintf(stderr, "tavdb: %s: no record whose key %d is \"%s\"\n", file.c_str(), a.index,
            a.positional[1].c_str());
    status = 1;
  }
  return finish(db, status);
}
