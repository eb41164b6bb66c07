// Builds without the framework's system database: the comm tasks then have
// no database to read, and every open fails.
#include "comm/comm_db.h"

const CommDb* const comm_framework_db = nullptr;
