// The table through which the comm tasks reach the system database and the
// mailbox archive.
#include "comm/comm_db.h"

namespace {
const CommDb* current = nullptr;
}

void comm_set_db(const CommDb* db) {
  current = db;
}

const CommDb* comm_db() {
  return current ? current : comm_framework_db;
}
