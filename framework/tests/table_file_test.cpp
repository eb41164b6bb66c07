// Further record files with the system database's layout, open beside it and
// sharing its record buffer.
#include "framework/table_file.h"

#include "sysdb_fixture.h"

namespace {

TEST_F(SysdbTest, FilesBoundToTheRecordBufferCopyNodesBesideTheSystemDatabase) {
  make_db({{"NET00100", "1", 0, 0}, {"NET00200", "2", 3, 77}});
  const char* tmp = "C:\\TAV\\tmp.tav";
  ASSERT_EQ(open_system_db(false), 1);
  {
    TableFile work;
    ASSERT_EQ(table_file_create(&work, system_table, &system_record, tmp), REC_OK);
    EXPECT_TRUE(work.open);
    // A node read from the system database goes into the work file as it is.
    ASSERT_EQ(read_system_record("NET00200", -1, 1), 1);
    ASSERT_EQ(rec_add(&work.f, work.fields.data()), REC_OK);
    EXPECT_EQ(table_file_close(&work), REC_OK);
    EXPECT_FALSE(work.open);
    EXPECT_EQ(table_file_create(&work, system_table, &system_record, tmp), REC_EEXISTS);
    EXPECT_FALSE(work.open);

    // Reopened: its read fills the shared buffer, and both files stay usable.
    ASSERT_EQ(table_file_open(&work, system_table, &system_record, tmp), REC_OK);
    memset(&system_record, 0, sizeof system_record);
    ASSERT_EQ(rec_find(&work.f, 1, "NET00200", 'S', REC_FIND_EQ), REC_OK);
    ASSERT_EQ(rec_read(&work.f, work.fields.data()), REC_OK);
    EXPECT_STREQ(system_record.S02, "2");
    EXPECT_EQ(system_record.I11, 3);
    EXPECT_EQ(system_record.L29, 77);
    ASSERT_EQ(read_system_record("NET00100", -1, 1), 1);
    EXPECT_STREQ(system_record.S02, "1");
    // Left open: the destructor closes it.
  }
  EXPECT_EQ(close_system_db(), 1);
  TableFile again;
  EXPECT_EQ(table_file_open(&again, system_table, &system_record, tmp), REC_OK);
  TableFile none;
  EXPECT_EQ(table_file_open(&none, system_table, &system_record, "C:\\TAV\\NONE.TAV"),
            REC_NOT_FOUND);
  EXPECT_FALSE(none.open);
  EXPECT_EQ(table_file_close(&none), REC_OK);
}

}  // namespace
