// The audit log, the unattended log and the process-id file: which file a
// report goes to, the exact blocks and marks, and failures that are ignored.
#include "framework/audit.h"

#include "service_fixture.h"

namespace {

// Calls audit_log with a fixed report and compares the files it leaves on the fixture's drive. The
// choice of file and part of the block come from globals (task_context, last_status,
// location_code), which the fixture resets before each test, so a test sets only the ones it
// depends on.
const char* kLog = "C:\\TAV\\audit.log";
const char* kUnt = "C:\\TAV\\audit.unt";

struct AuditTest : ServiceTest {
  // The fields cover the formatting cases: text1 mixes a bare newline with a CR LF pair, text2 is
  // null, and of timeText a block prints only the 08:05 while a session mark prints all of it.
  AuditReport report(int16_t number = 612, const char* answer = "OK") {
    AuditReport r;
    r.number = number;
    r.kind = 2;
    r.location = 4;
    r.headline = "Disk is full";
    r.text1 = "first\nsecond\r\nthird";
    r.text2 = nullptr;
    r.timeText = "Feb 22 08:05";
    r.answerName = answer;
    return r;
  }
};

TEST_F(AuditTest, ReportBlocksAreAppendedAsTheyStand) {
  task_context.auditOn = 1;
  task_context.taskListNumber = 3;
  last_status = -3;
  location_code = 511;
  audit_log(report(), 0);
  audit_log(report(613, nullptr), -1);  // no box: no "User Return" line
  // A block begins with a line break and ends without one, so the next append starts on a line of
  // its own. The bare newline in text1 becomes CR LF, the existing pair is not doubled, and the
  // null text2 leaves its line empty.
  const std::string block =
      "\r\n--> ERROR\r\n        Program : corvo   TaskList : 3\r\n"
      "         Number : 612 Disk is full\r\n      Secondary : -3\r\n"
      "           Time : 08:05\r\n          Desc1 : first\r\nsecond\r\nthird\r\n"
      "          Desc2 : \r\n       Location : Code : 511  Offset : 4";
  std::string second = block;
  second.replace(second.find("612"), 3, "613");
  EXPECT_EQ(file_text(kLog), block + "\r\n    User Return : OK" + second);
  EXPECT_EQ(file_text(kUnt), "<none>");
}

// An unattended run writes to the unattended log whatever auditOn and the style say. An attended
// run needs auditOn, and style -2 still keeps the report out, while -1 does not.
TEST_F(AuditTest, TheRunAuditFlagAndStyleChooseTheLog) {
  struct Case {
    int16_t unattended, auditOn, style;
    const char* expectLog;  // file that gets the block, or nullptr
  } cases[] = {
      {0, 0, 0, nullptr},  {0, 1, 0, kLog},  {0, 1, -1, kLog},
      {0, 1, -2, nullptr}, {1, 0, -2, kUnt}, {1, 1, 0x1000, kUnt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "unattended " << c.unattended << " auditOn " << c.auditOn
                                    << " style " << c.style);
    dos_delete(kLog);
    dos_delete(kUnt);
    task_context.unattended = c.unattended;
    task_context.auditOn = c.auditOn;
    audit_log(report(), c.style);
    for (const char* f : {kLog, kUnt}) {
      std::string text = file_text(f);
      // This compares pointers, not characters; it works because the table holds kLog and kUnt
      // themselves.
      if (f == c.expectLog)
        EXPECT_NE(text.find("Number : 612 Disk is full"), std::string::npos) << f;
      else
        EXPECT_EQ(text, "<none>") << f;
    }
  }
}

// For these numbers the mark is all the log receives, with no report block after it. The
// unattended flag changes the wording of the start mark but not that of end mark 1.
TEST_F(AuditTest, NumbersZeroToTwoMarkTheSessionInTheLog) {
  struct Case {
    int16_t number, unattended;
    const char* mark;
  } cases[] = {
      {0, 0, "\r\n+++++++++++START-SESSION++++++++++++ Feb 22 08:05 night"},
      {0, 1, "\r\n+++++START UNATTENDED SESSION+++++++ Feb 22 08:05 night"},
      {1, 0, "\r\n++++++++++++END-SESSION++++++++++++++ Feb 22 08:05 night"},
      {1, 1, "\r\n++++++++++++END-SESSION++++++++++++++ Feb 22 08:05 night"},
      {2, 1, "\r\n+++++END-SESSION For Restart++++++++++++ Feb 22 08:05 night"},
  };
  task_context.sessionText = "night";
  task_context.auditOn = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mark);
    dos_delete(kLog);
    dos_delete(kUnt);
    task_context.unattended = c.unattended;
    audit_log(report(c.number), 0);
    EXPECT_EQ(file_text(c.unattended ? kUnt : kLog), c.mark);
  }
}

TEST_F(AuditTest, TheProcessIdFileAndItsDirectoryAreMadeTheFirstTime) {
  task_context.auditOn = 1;
  task_context.pidNumber = 7;
  audit_log(report(0), 0);  // the session mark to the log, the block to the file
  audit_log(report(), 0);
  // audit_block reads the same globals as the calls above, so they must not change before the
  // expected text is built.
  std::string block = audit_block(report());
  EXPECT_TRUE(dos_is_dir("C:\\TAV\\PID"));
  EXPECT_EQ(file_text("C:\\TAV\\PID\\P7.pid"), audit_block(report(0)) + block);
  // Thirteen characters are CR LF and eleven plus signs; a report block would go on with an arrow
  // instead.
  EXPECT_EQ(file_text(kLog).substr(0, 13), "\r\n+++++++++++");
}

TEST_F(AuditTest, FilesThatCannotBeWrittenAreSkipped) {
  ASSERT_EQ(dos_mkdir(kLog), 0);           // a directory where the log should be
  fx_write("C:\\TAV\\PID", fx_text("x"));  // a file where the directory should be
  task_context.auditOn = 1;
  task_context.pidNumber = 7;
  audit_log(report(), 0);
  EXPECT_TRUE(dos_is_dir(kLog));
  EXPECT_FALSE(dos_is_dir("C:\\TAV\\PID"));
  DosFault full;
  full.error = DOS_EDISKFULL;
  dos_fault_set(full);
  dos_rmdir(kLog);
  audit_log(report(), 0);
  dos_fault_clear();
  EXPECT_EQ(file_text(kLog), "");
}

}  // namespace
