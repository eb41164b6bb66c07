// Record tables: the fields of one kind of record file, described once.
//
// A RecordTable names every field of a record layout in field-number order
// with its type, descriptor length, key declaration and place in the record
// structure. From it a field-descriptor table for the record engine is bound
// to one record variable (table_bind), and tools that know fields only by
// name (tavdb) find everything they need about a field in the same place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "recfile/recfile.h"

// One field. type 'S' text, 'I' 16-bit, 'L' 32-bit. keyType 'S' for a key
// field (index keyNo, keyKind 'U' unique or 'D' duplicates), 'N' otherwise.
// length is the descriptor's length: the room of a text including its NUL;
// for I and L the engine only tests it for range.
struct TableField {
  const char* name;
  char type;
  char keyType;
  char keyKind;
  int16_t length;
  uint8_t keyNo;
  size_t offset;  // of the field's variable in the record structure
};

struct RecordTable {
  const char* name;  // "system", "message"
  const TableField* fields;
  int count;          // fields, without the end entry
  size_t recordSize;  // bytes of the record structure
  int16_t workSize;   // work buffer the engine is given for this table
};

// Fills desc (t.count + 1 entries) with the descriptor of every field, its
// buffer inside `record`, and the end entry 'E'.
void table_bind(const RecordTable& t, void* record, FieldDesc* desc);

// The field called name, or nullptr.
const TableField* table_field(const RecordTable& t, const char* name);

// Describes a table that a fill function has bound to `record`: field i is
// called names[i] and takes its declarations from desc[i]. fields receives
// one entry per descriptor before the end entry; returns their number.
int table_describe(const FieldDesc* desc, const void* record, const char* const* names,
                   TableField* fields);
