// tavdb's record tables: the system database's and the message file's, as
// the framework defines them, chosen by name.
#pragma once

#include <string>

#include "framework/record_table.h"

// The table called name ("system", "message"), or nullptr.
const RecordTable* tavdb_table(const std::string& name);
