// A runtime directory of its own for each test process.
//
// Test processes of one executable are instances of one program: run side by
// side they would see each other as previous instances and share classes.
// Each process therefore keeps its lock files in a directory of its own,
// removed when it ends. Call before the first window-layer call.
#pragma once

#include <stdlib.h>

#include <string>

inline void win_test_private_runtime() {
  static std::string dir;
  if (!dir.empty()) return;
  char t[] = "/tmp/win-test-XXXXXX";
  if (!mkdtemp(t)) abort();
  dir = t;
  setenv("TAV_RUNTIME_DIR", t, 1);
  atexit([] {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  });
}
