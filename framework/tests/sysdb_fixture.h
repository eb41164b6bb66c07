// Test fixture of the system database: a drive of its own with the root
// directory C:\TAV\ that the test host names, and databases made there.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/sysdb.h"
#include "framework/task.h"
#include "framework/tests/temp_drive.h"
#include "platform/dos/dos.h"
#include "platform/hostlib/test_host.h"

// A record to store: its key fields and two of its other fields.
struct SysdbNode {
  std::string key;       // S00
  std::string sequence;  // S02
  int16_t level = 0;     // I11
  int32_t next = 0;      // L29
};

struct SysdbTest : ::testing::Test {
  TestHost host;
  TestHostScope scope{host};
  TempDrive drive;
  std::string root;  // drive.root: the Linux directory of drive C:

  void SetUp() override {
    ASSERT_TRUE(temp_drive_make(&drive, "sysdb-test", {"TAV/SYSTEM"}));
    root = drive.root;
    host.rootDir = "C:\\TAV\\";
    task_reset();
    system_db_open = rec_open;
  }
  void TearDown() override {
    if (system_fields != nullptr) close_system_db();
    system_db_open = rec_open;
    if (!temp_drive_remove(&drive)) ADD_FAILURE() << "cannot go back to " << drive.startDir;
  }

  // Creates C:\TAV\SYSTEM\S.TAV holding the nodes, added in order (record
  // numbers from 1).
  void make_db(const std::vector<SysdbNode>& nodes) {
    RecFile f;
    static uint8_t work[SYSTEM_WORK_SIZE];
    ASSERT_EQ(rec_create(&f, db_path, work, sizeof work), 0);
    SystemRecord rec;
    FieldDesc table[SYSTEM_FIELDS];
    system_table_fill(table, &rec);
    for (const SysdbNode& n : nodes) {
      memset(&rec, 0, sizeof rec);
      snprintf(rec.S00, sizeof rec.S00, "%s", n.key.c_str());
      snprintf(rec.S02, sizeof rec.S02, "%s", n.sequence.c_str());
      rec.I11 = n.level;
      rec.L29 = n.next;
      ASSERT_EQ(rec_add(&f, table), 0) << n.key;
    }
    ASSERT_EQ(rec_close(&f), 0);
  }

  // Adds a record of another table (a key and one text) to the database.
  void add_foreign(const char* key) {
    RecFile f;
    static uint8_t work[SYSTEM_WORK_SIZE];
    char k[20], text[20] = "foreign";
    snprintf(k, sizeof k, "%s", key);
    FieldDesc table[] = {
        {'S', 'S', 'U', 20, 1, k}, {'S', 'N', 'N', 20, 0, text}, {'E', 'N', 'N', 0, 0, nullptr}};
    ASSERT_EQ(rec_open(&f, db_path, work, sizeof work), 0);
    ASSERT_EQ(rec_add(&f, table), 0);
    ASSERT_EQ(rec_close(&f), 0);
  }

  static constexpr const char* db_path = "C:\\TAV\\SYSTEM\\S.TAV";
};
