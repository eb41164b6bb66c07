// Record file engine: the record layer — positioning the current record on a
// user key (rec_find), moving it along an index (rec_move), and reading it
// into the caller's variables (rec_read): both checksums, then unpacking.
#include <cassert>
#include <cstring>
#include <vector>

#include "damage.h"
#include "recfile_internal.h"

struct FindArgs {
  int16_t keyNo;
  const char* key;
  int16_t mode;
};

static int16_t find_body(RecFile* f, void* ctx) {
  const FindArgs& a = *static_cast<const FindArgs*>(ctx);
  f->keyNo = a.keyNo;
  f->key = a.key;
  f->recNo = 0;
  f->data = nullptr;
  f->dataLen = 0;
  int16_t r = ix_find(f);
  int16_t result;
  if (r < REC_NOT_FOUND) {
    result = r;
  } else {
    switch (a.mode) {
      case REC_FIND_EQ:
        result = r == REC_GREATER_RECNO ? REC_OK : REC_NOT_FOUND;
        break;
      case REC_FIND_GT:
        result = r == REC_GREATER_RECNO ? ix_next(f)
                 : r == REC_GREATER_KEY ? REC_OK
                                        : REC_NOT_FOUND;
        break;
      case REC_FIND_GE:
        result = r == REC_GREATER_RECNO ? REC_OK
                 : r == REC_GREATER_KEY ? REC_GREATER_KEY
                                        : REC_NOT_FOUND;
        break;
      case REC_FIND_LT:
        result = ix_prev(f);
        break;
      default:  // REC_FIND_LE
        if (r == REC_GREATER_RECNO) {
          result = REC_OK;
        } else {
          result = ix_prev(f);
          if (result == REC_OK) result = REC_PREVIOUS_KEY;
        }
        break;
    }
  }
  bool found = result == REC_OK || result == REC_GREATER_KEY || result == REC_PREVIOUS_KEY;
  f->curRecord = found ? f->recNo : -1;
  return result;
}

int16_t rec_find(RecFile* f, int16_t keyNo, const char* key, int16_t /*keyType*/, int16_t mode) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (keyNo < 1 || keyNo > IX_MAX || mode < REC_FIND_EQ || mode > REC_FIND_LE) {
    return f->status = REC_EPARAM;
  }
  FindArgs a{keyNo, key, mode};
  return f->status = read_run(f, keyNo, false, find_body, &a);
}

static int16_t move_body(RecFile* f, void* ctx) {
  int16_t cmd = *static_cast<const int16_t*>(ctx);
  int16_t r;
  switch (cmd) {
    case REC_MOVE_NEXT:
      r = ix_next(f);
      break;
    case REC_MOVE_PREV:
      r = ix_prev(f);
      break;
    case REC_MOVE_FIRST:
      r = ix_first(f);
      break;
    default:
      r = ix_last(f);
      break;
  }
  f->curRecord = r == REC_OK ? f->recNo : -1;
  return r;
}

int16_t rec_move(RecFile* f, int16_t keyNo, int16_t cmd) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (keyNo < 1 || keyNo > IX_MAX || cmd < REC_MOVE_NEXT || cmd > REC_MOVE_LAST) {
    return f->status = REC_EPARAM;
  }
  f->keyNo = keyNo;
  f->data = nullptr;
  f->dataLen = 0;
  int16_t r = read_run(f, keyNo, false, move_body, &cmd);
  if (r == REC_EFILELOCK) f->curRecord = -1;
  return f->status = r;
}

// A table's figures for unpacking: its descriptors before the end mark and
// their checksum.
struct TableFigures {
  int fields;
  uint16_t checksum;
};

// Copies one stored value (size bytes at v) into its variable (a text cut
// to the variable, a byte block's length taken), or, with v nullptr,
// clears the variable (a byte block stays as it is).
static inline void field_fill(FieldDesc& d, const uint8_t* v, int size) {
  auto* out = static_cast<uint8_t*>(d.buffer);
  switch (d.type) {
    case 'S':
      if (out != nullptr && d.length > 0) {
        int n = v == nullptr ? 0 : size - 1 < d.length - 1 ? size - 1 : d.length - 1;
        if (n > 0) memcpy(out, v, static_cast<size_t>(n));
        out[n] = 0;
      }
      break;
    case 'B':
      if (v != nullptr) {
        d.length = static_cast<int16_t>(size);
        if (out != nullptr) memcpy(out, v, static_cast<size_t>(size));
      }
      break;
    case 'D':
      if (out != nullptr) v != nullptr ? memcpy(out, v, 8) : memset(out, 0, 8);
      break;
    case 'F':
    case 'L':
      if (out != nullptr) v != nullptr ? memcpy(out, v, 4) : memset(out, 0, 4);
      break;
    default:  // 'H', 'I'
      if (out != nullptr) v != nullptr ? memcpy(out, v, 2) : memset(out, 0, 2);
      break;
  }
}

// Unpacks a packed record of len bytes into the table's variables; the
// record's flag byte goes to *flag. 0, -20 or -21; on a failure no
// variable has changed.
static int16_t unpack_record(const uint8_t* rec, int len, FieldDesc* table, const TableFigures& t,
                             uint8_t* flag) {
  if (len < 4 || rec == nullptr) return REC_ECHECKSUM;
  if (getu16(rec) != t.checksum) return REC_ETABLE;
  if (getu16(rec + 2) != data_checksum(rec + 4, len - 4)) return REC_ECHECKSUM;
  // Every stored field checked before a variable changes: its number inside
  // the table, its value inside the record, a byte block inside its
  // variable (packed_field_next's rules, here in line).
  constexpr int kMost = 128;
  struct Value {
    uint16_t number, off, size;
  } got[kMost];
  int n = 0, last = -1;
  bool ascending = true;
  int off = 5;
  for (;;) {
    if (off + 2 > len) return REC_ECHECKSUM;
    uint16_t number = getu16(rec + off);
    off += 2;
    if (number == 0xFFFF) break;
    if (number >= t.fields) return REC_ECHECKSUM;
    const FieldDesc& d = table[number];
    int size;
    switch (d.type) {
      case 'S': {
        const void* nul = memchr(rec + off, 0, static_cast<size_t>(len - off));
        if (nul == nullptr) return REC_ECHECKSUM;
        size = static_cast<int>(static_cast<const uint8_t*>(nul) - (rec + off)) + 1;
        break;
      }
      case 'B':
        if (off + 2 > len) return REC_ECHECKSUM;
        size = getu16(rec + off);
        off += 2;
        if (size > d.length) return REC_ECHECKSUM;
        break;
      case 'D':
        size = 8;
        break;
      case 'F':
      case 'L':
        size = 4;
        break;
      case 'H':
      case 'I':
        size = 2;
        break;
      default:
        return REC_ECHECKSUM;
    }
    if (off + size > len) return REC_ECHECKSUM;
    if (n < kMost) got[n] = {number, static_cast<uint16_t>(off), static_cast<uint16_t>(size)};
    n++;
    ascending = ascending && number > last;
    last = number;
    off += size;
  }
  *flag = rec[4];
  if (ascending && n <= kMost) {
    // Fields are stored in table order: one pass fills or clears each.
    int j = 0;
    for (int i = 0; i < t.fields; i++) {
      if (j < n && got[j].number == i) {
        field_fill(table[i], rec + got[j].off, got[j].size);
        j++;
      } else {
        field_fill(table[i], nullptr, 0);
      }
    }
    assert(j == n);  // every stored field went to its variable
    return REC_OK;
  }
  for (int i = 0; i < t.fields; i++) field_fill(table[i], nullptr, 0);
  off = 5;
  PackedField pf;
  while (packed_field_next(rec, len, table, t.fields, &off, &pf) == 1)
    field_fill(table[pf.number], pf.value, pf.size);
  return REC_OK;
}

int16_t rec_unpack(FieldDesc* table, const void* rec, int32_t len) {
  if (table == nullptr || rec == nullptr || len < 0) return REC_EPARAM;
  int16_t r = desc_check(table, false);
  if (r != REC_OK) return r;
  uint8_t flag;
  if (len > DATA_MAX) return REC_ECHECKSUM;
  TableFigures t{desc_count(table), desc_checksum(table)};
  return unpack_record(static_cast<const uint8_t*>(rec), static_cast<int>(len), table, t, &flag);
}

namespace {

// The table rec_read checked last: its address, a copy of its descriptors
// and end mark (whose members a check and an unpack read) and its figures. A table at that address
// whose descriptors are byte for byte the copy needs no check again: the checks of a read (types,
// key declarations, key numbers, and that each text variable holds a text that fits) hold for what
// an earlier read with it left in its variables.
struct TableMemo {
  const FieldDesc* table = nullptr;
  std::vector<FieldDesc> copy;
  TableFigures figures{};
  bool hasBytes = false;  // a 'B' field: a read changes its length
};
TableMemo g_table;

bool table_known(const FieldDesc* table) {
  const TableMemo& m = g_table;
  return m.table == table && memcmp(table, m.copy.data(), m.copy.size() * sizeof(FieldDesc)) == 0;
}

void table_remember(const FieldDesc* table) {
  TableMemo& m = g_table;
  int n = desc_count(table);
  m.table = table;
  m.copy.assign(table, table + n + 1);  // with the end mark
  m.figures = {n, desc_checksum(table)};
  m.hasBytes = false;
  for (int i = 0; i < n; i++) m.hasBytes = m.hasBytes || table[i].type == 'B';
}

// The record's data entry into the work buffer.
int16_t read_body(RecFile* f, void*) {
  if (f->lockedRecord != f->curRecord && f->lockedRecord != -1) {
    lock_release(f, IX_RECORDS);
    f->lockedRecord = -1;
  }
  if (f->curRecord == -1) return REC_ENOCURRENT;
  f->compound = 1;
  f->keyNo = IX_RECORDS;
  f->key = "";
  f->recNo = f->curRecord;
  f->data = f->workBuf;
  f->dataLen = f->workSize;
  CursorSave saved;
  cursor_save(f, IX_RECORDS, &saved);
  int16_t r = ix_find(f);
  f->compound = 0;
  if (r != REC_OK) {
    // The records' cursor stays where it stood when there is no such record.
    cursor_restore(f, IX_RECORDS, saved);
    // A failure (a damaged file, a bad work buffer) is reported as such;
    // any other result means there is no such record.
    return r < REC_NOT_FOUND ? r : REC_NOT_FOUND;
  }
  return REC_OK;
}

}  // namespace

// The figures of a table for a read (0), or the failure of its check.
static int16_t read_table(RecFile* f, FieldDesc* table, TableFigures* t) {
  if (f->checkFields && table_known(table)) {
    *t = g_table.figures;
    return REC_OK;
  }
  if (f->checkFields) {
    int16_t r = desc_check(table, false);
    if (r != REC_OK) return r;
    table_remember(table);
  }
  *t = {desc_count(table), desc_checksum(table)};
  return REC_OK;
}

// Unpacks the record the work buffer holds (totalLen bytes) into the table.
static int16_t read_unpack(RecFile* f, FieldDesc* table, const TableFigures& t) {
  int16_t r = f->totalLen > f->workSize ? REC_ECHECKSUM
                                        : unpack_record(static_cast<const uint8_t*>(f->workBuf),
                                                        f->totalLen, table, t, &f->recFlag);
  if (g_table.hasBytes && g_table.table == table) g_table.copy.assign(table, table + t.fields + 1);
  return r;
}

int16_t rec_read(RecFile* f, FieldDesc* table) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (table == nullptr) return f->status = REC_EPARAM;
  TableFigures t;
  int16_t r = read_table(f, table, &t);
  if (r != REC_OK) return f->status = r;
  r = read_run(f, IX_RECORDS, false, read_body, nullptr);
  if (r == REC_OK) r = read_unpack(f, table, t);
  return f->status = r;
}

namespace {

// A positioning (find or move) and the read of the record it reached.
struct ThenRead {
  int16_t (*position)(RecFile*, void*);
  void* args;
  int16_t found;  // the positioning's result
};

int16_t then_read_body(RecFile* f, void* ctx) {
  ThenRead& t = *static_cast<ThenRead*>(ctx);
  t.found = t.position(f, t.args);
  if (f->curRecord == -1) return t.found;
  return read_body(f, nullptr);
}

// Runs a positioning and the read as one operation: the read's failure, or
// else the positioning's result.
int16_t position_and_read(RecFile* f, int16_t k, FieldDesc* table, ThenRead* t) {
  TableFigures figures;
  int16_t r = read_table(f, table, &figures);
  if (r != REC_OK) return f->status = r;
  r = read_run(f, k, false, then_read_body, t);
  if (r == REC_EFILELOCK || f->curRecord == -1) return f->status = r;
  if (r == REC_OK) r = read_unpack(f, table, figures);
  return f->status = r != REC_OK ? r : t->found;
}

}  // namespace

int16_t rec_find_read(RecFile* f, int16_t keyNo, const char* key, int16_t /*keyType*/, int16_t mode,
                      FieldDesc* table) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (keyNo < 1 || keyNo > IX_MAX || mode < REC_FIND_EQ || mode > REC_FIND_LE || table == nullptr) {
    return f->status = REC_EPARAM;
  }
  FindArgs a{keyNo, key, mode};
  ThenRead t{find_body, &a, REC_NOT_FOUND};
  return position_and_read(f, keyNo, table, &t);
}

int16_t rec_move_read(RecFile* f, int16_t keyNo, int16_t cmd, FieldDesc* table) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (keyNo < 1 || keyNo > IX_MAX || cmd < REC_MOVE_NEXT || cmd > REC_MOVE_LAST ||
      table == nullptr) {
    return f->status = REC_EPARAM;
  }
  f->keyNo = keyNo;
  f->data = nullptr;
  f->dataLen = 0;
  ThenRead t{move_body, &cmd, REC_NOT_FOUND};
  int16_t r = position_and_read(f, keyNo, table, &t);
  if (r == REC_EFILELOCK) f->curRecord = -1;
  return r;
}
