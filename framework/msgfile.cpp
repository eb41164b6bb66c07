// The message file's field table and keys.
#include "framework/msgfile.h"

#include <cstdio>
#include <cstring>

// Binds the message file's fields to a caller's record and builds its lookup keys. The names
// follow the descriptors' order, so one index serves both.
const char* const msg_field_names[MSG_FIELD_COUNT] = {"MsgKey", "MsgNo", "MsgLine", "MsgText"};

void msg_table(MsgRecord* rec, FieldDesc* table) {
  const FieldDesc t[MSG_TABLE_SIZE] = {
      {'S', 'S', 'U', MSG_KEY_SIZE, 1, rec->MsgKey},
      {'S', 'N', 'N', MSG_NO_SIZE, 0, rec->MsgNo},
      {'S', 'N', 'N', MSG_LINE_SIZE, 0, rec->MsgLine},
      {'S', 'N', 'N', MSG_TEXT_SIZE, 0, rec->MsgText},
      {'E', 'N', 'N', 0, 0, nullptr},
  };
  memcpy(table, t, sizeof t);
}

// Two 16-bit values just fit, as in "32767 32767"; longer keys are cut.
void msg_key(char* key, int number, int line) {
  snprintf(key, MSG_KEY_SIZE, "%d %d", number, line);
}
