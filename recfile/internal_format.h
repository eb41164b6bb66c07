// Record file engine, internal: the format of the file: its layout,
// little-endian fields, pages, entries and packed records. Part of
// recfile_internal.h (which includes every layer); nothing here is for the
// engine's callers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "recfile.h"

// ---- Layout constants -----------------------------------------------------------

inline constexpr int PAGE_SIZE = 1024;  // a block on disk; page n is block n + 1
inline constexpr int WORK_PAGE_SIZE =
    1280;                               // working page buffer: room for one entry past a full page
inline constexpr int HDR_SIZE = 28;     // bytes of block 0 that form the header
inline constexpr int PG_HDR_SIZE = 12;  // page header before the entries
inline constexpr int PG_AREA = 1012;    // entry area of a page
inline constexpr int PG_MAX_ENTRIES = 150;     // a page claiming more is damaged
inline constexpr int KEY_MAX_CHARS = 99;       // key characters of one entry
inline constexpr int KEYTEXT_MAX = 101;        // index byte, key characters, NUL
inline constexpr int DATA_MAX = 16318;         // all fragments of one key text and record number
inline constexpr int FRAG_BYTES = 248;         // fragment size plus the key text length
inline constexpr int FRAG_LAST = 0x80;         // fragment byte: last fragment
inline constexpr int FRAG_NUMBER = 0x7F;       // fragment byte: fragment number
inline constexpr int CACHE_BUFFERS = 10;       // the page cache's size in the original engine
inline constexpr int PATH_LEVELS = 33;         // descent path, levels 0-32
inline constexpr int IX_LOCKS = 17;            // record locks (shared mode)
inline constexpr int IX_FREE = 18;             // free record numbers
inline constexpr int IX_RECORDS = 19;          // packed records
inline constexpr int IX_MAX = 20;              // highest index number of an entry
inline constexpr int DESC_MAX_LENGTH = 10240;  // highest descriptor length for add and replace
inline constexpr int COMMIT_MARKER = 0x33BD;   // header offset 1020 while a shared commit reopens

// Header page offsets.
inline constexpr int HDR_ROOT = 1;
inline constexpr int HDR_HEIGHT = 10;
inline constexpr int HDR_NEXT_FREE = 13;
inline constexpr int HDR_NEXT_RECNO = 16;
inline constexpr int HDR_PAGES_WRITTEN = 21;
inline constexpr int HDR_SERIAL = 24;
inline constexpr int HDR_SLOTS = 512;
inline constexpr int HDR_COMMIT = 1020;

// Page header offsets.
inline constexpr int PG_LEVEL = 0;
inline constexpr int PG_COUNT = 2;
inline constexpr int PG_FREE = 4;
inline constexpr int PG_CHILD0 = 6;
inline constexpr int PG_NEXT = 8;
inline constexpr int PG_PREV = 10;

// ---- Little-endian fields -----------------------------------------------------------

inline int16_t get16(const uint8_t* p) {
  return static_cast<int16_t>(p[0] | (p[1] << 8));
}
inline uint16_t getu16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline int32_t get32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}
// One load on a little-endian machine: the journal's hash runs this over every
// byte it covers, and the byte loop the compiler keeps costs it several times.
inline uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  }
  return v;
}
inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put16(uint8_t* p, int v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

// ---- Pages and entries -------------------------------------------------------------

inline int16_t pg_level(const uint8_t* pg) {
  return get16(pg + PG_LEVEL);
}
inline int16_t pg_count(const uint8_t* pg) {
  return get16(pg + PG_COUNT);
}
inline int16_t pg_free(const uint8_t* pg) {
  return get16(pg + PG_FREE);
}
inline int16_t pg_child0(const uint8_t* pg) {
  return get16(pg + PG_CHILD0);
}
inline int16_t pg_next(const uint8_t* pg) {
  return get16(pg + PG_NEXT);
}
inline int16_t pg_prev(const uint8_t* pg) {
  return get16(pg + PG_PREV);
}

// Fills a page buffer with an empty page of the given level (no entries, 1012
// free bytes, no siblings, zero entry area). `size` bytes are cleared.
void pg_init(uint8_t* pg, int size, int16_t level);

// One entry parsed in place. `off` is the offset of its length byte in the
// page; the entry occupies `size` = L + 1 bytes.
struct EntryRef {
  int off;
  int size;
  const uint8_t* text;  // key text: index byte, key characters, NUL
  int textLen;          // bytes of the key text without the NUL (n)
  int32_t recNo;
  uint8_t frag;
  const uint8_t* data;  // leaf: the data bytes; internal: the child page number
  int dataLen;          // leaf: L - n - 6
  int16_t child;        // internal: child page
};

// Parses the entry whose length byte is at `off`, which must end at or before
// `limit`. Internal entries must carry their child page. false: damaged.
bool ent_parse(const uint8_t* pg, int off, int limit, bool internal, EntryRef* e);

// Checks a page's claims: at most 150 entries, every entry well-formed and
// inside `limit` bytes of the buffer. On success `end` (if given) receives
// the offset behind the last entry.
bool pg_check(const uint8_t* pg, int limit, int* end = nullptr);
// pg_read, and pg_check(buf, PAGE_SIZE) of what it read into *sound; the
// cache keeps the verdict with the page until the page changes, so a page
// read again and again is checked once. 0 or pg_read's code.
int16_t pg_read_sound(RecFile* f, int16_t n, uint8_t* buf, bool* sound);

// Offset of entry `pos` (0 ... count) of a page that passed pg_check; pos =
// count gives the end of the entries.
int pg_entry_off(const uint8_t* pg, int pos);

// A search key: key text (index byte, key characters, NUL), record number and
// fragment byte. With fragment number 0 every fragment compares equal.
struct SearchKey {
  uint8_t text[KEYTEXT_MAX + 1];
  int textLen;  // without the NUL
  int32_t recNo;
  uint8_t frag;
};

// Builds a search key of index k from key characters (nullptr: none). false
// when the characters are 100 or more.
bool key_build(SearchKey* s, int k, const char* chars, int32_t recNo, uint8_t frag);

// Compares an entry with a search key: <0, 0, >0 (entry less, equal, greater).
// With `sameText` (if given) tells whether the key texts were equal.
int ent_compare(const EntryRef& e, const SearchKey& s, bool* sameText = nullptr);
// ent_compare of the entry whose length byte is at `off` of a page that
// passed pg_check, read in place in one pass (the descent's inner loop).
int ent_compare_at(const uint8_t* pg, int off, const SearchKey& s);
// In a page that passed pg_check, whose entries stand in key order: the
// position of the first entry not less than s (the count when there is
// none), with the offset of that entry (the end of the entries) in *at and
// of the one before it (-1: none) in *before when given.
int pg_first_not_less(const uint8_t* pg, const SearchKey& s, int* at, int* before = nullptr);

// ---- Packed records -----------------------------------------------------------------

// Number of descriptors before the end mark 'E'.
int desc_count(const FieldDesc* table);
// Descriptor checksum of a table.
uint16_t desc_checksum(const FieldDesc* table);
// Data checksum of bytes [p, p + n), signed bytes (it depends on the last 15
// bytes only, as the format defines it).
uint16_t data_checksum(const uint8_t* p, int n);
// Checks a table in descriptor order; withLength adds the 0-10240 length
// check of add and replace. 0 or -22 ... -27.
int16_t desc_check(const FieldDesc* table, bool withLength);
// Bytes of one stored value of a fixed-size type ('D' 8, 'F'/'L' 4, 'H'/'I' 2),
// 0 for 'B' and 'S'.
int type_size(char type);
