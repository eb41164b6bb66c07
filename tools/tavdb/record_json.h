// One record as a JSON object: "_recno" and every field of its table by
// name, texts as strings (the stored bytes read as Latin-1), integers as
// numbers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/record_table.h"

using Json = nlohmann::ordered_json;

// A record variable of one table with its bound descriptor table.
struct RecordBuffer {
  const RecordTable* table;
  std::vector<char> record;
  std::vector<FieldDesc> desc;
  std::unordered_map<std::string, int> byName;  // field numbers
  explicit RecordBuffer(const RecordTable& t);
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;
  void clear();  // every field empty or 0
};

// Latin-1 bytes as UTF-8, and back: false when a character is not Latin-1
// (or is NUL) or the UTF-8 is malformed.
std::string latin1_to_utf8(const std::string& latin1);
bool utf8_to_latin1(const std::string& utf8, std::string* latin1);

Json record_to_json(const RecordBuffer& r, int32_t recNo);

// Fills r from one line of JSON, an object of the table's fields by name:
// fields missing from it stay empty or 0, "_recno" is ignored. false with
// the reason in *why for anything that is not such a record, naming the
// field and its limit: no JSON, not an object, a member given twice, an
// unknown field, a text that is no Latin-1 string or longer than its field
// holds ("S01: 4 characters, the field holds 3"), an integer out of range
// for its field. *key receives how the line names its record, also when it
// is refused: its key 1 field and value as given (S00 "NODE1"), or "" when
// it gives none (or gives it twice).
bool record_from_line(const std::string& line, RecordBuffer* r, std::string* key, std::string* why);

// The table's key 1 field (S00, MsgKey), or nullptr.
const TableField* key1_field(const RecordTable& t);
