// Records to JSON and back.
#include "record_json.h"

#include <array>
#include <cstdint>
#include <cstring>

RecordBuffer::RecordBuffer(const RecordTable& t)
    : table(&t), record(t.recordSize), desc(static_cast<size_t>(t.count) + 1) {
  table_bind(t, record.data(), desc.data());
  for (int i = 0; i < t.count; ++i) byName[t.fields[i].name] = i;
}

void RecordBuffer::clear() {
  memset(record.data(), 0, record.size());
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
  size_t plain = 0;  // ASCII as it stands
  while (plain < utf8.size() && static_cast<unsigned char>(utf8[plain]) - 1u < 0x7Fu) ++plain;
  if (plain == utf8.size()) {
    latin1->assign(utf8);
    return true;
  }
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
    ++i;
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

// Reads one line as the parser meets it, straight into the record: the
// first problem is kept and the reading goes on, so that the key of a
// refused line is known.
struct LineReader : nlohmann::json_sax<Json> {
  RecordBuffer& r;
  const TableField* key1;
  std::string keyWords;  // how the line names its record
  std::string problem;   // the first
  std::string syntax;    // the parser's, which ends the reading
  int depth = 0;
  bool object = false;                // the line is an object
  const TableField* field = nullptr;  // whose value comes next, at depth 1
  bool skip = false;                  // the next value at depth 1 is not taken
  std::vector<bool> seen;
  int lastField = -1;  // the field named last
  bool recnoSeen = false;

  explicit LineReader(RecordBuffer& rb)
      : r(rb), key1(key1_field(*rb.table)), seen(static_cast<size_t>(rb.table->count), false) {}

  void note(const std::string& text) {
    if (problem.empty()) problem = text;
  }
  // A value at depth 0 or 1; false: not taken (nested, or no field).
  bool top_value() {
    if (depth == 0) {
      note("not a JSON object");
      return false;
    }
    return depth == 1 && !skip && field != nullptr;
  }
  std::string range() const {
    return field->type == 'I' ? "-32768 to 32767" : "-2147483648 to 2147483647";
  }
  void not_text() { note(std::string(field->name) + ": not a text of Latin-1 characters"); }
  // A value that is no integer, as given, for an I or L field.
  void not_integer(const std::string& given) {
    note(std::string(field->name) + ": " + given + " is not an integer from " + range());
  }
  void put_integer(int64_t n, bool fits) {
    if (field->type == 'S') return not_text();
    bool small = field->type == 'I';
    if (!fits || n < (small ? INT16_MIN : INT32_MIN) || n > (small ? INT16_MAX : INT32_MAX))
      return not_integer(fits ? std::to_string(n) : "a number that large");
    char* p = r.record.data() + field->offset;
    if (small) {
      int16_t v = static_cast<int16_t>(n);
      memcpy(p, &v, sizeof v);
    } else {
      int32_t v = static_cast<int32_t>(n);
      memcpy(p, &v, sizeof v);
    }
  }
  // Neither a text nor an integer: null, true, false, a fraction, an
  // object or an array, as given.
  bool other(const std::string& given) {
    if (!top_value()) return true;
    if (field->type == 'S') {
      not_text();
    } else {
      not_integer(given);
    }
    return true;
  }
  bool null() override { return other("null"); }
  bool boolean(bool val) override { return other(val ? "true" : "false"); }
  bool number_integer(number_integer_t val) override {
    if (top_value()) put_integer(val, true);
    return true;
  }
  bool number_unsigned(number_unsigned_t val) override {
    if (top_value())
      put_integer(static_cast<int64_t>(val), val <= static_cast<uint64_t>(INT64_MAX));
    return true;
  }
  bool number_float(number_float_t, const string_t& given) override { return other(given); }
  bool binary(binary_t&) override { return other("binary data"); }
  bool string(string_t& val) override {
    if (!top_value()) return true;
    if (field->type != 'S') {
      not_integer(Json(val).dump());
      return true;
    }
    if (!utf8_to_latin1(val, &text)) return not_text(), true;
    if (field == key1) keyWords = std::string(field->name) + " " + Json(val).dump();
    put_text(text.data(), text.size());
    return true;
  }
  // A text of printable ASCII characters as the line gives it (no escapes).
  void plain_text(const char* p, size_t n) {
    if (!top_value()) return;
    std::string quoted = field == key1 || field->type != 'S' ? "\"" + std::string(p, n) + "\"" : "";
    if (field->type != 'S') return not_integer(quoted);
    if (field == key1) keyWords = std::string(field->name) + " " + quoted;
    put_text(p, n);
  }
  // Latin-1 text for the text field in hand.
  void put_text(const char* latin1, size_t n) {
    size_t room = field->length > 0 ? static_cast<size_t>(field->length) - 1 : 0;
    if (n > room) {
      note(std::string(field->name) + ": " + std::to_string(n) + " characters, the field holds " +
           std::to_string(room));
      return;
    }
    char* to = r.record.data() + field->offset;
    memcpy(to, latin1, n);
    to[n] = 0;
  }
  std::string text;  // a text as Latin-1, room kept from line to line
  bool nested(bool isObject) {
    if (depth == 0 && isObject) {
      object = true;
    } else {
      other(isObject ? "an object" : "an array");
    }
    ++depth;
    return true;
  }
  bool start_object(std::size_t) override { return nested(true); }
  bool start_array(std::size_t) override { return nested(false); }
  bool end_object() override {
    --depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool key(string_t& name) override { return key_span(name.data(), name.size()); }
  bool key_span(const char* name, size_t n) {
    if (depth != 1) return true;
    field = nullptr;
    skip = false;
    if (n == 6 && memcmp(name, "_recno", 6) == 0) {
      if (recnoSeen) note("the member \"_recno\" is given twice");
      recnoSeen = true;
      skip = true;
      return true;
    }
    // Lines mostly give the fields in the table's order: the one after the
    // last is tried first.
    int next = lastField + 1;
    if (next < r.table->count && strncmp(r.table->fields[next].name, name, n) == 0 &&
        r.table->fields[next].name[n] == 0)
      return take(next);
    std::string whole(name, n);
    auto it = r.byName.find(whole);
    if (it == r.byName.end()) {
      note("no field " + Json(whole).dump() + " in the " + r.table->name + " table");
      skip = true;
      return true;
    }
    return take(it->second);
  }
  // Field i's value comes next.
  bool take(int n) {
    size_t i = static_cast<size_t>(n);
    lastField = n;
    if (seen[i]) {
      note("the member " + Json(r.table->fields[i].name).dump() + " is given twice");
      if (&r.table->fields[i] == key1) {
        keyWords.clear();
        key1 = nullptr;  // which of the two names the record cannot be told
      }
      skip = true;
      return true;
    }
    seen[i] = true;
    field = &r.table->fields[i];
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    syntax = std::string("bad JSON (") + ex.what() + ")";
    return false;
  }
};

// Characters a text may hold as they stand: printable ASCII but '"' and
// '\\'.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// The common line read without the general parser: one object whose
// members are texts of printable ASCII without escapes, or integers,
// handed to the reader as the parser would hand them. false, having
// handed over nothing that counts, for anything else: the general parser
// reads such a line (and names what is wrong with it).
bool read_plain(const std::string& line, LineReader& rd) {
  const char* p = line.data();
  const char* end = p + line.size();
  auto ws = [&] {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
  };
  // A text: *plain when it is printable ASCII without escapes (then
  // [*from, p - 1) is it), else its characters in *out, of the escapes only
  // the one-character ones.
  auto text = [&](const char** from, bool* plain, std::string* out) {
    if (p >= end || *p != '"') return false;
    ++p;
    *from = p;
    while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
    *plain = p < end && *p == '"';
    if (*plain) {
      ++p;
      return true;
    }
    out->assign(*from, p);
    while (p < end && *p != '"') {
      const char* run = p;
      while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
      out->append(run, p);
      if (p >= end || *p == '"') break;
      unsigned char c = static_cast<unsigned char>(*p++);
      if (c != '\\' || p >= end) return false;
      switch (*p++) {
        case '"':
          c = '"';
          break;
        case '\\':
          c = '\\';
          break;
        case '/':
          c = '/';
          break;
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        default:
          return false;
      }
      out->push_back(static_cast<char>(c));
    }
    if (p >= end) return false;
    ++p;
    return true;
  };
  std::string name, value;
  ws();
  if (p >= end || *p != '{') return false;
  ++p;
  rd.nested(true);
  ws();
  if (p < end && *p == '}') {
    ++p;
  } else {
    for (;;) {
      ws();
      const char* from = nullptr;
      bool plain = false;
      if (!text(&from, &plain, &name)) return false;
      if (plain) {
        rd.key_span(from, static_cast<size_t>(p - 1 - from));
      } else {
        rd.key(name);
      }
      ws();
      if (p >= end || *p != ':') return false;
      ++p;
      ws();
      if (p < end && *p == '"') {
        if (!text(&from, &plain, &value)) return false;
        if (plain) {
          rd.plain_text(from, static_cast<size_t>(p - 1 - from));
        } else {
          rd.string(value);
        }
      } else {
        bool minus = p < end && *p == '-';
        if (minus) ++p;
        const char* digits = p;
        int64_t n = 0;
        while (p < end && *p >= '0' && *p <= '9') n = n * 10 + (*p++ - '0');
        size_t len = static_cast<size_t>(p - digits);
        if (len == 0 || len > 18 || (len > 1 && *digits == '0')) return false;
        if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
        rd.number_integer(minus ? -n : n);
      }
      ws();
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      if (p < end && *p == '}') {
        ++p;
        break;
      }
      return false;
    }
  }
  rd.end_object();
  ws();
  return p == end;
}

}  // namespace

bool record_from_line(const std::string& line, RecordBuffer* r, std::string* key,
                      std::string* why) {
  r->clear();
  LineReader plain(*r);
  if (read_plain(line, plain) && plain.problem.empty()) {
    *key = plain.keyWords;
    return true;
  }
  // Anything unusual, and every refusal, through the general parser.
  r->clear();
  LineReader reader(*r);
  bool parsed = Json::sax_parse(line, &reader);
  *key = reader.keyWords;
  if (!parsed || !reader.syntax.empty()) {
    *why = reader.syntax.empty() ? "bad JSON" : reader.syntax;
    return false;
  }
  if (!reader.object && reader.problem.empty()) reader.problem = "not a JSON object";
  if (!reader.problem.empty()) {
    *why = reader.problem;
    return false;
  }
  return true;
}

const TableField* key1_field(const RecordTable& t) {
  for (int i = 0; i < t.count; ++i)
    if (t.fields[i].keyType != 'N' && t.fields[i].keyNo == 1) return &t.fields[i];
  return nullptr;
}
