// tavdb's record tables, taken from the framework.
#include "tables.h"

#include "framework/msgfile.h"
#include "framework/system_record.h"

namespace {

// The message file's table as the framework binds it, described by name.
RecordTable message_record_table() {
  static MsgRecord rec;
  static FieldDesc desc[MSG_TABLE_SIZE];
  static TableField fields[MSG_FIELD_COUNT];
  msg_table(&rec, desc);
  int n = table_describe(desc, &rec, msg_field_names, fields);
  return RecordTable{"message", fields, n, sizeof(MsgRecord), MSG_WORK_SIZE};
}

}  // namespace

const RecordTable* tavdb_table(const std::string& name) {
  static const RecordTable message = message_record_table();
  if (name == "system") return &system_table;
  if (name == "message") return &message;
  return nullptr;
}
