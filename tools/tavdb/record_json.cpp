// Records to JSON and back.
#include "record_json.h"

#include <cstring>
#include <limits>
#include <set>

// Moves a record between its raw bytes, laid out by the table's offsets, and a JSON object. On
// input a line passes through json_parse_line and record_from_json into a RecordBuffer, whose desc
// the caller hands to the engine; on output the engine fills the buffer through desc and
// record_to_json reads its bytes. One buffer serves many records: callers clear it before an
// engine read, while record_from_json clears it itself. Texts are Latin-1 in the record and UTF-8
// in JSON.
RecordBuffer::RecordBuffer(const RecordTable& t)
    : table(&t),
      record(t.recordSize),
      desc(static_cast<size_t>(t.count) + 1),
      longTexts(static_cast<size_t>(t.count)) {
  clear();
}

void RecordBuffer::clear() {
  std::fill(record.begin(), record.end(), 0);
  table_bind(*table, record.data(), desc.data());
  // Emptied only after the rebinding, so that no descriptor still points into a string being
  // cleared.
  for (std::string& s : longTexts) s.clear();
}

std::string latin1_to_utf8(const std::string& latin1) {
  std::string out;
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The top two bits go into the first byte and the low six into the second: 0xE9 becomes 0xC3
      // 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool utf8_to_latin1(const std::string& utf8, std::string* latin1) {
  latin1->clear();
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      *latin1 += static_cast<char>(c);
      continue;
    }
    // Only the two-byte forms of U+0080 to U+00FF are Latin-1.
    if ((c != 0xC2 && c != 0xC3) || i + 1 >= utf8.size()) return false;
    unsigned char d = static_cast<unsigned char>(utf8[i + 1]);
    if ((d & 0xC0) != 0x80) return false;
    *latin1 += static_cast<char>(((c & 0x03) << 6) | (d & 0x3F));
    // Steps over the second byte of the pair: 0xC3 0xA9 gave (3 << 6) | 0x29 = 0xE9.
    ++i;
  }
  return true;
}

bool json_parse_line(const std::string& line, Json* j, std::string* why) {
  // The parser itself accepts a repeated member, so the callback keeps a set of names for each
  // object still open: {"a":1,"b":{"a":2}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> members;  // of each object being read
  std::string twice;
  Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      members.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!members.empty()) members.pop_back();
    } else if (event == Json::parse_event_t::key && !members.empty()) {
      const std::string& name = parsed.get_ref<const std::string&>();
      if (!members.back().insert(name).second && twice.empty()) twice = name;
    }
    return true;
  };
  try {
    *j = Json::parse(line, check);
  } catch (const Json::exception& e) {
    *why = std::string("bad JSON (") + e.what() + ")";
    return false;
  }
  if (!twice.empty()) {
    *why = "the member " + Json(twice).dump() + " is given twice";
    return false;
  }
  return true;
}

Json record_to_json(const RecordBuffer& r, int32_t recNo) {
  Json j;
  j["_recno"] = recNo;
  for (int i = 0; i < r.table->count; ++i) {
    const TableField& f = r.table->fields[i];
    const char* p = r.record.data() + f.offset;
    if (f.type == 'S') {
      // A text that fills its field may have no NUL, so the field's length bounds the search.
      j[f.name] = latin1_to_utf8(std::string(p, strnlen(p, static_cast<size_t>(f.length))));
    } else if (f.type == 'I') {
      int16_t v;
      memcpy(&v, p, sizeof v);
      j[f.name] = v;
    } else {
      int32_t v;
      memcpy(&v, p, sizeof v);
      j[f.name] = v;
    }
  }
  return j;
}

namespace {

template <typename T>
bool integer_value(const Json& v, T* out) {
  // Tested first because is_number_integer is true for unsigned values too, and one beyond int64_t
  // would change in the conversion below. For int16_t, 40000 exceeds 32767 and is refused.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  int64_t s = v.get<int64_t>();
  if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return false;
  *out = static_cast<T>(s);
  return true;
}

}  // namespace

bool record_from_json(const Json& j, RecordBuffer* r, std::string* why) {
  r->clear();
  if (!j.is_object()) {
    *why = "not a JSON object";
    return false;
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& name = it.key();
    if (name == "_recno") continue;
    const TableField* f = table_field(*r->table, name.c_str());
    if (f == nullptr) {
      *why = "no field \"" + name + "\" in the " + r->table->name + " table";
      return false;
    }
    // desc and longTexts run parallel to the table's fields, so the field's position indexes both.
    size_t i = static_cast<size_t>(f - r->table->fields);
    char* p = r->record.data() + f->offset;
    const Json& v = it.value();
    if (f->type == 'S') {
      std::string text;
      if (!v.is_string() || !utf8_to_latin1(v.get<std::string>(), &text)) {
        *why = "field " + name + " is not a text of Latin-1 characters";
        return false;
      }
      // With length 10, nine characters and the NUL fit. A text of ten goes to longTexts and its
      // descriptor points there, so nothing is written past the field.
      if (text.size() < static_cast<size_t>(f->length)) {
        memcpy(p, text.c_str(), text.size() + 1);
      } else {
        r->longTexts[i] = text;
        r->desc[i].buffer = r->longTexts[i].data();
      }
    } else if (f->type == 'I') {
      int16_t n;
      if (!integer_value(v, &n)) {
        *why = "field " + name + " is not a 16-bit integer";
        return false;
      }
      memcpy(p, &n, sizeof n);
    } else {
      int32_t n;
      if (!integer_value(v, &n)) {
        *why = "field " + name + " is not a 32-bit integer";
        return false;
      }
      memcpy(p, &n, sizeof n);
    }
  }
  return true;
}
