// Record file engine: internals shared by the engine's own source files.
//
// The on-disk layout (header, pages, entries, packed records), the engine-wide
// state every open file shares (page cache, working buffers, descent path,
// last I/O error), the page and header I/O, the operation bracket, the
// descent and the cursor helpers of the entry layer. Nothing here is for the
// engine's callers.
#pragma once

// The layers, each on top of the one before: the file's format, the page
// and header I/O with the cache, transactions and the journal, shared mode,
// the operation bracket, the descent and cursors (with the mapping's quiet
// reads), the writes.
#include "internal_write.h"
