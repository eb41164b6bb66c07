// Packing the non-key fields of a record into the SQLite side's blob.
#include "row_codec.h"

#include <cstring>

namespace {

// Turns the bound record's non-key fields into a compact blob and back, with the descriptor table
// up to its 'E' entry steering both directions. A field's number is its index in that table, so a
// blob can be read only with a table in the same order. Packing skips empty fields, which is why
// unpacking clears the non-key fields before it fills in those present.
bool is_key(const FieldDesc& d) {
  return d.keyType != 'N';
}

// The low byte goes first: field 58 is stored as 58, 0, and 300 as 44, 1.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

size_t value_size(const FieldDesc& d) {
  switch (d.type) {
    case 'I':
      return 2;
    case 'L':
      return 4;
    default:
      return 0;
  }
}

bool is_empty(const FieldDesc& d) {
  if (d.type == 'S') return static_cast<const char*>(d.buffer)[0] == '\0';
  uint8_t zero[4] = {};
  return memcmp(d.buffer, zero, value_size(d)) == 0;
}

}  // namespace

size_t row_pack(const FieldDesc* table, uint8_t* out, size_t cap) {
  size_t n = 0;
  for (int i = 0; table[i].type != 'E'; i++) {
    const FieldDesc& d = table[i];
    if (d.type != 'S' && d.type != 'I' && d.type != 'L') return 0;
    if (is_key(d) || is_empty(d)) continue;
    size_t size =
        d.type == 'S' ? strnlen(static_cast<const char*>(d.buffer), d.length) + 1 : value_size(d);
    if (n + 2 + size > cap) return 0;
    put16(out + n, static_cast<uint16_t>(i));
    memcpy(out + n + 2, d.buffer, size);
    if (d.type == 'S') out[n + 2 + size - 1] = '\0';
    n += 2 + size;
  }
  if (n + 2 > cap) return 0;
  put16(out + n, 0xFFFF);
  return n + 2;
}

bool row_unpack(const uint8_t* blob, size_t len, FieldDesc* table) {
  int count = 0;
  for (; table[count].type != 'E'; count++) {
    FieldDesc& d = table[count];
    if (is_key(d)) continue;
    if (d.type == 'S')
      static_cast<char*>(d.buffer)[0] = '\0';
    else
      memset(d.buffer, 0, value_size(d));
  }
  size_t pos = 0;
  while (pos + 2 <= len) {
    uint16_t field = get16(blob + pos);
    pos += 2;
    // The terminator must be the last thing in the blob, so trailing bytes make it damaged.
    if (field == 0xFFFF) return pos == len;
    if (field >= count || is_key(table[field])) return false;
    FieldDesc& d = table[field];
    if (d.type == 'S') {
      const void* nul = memchr(blob + pos, '\0', len - pos);
      if (nul == nullptr) return false;
      size_t size = static_cast<const uint8_t*>(nul) - (blob + pos) + 1;
      if (size > static_cast<size_t>(d.length)) return false;
      memcpy(d.buffer, blob + pos, size);
      pos += size;
    } else {
      size_t size = value_size(d);
      // A size of 0 means a field type without a fixed width, which cannot be read here.
      if (size == 0 || pos + size > len) return false;
      memcpy(d.buffer, blob + pos, size);
      pos += size;
    }
  }
  return false;
}
