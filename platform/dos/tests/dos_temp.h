// Test fixture of the DOS layer: a fresh directory under /tmp with drives C:
// and D: mapped onto two folders inside it, the Linux working directory at
// C:'s root, and no fault or sleep hook left over from an earlier test.
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "dos.h"

class DosTemp : public ::testing::Test {
 protected:
  std::string base;  // the temporary directory
  std::string c;     // Linux root of C:
  std::string d;     // Linux root of D:

  void SetUp() override {
    char tmpl[] = "/tmp/dos_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    c = base + "/c";
    d = base + "/d";
    ASSERT_EQ(mkdir(c.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    char buf[PATH_MAX];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    saved_cwd_ = buf;
    ASSERT_EQ(chdir(c.c_str()), 0);
    ASSERT_EQ(dos_set_drive_map(map().c_str()), 0);
    dos_fault_clear();
    dos_set_sleep_hook(nullptr);
  }

  void TearDown() override {
    dos_fault_clear();
    dos_set_sleep_hook(nullptr);
    ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
    nftw(
        base.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
  }

  std::string map() const { return "C=" + c + ";D=" + d; }

  // Writes a file below C:'s root by its Linux name, making its folders.
  void put(const std::string& rel, const std::string& content = "") {
    for (size_t k = rel.find('/'); k != std::string::npos; k = rel.find('/', k + 1))
      mkdir((c + "/" + rel.substr(0, k)).c_str(), 0755);
    std::ofstream(c + "/" + rel, std::ios::binary) << content;
  }

  static std::string slurp(const std::string& linux_path) {
    std::ifstream in(linux_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static bool linux_exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }

 private:
  std::string saved_cwd_;
};
