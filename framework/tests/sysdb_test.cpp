// System database access against the test host: opening (missing file,
// foreign file, the busy retries), closing, reading by key and by number,
// stepping, and the reports and retries around them.
#include "framework/sysdb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "framework/task.h"
#include "platform/dos/dos.h"
#include "platform/hostlib/test_host.h"
#include "sysdb_fixture.h"

namespace {

// ---- Opening and closing -------------------------------------------------------

TEST_F(SysdbTest, MissingDatabaseIsReportedWithTheTaskTitleAndClosingAfterwardsReports16) {
  snprintf(task_title, sizeof task_title, "%s", "Wait For Call");
  EXPECT_EQ(open_system_db(false), 0);
  ASSERT_EQ(host.messages.size(), 1u);
  const TestHostMessage& m = host.messages[0];
  EXPECT_EQ(m.number, 14);
  EXPECT_EQ(m.kind, 3);
  EXPECT_EQ(m.location, 2);
  EXPECT_EQ(m.text1, "Wait For Call SYSTEM DATABASE");
  EXPECT_EQ(m.text2, "C:\\TAV\\SYSTEM\\S.TAV");
  EXPECT_EQ(m.style, 0);
  EXPECT_EQ(system_fields, nullptr);

  // Nothing is held any more; the close still reaches the engine, which
  // refuses a block that is not open.
  host.clear_record();
  host.answers = {4, 3};
  EXPECT_EQ(close_system_db(), 0);
  ASSERT_EQ(host.message_numbers(), (std::vector<int>{16, 16}));
  for (const TestHostMessage& c : host.messages) {
    EXPECT_EQ(c.kind, 3);
    EXPECT_EQ(c.location, 1);
    EXPECT_EQ(c.text1, "S.TAV");
    EXPECT_EQ(c.style, 2);
    EXPECT_EQ(c.lastStatus, REC_ENOTOPEN);
  }
  EXPECT_EQ(last_status, 3);

  // Any answer but Retry and Abort lets the close pass.
  host.clear_record();
  host.answers = {5};
  EXPECT_EQ(close_system_db(), 1);
  EXPECT_EQ(host.message_numbers(), (std::vector<int>{16}));
}

TEST_F(SysdbTest, FileThatIsNoRecordFileIsReportedAsUnopenable) {
  std::ofstream(root + "/TAV/SYSTEM/S.TAV") << std::string(4096, 'x');
  EXPECT_EQ(open_system_db(false), 0);
  ASSERT_EQ(host.messages.size(), 1u);
  const TestHostMessage& m = host.messages[0];
  EXPECT_EQ(m.number, 14);
  EXPECT_EQ(m.kind, 3);
  EXPECT_EQ(m.location, 4);
  EXPECT_EQ(m.text1, "S.TAV");
  EXPECT_EQ(m.text2, "");
  EXPECT_EQ(m.style, 0);
  EXPECT_EQ(m.lastStatus, REC_EMARKS);
  EXPECT_EQ(system_fields, nullptr);
}

TEST_F(SysdbTest, OpenAndCloseHoldTheTableOnlyWhileOpen) {
  make_db({});
  ASSERT_EQ(open_system_db(false), 1);
  EXPECT_NE(system_fields, nullptr);
  EXPECT_EQ(system_fields[0].buffer, static_cast<void*>(system_record.S00));
  EXPECT_EQ(system_fields[SYSTEM_FIELDS - 1].type, 'E');
  EXPECT_EQ(last_status, 0);
  EXPECT_EQ(close_system_db(), 1);
  EXPECT_EQ(system_fields, nullptr);
  EXPECT_TRUE(host.messages.empty());
}

// An engine open that finds the file lock taken `busy` times, then opens.
int busy_left = 0;
int open_calls = 0;
int16_t busy_open(RecFile* f, const char* path, void* workBuf, int16_t workSize) {
  ++open_calls;
  if (busy_left > 0) {
    --busy_left;
    return f->status = REC_EFILELOCK;
  }
  return rec_open(f, path, workBuf, workSize);
}

TEST_F(SysdbTest, BusyDatabaseIsOpenedFiveTimesBeforeFailingOrPrompting) {
  struct Case {
    bool prompt;
    int busy;
    std::deque<int16_t> answers;
    int16_t result;
    int calls;
    size_t prompts;
    int16_t lastStatus;
  };
  const Case cases[] = {
      {false, 1000, {}, 0, 5, 0, REC_EFILELOCK},  // fails after five attempts, no report
      {false, 4, {}, 1, 5, 0, 0},                 // the fifth attempt opens
      {true, 1000, {4, 2}, 0, 6, 2, 2},           // one attempt per Retry, Cancel fails
      {true, 6, {4, 4}, 1, 7, 2, 0},              // the second Retry opens
  };
  make_db({});
  system_db_open = busy_open;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "prompt " << c.prompt << " busy " << c.busy);
    host.clear_record();
    host.answers = c.answers;
    busy_left = c.busy;
    open_calls = 0;
    EXPECT_EQ(open_system_db(c.prompt), c.result);
    EXPECT_EQ(open_calls, c.calls);
    EXPECT_EQ(last_status, c.lastStatus);
    ASSERT_EQ(host.messages.size(), c.prompts);
    for (const TestHostMessage& m : host.messages) {
      EXPECT_EQ(m.number, 22);
      EXPECT_EQ(m.kind, 2);
      EXPECT_EQ(m.location, 3);
      EXPECT_EQ(m.text1, "S.TAV");
      EXPECT_EQ(m.style, 5);
      EXPECT_EQ(m.lastStatus, REC_EFILELOCK);
    }
    EXPECT_EQ(system_fields != nullptr, c.result == 1);
    if (c.result == 1) {
      EXPECT_EQ(close_system_db(), 1);
    }
  }
}

// ---- Reading --------------------------------------------------------------------

void expect_report(const TestHostMessage& m, int16_t number, int16_t location,
                   const std::string& text2, int16_t style) {
  EXPECT_EQ(m.number, number);
  EXPECT_EQ(m.kind, 2);
  EXPECT_EQ(m.location, location);
  EXPECT_EQ(m.text1, "S.TAV");
  EXPECT_EQ(m.text2, text2);
  EXPECT_EQ(m.style, style);
}

TEST_F(SysdbTest, ReadsByKeyWithANegativeNumberAndByNumberOtherwise) {
  make_db({{"CORVO00100", "1", 0, 0}, {"CORVO00200", "2", 1, 70000}, {"HALDEN00100", "3", 2, -5}});
  ASSERT_EQ(open_system_db(false), 1);

  ASSERT_EQ(read_system_record("CORVO00200", -1, 1), 1);
  EXPECT_STREQ(system_record.S00, "CORVO00200");
  EXPECT_STREQ(system_record.S02, "2");
  EXPECT_EQ(system_record.I11, 1);
  EXPECT_EQ(system_record.L29, 70000);
  EXPECT_EQ(system_db.curRecord, 2);

  // A missing key is the ordinary answer: no report.
  EXPECT_EQ(read_system_record("CORVO00150", -1, 1), 0);
  EXPECT_EQ(last_status, REC_NOT_FOUND);
  // Another key than the node key.
  ASSERT_EQ(read_system_record("3", -1, 3), 1);
  EXPECT_STREQ(system_record.S00, "HALDEN00100");

  // By number, the key text is not looked at.
  ASSERT_EQ(read_system_record("CORVO00200", 1, 1), 1);
  EXPECT_STREQ(system_record.S00, "CORVO00100");
  EXPECT_TRUE(host.messages.empty());

  // Number 0 is read by number too, and there is no such record: report 23
  // with a retry for every answer 4.
  host.answers = {4, 2};
  EXPECT_EQ(read_system_record("CORVO00100", 0, 1), 0);
  ASSERT_EQ(host.messages.size(), 2u);
  for (const TestHostMessage& m : host.messages) {
    expect_report(m, 23, 1, "Unable to Read Record From Offset (0) ", 5);
    EXPECT_EQ(m.lastStatus, REC_NOT_FOUND);
  }
  EXPECT_EQ(last_status, 2);
}

TEST_F(SysdbTest, StepsAlongAKeyAndStopsQuietlyAtItsEnd) {
  make_db({{"B", "1"}, {"A", "3"}, {"C", "2"}});
  ASSERT_EQ(open_system_db(false), 1);
  std::string order;
  while (step_system_record(1, 1)) order += system_record.S00;
  EXPECT_EQ(order, "ABC");
  EXPECT_EQ(last_status, REC_NOT_FOUND);
  ASSERT_EQ(step_system_record(2, 1), 1);
  EXPECT_STREQ(system_record.S00, "C");
  ASSERT_EQ(read_system_record("1", -1, 3), 1);
  ASSERT_EQ(step_system_record(1, 3), 1);
  EXPECT_STREQ(system_record.S00, "C");
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(SysdbTest, RecordThatCannotBeReadIsReportedWithRetryAfterAFindAndOnceAfterAStep) {
  make_db({{"A", "1"}});
  add_foreign("B");
  ASSERT_EQ(open_system_db(false), 1);

  host.answers = {4, 3};
  EXPECT_EQ(read_system_record("B", -1, 1), 0);
  ASSERT_EQ(host.messages.size(), 2u);
  for (const TestHostMessage& m : host.messages) {
    expect_report(m, 18, 3, "", 5);
    EXPECT_EQ(m.lastStatus, REC_ETABLE);
  }
  EXPECT_EQ(last_status, 3);

  host.clear_record();
  host.answers = {4};
  ASSERT_EQ(read_system_record("A", -1, 1), 1);
  EXPECT_EQ(step_system_record(1, 1), 0);
  ASSERT_EQ(host.messages.size(), 1u);
  expect_report(host.messages[0], 23, 1, "cmd=1 key=1", 0);
  EXPECT_EQ(last_status, REC_ETABLE);
}

}  // namespace
