// The SQLite side's row: the four key fields as columns and every other
// field of a system record in one blob.
//
// The blob holds the stored fields the way the record engine packs them (a
// 2-byte field number, then the value: a text with its NUL, 2 bytes for I,
// 4 for L; empty fields left out) and ends with 0xFFFF, but without the
// engine's checksums and flag byte, which SQLite has no use for. Both sides
// are driven by the same field-descriptor table, bound to one record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "recfile/recfile.h"

// Room a blob of the system record can need (every field full).
inline constexpr size_t ROW_BLOB_MAX = 2048;

// Packs the non-key fields of the record that `table` is bound to into out
// (cap bytes). Returns the length, or 0 when it does not fit or the table
// has a type other than S, I and L.
size_t row_pack(const FieldDesc* table, uint8_t* out, size_t cap);

// Clears every non-key field of the bound record, then fills the fields the
// blob holds. False for a damaged blob (unknown field number, a key field,
// a text without its NUL within the field's room, missing terminator).
bool row_unpack(const uint8_t* blob, size_t len, FieldDesc* table);
