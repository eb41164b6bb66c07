// halden's session in virtual time against the scripted engine: the shared
// session tests, the exchange of each kind, its polls and its files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "comm/halden/tests/halden_test_support.h"
#include "comm/tests/comm_session_cases.h"
#include "framework/task.h"

namespace {

constexpr int64_t kMinute = 60000;

// Compared in order and word for word. An empty S44 and S40 give the 768 and the 5. STATUS queries
// are absent because commands() leaves them out; time_of() and count_between() reach those.
const std::vector<std::string> kSetupAndDial = {
    "SETMODE BASEADDR 768", "SETMODE INTLEVEL 5", "SETMODE TRACE NO",   "ACTIVATE",
    "RECVFILE MAIL_IN.XXX", "SETMODE RECVSPAN Y", "SETMODE RECVIRS 15", "SETMODE ALTIRS 15",
    "DIAL 5551234"};
const std::vector<std::string> kStop = {"HANGUP", "DEACTIVATE", "STOPCOMM"};

// What the shared session tests expect of halden where networks differ. It has to stay below
// kSetupAndDial: objects of one source file are initialised in order, and this one copies that
// list.
const CommNetworkCase halden_case = {
    .name = "halden",
    .network = &halden_network,
    .resources = &comm_task_resources,
    .prepare = prepare_halden,
    .setup_and_dial = kSetupAndDial,
    .answer_wait_from_network = false,
    .defers_stop_in_setup = true,
    .kind2_receive_step = 2,
    .end_of_data_file = "LOG2.TMP",
    .lost_line_fails_receive = true,
    .lost_line_ends_receive = false,
    .silence_is_empty_mailbox = false,
};
INSTANTIATE_TEST_SUITE_P(Halden, CommSessionTest, ::testing::Values(halden_case), comm_case_name);

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The commands with repeats of one command in a row shown once.
std::vector<std::string> collapsed(const std::vector<std::string>& c) {
  // Only neighbours are merged: A, A, B, A gives A, B, A. The terminator goes out again at each
  // quiet tick, so the raw list's length depends on timing while the collapsed one does not.
  std::vector<std::string> out;
  for (const std::string& s : c) {
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  return out;
}

TEST(HaldenExchange, EachKindGivesTheEngineItsCommandsInOrder) {
  struct Case {
    int16_t kind;
    std::vector<std::string> exchange;  // after the dial, repeats shown once
    int receives;                       // receive steps of 20 quiet ticks
  };
  const Case cases[] = {
      {1,
       plus({"SENDFILE LOG.TMP", "SETMODE ADDSTERM Y", "SENDFILE MAIL_OUT.NEW NOEOF",
             "SENDFILE LOG2.TMP", "SETMODE ADDSTERM Y"},
            kStop),
       2},
      {2,
       plus({"SENDFILE LOG.TMP", "SETMODE ADDSTERM Y", "SENDFILE LOG2.TMP", "SETMODE ADDSTERM Y"},
            kStop),
       2},
      // Any other kind runs kind 2's sequence.
      {9,
       plus({"SENDFILE LOG.TMP", "SETMODE ADDSTERM Y", "SENDFILE LOG2.TMP", "SETMODE ADDSTERM Y"},
            kStop),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    HaldenFixture f;
    f.line_up_and_done();
    f.own().I26 = c.kind;
    ASSERT_NE(f.create_task(), 0);
    ASSERT_TRUE(f.run(10 * kMinute));
    EXPECT_EQ(collapsed(f.commands()), plus(kSetupAndDial, c.exchange));
    // Each receive step waits 20 quiet ticks, sending the terminator at each tick.
    int64_t first = f.time_of("STATUS", "RECIEVE");
    // Two receive steps of 20 ticks of 1000 ms make at least 40 000 ms before the hang-up. The
    // count below asks for 2 * 19 = 38 terminators, one fewer per step than there are ticks.
    EXPECT_GE(f.time_of("HANGUP", nullptr) - first, 20000 * c.receives);
    EXPECT_GE(f.count_between("SETMODE", "ADDSTERM", 0, clock_now_ms() + 1), 2 * 19);
    // 100 opens a task and 101 closes it; a failure would put its own number, such as 571 or 573,
    // between them.
    EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 101}));
    EXPECT_EQ(f.host.messages[0].text1, "Halden");
    EXPECT_EQ(comm_session.retry_count, 0);
    EXPECT_EQ(comm_session.outgoing_sent, c.kind == 1);
  }
}

TEST(HaldenExchange, EachSendWaitsForThePreviousOneAndTheEngineStartsByCommandLine) {
  HaldenFixture f;
  f.line_up_and_done();
  ASSERT_NE(f.create_task(), 0);
  ASSERT_TRUE(f.run(10 * kMinute));
  int64_t log = f.time_of("SENDFILE", "LOG.TMP");
  int64_t data = f.time_of("SENDFILE", "MAIL_OUT.NEW");
  int64_t blank = f.time_of("SENDFILE", "LOG2.TMP");
  // At least 11 SEND queries between one SENDFILE and the next show that the step waited for the
  // transfer before it gave the engine another file.
  EXPECT_GE(f.count_between("STATUS", "SEND", log, data), 11);
  EXPECT_GE(f.count_between("STATUS", "SEND", data, blank), 11);
  ASSERT_EQ(f.starts.size(), 1u);
  EXPECT_EQ(f.starts[0].name, "");
  EXPECT_EQ(f.starts[0].text.substr(0, 9), "tav2comm ");
  EXPECT_EQ(f.starts[0].show, SW_SHOWMINIMIZED);
}

TEST(HaldenDial, AnAbortedReceiveSideWhileDiallingIsALostAttempt) {
  HaldenFixture f;
  // With I22 at 0 the first lost attempt is also the last, so the run ends with 573 after one
  // failure.
  f.own().I22 = 0;
  link_script_reply("status", "connect", {"DIALING"});
  // The line itself keeps saying DIALING, so the abort comes from the receive side alone. It
  // counts as a dial failure, but neither as busy nor as no tone. The queries use the spelling
  // "recieve", and the script has to match it.
  link_script_reply("status", "recieve", {"ABORT"});
  ASSERT_NE(f.create_task(), 0);
  ASSERT_TRUE(f.run(10 * kMinute));
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 573, 101}));
  EXPECT_EQ(comm_session.dial_failures, 1);
  EXPECT_EQ(comm_session.busy_count, 0);
  EXPECT_EQ(comm_session.no_tone_count, 0);
  EXPECT_LT(clock_now_ms(), kMinute);
}

TEST(HaldenPolls, OneLostLineReplyDuringASendEndsTheExchangeWithoutFailingIt) {
  HaldenFixture f;
  comm_session.window = f.engine_window;
  comm_session.engine_running = true;
  f.respond = [](const std::string& cmd, const std::string& arg, std::string& reply) {
    if (cmd != "STATUS" || arg != "CONNECT") return false;
    reply = "NO CARRIER";
    // The waiting message makes the poll return after one query. That lets the test look at the
    // session between two lost-line replies: the first sets done alone, the second sets failed.
    win_post_message(comm_session.window, WM_NULL, 0, 0);  // a message waits
    return true;
  };
  comm_session.step = HALDEN_WAIT_SIGNON;
  comm_poll_send();
  EXPECT_TRUE(comm_session.done);
  EXPECT_FALSE(comm_session.failed);
  EXPECT_EQ(link_script_calls("STATUS").size(), 1u);
  // The next poll that finds the line still down fails the attempt.
  comm_poll_send();
  EXPECT_TRUE(comm_session.failed);
}

TEST(HaldenPolls, AnAbortedReceiveSideFailsASend) {
  HaldenFixture f;
  comm_session.window = f.engine_window;
  comm_session.engine_running = true;
  link_script_reply("status", "connect", {"ONLINE"});
  link_script_reply("status", "recieve", {"ABORT"});
  // The line is up and the send is finished, so only the receive side's ABORT can fail this poll.
  // The step must not move on, and RECIEVE being the last query shows that nothing was asked after
  // the abort.
  link_script_reply("status", "send", {"DONE"});
  comm_session.step = HALDEN_WAIT_SIGNON;
  comm_poll_send();
  EXPECT_TRUE(comm_session.failed);
  EXPECT_EQ(comm_session.step, HALDEN_WAIT_SIGNON);
  EXPECT_TRUE(link_script_calls("STATUS").back().args[0] == "RECIEVE");
}

TEST(HaldenFiles, LogTmpCarriesTheSignOnOwnerOnlyAndGoesAtTheEnd) {
  HaldenFixture f;
  f.line_up_and_done();
  // Longer than the new text and with a wider mode: overwriting it in place could leave old bytes
  // behind or keep 0644, and the checks below would see either.
  f.write_file("log.tmp", std::string(500, 'x'));  // an older one, readable by all
  chmod((f.root + "/NODE/log.tmp").c_str(), 0644);
  ASSERT_NE(f.create_task(), 0);
  EXPECT_EQ(f.read_file("log.tmp"),
            "/$NETCMD PROFILE TYPE2\r\n/$NETCMD SIGNON QMXTRV47;KWN*LOP\r\nABC;XYZ;B140;");
  struct stat st;
  ASSERT_EQ(stat((f.root + "/NODE/log.tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.read_file("log2.tmp"), std::string(20, ' ') + "\r\n");
  EXPECT_FALSE(f.file_exists("blanks.tmp"));
  ASSERT_TRUE(f.run(10 * kMinute));
  comm_end_sequence();
  EXPECT_FALSE(f.file_exists("log.tmp"));
  EXPECT_TRUE(f.file_exists("log2.tmp"));
}

TEST(HaldenFiles, LogTmpGoesWhateverTheOutcome) {
  struct Case {
    const char* name;
    void (*arrange)(HaldenFixture& f);
    std::vector<int> messages;
  };
  const Case cases[] = {
      {"retries run out",
       [](HaldenFixture& f) {
         f.own().I21 = 0;
         link_script_reply("status", "send", {"ABORT"});
       },
       {100, 571, 101}},
      {"dial attempts run out",
       [](HaldenFixture& f) {
         f.own().I22 = 0;
         link_script_reply("status", "connect", {"BUSY"});
       },
       {100, 573, 101}},
      {"stopped by the host",
       [](HaldenFixture& f) {
         // The stop is posted from within the engine's answer to SENDFILE LOG.TMP, while the
         // sign-on file is in use. Returning false leaves the command to its ordinary reply.
         f.respond = [](const std::string& cmd, const std::string& arg, std::string&) {
           if (cmd == "SENDFILE" && arg == "LOG.TMP") {
             win_post_message(comm_session.window, TM_STOP, 0, 0);
           }
           return false;
         };
       },
       {100, 101}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HaldenFixture f;
    f.line_up_and_done();
    c.arrange(f);
    ASSERT_NE(f.create_task(), 0);
    // Seen here first, so its absence after the run means that it was removed and not that it was
    // never written.
    EXPECT_TRUE(f.file_exists("log.tmp"));
    ASSERT_TRUE(f.run(10 * kMinute));
    comm_end_sequence();
    EXPECT_EQ(f.message_numbers(), c.messages);
    EXPECT_FALSE(f.file_exists("log.tmp"));
  }
}

TEST(HaldenFiles, WithoutLogTmpNeitherFileIsWrittenAndTheStepsStillSend) {
  HaldenFixture f;
  f.line_up_and_done();
  // Kind 2 sends no mail, so exactly two SENDFILE commands are due, LOG.TMP and then LOG2.TMP,
  // although neither file could be written.
  f.own().I26 = 2;
  std::filesystem::create_directory(f.root + "/NODE/log.tmp");  // cannot be created
  ASSERT_NE(f.create_task(), 0);
  EXPECT_FALSE(f.file_exists("log2.tmp"));
  ASSERT_TRUE(f.run(10 * kMinute));
  EXPECT_EQ(link_script_calls("SENDFILE").size(), 2u);
  EXPECT_EQ(link_script_calls("SENDFILE")[0].args[0], "LOG.TMP");
}

TEST(HaldenStart, TheNetworkRecordGivesUserLineValuesAndNoAnswerWait) {
  struct Case {
    const char* s40;
    const char* s44;
    std::vector<int> messages;
    const char* start;  // the engine's command line, or null: no start
  };
  // S40 and S44 go together: both empty gives 5 and 768, both set gives 7 and 800, and S40 without
  // S44 is refused with 565 before any engine starts.
  const Case cases[] = {
      {"", "", {100}, "tav2comm %d LINE1 5 768 5 768 \r"},
      {"7", "800", {100}, "tav2comm %d LINE1 7 800 7 800 \r"},
      {"7", "", {100, 565, 101}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s40);
    HaldenFixture f;
    snprintf(f.network_record().S40, sizeof f.network_record().S40, "%s", c.s40);
    snprintf(f.network_record().S44, sizeof f.network_record().S44, "%s", c.s44);
    // These are non-zero because answer_wait, adapter_select and block4 must still come out zero
    // or false below, which a record left at zero could not show.
    f.network_record().I24 = 150;
    f.network_record().I28 = 1;  // no adapter selection for this network
    f.network_record().I23 = 1;
    snprintf(f.own().S43, sizeof f.own().S43, "L5551234");
    Hwnd task = f.create_task();
    EXPECT_EQ(f.message_numbers(), c.messages);
    if (!c.start) {
      EXPECT_EQ(task, 0);
      EXPECT_TRUE(f.starts.empty());
      EXPECT_EQ(f.host.messages[1].text1, "Reconfigure this task");
      continue;
    }
    ASSERT_NE(task, 0);
    char start[64];
    // The command line carries the task's window handle, known only after create_task(), so the
    // expected text is built here from the table's format.
    snprintf(start, sizeof start, c.start, task);
    ASSERT_EQ(f.starts.size(), 1u);
    EXPECT_EQ(f.starts[0].text, start);
    EXPECT_STREQ(node_config.user_id, "XYZ");
    EXPECT_STREQ(node_config.dial_string, "L5551234");
    EXPECT_STREQ(node_config.xmit_option, "");
    EXPECT_EQ(node_config.answer_wait, 0);
    EXPECT_FALSE(node_config.adapter_select);
    EXPECT_FALSE(node_config.block4);
    // The line set-up ran inside the start: the dial is out already.
    EXPECT_EQ(link_script_calls("DIAL").size(), 1u);
    EXPECT_EQ(link_script_calls("DIAL")[0].args[0], "L5551234");
  }
}

TEST(HaldenStart, OnlyKindOneNeedsTheOutgoingFile) {
  for (int16_t kind : {1, 2, 3}) {
    SCOPED_TRACE(kind);
    HaldenFixture f;
    std::remove((f.root + "/NODE/mail_out.new").c_str());
    f.own().I26 = kind;
    Hwnd task = f.create_task();
    EXPECT_EQ(task == 0, kind == 1);
    // The tasks are created but never run, so a good start shows 100 alone; the missing file adds
    // 568 and the closing 101.
    const std::vector<int> expected =
        kind == 1 ? std::vector<int>{100, 568, 101} : std::vector<int>{100};
    EXPECT_EQ(f.message_numbers(), expected);
  }
}

}  // namespace
