// halden's task in the comm test fixture: its network record's user and the
// operator's sign-on file, owner-only, in the node directory.
#pragma once

#include <sys/stat.h>

#include <string>

#include "comm/halden/halden.h"
#include "comm/tests/comm_test_support.h"

constexpr const char* kSignonId = "QMXTRV47";
constexpr const char* kSignonPassword = "KWN*LOP";

// Writes the sign-on file `name` of the node directory with `mode`.
inline void write_signon(CommFixture& f, const std::string& text, mode_t mode = 0600,
                         const char* name = HALDEN_SIGNON_FILE) {
  f.write_file(name, text);
  chmod((f.root + "/NODE/" + name).c_str(), mode);
}

inline void prepare_halden(CommFixture& f) {
  snprintf(f.network_record().S42, sizeof f.network_record().S42, "XYZ");
  write_signon(f, std::string("id = ") + kSignonId + "\npassword = " + kSignonPassword + "\n");
}

struct HaldenFixture : CommFixture {
  HaldenFixture() : CommFixture(&halden_network) {
    win_set_resources(&comm_task_resources);
    prepare_halden(*this);
  }
};
