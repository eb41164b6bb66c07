// Record file engine, internal: the writes of entries and records. Part of
// recfile_internal.h (which includes every layer); nothing here is for the
// engine's callers.
#pragma once

#include "internal_tree.h"

// ---- Writing entries ---------------------------------------------------------------------

// Cursor moves after an insertion or a deletion at position pos of leaf page
// by index k: cursors of the indexes from k on that stand behind it move.
void cursors_after_insert(RecFile* f, int k, int16_t page, int16_t pos);
void cursors_after_delete(RecFile* f, int k, int16_t page, int16_t pos);
// Deletes the entry at pos of leaf page (in rec_engine.work) with all its
// fragments, on into the following leaves when they run on; cursor k ends
// before the gap. 0, 1 when following leaves were changed (the caller reads
// its leaf again), -1 when a page write failed.
int entry_delete_all(RecFile* f, int k, int16_t page, int16_t pos);
// find_core that keeps the parameters key, recNo and fragment as they were.
int16_t find_keeping_params(RecFile* f, const SearchKey& s, int k);

// ---- Writing records ---------------------------------------------------------------------

// One stored field of a packed record: its field number and value bytes
// (for 'B' behind the 2-byte length).
struct PackedField {
  uint16_t number;
  const uint8_t* value;
  int size;
};
// Steps over the stored field at *off of a packed record of len bytes
// (start at 5). 1 a field, 0 the terminator (*off behind it), -1 damaged:
// a field number outside the table or a value running past the record.
int packed_field_next(const uint8_t* rec, int len, const FieldDesc* table, int fields, int* off,
                      PackedField* pf);

// A record number for a new record: the lowest freed one, else the next new one.
int32_t recno_alloc(RecFile* f);
// Puts a record number into the free list.
int16_t recno_free(RecFile* f, int32_t recNo);
// Packs the table's variables into workBuf; the length, or -1 when it does
// not fit into workSize bytes.
int16_t rec_pack(RecFile* f, const FieldDesc* table);
// Stores (removes) the key entries of a packed record of len bytes. With
// `restore` the record's own keys are put back: an entry that is there
// already counts as stored, also in a unique index.
int16_t rec_insert_keys(RecFile* f, const FieldDesc* table, const uint8_t* rec, int len,
                        int32_t recNo, bool restore);
int16_t rec_delete_keys(RecFile* f, const FieldDesc* table, const uint8_t* rec, int len,
                        int32_t recNo);
