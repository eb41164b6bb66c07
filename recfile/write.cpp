// Record file engine: the record layer's writes — handing out and taking
// back record numbers (the free list in index 18), packing the caller's
// variables into a record, storing and removing a record's key entries, and
// adding, replacing and deleting whole records.
#include <cstring>

#include "recfile_internal.h"

int packed_field_next(const uint8_t* rec, int len, const FieldDesc* table, int fields, int* off,
                      PackedField* pf) {
  int o = *off;
  if (o + 2 > len) return -1;
  uint16_t n = getu16(rec + o);
  o += 2;
  if (n == 0xFFFF) {
    *off = o;
    return 0;
  }
  if (n >= fields) return -1;
  const FieldDesc& d = table[n];
  int size;
  if (d.type == 'B') {
    if (o + 2 > len) return -1;
    size = getu16(rec + o);
    o += 2;
  } else if (d.type == 'S') {
    const void* nul = memchr(rec + o, 0, static_cast<size_t>(len > o ? len - o : 0));
    if (nul == nullptr) return -1;
    size = static_cast<int>(static_cast<const uint8_t*>(nul) - (rec + o)) + 1;
  } else {
    size = type_size(d.type);
    if (size == 0) return -1;
  }
  if (o + size > len) return -1;
  pf->number = n;
  pf->value = rec + o;
  pf->size = size;
  *off = o + size;
  return 1;
}

// Key characters of a stored key value: its bytes up to the first NUL, cut
// at `most` characters; one character more than a key may have is kept, so
// that an over-long value is refused by the entry layer.
static void key_chars(const PackedField& pf, int most, char* out) {
  int limit = most < KEY_MAX_CHARS + 1 ? most : KEY_MAX_CHARS + 1;
  int n = 0;
  while (n < pf.size && n < limit && pf.value[n] != 0) {
    out[n] = static_cast<char>(pf.value[n]);
    n++;
  }
  out[n] = 0;
}

// Entry-layer parameters for a key or record entry without data.
static void params(RecFile* f, int k, const char* key, int32_t recNo) {
  f->keyNo = static_cast<int16_t>(k);
  f->key = key;
  f->recNo = recNo;
  f->data = nullptr;
  f->dataLen = 0;
}

int32_t recno_alloc(RecFile* f) {
  params(f, IX_FREE, "", 0);
  if (ix_first(f) == REC_OK) {
    int32_t n = f->recNo;
    f->keyNo = IX_FREE;
    ix_lock(f);
    // A number whose free entry stays would be handed out twice.
    if (ix_delete_current(f) == REC_OK) return n;
  }
  int32_t n = f->nextRecNo;
  if (f->nextRecNo < INT32_MAX) f->nextRecNo++;
  if (f->writeMode >= 1) {
    if (hdr_write(f) != REC_OK) f->headerDirty = 1;
  } else {
    f->headerDirty = 1;
  }
  return n;
}

int16_t recno_free(RecFile* f, int32_t recNo) {
  params(f, IX_FREE, "", recNo);
  return ix_insert(f, REC_INS_NEW);
}

int16_t rec_pack(RecFile* f, const FieldDesc* table) {
  uint8_t* b = static_cast<uint8_t*>(f->workBuf);
  int cap = f->workSize;
  if (b == nullptr || cap < 7) return REC_NOT_FOUND;
  put16(b, desc_checksum(table));
  b[4] = f->recFlag;
  int off = 5;
  for (int i = 0; table[i].type != 'E'; i++) {
    const FieldDesc& d = table[i];
    const uint8_t* v = static_cast<const uint8_t*>(d.buffer);
    bool key = d.keyType != 'N';
    int size = type_size(d.type);
    bool store;
    uint8_t zero[8] = {0};
    if (v == nullptr) v = zero;
    switch (d.type) {
      case 'B':
        size = d.length > 0 && d.buffer != nullptr ? d.length : 0;
        store = key || size > 0;
        break;
      case 'S':
        size = static_cast<int>(strnlen(
                   reinterpret_cast<const char*>(v),
                   d.buffer != nullptr && d.length > 0 ? static_cast<size_t>(d.length) : 0)) +
               1;
        store = key || size > 1;
        break;
      case 'D': {
        double x;
        memcpy(&x, v, sizeof x);
        store = key || x != 0.0;
        break;
      }
      case 'F': {
        float x;
        memcpy(&x, v, sizeof x);
        store = key || x != 0.0f;
        break;
      }
      default: {  // H, I, L: integers of their size
        store = key || memcmp(v, zero, static_cast<size_t>(size)) != 0;
        break;
      }
    }
    if (!store) continue;
    int need = 2 + (d.type == 'B' ? 2 : 0) + size;
    if (off + need > cap) return REC_NOT_FOUND;
    put16(b + off, i);
    off += 2;
    if (d.type == 'B') {
      put16(b + off, size);
      off += 2;
    }
    if (d.type == 'S') {
      memcpy(b + off, v, static_cast<size_t>(size - 1));
      b[off + size - 1] = 0;
    } else if (size > 0) {
      memcpy(b + off, v, static_cast<size_t>(size));
    }
    off += size;
  }
  if (off + 2 > cap) return REC_NOT_FOUND;
  put16(b + off, 0xFFFF);
  off += 2;
  put16(b + 2, data_checksum(b + 4, off - 4));
  return static_cast<int16_t>(off);
}

int16_t rec_insert_keys(RecFile* f, const FieldDesc* table, const uint8_t* rec, int len,
                        int32_t recNo, bool restore) {
  int fields = desc_count(table);
  int off = 5;
  PackedField pf;
  int c;
  while ((c = packed_field_next(rec, len, table, fields, &off, &pf)) == 1) {
    const FieldDesc& d = table[pf.number];
    if (d.keyType == 'N') continue;
    char key[KEY_MAX_CHARS + 2];
    key_chars(pf, pf.size, key);
    params(f, d.keyNo, key, recNo);
    int16_t r;
    if (d.keyKind == 'D' || restore) {
      r = ix_insert(f, REC_INS_NEW);
      if (r == REC_NOT_FOUND) r = REC_OK;
    } else {
      r = ix_insert_unique(f);
    }
    if (r != REC_OK) return r;
  }
  return c < 0 ? REC_ECHECKSUM : REC_OK;
}

int16_t rec_delete_keys(RecFile* f, const FieldDesc* table, const uint8_t* rec, int len,
                        int32_t recNo) {
  if (len < 4 || getu16(rec) != desc_checksum(table)) return REC_ETABLE;
  if (getu16(rec + 2) != data_checksum(rec + 4, len - 4)) return REC_ECHECKSUM;
  int fields = desc_count(table);
  int off = 5;
  PackedField pf;
  int c;
  while ((c = packed_field_next(rec, len, table, fields, &off, &pf)) == 1) {
    const FieldDesc& d = table[pf.number];
    if (d.keyType == 'N') continue;
    char key[KEY_MAX_CHARS + 2];
    // As the value reads back into the caller's variable: a text is cut.
    key_chars(pf, d.type == 'S' ? (d.length > 0 ? d.length - 1 : 0) : pf.size, key);
    params(f, d.keyNo, key, recNo);
    int16_t r = ix_delete(f);
    if (r != REC_OK && r != REC_NOT_FOUND) return r;
  }
  return c < 0 ? REC_ECHECKSUM : REC_OK;
}

// Checks shared by add and replace: an open block, a table, its descriptors.
static int16_t record_check(RecFile* f, const FieldDesc* table, bool withLength) {
  if (!rec_is_open(f)) {
    if (f != nullptr) f->status = REC_ENOTOPEN;
    return REC_ENOTOPEN;
  }
  if (table == nullptr) return f->status = REC_EPARAM;
  if (withLength && f->checkFields) {
    int16_t r = desc_check(table, true);
    if (r != REC_OK) return f->status = r;
  }
  return REC_OK;
}

// Reads the data entry of record recNo into the work buffer; *len is its
// length. 0, -18 when it cannot be read, -21 when it does not fit.
static int16_t record_load(RecFile* f, int32_t recNo, int* len) {
  params(f, IX_RECORDS, "", recNo);
  f->data = f->workBuf;
  f->dataLen = f->workSize;
  int16_t r = ix_find(f);
  if (r != REC_OK) return REC_EDATAENTRY;
  if (f->totalLen > f->workSize) return REC_ECHECKSUM;
  *len = f->totalLen;
  return REC_OK;
}

// rec_add without its checks and bracket.
static int16_t add_core(RecFile* f, const FieldDesc* table) {
  // Packed before a number is taken: a record that does not fit changes
  // nothing in the file.
  int16_t len = rec_pack(f, table);
  if (len < 0) return REC_ETOOBIG;
  const uint8_t* rec = static_cast<const uint8_t*>(f->workBuf);
  int32_t n = recno_alloc(f);
  int16_t r = rec_insert_keys(f, table, rec, len, n, false);
  if (r != REC_OK) {
    rec_delete_keys(f, table, rec, len, n);
    recno_free(f, n);
    return r;
  }
  params(f, IX_RECORDS, "", n);
  f->data = f->workBuf;
  f->dataLen = len;
  r = ix_insert(f, REC_INS_NEW);
  if (r != REC_OK) {
    if (r < REC_NOT_FOUND) {
      // A write failed: take the keys and the number back.
      rec_delete_keys(f, table, rec, len, n);
      recno_free(f, n);
    }
    // A full file says so (the format's 32767 pages, 32 MiB).
    return r == REC_EPAGES ? REC_EPAGES : REC_EDATAENTRY;
  }
  f->curRecord = n;
  return REC_OK;
}

// Shared mode: whether another user holds the record lock of the current
// record (rec_update and rec_delete refuse it).
static bool locked_by_other(RecFile* f) {
  if (f->mode != 'S') return false;
  return rl_test(f) == REC_LOCKED_OTHER;
}

// Shared mode: this user's lock on record `from` becomes a lock on its
// replacement `to`, with the records' cursor on it. 0 or a failure.
static int16_t lock_move(RecFile* f, int32_t from, int32_t to) {
  int16_t r = lock_entry_remove(f, IX_RECORDS, "", from);
  if (r == REC_OK) r = lock_entry_add(f, IX_RECORDS, "", to);
  if (r == REC_LOCKED_SELF) r = REC_OK;
  f->curLock[IX_RECORDS] = 'U';
  f->lockedRecord = -1;
  if (r != REC_OK) return r;
  params(f, IX_RECORDS, "", to);
  if (ix_find(f) == REC_OK) {
    f->curLock[IX_RECORDS] = 'L';
    f->lockedRecord = to;
  }
  return REC_OK;
}

// The frame every record write runs in: the block, the table and its
// descriptors checked (their lengths too `withLength`); for a change of the
// current record (`current`) a current record required and refused when
// another user holds its lock (shared mode), and `compound` set while body
// runs (it manages record locks itself); the write bracket around it. The
// result of body, or the bracket's failure in its place, also in status.
static int16_t write_frame(RecFile* f, FieldDesc* table, bool withLength, bool current,
                           int16_t (*body)(RecFile*, const FieldDesc*)) {
  int16_t r = record_check(f, table, withLength);
  if (r != REC_OK) return r;
  if (current && f->curRecord == -1) return f->status = REC_ENOCURRENT;
  if (int16_t b = op_begin_write(f); b != REC_OK) return f->status = b;
  if (current && locked_by_other(f)) {
    r = op_end_write(f);
    return f->status = r != REC_OK ? r : REC_ELOCKREFUSED;
  }
  if (current) f->compound = 1;
  r = body(f, table);
  if (current) f->compound = 0;
  int16_t b = op_end_write(f);
  if (b != REC_OK) r = b;
  return f->status = r;
}

int16_t rec_add(RecFile* f, FieldDesc* table) {
  return write_frame(f, table, true, false, add_core);
}

// rec_update inside its frame: the current record replaced by a new one under a new number.
static int16_t update_core(RecFile* f, const FieldDesc* table) {
  int16_t r = REC_OK;
  int32_t old = f->curRecord;
  bool heldLock = f->lockedRecord == old;
  int len = 0;
  r = record_load(f, old, &len);
  if (r == REC_OK) {
    r = rec_delete_keys(f, table, static_cast<const uint8_t*>(f->workBuf), len, old);
    // A record of another table, or a damaged one, is left as it is. Keys
    // removed before a failure are put back.
    if (r != REC_OK && r != REC_ETABLE && r != REC_ECHECKSUM) {
      rec_insert_keys(f, table, static_cast<const uint8_t*>(f->workBuf), len, old, true);
      r = REC_EUPDKEYS;
    }
  }
  if (r == REC_OK) {
    r = add_core(f, table);
    if (r != REC_OK) {
      // Put the old record's keys back.
      int16_t back = record_load(f, old, &len);
      if (back == REC_OK) {
        back = rec_insert_keys(f, table, static_cast<const uint8_t*>(f->workBuf), len, old, true);
      }
      if (back != REC_OK) r = back;
    } else {
      int32_t now = f->curRecord;
      params(f, IX_RECORDS, "", old);
      if (ix_delete(f) != REC_OK) {
        r = REC_EUPDDATA;  // both records exist
      } else {
        recno_free(f, old);
        if (heldLock && f->mode == 'S') {
          int16_t l = lock_move(f, old, now);
          if (l != REC_OK) r = l;
        } else if (heldLock) {
          f->curRecord = now;
          int16_t l = rl_lock(f);
          if (l != REC_OK && l != REC_LOCKED_SELF) r = l;
        }
      }
      f->curRecord = now;
    }
  }
  return r;
}

int16_t rec_update(RecFile* f, FieldDesc* table) {
  return write_frame(f, table, true, true, update_core);
}

// Puts the keys of the stored record recNo back (after its new keys were
// refused or its data could not be replaced); the work buffer is reloaded.
static int16_t keys_restore(RecFile* f, const FieldDesc* table, int32_t recNo) {
  int len = 0;
  int16_t r = record_load(f, recNo, &len);
  if (r == REC_OK)
    r = rec_insert_keys(f, table, static_cast<const uint8_t*>(f->workBuf), len, recNo, true);
  return r;
}

// rec_replace inside its frame: the current record replaced under its number.
static int16_t replace_core(RecFile* f, const FieldDesc* table) {
  int16_t r = REC_OK;
  int32_t n = f->curRecord;
  bool heldLock = f->lockedRecord == n;
  int len = 0;
  r = record_load(f, n, &len);
  if (r == REC_OK) {
    r = rec_delete_keys(f, table, static_cast<const uint8_t*>(f->workBuf), len, n);
    if (r != REC_OK && r != REC_ETABLE && r != REC_ECHECKSUM) {
      rec_insert_keys(f, table, static_cast<const uint8_t*>(f->workBuf), len, n, true);
      r = REC_EUPDKEYS;
    }
  }
  if (r == REC_OK) {
    // The old record's keys are gone; the work buffer takes the new one.
    int16_t newLen = rec_pack(f, table);
    const uint8_t* rec = static_cast<const uint8_t*>(f->workBuf);
    if (newLen < 0) {
      r = REC_ETOOBIG;
    } else {
      r = rec_insert_keys(f, table, rec, newLen, n, false);
      if (r != REC_OK) rec_delete_keys(f, table, rec, newLen, n);
    }
    if (r == REC_OK) {
      params(f, IX_RECORDS, "", n);
      f->data = f->workBuf;
      f->dataLen = newLen;
      int16_t d = ix_insert(f, heldLock ? REC_INS_REPLACE_LOCKED : REC_INS_REPLACE);
      if (d != REC_OK) {
        rec_delete_keys(f, table, rec, newLen, n);
        r = REC_EUPDDATA;
      }
    }
    if (r != REC_OK) {
      int16_t back = keys_restore(f, table, n);
      if (back != REC_OK) r = back;
    }
  }
  f->curRecord = n;
  return r;
}

int16_t rec_replace(RecFile* f, FieldDesc* table) {
  return write_frame(f, table, true, true, replace_core);
}

// rec_delete inside its frame: the current record and its keys removed.
static int16_t delete_core(RecFile* f, const FieldDesc* table) {
  int16_t r = REC_OK;
  int len = 0;
  r = record_load(f, f->curRecord, &len);
  if (r == REC_OK) {
    int32_t n = f->recNo;
    const uint8_t* rec = static_cast<const uint8_t*>(f->workBuf);
    r = rec_delete_keys(f, table, rec, len, n);
    if (r == REC_OK) {
      f->keyNo = IX_RECORDS;
      ix_lock(f);
      r = ix_delete_current(f);
      if (r == REC_OK) r = recno_free(f, n);
      // This user's lock on the record goes with it: its number is handed
      // out again.
      if (r == REC_OK && f->mode == 'S') {
        r = lock_entry_remove(f, IX_RECORDS, "", n);
        f->curLock[IX_RECORDS] = 'U';
      }
    }
    // A record that stays keeps its keys: those removed before a failure go back.
    if (r != REC_OK && r != REC_ETABLE && r != REC_ECHECKSUM) {
      params(f, IX_RECORDS, "", n);
      if (ix_find(f) == REC_OK) rec_insert_keys(f, table, rec, len, n, true);
    }
  }
  f->curRecord = -1;
  f->lockedRecord = -1;
  return r;
}

int16_t rec_delete(RecFile* f, FieldDesc* table) {
  return write_frame(f, table, false, true, delete_core);
}
