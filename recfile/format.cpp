// Record file engine: the on-disk layout of pages, entries and packed
// records — parsing an entry in place, checking a page's claims, the order of
// entries, and the descriptor and data checksums.
//
// The record file, all integers little-endian, in 1024-byte blocks; B-tree
// page n is block n + 1 (file offset (n + 1) * 1024), n = 0 ... 32767, so a
// file is at most 32769 blocks, and its length is always (pages written + 1)
// blocks.
//
// Block 0, the header:
//   0     1  'V'                      1     2  root page
//   3     1  'A'                      4     2  (reserved, never read)
//   6     1  'L'                      7     2  (reserved, never read)
//   9     1  'I'                      10    2  tree height (1: the root is a leaf)
//   12    1  'D'                      13    2  next free page (0 ... this-1 in use)
//   15    1  'A'                      16    4  next record number (signed)
//   20    1  'T'                      21    2  pages written (in use or zero reserve)
//   23    1  'E'                      24    4  change serial (+1 per header write)
//   28    1  apply mark: 0x4A from before a transaction's journal record is
//            written until its copy into place is whole (journal.cpp)
//   29    1  placing mark: 0x50 while pages and the header are written into
//            the file (mapping.cpp); 0 at rest, as are 28 and 30-511
//   512 128  user slot bytes 0-127: byte-range locked in shared mode, never
//            read or written (as is byte 1, the file lock)
//   640 380  (reserved, zero)
//   1020  2  commit marker: 0x33BD while a shared user commits by closing
//            and reopening the file, else 0
//   1022  2  (reserved, zero)
// Marks wrong at any of 0, 3, 6, 9, 12, 15, 20, 23 (VALIDATE): not a
// record file (-5). Beyond the end, byte 0x7FFFFF00 is the lock between
// programs (journal.cpp); it is never written.
//
// A B-tree page (leaf or internal):
//   0     2  level (0 leaf; the root has height - 1)
//   2     2  entries (more than 150: damaged)
//   4     2  free bytes of the entry area (1012 - bytes used)
//   6     2  internal: leftmost child page; leaf: 0
//   8     2  next page on the level, -1 none
//   10    2  previous page on the level, -1 none
//   12 1012  entries back to back in key order; zero behind the last
//
// An entry (L + 1 bytes):
//   0     1  L, the bytes that follow
//   1   n+1  key text: index number (1-20), key characters (at most 99, no
//            NUL), NUL
//   n+2   4  record number (signed)
//   n+6   1  fragment byte: bits 0-6 the fragment number, bit 7 the last
//   n+7   …  leaf: L - n - 6 bytes of data; internal: 2 bytes, the child page
//            (the entry is the separator: the last entry of the child before)
// Order: key text as unsigned bytes with its NUL, then record number, then
// fragment byte (a search for fragment 0 takes every fragment as equal).
// Data longer than one entry holds (248 - n bytes) runs on in fragments 1,
// 2 ... of the same key text and record number; 16318 bytes at most.
// Indexes: 1-15 the callers' keys (no data), 17 record locks (shared mode;
// data: the owner's slot), 18 free record numbers, 19 records (empty key
// characters; data: the packed record).
//
// A packed record:
//   0     2  descriptor checksum of the table that wrote it
//   2     2  data checksum over bytes 4 ... the end, terminator included
//   4     1  record flag byte (carried, never interpreted)
//   5     …  stored fields in table order: 2-byte field number, for 'B' a
//            2-byte length, the value (B bytes, D 8, F 4, H/I 2, L 4, S the
//            text and its NUL); then 0xFFFF
// A key field is always stored, another only when not empty. Both
// checksums: h = (h + byte) << 1 in 16 bits, bytes signed (the descriptor
// checksum over type, key type, key kind and key number of each field).
#include <cassert>
#include <cstring>

#include "recfile_internal.h"

void pg_init(uint8_t* pg, int size, int16_t level) {
  memset(pg, 0, static_cast<size_t>(size));
  put16(pg + PG_LEVEL, level);
  put16(pg + PG_COUNT, 0);
  put16(pg + PG_FREE, PG_AREA);
  put16(pg + PG_CHILD0, 0);
  put16(pg + PG_NEXT, -1);
  put16(pg + PG_PREV, -1);
}

bool ent_parse(const uint8_t* pg, int off, int limit, bool internal, EntryRef* e) {
  if (off < PG_HDR_SIZE || off >= limit) return false;
  int len = pg[off];
  int end = off + 1 + len;
  if (end > limit) return false;
  const uint8_t* text = pg + off + 1;
  const void* nul = memchr(text, 0, static_cast<size_t>(len));
  if (nul == nullptr) return false;
  int n = static_cast<int>(static_cast<const uint8_t*>(nul) - text);
  if (n < 1 || n + 6 > len) return false;
  if (internal && n + 8 > len) return false;
  e->off = off;
  e->size = len + 1;
  e->text = text;
  e->textLen = n;
  e->recNo = get32(text + n + 1);
  e->frag = text[n + 5];
  e->data = text + n + 6;
  e->dataLen = len - n - 6;
  e->child = internal ? get16(e->data) : 0;
  return true;
}

bool pg_check(const uint8_t* pg, int limit, int* end) {
  int16_t count = pg_count(pg);
  int16_t level = pg_level(pg);
  if (count < 0 || count > PG_MAX_ENTRIES || level < 0) return false;
  int off = PG_HDR_SIZE;
  for (int i = 0; i < count; i++) {
    EntryRef e;
    if (!ent_parse(pg, off, limit, level > 0, &e)) return false;
    off += e.size;
  }
  if (end != nullptr) *end = off;
  return true;
}

int pg_entry_off(const uint8_t* pg, int pos) {
  int off = PG_HDR_SIZE;
  for (int i = 0; i < pos; i++) off += pg[off] + 1;
  return off;
}

bool key_build(SearchKey* s, int k, const char* chars, int32_t recNo, uint8_t frag) {
  size_t n = chars == nullptr ? 0 : strnlen(chars, KEY_MAX_CHARS + 1);
  if (n > KEY_MAX_CHARS) return false;
  s->text[0] = static_cast<uint8_t>(k);
  if (n > 0) memcpy(s->text + 1, chars, n);
  s->text[n + 1] = 0;
  s->textLen = static_cast<int>(n) + 1;
  s->recNo = recNo;
  s->frag = frag;
  return true;
}

int ent_compare(const EntryRef& e, const SearchKey& s, bool* sameText) {
  if (sameText != nullptr) *sameText = false;
  int n = e.textLen < s.textLen ? e.textLen : s.textLen;
  for (int i = 0; i <= n; i++) {
    if (e.text[i] != s.text[i]) return e.text[i] < s.text[i] ? -1 : 1;
  }
  if (sameText != nullptr) *sameText = true;
  if (e.recNo != s.recNo) return e.recNo < s.recNo ? -1 : 1;
  if ((s.frag & FRAG_NUMBER) != 0 && e.frag != s.frag) return e.frag < s.frag ? -1 : 1;
  return 0;
}

int ent_compare_at(const uint8_t* pg, int off, const SearchKey& s) {
  const uint8_t* text = pg + off + 1;
  int i = 0;
  // Both texts end with a NUL, which is below every other byte.
  for (; text[i] == s.text[i]; i++) {
    if (text[i] == 0) break;
  }
  if (text[i] != s.text[i]) return text[i] < s.text[i] ? -1 : 1;
  int32_t recNo = get32(text + i + 1);
  if (recNo != s.recNo) return recNo < s.recNo ? -1 : 1;
  uint8_t frag = text[i + 5];
  if ((s.frag & FRAG_NUMBER) != 0 && frag != s.frag) return frag < s.frag ? -1 : 1;
  return 0;
}

int pg_first_not_less(const uint8_t* pg, const SearchKey& s, int* at, int* before) {
  int count = pg_count(pg);
  assert(count >= 0 && count <= PG_MAX_ENTRIES);  // the page passed pg_check
  int16_t offs[PG_MAX_ENTRIES + 1];
  int off = PG_HDR_SIZE;
  for (int i = 0; i < count; i++) {
    offs[i] = static_cast<int16_t>(off);
    off += pg[off] + 1;
  }
  offs[count] = static_cast<int16_t>(off);
  // Entries stand in key order: the first that is not less, by halves.
  int lo = 0, hi = count;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (ent_compare_at(pg, offs[mid], s) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  *at = offs[lo];
  if (before != nullptr) *before = lo > 0 ? offs[lo - 1] : -1;
  return lo;
}

int desc_count(const FieldDesc* table) {
  int n = 0;
  while (table[n].type != 'E') n++;
  return n;
}

static uint16_t sum_step(uint16_t h, int v) {
  return static_cast<uint16_t>((h + v) << 1);
}

uint16_t desc_checksum(const FieldDesc* table) {
  // As with data_checksum, only the last 15 steps count: the last four
  // descriptors (four steps each).
  int n = desc_count(table);
  uint16_t h = 0;
  for (const FieldDesc* d = table + (n > 4 ? n - 4 : 0); d->type != 'E'; d++) {
    h = sum_step(h, static_cast<int8_t>(d->type));
    h = sum_step(h, static_cast<int8_t>(d->keyType));
    h = sum_step(h, static_cast<int8_t>(d->keyKind));
    h = sum_step(h, static_cast<int8_t>(d->keyNo));
  }
  return h;
}

uint16_t data_checksum(const uint8_t* p, int n) {
  // Each step doubles what came before in 16 bits, so a byte 16 or more
  // places from the end is multiplied by 2^16 and leaves nothing: the sum
  // is that of the last 15 bytes alone.
  int from = n > 15 ? n - 15 : 0;
  uint16_t h = 0;
  for (int i = from; i < n; i++) h = sum_step(h, static_cast<int8_t>(p[i]));
  return h;
}

int type_size(char type) {
  switch (type) {
    case 'D':
      return 8;
    case 'F':
    case 'L':
      return 4;
    case 'H':
    case 'I':
      return 2;
    default:
      return 0;
  }
}

// The letters a field's type, key type and key kind may take, as bit masks
// over 'A' ... 'Z' (the check runs for every record read and written).
static constexpr uint32_t letters(const char* s) {
  uint32_t m = 0;
  for (; *s; s++) m |= 1u << (*s - 'A');
  return m;
}
static bool one_of(char c, uint32_t set) {
  return c >= 'A' && c <= 'Z' && ((set >> (c - 'A')) & 1) != 0;
}

int16_t desc_check(const FieldDesc* table, bool withLength) {
  constexpr uint32_t kTypes = letters("BDFHILS"), kKeyTypes = letters("BDEFHILNS"),
                     kKeyKinds = letters("DNU");
  for (const FieldDesc* d = table; d->type != 'E'; d++) {
    if (!one_of(d->type, kTypes)) return REC_EDESCTYPE;
    if (!one_of(d->keyType, kKeyTypes)) return REC_EDESCKEYTYPE;
    if (!one_of(d->keyKind, kKeyKinds)) return REC_EDESCKEYKIND;
    if (withLength && (d->length < 0 || d->length > DESC_MAX_LENGTH)) return REC_EDESCLENGTH;
    if (d->type == 'S') {
      if (d->length <= 0) return REC_EDESCTEXT;
      const char* text = static_cast<const char*>(d->buffer);
      size_t len = text == nullptr ? 0 : strnlen(text, static_cast<size_t>(d->length));
      if (len + 1 > static_cast<size_t>(d->length)) return REC_EDESCTEXT;
    }
    if (d->keyNo > 15) return REC_EDESCKEYNO;
  }
  return REC_OK;
}
