// Record tables: binding a table's fields to a record variable.
#include "framework/record_table.h"

#include <cstring>

// Translates between offsets and pointers: table_bind adds each field's offset to a record's
// address, and table_describe subtracts that address again, so it needs the same record the
// descriptors were bound to. The 'E' entry written after the last field is what ends
// table_describe's loop.
void table_bind(const RecordTable& t, void* record, FieldDesc* desc) {
  char* base = static_cast<char*>(record);
  for (int i = 0; i < t.count; ++i) {
    const TableField& f = t.fields[i];
    desc[i] = FieldDesc{f.type, f.keyType, f.keyKind, f.length, f.keyNo, base + f.offset};
  }
  desc[t.count] = FieldDesc{'E', 'N', 'N', 0, 0, nullptr};
}

// The comparison is case-sensitive: "s00" does not find "S00".
const TableField* table_field(const RecordTable& t, const char* name) {
  for (int i = 0; i < t.count; ++i)
    if (strcmp(t.fields[i].name, name) == 0) return &t.fields[i];
  return nullptr;
}

int table_describe(const FieldDesc* desc, const void* record, const char* const* names,
                   TableField* fields) {
  const char* base = static_cast<const char*>(record);
  int n = 0;
  // Neither names nor fields is bounds-checked; both need an entry per descriptor before 'E'.
  for (; desc[n].type != 'E'; ++n) {
    const FieldDesc& d = desc[n];
    fields[n] = TableField{names[n],
                           d.type,
                           d.keyType,
                           d.keyKind,
                           d.length,
                           d.keyNo,
                           static_cast<size_t>(static_cast<const char*>(d.buffer) - base)};
  }
  return n;
}
