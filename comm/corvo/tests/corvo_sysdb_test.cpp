// corvo against a real system database: the node's settings read from
// "SYSTEM\S.TAV" and a file's archive count taken from its file record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "comm/corvo/tests/corvo_test_support.h"
#include "framework/sysdb.h"
#include "framework/system_record.h"

namespace {

// Writes a small system database to disk, has corvo read it through the framework, and checks the
// settings, the refusal and the archive that follow. Each record passes through the one shared
// rec: add fills it and appends it by way of table, which describes the fields of rec. The tests
// call close before they create a task or archive a file, so the reader meets a finished database.
struct WithDatabase : ::testing::Test {
  CorvoFixture f;
  SystemRecord rec;
  FieldDesc table[SYSTEM_FIELDS];
  RecFile file;
  uint8_t work[SYSTEM_WORK_SIZE];

  void SetUp() override {
    comm_set_db(nullptr);  // the framework's database and archive
    std::filesystem::create_directories(f.root + "/TAV/SYSTEM");
    ASSERT_EQ(rec_create(&file, "C:\\TAV\\SYSTEM\\S.TAV", work, sizeof work), 0);
    // The table is bound to this rec once, so add has to refill the same object; rec_add is given
    // no record of its own.
    system_table_fill(table, &rec);
  }
  void add(const char* key, void (*fill)(SystemRecord& r)) {
    // Clears what the previous record left; otherwise the S41 of CORVO00100 would be stored in
    // CORVO00200 as well.
    memset(&rec, 0, sizeof rec);
    snprintf(rec.S00, sizeof rec.S00, "%s", key);
    fill(rec);
    ASSERT_EQ(rec_add(&file, table), 0) << key;
  }
  void close() { ASSERT_EQ(rec_close(&file), 0); }
};

TEST_F(WithDatabase, TheNodeAndNetworkRecordsGiveTheSettings) {
  add("CORVO00100", [](SystemRecord& r) {
    snprintf(r.S03, sizeof r.S03, "CORVOLN");
    snprintf(r.S41, sizeof r.S41, "MBX42");
    r.I23 = 1;
    r.I24 = 75;
    r.I28 = 1;
  });
  add("CORVO00200", [](SystemRecord& r) {
    // The leading L does not reach the dial string: "L5550100" becomes "5550100".
    snprintf(r.S43, sizeof r.S43, "L5550100");
    r.I19 = 1;
    r.I20 = 45;
    r.I21 = 3;
    r.I22 = 4;
    r.I26 = 2;
  });
  close();
  f.host.values[4] = 9;
  f.host.values[5] = 640;
  ASSERT_NE(f.create_task(), 0) << f.host.messages.back().number;
  const NodeConfig& c = node_config;
  EXPECT_EQ(c.task_kind, 2);
  EXPECT_STREQ(c.dial_string, "5550100");
  EXPECT_STREQ(c.xmit_option, "XMIT=Y ");
  EXPECT_EQ(c.trace_on, 1);
  EXPECT_EQ(c.receive_idle_limit, 45);
  EXPECT_EQ(c.max_retries, 3);
  EXPECT_EQ(c.max_dial_attempts, 4);
  EXPECT_TRUE(c.block4);
  EXPECT_EQ(c.answer_wait, 15);
  EXPECT_STREQ(c.mailbox_id, "MBX42");
  EXPECT_STREQ(c.engine_params, "CORVOLN 9 640");
  EXPECT_EQ(f.read_file("log.tmp"), "$$REQUEST ID=MBX42 BLOCK=4 CMP=Y \r\n");
  EXPECT_EQ(system_fields, nullptr);  // closed again
}

TEST_F(WithDatabase, AMissingNetworkRecordIsRefused) {
  add("CORVO00200", [](SystemRecord& r) {
    snprintf(r.S43, sizeof r.S43, "5550100");
    r.I20 = 45;
  });
  close();
  EXPECT_EQ(f.create_task(), 0);
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 51, 101}));
  // The database must be closed after a refusal too, not just after a good start.
  EXPECT_EQ(system_fields, nullptr);
}

TEST_F(WithDatabase, AFileRecordGivesTheArchiveGenerations) {
  add("FILE00001", [](SystemRecord& r) { snprintf(r.S18, sizeof r.S18, "mail_in.new"); });
  add("FILE00002", [](SystemRecord& r) {
    // Upper case here still matches the "mail_out.new" that is archived below, and the search has
    // to pass over FILE00001 first.
    snprintf(r.S18, sizeof r.S18, "MAIL_OUT.NEW");
    r.I22 = 1;
    r.I23 = 1;
  });
  close();
  snprintf(node_config.node_dir, sizeof node_config.node_dir, "C:\\NODE");
  f.host.values[0] = 4;
  for (const char* data : {"first", "second"}) {
    f.write_file("mail_out.new", data);
    comm_archive_file("mail_out.new");
  }
  // One generation only: the second archive replaced the first.
  EXPECT_EQ(f.read_file("ARCHIVE/OUT_01.new"), "second");
  EXPECT_FALSE(f.file_exists("ARCHIVE/OUT_02.new"));
  EXPECT_EQ(f.host.count(HOST_OP_FILE_NOTICE), 2);
}

}  // namespace
