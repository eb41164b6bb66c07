// The LMDB side of the benchmark (lmdb_backend and lmdb_s00_backend,
// declared in workload.h) and a check of its key databases.
#pragma once

#include <string>

// The two layouts (lmdb_backend.cpp): records by number with every key in a
// database of its own, or records keyed by S00.
enum LmdbLayout { LMDB_BY_NUMBER, LMDB_BY_S00 };

// Opens the LMDB database of `layout` a run left in dir (sized for
// `records`) and checks that each of its key databases holds exactly one
// entry per record, pointing at that record under the record's own key
// value. False and *error naming the first entry missing, or the count that
// is wrong.
bool lmdb_keys_consistent(const char* dir, long records, LmdbLayout layout, std::string* error);
