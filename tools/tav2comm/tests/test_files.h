// Whole-file reading and writing for the simulator's tests, and their folders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `s` as the whole file, creating its directories.
inline void put(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// The folders of one test, made afresh below the temporary directory: root
// (prefix, the test's name and a unique suffix, so that two runs of the suite
// at once never share one), the node directory root/node (made) and the
// network's mailboxes root/net (left to the engine). The caller removes root.
inline void make_test_dirs(const std::string& prefix, std::filesystem::path* root,
                           std::filesystem::path* node, std::filesystem::path* net) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() /
       (prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-XXXXXX"))
          .string();
  ASSERT_NE(nullptr, mkdtemp(tmpl.data())) << tmpl;
  *root = tmpl;
  *node = *root / "node";
  *net = *root / "net";
  std::filesystem::create_directories(*node);
}
