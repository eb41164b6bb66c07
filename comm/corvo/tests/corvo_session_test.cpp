// corvo's session in virtual time against the scripted engine: the exchange
// of each kind, retries, dial failures, the answer wait, the polls, and end
// requests.
#include <gtest/gtest.h>

#include <cstring>

#include "comm/corvo/tests/corvo_test_support.h"
#include "comm/tests/comm_session_cases.h"
#include "framework/task.h"

namespace {

constexpr int64_t kMinute = 60000;

const std::vector<std::string> kSetupAndDial = {
    "SETMODE BASEADDR 768", "SETMODE INTLEVEL 5", "SETMODE TRACE NO",   "ACTIVATE",
    "RECVFILE MAIL_IN.XXX", "SETMODE RECVSPAN Y", "SETMODE RECVIRS 15", "SETMODE ALTIRS 15",
    "DIAL 5551234"};

const CommNetworkCase corvo_case = {
    .name = "corvo",
    .network = &corvo_network,
    .resources = &comm_task_resources,
    .prepare = nullptr,
    .setup_and_dial = kSetupAndDial,
    .answer_wait_from_network = true,
    .defers_stop_in_setup = true,
    .kind2_receive_step = 2,
    .end_of_data_file = "BLANKS.TMP",
    .lost_line_fails_receive = true,
    .lost_line_ends_receive = true,
    .silence_is_empty_mailbox = false,
};
INSTANTIATE_TEST_SUITE_P(Corvo, CommSessionTest, ::testing::Values(corvo_case), comm_case_name);

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CorvoExchange, KindOneSendsRequestDataAndBlanksEachAfterThePreviousSend) {
  CorvoFixture f;
  f.line_up_and_done();
  ASSERT_NE(f.create_task(), 0);
  ASSERT_TRUE(f.run(10 * kMinute));
  EXPECT_EQ(f.commands(),
            plus(kSetupAndDial,
                 {"SENDFILE LOG.TMP NOEOF", "SETMODE SENDWRAP Y", "SETMODE SENDLEN 80",
                  "SETMODE STERMVAL 15", "SETMODE ADDSTERM Y", "SENDFILE MAIL_OUT.NEW NOEOF",
                  "SENDFILE BLANKS.TMP", "HANGUP", "DEACTIVATE", "STOPCOMM"}));
  int64_t log = f.time_of("SENDFILE", "LOG.TMP");
  int64_t data = f.time_of("SENDFILE", "MAIL_OUT.NEW");
  int64_t blanks = f.time_of("SENDFILE", "BLANKS.TMP");
  int64_t stop = f.time_of("HANGUP", nullptr);
  EXPECT_GE(f.count_between("STATUS", "SEND", log, data), 11);
  EXPECT_GE(f.count_between("STATUS", "SEND", data, blanks), 11);
  EXPECT_GE(f.count_between("STATUS", "SEND", blanks, stop), 11);
  EXPECT_GE(stop - data, 19000);  // the receive side's 20 quiet ticks from the data send on
  // The line is first asked for 6 s after the dial (the set-up's own poll comes before it).
  EXPECT_NEAR(f.time_of("STATUS", "CONNECT", 1) - f.time_of("DIAL", nullptr), 6000, 20);
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 101}));
  EXPECT_EQ(comm_session.status_bits, 0x11);
  EXPECT_EQ(comm_session.retry_count, 0);
}

struct KindCase {
  int16_t kind;
  int16_t trace;
  const char* altirs;
  std::vector<std::string> exchange;  // the commands after the dial
  int64_t min_receive_ms;             // from the first receive poll to the end
};

TEST(CorvoExchange, EachKindGivesTheEngineItsCommandsInOrder) {
  const std::vector<std::string> stop = {"HANGUP", "DEACTIVATE", "STOPCOMM"};
  const std::vector<std::string> receive = plus({"SENDFILE LOG.TMP"}, stop);
  const KindCase cases[] = {
      // Four receive steps of 20 quiet ticks each.
      {2, 0, "15", receive, 80000},
      {3, 1, "15",
       plus({"SETMODE SENDWRAP Y", "SETMODE SENDLEN 80", "SETMODE STERMVAL 15",
             "SETMODE ADDSTERM Y", "SENDFILE MAIL_OUT.NEW NOEOF", "SENDFILE BLANKS.TMP"},
            stop),
       0},
      {6, 0, "1E", receive, 80000},
      {7, 1, "15", receive, 80000},
      {8, 0, "1E", receive, 80000},
      {12, 0, "15", receive, 80000},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.kind);
    CorvoFixture f;
    f.line_up_and_done();
    f.own().I26 = c.kind;
    f.own().I19 = c.trace;
    f.own().I20 = 100;
    ASSERT_NE(f.create_task(), 0);
    ASSERT_TRUE(f.run(10 * kMinute));
    std::vector<std::string> setup = kSetupAndDial;
    setup[2] = c.trace ? "SETMODE TRACE YES" : "SETMODE TRACE NO";
    setup[7] = std::string("SETMODE ALTIRS ") + c.altirs;
    EXPECT_EQ(f.commands(), plus(setup, c.exchange));
    EXPECT_GE(f.time_of("HANGUP", nullptr) - f.time_of("STATUS", "RECIEVE"), c.min_receive_ms);
    EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 101}));
    EXPECT_EQ(comm_session.retry_count, 0);
  }
}

TEST(CorvoExchange, KindThreePassesStepsZeroAndOneOnTwoTicks) {
  CorvoFixture f;
  f.line_up_and_done();
  f.own().I26 = 3;
  ASSERT_NE(f.create_task(), 0);
  ASSERT_TRUE(f.run_until(kMinute, [] { return comm_session.attempt_start != 0; }));
  int64_t online = clock_now_ms();
  ASSERT_TRUE(f.run_until(kMinute, [] { return comm_session.step == CORVO_WAIT_DATA; }));
  EXPECT_EQ(f.count_between("SENDFILE", "LOG.TMP", 0, clock_now_ms()), 0);
  // Ticks 600 ms apart after the one that found the line: step 0 -> 1,
  // 1 -> 2, then the data send.
  int64_t data = f.time_of("SENDFILE", "MAIL_OUT.NEW");
  EXPECT_GE(data - online, 1800);
  EXPECT_LT(data - online, 1900);
}

TEST(CorvoDial, ARestartWithAnswerWaitLeftRunsItOutBeforeDiallingAgain) {
  CorvoFixture f;
  f.network_record().I24 = 150;  // 90 s of answer wait
  f.own().I22 = 1;
  static int polls;
  polls = 0;
  f.respond = [](const std::string& cmd, const std::string& arg, std::string& reply) {
    if (cmd != "STATUS" || arg != "CONNECT" || !comm_session.setup_complete) return false;
    size_t dials = link_script_calls("DIAL").size();
    if (dials == 1) {
      reply = polls++ == 0 ? "RINGING" : "BUSY";
    } else {
      reply = "DIALING";
    }
    return true;
  };
  ASSERT_NE(f.create_task(), 0);
  ASSERT_TRUE(f.run(20 * kMinute));
  int64_t end = f.time_of("STOPCOMM", nullptr);
  int64_t redial = f.time_of("DIAL", nullptr, 1);
  // 18 s of animation, then the 90 s left of the answer wait.
  EXPECT_NEAR(redial - end, 18000 + 90000, 100);
  // The new dial has only its first 60 s: no ring refilled the answer wait.
  int64_t second_stop = f.time_of("STOPCOMM", nullptr, 1);
  EXPECT_NEAR(second_stop - redial, 60000, 700);
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 573, 101}));
  EXPECT_EQ(comm_session.busy_count, 1);
  EXPECT_EQ(comm_session.dial_failures, 2);
}

TEST(CorvoRetry, AnEngineThatCannotBeStartedAgainLeavesThePollsIdleUntilTheDialRunsOut) {
  CorvoFixture f;
  f.line_up_and_done();
  f.own().I22 = 0;
  link_script_reply("status", "send", {"ABORT"});
  f.respond = [](const std::string& cmd, const std::string&, std::string&) {
    if (cmd == "STOPCOMM") comm_fixture->start_result = 8;  // no second engine
    return false;
  };
  ASSERT_NE(f.create_task(), 0);
  ASSERT_TRUE(f.run(10 * kMinute));
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 570, 573, 101}));
  EXPECT_EQ(f.starts.size(), 2u);
  EXPECT_EQ(link_script_calls("DIAL").size(), 1u);
  EXPECT_LT(clock_now_ms(), 3 * kMinute);
}

// Kind 3 sends only: its attempt is complete once the blank lines after the
// data have gone, and only in that attempt.
TEST(CorvoExchange, KindThreeWithoutItsWholeTransmissionSentIsNoSuccess) {
  struct Case {
    const char* name;
    int16_t retries;
    // The reply to "status send" in the dial-th attempt after `sendfile` of `file`.
    const char* (*send_reply)(size_t dial, const std::string& file);
  };
  const Case cases[] = {
      {"the blank lines abort", 0,
       [](size_t, const std::string& file) { return file == "BLANKS.TMP" ? "ABORT" : "DONE"; }},
      {"the data aborts after an earlier attempt sent it", 1,
       [](size_t dial, const std::string& file) {
         if (dial == 1) return file == "BLANKS.TMP" ? "ABORT" : "DONE";
         return "ABORT";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CorvoFixture f;
    f.line_up_and_done();
    f.own().I26 = 3;
    f.own().I21 = c.retries;
    static const Case* current;
    current = &c;
    f.respond = [](const std::string& cmd, const std::string& arg, std::string& reply) {
      if (cmd != "STATUS" || arg != "SEND") return false;
      std::vector<LinkCall> sends = link_script_calls("SENDFILE");
      reply = current->send_reply(link_script_calls("DIAL").size(),
                                  sends.empty() ? "" : sends.back().args[0]);
      return true;
    };
    ASSERT_NE(f.create_task(), 0);
    ASSERT_TRUE(f.run(10 * kMinute));
    comm_end_sequence();
    EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 571, 101}));
    EXPECT_FALSE(comm_session.succeeded);
    std::string report = f.read_file("status.new");
    EXPECT_NE(report.find("\r\nSuccesfull session time: 0 seconds\r\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("\r\nNumber of bytes sent: 0 (Mail_out.NEW)\r\n"), std::string::npos)
        << report;
    EXPECT_EQ(f.read_file("mail_out.new"), "UNB+OUTGOING'\r\n");
    EXPECT_TRUE(f.db.archives.empty());
  }
}

TEST(CorvoReceive, TheQuietCountGoesOnThroughTheDataSend) {
  CorvoFixture f;
  f.line_up_and_done();
  std::vector<std::string> send(11, "DONE");  // the mailbox request
  send.push_back("ACTIVE");                   // the data, for ever
  link_script_reply("status", "send", send);
  link_script_reply("status", "recieve", {"INACTIVE"});
  f.own().I20 = 5;
  f.own().I21 = 0;
  ASSERT_NE(f.create_task(), 0);
  ASSERT_TRUE(f.run(10 * kMinute));
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 571, 101}));
  EXPECT_EQ(link_script_calls("STATUS").back().args[0], "SEND");
  EXPECT_EQ(link_script_calls("SENDFILE").back().args[0], "MAIL_OUT.NEW");
  EXPECT_EQ(comm_session.receive_idle_ticks, 6);
  // The sixth quiet tick fails the attempt; the running send poll gives way
  // at the next tick, and the step tick then ends the task.
  int64_t quiet = f.time_of("STATUS", "RECIEVE");
  EXPECT_GE(f.time_of("HANGUP", nullptr) - quiet, 6000);
  EXPECT_LT(f.time_of("HANGUP", nullptr) - quiet, 7100);
}

}  // namespace
