// Test fixture for the record file engine: record files laid out page by
// page, without the engine's write path. Entries, packed records and pages
// are built by hand; fx_tree stacks internal levels over a row of leaves in
// the shape splits give them; FxDir gives each test a drive of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recfile.h"

using Bytes = std::vector<uint8_t>;

struct FxEntry {
  int index = 1;
  std::string key;  // key characters
  int32_t recNo = 0;
  uint8_t frag = 0x80;
  Bytes data;         // leaf entries
  int16_t child = 0;  // internal entries
};

// A key entry (no data, fragment byte 0x80).
FxEntry fx_key(int index, const std::string& key, int32_t recNo);
// The entries of one key text and record number carrying `data`, cut into
// fragments of 248 - key text length bytes (or `fragSize`).
std::vector<FxEntry> fx_data(int index, const std::string& key, int32_t recNo, const Bytes& data,
                             int fragSize = 0);
// Bytes of an entry, length byte first; internal entries carry their child.
Bytes fx_entry_bytes(const FxEntry& e, bool internal);

struct FxPage {
  int16_t level = 0;
  int16_t child0 = 0;
  int16_t next = -1;
  int16_t prev = -1;
  std::vector<FxEntry> entries;
  int count = -1;  // >= 0: claimed entry count instead of the real one
};
Bytes fx_page_bytes(const FxPage& p);

struct FxFile {
  int16_t root = 0;
  int16_t height = 1;
  int32_t nextRecNo = 1;
  int32_t serial = 7;
  std::vector<FxPage> pages;  // page n at index n
  int reserve = -1;           // zero pages behind the pages; -1: height + 1
};
// The whole file: header block, pages, reserve; next free page = pages.size().
Bytes fx_image(const FxFile& f);

// A leaf of fx_tree; `sep` stands in for the last entry as the separator the
// parent keeps (needed for an empty leaf).
struct FxLeaf {
  std::vector<FxEntry> entries;
  std::optional<FxEntry> sep;
  FxLeaf(std::vector<FxEntry> e) : entries(std::move(e)) {}  // NOLINT: implicit on purpose
  FxLeaf(std::vector<FxEntry> e, FxEntry s) : entries(std::move(e)), sep(std::move(s)) {}
};
// Leaves 0 ... n-1 in key order, then internal levels of at most `fanout`
// children per page; every internal page but the last of its level ends with
// an entry whose child repeats its right sibling's leftmost child.
FxFile fx_tree(const std::vector<FxLeaf>& leaves, int fanout = 3);
// Sorts entries in the file's order (key text, record number, fragment byte)
// and lays them into leaves of at most `perLeaf` entries, then fx_tree.
FxFile fx_tree_sorted(std::vector<FxEntry> entries, int perLeaf, int fanout = 3);

// Packed records. A field is its number and its value bytes (for 'B' the
// 2-byte length is part of the value).
using FxField = std::pair<uint16_t, Bytes>;
Bytes fx_pack(uint16_t descSum, uint8_t flag, const std::vector<FxField>& fields);
Bytes fx_text(const std::string& s);  // text and its NUL

// Sorted entries of records (index 19) and their text keys.
void fx_add_record(std::vector<FxEntry>& out, int32_t recNo, const Bytes& packed);

// A private drive C: over a fresh temporary directory.
struct FxDir {
  std::string root;
  FxDir();
  ~FxDir();
};
void fx_write(const char* dosPath, const Bytes& b);
Bytes fx_read(const char* dosPath);
