// The end-to-end fixture of the comm tasks: a scratch product directory
// behind drive C:, the build's programs, and a shell to run them with their
// output captured. The tests run in scaled time (20 times real time).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "platform/hostlib/tests/run_program.h"

inline std::string comm_e2e_slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `data` as the whole file, creating its directories.
inline void comm_e2e_put(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

struct CommEndToEnd : ::testing::Test {
  std::filesystem::path dir;  // the test's scratch directory, removed afterwards
  std::filesystem::path c;    // drive C: (dir/c), with C:\TAV\SYSTEM made
  std::string bin;            // the build's programs
  std::string out;            // standard output and error of the last sh()

  // Skips the test unless every program named is built; then makes the
  // directories and sets the drive map, the time scale and the runtime
  // directory for the programs the test runs.
  void prepare(std::initializer_list<const char*> programs) {
    const char* b = getenv("TAV_BIN_DIR");
    ASSERT_NE(b, nullptr);
    bin = b;
    for (const char* p : programs) {
      if (!std::filesystem::exists(bin + "/" + p)) GTEST_SKIP() << p << " is not built";
    }
    char t[] = "/tmp/comm-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    c = dir / "c";
    std::filesystem::create_directories(c / "TAV" / "SYSTEM");
    setenv("TAV_DRIVES", ("C=" + c.string()).c_str(), 1);
    setenv("TAV_TIME_SCALE", "20", 1);
    setenv("TAV_RUNTIME_DIR", (dir / "run").c_str(), 1);
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Runs a shell command; its output lands in `out`. Returns its exit status.
  int sh(const std::string& command) {
    return run_program({"/bin/sh", "-c", command}, (dir / "out.txt").string(), &out);
  }

  // Creates the system database from JSON lines of records (tavdb load).
  void load_records(const std::string& jsonl) {
    comm_e2e_put(dir / "records.jsonl", jsonl);
    ASSERT_EQ(sh(bin + "/tavdb create 'C:\\TAV\\SYSTEM\\S.TAV'"), 0) << out;
    ASSERT_EQ(
        sh(bin + "/tavdb load 'C:\\TAV\\SYSTEM\\S.TAV' < " + (dir / "records.jsonl").string()), 0)
        << out;
  }

  // Runs the named tasks of the host configuration `ini` (written to
  // dir/tavhost.ini) through the host program, for two minutes at most.
  int host_run(const std::string& ini, const std::string& tasks) {
    comm_e2e_put(dir / "tavhost.ini", ini);
    return sh("timeout 120 " + bin + "/tavhost --config " + (dir / "tavhost.ini").string() +
              " run " + tasks);
  }

  // The [host], [drives] and [values] sections the tests share.
  std::string host_sections() const {
    return "[host]\nroot_dir = C:\\TAV\\\nmarker = TV\nlog = C:\\TAV\\TAVHOST.LOG\n"
           "start_timeout = 30\n[drives]\nC = " +
           c.string() + "\n[values]\n0 = 5\n1 = 3\n2 = 768\n";
  }
};
