// System database writing against the test host: adding, replacing with and
// without retry, deleting and the record that is current afterwards.
#include "framework/sysdb_write.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "framework/sysdb.h"
#include "sysdb_fixture.h"

namespace {

TEST_F(SysdbTest, AddRefusesAnExistingNodeKeyWithoutAReport) {
  make_db({{"A", "1"}, {"B", "2"}});
  ASSERT_EQ(open_system_db(false), 1);
  memset(&system_record, 0, sizeof system_record);
  snprintf(system_record.S00, sizeof system_record.S00, "C");
  system_record.L29 = 42;
  ASSERT_EQ(add_system_record(), 1);
  EXPECT_EQ(system_db.curRecord, 3);
  EXPECT_EQ(last_status, 0);

  snprintf(system_record.S00, sizeof system_record.S00, "A");
  EXPECT_EQ(add_system_record(), 0);
  EXPECT_EQ(last_status, REC_NOT_FOUND);
  EXPECT_TRUE(host.messages.empty());

  ASSERT_EQ(read_system_record("C", -1, 1), 1);
  EXPECT_EQ(system_record.L29, 42);
}

TEST_F(SysdbTest, ReplacingGivesTheRecordANewNumberAndRewriteRetriesAfterReport21) {
  make_db({{"A", "1"}, {"B", "2"}});
  ASSERT_EQ(open_system_db(false), 1);
  ASSERT_EQ(read_system_record("B", -1, 1), 1);
  snprintf(system_record.S08, sizeof system_record.S08, "Caption");
  ASSERT_EQ(replace_system_record(), 1);
  int32_t replaced = system_db.curRecord;
  EXPECT_NE(replaced, 2);
  ASSERT_EQ(read_system_record("", replaced, 1), 1);
  EXPECT_STREQ(system_record.S08, "Caption");

  // Renaming B to A collides with A: report 21 with the node key, again for
  // every Retry; replace_system_record fails without a report.
  snprintf(system_record.S00, sizeof system_record.S00, "A");
  EXPECT_EQ(replace_system_record(), 0);
  EXPECT_EQ(last_status, REC_NOT_FOUND);
  EXPECT_TRUE(host.messages.empty());
  host.answers = {4, 2};
  EXPECT_EQ(rewrite_system_record(), 0);
  ASSERT_EQ(host.messages.size(), 2u);
  for (const TestHostMessage& m : host.messages) {
    EXPECT_EQ(m.number, 21);
    EXPECT_EQ(m.kind, 2);
    EXPECT_EQ(m.location, 1);
    EXPECT_EQ(m.text1, "S.TAV");
    EXPECT_EQ(m.text2, "A");
    EXPECT_EQ(m.style, 5);
    EXPECT_EQ(m.lastStatus, REC_NOT_FOUND);
  }
  EXPECT_EQ(last_status, 2);

  // The old record is still whole and current; a rewrite under its own key
  // passes.
  host.clear_record();
  snprintf(system_record.S00, sizeof system_record.S00, "B");
  snprintf(system_record.S08, sizeof system_record.S08, "Again");
  ASSERT_EQ(rewrite_system_record(), 1);
  EXPECT_TRUE(host.messages.empty());
  ASSERT_EQ(read_system_record("B", -1, 1), 1);
  EXPECT_STREQ(system_record.S08, "Again");
}

TEST_F(SysdbTest, DeleteMovesToTheNextNodeAndSucceedsAlsoAfterTheLast) {
  make_db({{"A", "1"}, {"B", "2"}, {"C", "3"}});
  ASSERT_EQ(open_system_db(false), 1);
  ASSERT_EQ(read_system_record("B", -1, 1), 1);
  ASSERT_EQ(delete_system_record(), 1);
  EXPECT_EQ(last_status, 0);
  EXPECT_EQ(system_db.curRecord, 3);
  EXPECT_EQ(read_system_record("B", -1, 1), 0);

  ASSERT_EQ(read_system_record("C", -1, 1), 1);
  ASSERT_EQ(delete_system_record(), 1);
  EXPECT_EQ(last_status, REC_NOT_FOUND);
  EXPECT_EQ(system_db.curRecord, -1);

  // Without a current record the delete itself fails.
  EXPECT_EQ(delete_system_record(), 0);
  EXPECT_EQ(last_status, REC_ENOCURRENT);
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(close_system_db(), 1);
}

}  // namespace
