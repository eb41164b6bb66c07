// Record file engine: the on-disk layout of pages, entries and packed
// records — parsing an entry in place, checking a page's claims, the order of
// entries, and the descriptor and data checksums.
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
