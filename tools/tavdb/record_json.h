// One record as a JSON object: "_recno" and every field of its table by
// name, texts as strings (the stored bytes read as Latin-1), integers as
// numbers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/record_table.h"

using Json = nlohmann::ordered_json;

// A record variable of one table with its bound descriptor table. Texts
// given longer than their field allows are kept in room of their own, so
// that the engine sees them and refuses the record.
struct RecordBuffer {
  const RecordTable* table;
  std::vector<char> record;
  std::vector<FieldDesc> desc;
  std::vector<std::string> longTexts;
  explicit RecordBuffer(const RecordTable& t);
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;
  void clear();  // every field empty or 0, all texts back in the record
};

// Latin-1 bytes as UTF-8, and back: false when a character is not Latin-1
// (or is NUL) or the UTF-8 is malformed.
std::string latin1_to_utf8(const std::string& latin1);
bool utf8_to_latin1(const std::string& utf8, std::string* latin1);

// Parses one line of JSON: false with the reason in *why when it is no JSON,
// or when an object in it has the same member twice (which of the two is
// meant cannot be told).
bool json_parse_line(const std::string& line, Json* j, std::string* why);

Json record_to_json(const RecordBuffer& r, int32_t recNo);

// Fills r from an object: fields missing from it stay empty or 0, "_recno"
// is ignored. false with the reason in *why for anything that is not such a
// record: not an object, an unknown field, a text that is no Latin-1 string,
// an integer out of range for its field.
bool record_from_json(const Json& j, RecordBuffer* r, std::string* why);
