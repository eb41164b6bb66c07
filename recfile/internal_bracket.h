// Record file engine, internal: the validity of a block and the bracket every
// operation runs in. Part of recfile_internal.h (which includes every layer);
// nothing here is for the engine's callers.
#pragma once

#include "internal_shared.h"

// ---- Block and bracket ----------------------------------------------------------------------

// True when all eight marks are present and state is 'O'.
bool rec_is_open(const RecFile* f);
// Sets the eight marks.
void rec_set_marks(RecFile* f);
// Puts cursors, lock states and depth counts into their state after an open.
void rec_prepare(RecFile* f, char mode);

// Checks (assert) that an open block is in one of the states bracket.cpp
// lists, with its journal state (journal.cpp) to match: what the depth
// counts say of the locks held, the transaction and the view. Only the
// engine's own state is looked at, never the file's bytes, which may be
// damaged. Called at the edges of every bracket.
void assert_block_state(const RecFile* f);

int16_t op_begin_read(RecFile* f);
int16_t op_end_read(RecFile* f);
int16_t op_begin_write(RecFile* f);
int16_t op_end_write(RecFile* f);

// Releases the record lock held on cursor k (exclusive mode: only the mark).
int16_t lock_release(RecFile* f, int k);
