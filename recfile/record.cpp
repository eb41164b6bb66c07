// Record file engine: the record layer — positioning the current record on a
// user key (rec_find), moving it along an index (rec_move), and reading it
// into the caller's variables (rec_read): both checksums, then unpacking.
#include <cstring>

#include "damage.h"
#include "recfile_internal.h"

int16_t rec_find(RecFile* f, int16_t keyNo, const char* key, int16_t /*keyType*/, int16_t mode) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (keyNo < 1 || keyNo > IX_MAX || mode < REC_FIND_EQ || mode > REC_FIND_LE) {
    return f->status = REC_EPARAM;
  }
  if (op_begin_read(f) != REC_OK) return f->status = REC_EFILELOCK;
  f->keyNo = keyNo;
  f->key = key;
  f->recNo = 0;
  f->data = nullptr;
  f->dataLen = 0;
  int16_t r = ix_find(f);
  int16_t result;
  if (r < REC_NOT_FOUND) {
    result = r;
  } else {
    switch (mode) {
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
  if (op_end_read(f) != REC_OK) result = REC_EFILELOCK;
  return f->status = result;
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
  return f->status = r;
}

// Walks the stored fields of a packed record of len bytes. With `copy` the
// values go into the table's variables; without it the record is only
// checked: every field number inside the table, every value inside the
// record and inside its variable. 0 or -21.
static int16_t unpack_fields(const uint8_t* rec, int len, FieldDesc* table, int fields, bool copy) {
  int off = 5;
  for (;;) {
    if (off + 2 > len) return REC_ECHECKSUM;
    uint16_t n = getu16(rec + off);
    off += 2;
    if (n == 0xFFFF) return REC_OK;
    if (n >= fields) return REC_ECHECKSUM;
    FieldDesc& d = table[n];
    int size;
    if (d.type == 'B') {
      if (off + 2 > len) return REC_ECHECKSUM;
      size = getu16(rec + off);
      off += 2;
      if (size > d.length) return REC_ECHECKSUM;
    } else if (d.type == 'S') {
      const void* nul = memchr(rec + off, 0, static_cast<size_t>(len - off));
      if (nul == nullptr) return REC_ECHECKSUM;
      size = static_cast<int>(static_cast<const uint8_t*>(nul) - (rec + off)) + 1;
    } else {
      size = type_size(d.type);
      if (size == 0) return REC_ECHECKSUM;
    }
    if (off + size > len) return REC_ECHECKSUM;
    if (copy && d.buffer != nullptr) {
      if (d.type == 'B') {
        memcpy(d.buffer, rec + off, static_cast<size_t>(size));
      } else if (d.type == 'S') {
        int n = size - 1 < d.length - 1 ? size - 1 : d.length - 1;
        memcpy(d.buffer, rec + off, static_cast<size_t>(n));
        static_cast<char*>(d.buffer)[n] = 0;
      } else {
        memcpy(d.buffer, rec + off, static_cast<size_t>(size));
      }
    }
    if (copy && d.type == 'B') d.length = static_cast<int16_t>(size);
    off += size;
  }
}

// Unpacks a packed record of len bytes into the table's variables; the
// record's flag byte goes to *flag. 0, -20 or -21.
static int16_t unpack_record(const uint8_t* rec, int len, FieldDesc* table, uint8_t* flag) {
  if (len < 4 || rec == nullptr) return REC_ECHECKSUM;
  if (getu16(rec) != desc_checksum(table)) return REC_ETABLE;
  if (getu16(rec + 2) != data_checksum(rec + 4, len - 4)) return REC_ECHECKSUM;
  int fields = desc_count(table);
  int16_t r = unpack_fields(rec, len, table, fields, false);
  if (r != REC_OK) return r;
  for (int i = 0; i < fields; i++) {
    FieldDesc& d = table[i];
    if (d.buffer == nullptr || d.type == 'B') continue;
    if (d.type == 'S') {
      if (d.length > 0) static_cast<char*>(d.buffer)[0] = 0;
    } else {
      memset(d.buffer, 0, static_cast<size_t>(type_size(d.type)));
    }
  }
  *flag = rec[4];
  return unpack_fields(rec, len, table, fields, true);
}

static int16_t unpack(RecFile* f, FieldDesc* table) {
  if (f->totalLen > f->workSize) return REC_ECHECKSUM;
  return unpack_record(static_cast<const uint8_t*>(f->workBuf), f->totalLen, table, &f->recFlag);
}

int16_t rec_unpack(FieldDesc* table, const void* rec, int32_t len) {
  if (table == nullptr || rec == nullptr || len < 0) return REC_EPARAM;
  int16_t r = desc_check(table, false);
  if (r != REC_OK) return r;
  uint8_t flag;
  if (len > DATA_MAX) return REC_ECHECKSUM;
  return unpack_record(static_cast<const uint8_t*>(rec), static_cast<int>(len), table, &flag);
}

int16_t rec_read(RecFile* f, FieldDesc* table) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (table == nullptr) return f->status = REC_EPARAM;
  if (f->checkFields) {
    int16_t r = desc_check(table, false);
    if (r != REC_OK) return f->status = r;
  }
  if (op_begin_read(f) != REC_OK) return f->status = REC_EFILELOCK;
  if (f->lockedRecord != f->curRecord && f->lockedRecord != -1) {
    lock_release(f, IX_RECORDS);
    f->lockedRecord = -1;
  }
  f->compound = 1;
  int16_t r;
  if (f->curRecord == -1) {
    r = REC_ENOCURRENT;
  } else {
    f->keyNo = IX_RECORDS;
    f->key = "";
    f->recNo = f->curRecord;
    f->data = f->workBuf;
    f->dataLen = f->workSize;
    CursorSave saved;
    cursor_save(f, IX_RECORDS, &saved);
    r = ix_find(f);
    if (r != REC_OK) {
      // The records' cursor stays where it stood when there is no such record.
      cursor_restore(f, IX_RECORDS, saved);
      // A failure (a damaged file, a bad work buffer) is reported as such;
      // any other result means there is no such record.
      r = r < REC_NOT_FOUND ? r : REC_NOT_FOUND;
    } else {
      r = unpack(f, table);
    }
  }
  f->compound = 0;
  if (op_end_read(f) != REC_OK) r = REC_EFILELOCK;
  return f->status = r;
}
