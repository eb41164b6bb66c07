// A further record file opened with a record table's layout: the kit's node
// database and the update's work database "tmp.tav" beside the system
// database, or any file a tool opens by table.
//
// A TableFile owns the engine's control block, the field-descriptor table
// bound to the caller's record variable and the engine's work buffer, for as
// long as the file is open. The record variable stays the caller's: every
// read of the file fills it and every add or replace writes it, so several
// files bound to one variable share it as one record buffer. A TableFile
// does not move while open (the engine keeps pointers into the block); it
// closes the file when it is destroyed.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/record_table.h"
#include "recfile/recfile.h"

struct TableFile {
  RecFile f{};
  std::vector<FieldDesc> fields;  // table.count + 1 descriptors over the record
  std::vector<uint8_t> work;      // the table's workSize bytes
  bool open = false;
  TableFile() = default;
  TableFile(const TableFile&) = delete;
  TableFile& operator=(const TableFile&) = delete;
  ~TableFile();
};

// Opens (table_file_open) or creates (table_file_create, exclusive mode; the
// file must not exist) the record file at the DOS path path, with table's
// work buffer size and its fields bound to record. A TableFile that is
// still open is closed first. Returns the engine's result (0, or the
// negative code of the open or create; then t->open is false).
int16_t table_file_open(TableFile* t, const RecordTable& table, void* record, const char* path);
int16_t table_file_create(TableFile* t, const RecordTable& table, void* record, const char* path);

// Closes the file if it is open: 0, or the engine's code of a failed close
// (the TableFile counts as closed either way).
int16_t table_file_close(TableFile* t);
