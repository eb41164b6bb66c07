// A runtime directory of its own for each test process.
//
// Test processes of one executable are instances of one program: run side by
// side they would see each other as previous instances and share classes.
// Each process therefore keeps its lock files in a directory of its own,
// removed when it ends. Call before the first window-layer call; later calls
// keep the first directory. false when no directory could be made.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

inline bool win_test_private_runtime() {
  static std::string dir;
  if (!dir.empty()) return true;
  char t[] = "/tmp/win-test-XXXXXX";
  if (!mkdtemp(t)) return false;
  dir = t;
  setenv("TAV_RUNTIME_DIR", t, 1);
  atexit([] { std::filesystem::remove_all(dir); });
  return true;
}
