// corvo's files: the mailbox dialogue written at start, the session report
// and the hand-over of the received and sent files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "comm/corvo/tests/corvo_test_support.h"
#include "framework/task.h"
#include "platform/hostlib/test_host.h"

namespace {

// One row sets the task kind, the block flag and the dial text before the task starts; log is the
// entire log.tmp expected from them, not a part of it.
struct LogCase {
  int16_t kind;
  // Shows in the text for kinds 1 and 2 only, true giving BLOCK=4 and false BLOCK=6. The GLOBAL
  // rows expect BLOCK=4 with either value.
  bool block4;
  // A leading "L" makes the kind 3 line end in XMIT=Y; without it the line stops after the batch
  // id.
  const char* dial;
  const char* log;
};

TEST(CorvoDialogue, LogTmpByKindAndBlanksTmp) {
  const LogCase cases[] = {
      {1, true, "5551234", "$$REQUEST ID=ABC BLOCK=4 CMP=Y \r\n"},
      {2, false, "5551234", "$$REQUEST ID=ABC BLOCK=6 CMP=Y \r\n"},
      {3, false, "5551234", "$$ADD ID=ABC BATCHID='STD FMT DATA' \r\n"},
      {3, false, "L5551234", "$$ADD ID=ABC BATCHID='STD FMT DATA' XMIT=Y \r\n"},
      {4, false, "5551234", "$$REQ ID=GLOBAL BLOCK=4\r\n"},
      {6, true, "5551234", "$$REQ ID=GLOBAL BLOCK=4\r\n"},
      {8, false, "5551234", "$$REQ ID=GLOBAL BLOCK=4\r\n"},
      {12, false, "5551234", "$$REQ ID=GLOBAL BLOCK=4\r\n"},
  };
  const std::string blank_line = std::string(42, ' ') + "\r\n";
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.log);
    CorvoFixture f;
    f.own().I26 = c.kind;
    f.network_record().I23 = c.block4;
    snprintf(f.own().S43, sizeof f.own().S43, "%s", c.dial);
    ASSERT_NE(f.create_task(), 0);
    EXPECT_EQ(f.read_file("log.tmp"), c.log);
    EXPECT_EQ(f.read_file("blanks.tmp"), blank_line + blank_line);
    EXPECT_EQ(comm_session.send_only, c.kind == 3);
  }
}

TEST(CorvoDialogue, OldFilesAreReplaced) {
  CorvoFixture f;
  // 500 bytes is longer than either new text, so a file rewritten in place without being cut short
  // would keep a tail of x and fail here.
  f.write_file("log.tmp", std::string(500, 'x'));
  f.write_file("blanks.tmp", std::string(500, 'x'));
  ASSERT_NE(f.create_task(), 0);
  EXPECT_EQ(f.read_file("log.tmp"), "$$REQUEST ID=ABC BLOCK=6 CMP=Y \r\n");
  // Two lines of 42 blanks, each with its CR and LF: 2 * (42 + 2) = 88.
  EXPECT_EQ(f.read_file("blanks.tmp").size(), 88u);
}

// The report on its own, from a session state set by hand.
struct Report : ::testing::Test {
  CorvoFixture f;
  // The old line in status.new lets each test see that its entry is appended: a rewritten file
  // would lose the "OLD" the expectations begin with.
  void SetUp() override {
    f.prepare_report();
    f.write_file("status.new", "OLD\r\n");
  }
  // An attempt of `seconds` still open, with these progress bits, that did
  // or did not get its outgoing transmission through (and so the task).
  void open_attempt(int seconds, uint8_t bits, bool sent = false) {
    // The start lies back from the present clock, so the report itself has to work out the elapsed
    // time; 42 here must come out as 42 seconds.
    comm_session.attempt_start = static_cast<int32_t>(clock_time()) - seconds;
    comm_session.status_bits = bits;
    comm_session.outgoing_sent = comm_session.outgoing_taken = sent;
  }
};

TEST_F(Report, KindThreeSuccessCountsTheSentFileOnly) {
  node_config.task_kind = 3;
  // Starting a kind 3 task sets this flag, but no task is started here, so it has to agree with
  // task_kind by hand.
  comm_session.send_only = true;
  f.write_file("mail_out.new", std::string(1000, 'D'));
  open_attempt(42, 0x10, true);
  // The report adds both counters into one number: 1 retry and 2 dial failures give the 3 in the
  // entry.
  comm_session.retry_count = 1;
  comm_session.dial_failures = 2;
  comm_write_session_report();
  comm_write_session_report();  // once only
  // The whole file is compared, so a second entry from the repeated call would fail as surely as a
  // wrong one.
  EXPECT_EQ(f.read_file("status.new"),
            "OLD\r\n" + comm_report_entry("Task:   Send EDI Data", 42, 0, 3, 1000, "(Mail_out.NEW)",
                                          0, ""));
  // The sent file is archived; nothing was received.
  ASSERT_EQ(f.db.archives.size(), 1u);
  // The archive is recorded under the file's original DOS path, although the file itself then lies
  // in ARCHIVE under a generation name.
  EXPECT_EQ(f.db.archives[0].path, "C:\\NODE\\mail_out.new");
  EXPECT_TRUE(f.file_exists("ARCHIVE/OUT_01.new"));
  EXPECT_FALSE(f.file_exists("mail_out.new"));
}

TEST_F(Report, AnIncompleteAttemptReportsNoBytesAndHandsNothingOver) {
  node_config.task_kind = 1;
  f.write_file("mail_in.xxx", std::string(300, 'R'));
  // These bits do not make a complete attempt, so the 17 seconds land in the second time of the
  // entry, the unsuccessful one, and the first stays 0.
  open_attempt(17, 0x13);
  comm_session.retry_count = 2;
  comm_write_session_report();
  EXPECT_EQ(f.read_file("status.new"),
            "OLD\r\n" + comm_report_entry("Task:   Send and Receive EDI Data", 0, 17, 2, 0,
                                          "(Mail_out.NEW)", 0, "(Mail_in.NEW)"));
  EXPECT_TRUE(f.db.archives.empty());
  // The received file must keep its temporary name, since taking the final one is part of the
  // hand-over.
  EXPECT_TRUE(f.file_exists("mail_in.xxx"));
  EXPECT_EQ(f.host.count(HOST_OP_FILE_NOTICE), 0);
}

TEST_F(Report, OutgoingMailWhoseTransmissionDidNotGoOutIsNeitherCountedNorArchived) {
  struct Case {
    int16_t kind;
    uint8_t bits;
    const char* out;
    std::string expected;
  };
  const Case cases[] = {
      // Both sides finished, but the end of the transmission never went out:
      // the received mail is handed over, the outgoing file stays.
      {1, 0x11, "mail_out.new",
       comm_report_entry("Task:   Send and Receive EDI Data", 30, 0, 0, 0, "(Mail_out.NEW)", 8,
                         "(Mail_in.NEW)")},
      // A send-only attempt is complete only with its transmission sent.
      {3, 0x10, "mail_out.new",
       comm_report_entry("Task:   Send EDI Data", 0, 30, 0, 0, "(Mail_out.NEW)", 0, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    f.db.archives.clear();
    f.write_file("status.new", "");
    f.write_file("mail_in.xxx", "NEW MAIL");
    f.write_file(c.out, std::string(700, 'D'));
    // The rows share one session. Left set, this flag would make the next report call do nothing,
    // and the 30 seconds of the first row would carry over into the second, which expects 0
    // successful seconds.
    comm_session.report_written = false;
    comm_session.succeeded = false;
    comm_session.success_seconds = comm_session.failure_seconds = 0;
    node_config.task_kind = c.kind;
    comm_session.send_only = c.kind == 3;
    open_attempt(30, c.bits);
    comm_write_session_report();
    EXPECT_EQ(f.read_file("status.new"), c.expected);
    EXPECT_EQ(f.read_file(c.out), std::string(700, 'D'));
    // Only the outgoing path is ruled out; an archived received file would not fail the row.
    for (const FakeDb::Archive& a : f.db.archives) EXPECT_NE(a.path, "C:\\NODE\\mail_out.new");
  }
}

TEST_F(Report, AReceiveKindWithoutTheReceivedFileIsUnsuccessful) {
  node_config.task_kind = 6;
  // The same bits count as success in the hand-over tests. Here mail_in.xxx was never written, and
  // that alone moves the 25 seconds to the unsuccessful time.
  open_attempt(25, 0x11);
  comm_write_session_report();
  EXPECT_EQ(f.read_file("status.new"),
            "OLD\r\n" + comm_report_entry("Task:   Get Mailbox Directory", 0, 25, 0, 0, "", 0,
                                          "(Mail_in.DIR)"));
  EXPECT_FALSE(comm_session.succeeded);
  EXPECT_EQ(f.host.count(HOST_OP_FILE_NOTICE), 0);
}

TEST_F(Report, NoLineEverGivesZeroTimes) {
  // No attempt is opened, so there is no start to count from and neither time may grow.
  node_config.task_kind = 9;
  comm_write_session_report();
  EXPECT_EQ(f.read_file("status.new"),
            "OLD\r\n" + comm_report_entry("Task:   Global Directory (test mode)", 0, 0, 0, 0, "", 0,
                                          "(Mail_in.XXX)"));
}

TEST_F(Report, HandOverArchivesTheOlderFileAndTellsTheHost) {
  node_config.task_kind = 1;
  f.write_file("mail_in.xxx", "NEW MAIL");
  f.write_file("mail_in.new", "OLDER MAIL");
  CommRecord file;
  // Upper case on purpose: the record must still be matched to mail_out.new, whose archive then
  // gets the 5 from I23.
  snprintf(file.S18, sizeof file.S18, "MAIL_OUT.NEW");
  file.I22 = 1;
  file.I23 = 5;
  CommRecord other;
  snprintf(other.S18, sizeof other.S18, "mail_in.new");
  // The record for the other file comes first, so taking the first record instead of matching by
  // name would give mail_out.new the wrong count.
  f.db.file_records = {other, file};
  open_attempt(30, 0x11, true);
  comm_write_session_report();
  // The order matters: the older mail_in.new has to be in the archive before mail_in.xxx takes its
  // name, or the older mail would be overwritten.
  EXPECT_EQ(f.read_file("mail_in.new"), "NEW MAIL");
  EXPECT_FALSE(f.file_exists("mail_in.xxx"));
  EXPECT_EQ(f.read_file("ARCHIVE/IN_01.new"), "OLDER MAIL");
  EXPECT_TRUE(f.file_exists("ARCHIVE/OUT_01.new"));
  ASSERT_EQ(f.db.archives.size(), 2u);
  EXPECT_EQ(f.db.archives[0].path, "C:\\NODE\\mail_in.new");
  EXPECT_EQ(f.db.archives[0].generations, 2);  // a file record without a count: the host's
  EXPECT_EQ(f.db.archives[1].path, "C:\\NODE\\mail_out.new");
  EXPECT_EQ(f.db.archives[1].generations, 5);
  std::vector<std::pair<std::string, int>> notices;
  for (const TestHostCall& c : f.host.calls) {
    if (c.op == HOST_OP_FILE_NOTICE) notices.push_back({c.texts[0], c.numbers[0]});
  }
  // A notice with 1 names a file that was archived, one with 0 the newly received file in place.
  // The received side is finished before the sent file is handled.
  EXPECT_EQ(notices, (std::vector<std::pair<std::string, int>>{{"C:\\NODE\\mail_in.new", 1},
                                                               {"C:\\NODE\\mail_in.new", 0},
                                                               {"C:\\NODE\\mail_out.new", 1}}));
  EXPECT_EQ(f.db.opens, 2);
  EXPECT_EQ(f.db.closes, 2);
}

TEST_F(Report, HandOverWithoutAnOlderFileStillTellsTheHostTheNewPath) {
  node_config.task_kind = 2;
  f.write_file("mail_in.xxx", "NEW MAIL");
  // Without the sent flag the outgoing file is left alone, so the single notice can only be about
  // the received mail.
  open_attempt(30, 0x11);
  comm_write_session_report();
  EXPECT_TRUE(f.db.archives.empty());
  ASSERT_EQ(f.host.count(HOST_OP_FILE_NOTICE), 1);
  EXPECT_EQ(f.host.last(HOST_OP_FILE_NOTICE)->texts[0], "C:\\NODE\\mail_in.new");
  EXPECT_EQ(f.host.last(HOST_OP_FILE_NOTICE)->numbers[0], 0);
}

TEST_F(Report, AReceivedFileThatCannotTakeItsNameIsKeptAndNotAnnounced) {
  node_config.task_kind = 1;
  f.host.values[0] = 0;  // no generations: the older file cannot be archived
  f.write_file("mail_in.xxx", "NEW MAIL");
  f.write_file("mail_in.new", "OLDER MAIL");
  open_attempt(30, 0x11);
  comm_write_session_report();
  EXPECT_EQ(f.read_file("mail_in.xxx"), "NEW MAIL");
  EXPECT_EQ(f.read_file("mail_in.new"), "OLDER MAIL");
  // Notices as such are allowed; only number 0, which would announce new mail under the final
  // name, is forbidden.
  for (const TestHostCall& c : f.host.calls) {
    if (c.op == HOST_OP_FILE_NOTICE) {
      EXPECT_NE(c.numbers[0], 0) << c.texts[0];
    }
  }
}

TEST_F(Report, WithoutStatusNewTheHandOverStillRuns) {
  node_config.task_kind = 2;
  // The file written by SetUp has to go first, because a directory cannot be created over an
  // existing file.
  std::remove((f.root + "/NODE/status.new").c_str());
  std::filesystem::create_directory(f.root + "/NODE/status.new");  // cannot be opened
  f.write_file("mail_in.xxx", "NEW MAIL");
  open_attempt(30, 0x11);
  comm_write_session_report();
  // The report counts as written even though no entry could be stored, and the hand-over does not
  // depend on it.
  EXPECT_TRUE(comm_session.report_written);
  EXPECT_EQ(f.read_file("mail_in.new"), "NEW MAIL");
}

TEST(CorvoSession, AWholeKindOneExchangeEndsWithItsReportAndTheFilesInPlace) {
  CorvoFixture f;
  f.line_up_and_done();
  f.host.values[0] = 3;
  f.write_file("mail_in.xxx", std::string(250, 'R'));  // what the engine received
  ASSERT_NE(f.create_task(), 0);
  ASSERT_TRUE(f.run(10 * 60000));
  comm_end_sequence();
  // The length depends on the virtual ticks, so the expected entry uses the session's own value
  // and only a lower bound is checked: the receive side alone waits for 20 quiet ticks.
  int32_t ok = comm_session.success_seconds;
  EXPECT_GT(ok, 20);
  // The 15 bytes sent are the fixture's own mail_out.new, "UNB+OUTGOING'" with CR and LF; the 250
  // are the file written above.
  EXPECT_EQ(f.read_file("status.new"),
            comm_report_entry("Task:   Send and Receive EDI Data", ok, 0, 0, 15, "(Mail_out.NEW)",
                              250, "(Mail_in.NEW)"));
  EXPECT_EQ(f.read_file("mail_in.new"), std::string(250, 'R'));
  EXPECT_TRUE(f.file_exists("ARCHIVE/OUT_01.new"));
  // The end notice follows the report.
  WinMsg m;
  bool ended = false;
  // PM_REMOVE takes each message off the queue; without it the same one would come back and the
  // loop would not end.
  while (win_peek_message(&m, f.host_window, 0, 0, PM_REMOVE) > 0) {
    // Each end notice overwrites the result, so the last one in the queue decides.
    if (m.message == TM_ENDED) ended = m.wparam == 7 && m.lparam == 0;
  }
  EXPECT_TRUE(ended);
}

}  // namespace
