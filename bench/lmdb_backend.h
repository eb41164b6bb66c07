// The LMDB side of the benchmark (lmdb_backend, declared in workload.h) and
// a check of its key databases.
#pragma once

#include <string>

// Opens the LMDB database a run left in dir (sized for `records`) and checks
// that each of its key databases holds exactly one entry per record, pointing
// at that record under the record's own key value. False and *error naming
// the first entry missing, or the count that is wrong.
bool lmdb_keys_consistent(const char* dir, long records, std::string* error);
