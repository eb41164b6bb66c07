// The message file "SYSTEM\e.tav": a record file under the product's root
// directory holding the texts of the task's own messages (numbers from 600),
// one record per line of text.
#pragma once

#include <cstdint>

#include "recfile/recfile.h"

// Name below the root directory, and the size of the work buffer the file is
// opened with.
inline constexpr char MSG_FILE_NAME[] = "SYSTEM\\e.tav";
inline constexpr int16_t MSG_WORK_SIZE = 200;

// Room of each field, terminator included.
enum : int16_t { MSG_KEY_SIZE = 12, MSG_NO_SIZE = 6, MSG_LINE_SIZE = 6, MSG_TEXT_SIZE = 71 };

// One line of a message. MsgKey (key 1, unique) is the message number and
// the line number in decimal separated by one blank ("612 0" is the first
// line of message 612); MsgLine is the line number again (0 for the first
// line); MsgNo is kept for the reader's benefit and not read by the service.
struct MsgRecord {
  char MsgKey[MSG_KEY_SIZE];
  char MsgNo[MSG_NO_SIZE];
  char MsgLine[MSG_LINE_SIZE];
  char MsgText[MSG_TEXT_SIZE];
};

// Fields of the table in stored order; MSG_TABLE_SIZE counts the end entry.
inline constexpr int MSG_FIELD_COUNT = 4;
inline constexpr int MSG_TABLE_SIZE = MSG_FIELD_COUNT + 1;
// "MsgKey", "MsgNo", "MsgLine", "MsgText": field n of the table is named
// msg_field_names[n].
extern const char* const msg_field_names[MSG_FIELD_COUNT];

// Fills table (MSG_TABLE_SIZE entries) with the field descriptors over rec:
// four text fields, MsgKey a unique key on index 1, and the end entry.
void msg_table(MsgRecord* rec, FieldDesc* table);

// The key of line `line` of message `number` ("%d %d") into key
// (MSG_KEY_SIZE).
void msg_key(char* key, int number, int line);
