// Opening, creating and closing a record file with a record table's layout.
#include "framework/table_file.h"

namespace {

// Open and create share one path that closes an earlier file, binds the fields, sizes the work
// buffer and calls the engine. The close must come first, because the assigns may reallocate
// memory the engine is still using.
int16_t start(TableFile* t, const RecordTable& table, void* record, const char* path, bool create) {
  table_file_close(t);
  t->fields.assign(static_cast<size_t>(table.count) + 1, FieldDesc{});
  table_bind(table, record, t->fields.data());
  t->work.assign(static_cast<size_t>(table.workSize), 0);
  int16_t r = create ? rec_create(&t->f, path, t->work.data(), table.workSize)
                     : rec_open(&t->f, path, t->work.data(), table.workSize);
  t->open = r == REC_OK;
  return r;
}

}  // namespace

TableFile::~TableFile() {
  table_file_close(this);
}

int16_t table_file_open(TableFile* t, const RecordTable& table, void* record, const char* path) {
  return start(t, table, record, path, false);
}

int16_t table_file_create(TableFile* t, const RecordTable& table, void* record, const char* path) {
  return start(t, table, record, path, true);
}

int16_t table_file_close(TableFile* t) {
  if (!t->open) return REC_OK;
  // Cleared before the engine call, so a failed close is not repeated by the destructor or the
  // next open.
  t->open = false;
  return rec_close(&t->f);
}
