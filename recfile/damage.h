// Record file engine: what a tool needs for a file that may be damaged — a
// cheap check of the header and the edges of the tree, a reading of every
// page without the header or the tree, and the unpacking of a record that
// such a reading gathered.
//
// None of these change a file. They serve tools that look into a file and
// rescue what it still holds; the tasks never call them.
#pragma once

#include <cstdint>

#include "recfile.h"

// Checks an open file cheaply, reading at most twice the tree's height of
// pages: the header against itself and against the file's size, then the
// leftmost and the rightmost path from the root to the leaves (every page
// readable and well-formed, levels falling by one down to the leaves, no
// sibling beyond either edge). Every problem goes to `report` (may be
// nullptr) as one line. Returns the number of problems (0: nothing visibly
// damaged), or -3 when the block is not open. Damage elsewhere in the tree
// is left to rec_verify.
int32_t rec_check_quick(RecFile* f, RecVerifyReport report, void* context);

// One thing rec_scan found: a leaf entry (code 0), or a page that is missing,
// cannot be read or is damaged (code -7 or -9 for a page that cannot be read
// or is cut short, -30 for a damaged one). `key`, `data` and everything they
// point at are valid during the call only.
struct RecScanItem {
  int16_t page;
  int16_t code;
  int16_t level;  // the page's level field as read; -1 for a page not in the file
  // A leaf entry: its index (1-20), key characters (NUL-ended), record
  // number, fragment byte and data bytes.
  int16_t keyNo;
  const char* key;
  int32_t recNo;
  uint8_t fragment;
  const uint8_t* data;
  int16_t dataLen;
};
using RecScanReport = void (*)(void* context, const RecScanItem* item);

// Reads the record file at `path` (a DOS path, as rec_open takes it) page by
// page through a handle of its own, only reading, and hands every leaf entry
// it can still read to `report`, page by page in page-number order, each
// page's entries in their stored order. It needs neither the header nor the
// tree: a leaf's entries are read from its first entry up to the zero byte
// that ends them, whatever the page's counts and links claim, and a page is
// taken as internal only when its level and every entry say so, so that a
// leaf whose level is damaged is still read. Within a page the entries must
// rise in key order; at the first one that does not (or that is
// malformed), the rest of the page is reported as damaged. A page cut short
// gives the entries that end inside it, then its report. When the header
// can be read, the pages below its next free page that are missing from the
// file are reported, and a page below it that is all zero is reported as
// damaged. Returns the number of pages read, or -1 when the file cannot be
// opened.
int32_t rec_scan(const char* path, RecScanReport report, void* context);

// Unpacks a packed record of `len` bytes (the joined data of a record entry's
// fragments) into the variables of `table`, as rec_read unpacks the current
// record: 0, -20 written with another table, -21 damaged, or -22 ... -27
// when the table is invalid. The caller owns both; the record is only read.
int16_t rec_unpack(FieldDesc* table, const void* rec, int32_t len);
