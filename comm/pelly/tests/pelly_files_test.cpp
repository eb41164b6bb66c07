// pelly's start and files: the settings it takes, the files written at start,
// the attempt's closing rule and the session report.
#include <gtest/gtest.h>

#include <cstdio>

#include "comm/pelly/tests/pelly_test_support.h"
#include "framework/task.h"
#include "platform/hostlib/test_host.h"

namespace {

// Checks pelly below the end-to-end level, with a test host, a recorded engine start and recorded
// link commands in place of the real programs. The start tests fill the records, call create_task
// and look at node_config, the messages and the files written. The attempt tests create no task:
// they set node_config and comm_session by hand, as the exchange would have left them, and then
// close the attempt. The report tests do the same and compare "status.new" with an expected entry,
// along with what became of the mail files.
TEST(PellyStart, TakesTheNetworksUserAndLineValuesAndStartsTheEngineByCommandLine) {
  PellyFixture f;
  CommRecord& n = f.network_record();
  snprintf(n.S40, sizeof n.S40, "7");
  snprintf(n.S44, sizeof n.S44, "640");
  snprintf(n.S42, sizeof n.S42, "XYZ");
  n.I24 = 150;  // no answer wait for this network
  snprintf(f.own().S43, sizeof f.own().S43, "L5551234");
  Hwnd task = f.create_task();
  ASSERT_NE(task, 0);
  const NodeConfig& c = node_config;
  EXPECT_STREQ(c.user_id, "XYZ");
  EXPECT_EQ(c.answer_wait, 0);
  EXPECT_STREQ(c.dial_string, "L5551234");
  EXPECT_STREQ(c.xmit_option, "");
  EXPECT_STREQ(c.engine_params, "LINE1 7 640");
  ASSERT_EQ(f.starts.size(), 1u);
  EXPECT_EQ(f.starts[0].name, "");
  // The command line gives the engine the task's handle first, so the expected text can be built
  // only after create_task has returned it. The parameters follow, then 7 and 640 once more, a
  // blank and a carriage return.
  EXPECT_EQ(f.starts[0].text, "tav2comm " + std::to_string(task) + " LINE1 7 640 7 640 \r");
  EXPECT_EQ(f.starts[0].show, SW_SHOWMINIMIZED);
  // The set-up runs inside the start: no TM_BEGIN, the dial is out.
  WinMsg m;
  // Looks for TM_BEGIN without removing anything; 0 means none is queued. Together with the single
  // DIAL below, it shows that pelly_line_setup ran before create_task returned.
  EXPECT_EQ(win_peek_message(&m, task, TM_BEGIN, TM_BEGIN, PM_NOREMOVE), 0);
  EXPECT_EQ(link_script_calls("DIAL").size(), 1u);
  ASSERT_EQ(f.host.messages.size(), 1u);
  EXPECT_EQ(f.host.messages[0].number, 100);
  EXPECT_EQ(f.host.messages[0].text1, "Pelly");
  EXPECT_EQ(f.host.messages[0].text2, "Bisync Mail Link");
  EXPECT_EQ(f.words[0], "pelly");
}

// Without "mail_out.new", create_task must return 0 for the kinds that needs_mail_out names and
// start normally for 2 and 4. Kind 3 is refused too, although pelly_run_step sends nothing for it.
TEST(PellyStart, KindsOneAndThreeNeedTheOutgoingFile) {
  for (int16_t kind : {1, 2, 3, 4}) {
    SCOPED_TRACE(kind);
    PellyFixture f;
    f.own().I26 = kind;
    std::remove((f.root + "/NODE/mail_out.new").c_str());
    bool refused = kind == 1 || kind == 3;
    EXPECT_EQ(f.create_task() == 0, refused);
    std::vector<int> expected = {100};
    if (refused) expected = {100, 568, 101};
    EXPECT_EQ(f.message_numbers(), expected);
  }
}

struct FilesCase {
  int16_t kind;
  const char* mailbox;
  const char* user;
  const char* log;  // followed by `blanks` blanks; nullptr: none written
  // Number of blanks after the text: 70 are added and the record is cut at 80, so 11 characters of
  // text keep 69.
  size_t blanks_after;
  // Whether "blanks.tmp" is expected, which is so for kind 1 alone.
  bool blanks;
};

TEST(PellyDialogue, TheHeaderRecordForKindTwoTheBlankRecordForKindOne) {
  const std::string blank_record = std::string(80, ' ') + "\r\n";
  const FilesCase cases[] = {
      {1, "ABC", "XYZ", nullptr, 0, true},
      // 80 characters when the identifiers have five together, no line end.
      {2, "ABC", "XYZ", "*HDRABC/XYZ", 69, false},
      {2, "MAILBOX012", "USER567890", "*HDRMAILBOX012/USER567890", 55, false},
      {2, "A", "B", "*HDRA/B", 70, false},
      {5, "ABC", "XYZ", nullptr, 0, false},
  };
  for (const FilesCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.mailbox);
    PellyFixture f;
    f.own().I26 = c.kind;
    snprintf(f.network_record().S41, sizeof f.network_record().S41, "%s", c.mailbox);
    snprintf(f.network_record().S42, sizeof f.network_record().S42, "%s", c.user);
    // Mail an earlier run received is never thrown away at the start.
    f.write_file("mail_in.xxx", "LEFT FROM AN EARLIER RUN");
    ASSERT_NE(f.create_task(), 0);
    EXPECT_EQ(f.read_file("mail_in.xxx"), "LEFT FROM AN EARLIER RUN");
    EXPECT_EQ(f.file_exists("log.tmp"), c.log != nullptr);
    if (c.log) {
      EXPECT_EQ(f.read_file("log.tmp"), c.log + std::string(c.blanks_after, ' '));
    }
    EXPECT_EQ(f.file_exists("blanks.tmp"), c.blanks);
    if (c.blanks) {
      EXPECT_EQ(f.read_file("blanks.tmp"), blank_record);
    }
    EXPECT_FALSE(f.file_exists("log2.tmp"));
  }
}

// An attempt closed by hand: what was received, how far the exchange came
// and what the progress bits say.
struct CloseCase {
  const char* name;
  int16_t kind;
  const char* received;  // nullptr: no "mail_in.xxx"
  int16_t step;          // where the attempt stopped
  // The low four bits decide here: 0x13 gives 3, a delivery under way, which rules out an empty
  // mailbox; 0x10 and 0x11 do not.
  uint8_t bits;
  // The failure flag as it stands before the attempt is closed.
  bool failed;
  bool complete;
};

TEST(PellyAttempt, AnEmptyMailboxCompletesAnAttemptWhoseOwnSendWentOut) {
  const CloseCase cases[] = {
      {"kind 2, header sent, nothing received", 2, nullptr, PELLY_RECEIVE, 0x10, false, true},
      {"kind 2, header sent, the delivery aborted before any byte", 2, nullptr, PELLY_RECEIVE, 0x10,
       true, false},
      {"kind 2, header sent, empty file", 2, "", PELLY_SEND_END, 0x11, false, true},
      {"kind 2, header cut off", 2, nullptr, PELLY_WAIT_SEND, 0x30, true, false},
      {"kind 2, delivery cut before anything was written", 2, nullptr, PELLY_RECEIVE, 0x13, true,
       false},
      {"kind 2, mail half received", 2, "PART", PELLY_RECEIVE, 0x13, true, false},
      {"kind 2, mail received", 2, "MAIL", PELLY_STEPS_DONE, 0x11, false, true},
      {"kind 2, mail received, then the attempt failed", 2, "MAIL", PELLY_STEPS_DONE, 0x11, true,
       false},
      {"kind 1, data and blank record sent", 1, nullptr, PELLY_RECEIVE, 0x10, false, true},
      {"kind 1, data and blank record sent, the delivery aborted", 1, nullptr, PELLY_RECEIVE, 0x10,
       true, false},
      {"kind 1, blank record not sent", 1, nullptr, PELLY_SEND_END, 0x10, true, false},
      {"other kind, nothing sent", 5, nullptr, PELLY_RECEIVE, 0x00, false, false},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    PellyFixture f;
    node_config.task_kind = c.kind;
    if (c.received) f.write_file("mail_in.xxx", c.received);
    comm_session.attempt_start = static_cast<int32_t>(clock_time()) - 30;
    comm_session.step = c.step;
    comm_session.status_bits = c.bits;
    comm_session.failed = c.failed;
    comm_close_attempt();
    EXPECT_EQ(comm_session.succeeded, c.complete);
    EXPECT_EQ(comm_session.success_seconds, c.complete ? 30 : 0);
    EXPECT_EQ(comm_session.failure_seconds, c.complete ? 0 : 30);
    EXPECT_EQ(comm_session.attempt_start, 0);
    EXPECT_FALSE(comm_session.failed);
  }
}

// A start of 0 makes pelly_close_attempt return early, without a verdict or any seconds booked.
// The first call keeps the failure because "mail_in.xxx" holds 4 bytes; the second clears it
// because the file is gone.
TEST(PellyAttempt, WithNoAttemptOpenOnlyAnEmptyMailboxClearsTheFailure) {
  PellyFixture f;
  node_config.task_kind = 2;
  f.write_file("mail_in.xxx", "MAIL");
  comm_session.failed = true;
  comm_close_attempt();
  EXPECT_TRUE(comm_session.failed);
  std::remove((f.root + "/NODE/mail_in.xxx").c_str());
  comm_close_attempt();
  EXPECT_FALSE(comm_session.failed);
  EXPECT_FALSE(comm_session.succeeded);
  EXPECT_EQ(comm_session.success_seconds + comm_session.failure_seconds, 0);
}

struct PellyReport : ::testing::Test {
  PellyFixture f;
  void SetUp() override { f.prepare_report(); }
  // Puts the session in the state of an attempt begun the given number of seconds ago that reached
  // the given step, so that writing the report has an attempt to close.
  void open_attempt(int seconds, int16_t step, uint8_t bits) {
    comm_session.attempt_start = static_cast<int32_t>(clock_time()) - seconds;
    comm_session.step = step;
    comm_session.status_bits = bits;
  }
};

TEST_F(PellyReport, AnEmptyMailboxIsASuccessfulSessionThatLeavesTheOlderMailInPlace) {
  node_config.task_kind = 2;
  f.write_file("mail_in.new", "OLDER MAIL");
  open_attempt(40, PELLY_STEPS_DONE, 0x11);
  comm_write_session_report();
  EXPECT_EQ(f.read_file("status.new"),
            comm_report_entry("Task:   Receive EDI Data", 40, 0, 0, 0, "", 0, "(Mail_in.NEW)"));
  EXPECT_TRUE(comm_session.succeeded);
  EXPECT_EQ(f.read_file("mail_in.new"), "OLDER MAIL");
  EXPECT_TRUE(f.db.archives.empty());
  EXPECT_EQ(f.host.count(HOST_OP_FILE_NOTICE), 0);
}

TEST_F(PellyReport, KindOneCountsBothFilesAndHandsThemOver) {
  node_config.task_kind = 1;
  f.write_file("mail_in.xxx", std::string(120, 'R'));
  f.write_file("mail_out.new", std::string(70, 'S'));
  open_attempt(55, PELLY_STEPS_DONE, 0x11);
  comm_mark_outgoing_sent();
  comm_write_session_report();
  EXPECT_EQ(f.read_file("status.new"),
            comm_report_entry("Task:   Send and Receive EDI Data", 55, 0, 0, 70, "(Mail_out.NEW)",
                              120, "(Mail_in.NEW)"));
  EXPECT_EQ(f.read_file("mail_in.new"), std::string(120, 'R'));
  EXPECT_TRUE(f.file_exists("ARCHIVE/OUT_01.new"));
}

TEST_F(PellyReport, AnyOtherKindHandsNothingOver) {
  node_config.task_kind = 3;  // sends nothing at this network: its outgoing file stays
  f.write_file("mail_out.new", std::string(70, 'S'));
  f.write_file("mail_in.xxx", std::string(9, 'R'));
  open_attempt(20, PELLY_STEPS_DONE, 0x11);
  comm_write_session_report();
  EXPECT_EQ(f.read_file("status.new"), comm_report_entry("Task:   Global Directory (test mode)", 20,
                                                         0, 0, 0, "", 9, "(Mail_in.XXX)"));
  EXPECT_TRUE(f.file_exists("mail_out.new"));
  EXPECT_TRUE(f.file_exists("mail_in.xxx"));
  EXPECT_TRUE(f.db.archives.empty());
}

}  // namespace
