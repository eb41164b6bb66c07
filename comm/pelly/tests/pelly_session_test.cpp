// pelly's session in virtual time against the scripted engine: the shared
// session tests, the exchange of each kind and the empty mailbox.
#include <gtest/gtest.h>

#include "comm/pelly/tests/pelly_test_support.h"
#include "comm/tests/comm_session_cases.h"
#include "framework/task.h"

namespace {

constexpr int64_t kMinute = 60000;

const std::vector<std::string> kSetupAndDial = {
    "SETMODE BASEADDR 768", "SETMODE INTLEVEL 5", "SETMODE COMPRESS NO",
    "SETMODE TRACE NO",     "ACTIVATE",           "RECVFILE MAIL_IN.XXX",
    "DIAL 5551234"};
const std::vector<std::string> kAfterDial = {"SETMODE RECVSPAN Y", "SETMODE RECVIRS 15",
                                             "SETMODE ALTIRS 15"};
const std::vector<std::string> kStop = {"HANGUP", "DEACTIVATE", "STOPCOMM"};

const CommNetworkCase pelly_case = {
    .name = "pelly",
    .network = &pelly_network,
    .resources = &comm_task_resources,
    .prepare = nullptr,
    .setup_and_dial = kSetupAndDial,
    .answer_wait_from_network = false,
    .defers_stop_in_setup = false,
    .kind2_receive_step = 4,
    .end_of_data_file = "BLANKS.TMP",
    .lost_line_fails_receive = false,
    .lost_line_ends_receive = true,
    .silence_is_empty_mailbox = true,
};
INSTANTIATE_TEST_SUITE_P(Pelly, CommSessionTest, ::testing::Values(pelly_case), comm_case_name);

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct KindCase {
  int16_t kind;
  std::vector<std::string> exchange;  // the commands after the set-up
};

TEST(PellyExchange, EachKindGivesTheEngineItsCommandsInOrder) {
  const std::vector<std::string> terminators = {"SETMODE STERMVAL 15", "SETMODE ADDSTERM Y"};
  const KindCase cases[] = {
      {1, plus(terminators, plus({"SETMODE SENDWRAP Y", "SETMODE SENDLEN 80",
                                  "SENDFILE MAIL_OUT.NEW NOEOF", "SENDFILE BLANKS.TMP"},
                                 kStop))},
      {2, plus(terminators, plus({"SENDFILE LOG.TMP"}, kStop))},
      // Neither a header nor data: the task follows the receive side only.
      {5, plus(terminators, kStop)},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.kind);
    PellyFixture f;
    f.line_up_and_done();
    f.own().I26 = c.kind;
    // The engine's send side stays idle when nothing was sent; a poll that
    // waited for it would never give way, so every thousandth call lets a
    // message in to end such a poll.
    if (c.kind == 5) link_script_reply("status", "send", {"INACTIVE"});
    f.respond = [](const std::string&, const std::string&, std::string&) {
      if (link_script_log().size() % 1000 == 999)
        win_post_message(comm_session.window, WM_NULL, 0, 0);
      return false;
    };
    ASSERT_NE(f.create_task(), 0);
    ASSERT_TRUE(f.run(10 * kMinute));
    EXPECT_EQ(f.commands(), plus(plus(kSetupAndDial, kAfterDial), c.exchange));
    EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 101}));
    EXPECT_EQ(f.host.messages.back().text1, "Pelly");
    EXPECT_EQ(comm_session.retry_count, 0);
    EXPECT_GE(f.time_of("HANGUP", nullptr) - f.time_of("STATUS", "RECIEVE"), 20000);
  }
}

TEST(PellyExchange, KindOneSendsItsDataInOneTickAndTheBlankRecordAfterTheDataSend) {
  PellyFixture f;
  f.line_up_and_done();
  ASSERT_NE(f.create_task(), 0);
  ASSERT_TRUE(f.run(10 * kMinute));
  int64_t first = f.time_of("SETMODE", "STERMVAL");
  int64_t data = f.time_of("SENDFILE", "MAIL_OUT.NEW");
  int64_t blank = f.time_of("SENDFILE", "BLANKS.TMP");
  EXPECT_LT(data - first, 100);  // one tick: only the calls' own cost between them
  EXPECT_GE(f.count_between("STATUS", "SEND", data, blank), 11);
  EXPECT_GE(f.count_between("STATUS", "SEND", blank, f.time_of("HANGUP", nullptr)), 11);
  // The dial comes before the receive settings.
  EXPECT_LT(f.time_of("DIAL", nullptr), f.time_of("SETMODE", "RECVSPAN"));
  EXPECT_EQ(comm_session.status_bits, 0x11);
}

TEST(PellyExchange, TheLineHas45SecondsAfterTheDialAnd60AfterTheFirstRing) {
  for (bool ring : {false, true}) {
    SCOPED_TRACE(ring);
    PellyFixture f;
    f.own().I22 = 0;
    static bool rings;
    rings = ring;
    f.respond = [](const std::string& cmd, const std::string& arg, std::string& reply) {
      if (cmd != "STATUS" || arg != "CONNECT") return false;
      reply = rings && clock_now_ms() >= 20000 ? "RINGING" : "DIALING";
      return true;
    };
    ASSERT_NE(f.create_task(), 0);
    ASSERT_TRUE(f.run_until(10 * kMinute, [] { return comm_session.dial_failures > 0; }));
    int64_t from = ring ? f.time_of("STATUS", "CONNECT", 0) : f.time_of("DIAL", nullptr);
    if (ring) {
      for (const LinkCall& c : link_script_log()) {
        if (c.reply == "RINGING") {
          from = c.time_ms;
          break;
        }
      }
    }
    int64_t wait = ring ? 60000 : 45000;
    EXPECT_GE(clock_now_ms() - from, wait);
    EXPECT_LT(clock_now_ms() - from, wait + 700);
  }
}

TEST(PellyExchange, KindTwoWithAnEmptyMailboxEndsSuccessfullyWithNothingReceived) {
  // The network answers the header with the end of data at once, or says
  // nothing at all; either way nothing comes.
  for (const char* reply : {"EOF", "INACTIVE"}) {
    SCOPED_TRACE(reply);
    PellyFixture f;
    f.line_up_and_done();
    link_script_reply("status", "recieve", {reply});
    f.own().I26 = 2;
    f.own().I20 = 5;
    f.write_file("mail_in.new", "OLDER MAIL");
    ASSERT_NE(f.create_task(), 0);
    ASSERT_TRUE(f.run(10 * kMinute));
    comm_end_sequence();
    EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 101}));
    EXPECT_EQ(link_script_calls("DIAL").size(), 1u);
    EXPECT_TRUE(comm_session.succeeded);
    EXPECT_GE(comm_session.success_seconds, 5);
    std::string report = f.read_file("status.new");
    EXPECT_NE(report.find("Unsuccesfull session time: 0 seconds\r\nNumber of retries: 0\r\n"
                          "Number of bytes sent: 0 \r\n"
                          "Number of bytes received: 0 (Mail_in.NEW)\r\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(f.read_file("mail_in.new"), "OLDER MAIL");
    EXPECT_FALSE(f.file_exists("mail_in.xxx"));
  }
}

TEST(PellyExchange, AResentBlankRecordWhileTheFirstStillGoesIsOnlyRefused) {
  // Each send poll gives way at once (a message waits), so step 3 sends the
  // blank record again on every tick until its send has finished.
  PellyFixture f;
  f.line_up_and_done();
  std::vector<std::string> send(11, "DONE");  // the data
  for (int i = 0; i < 3; i++) send.push_back("ACTIVE");
  send.push_back("EOF");
  link_script_reply("status", "send", send);
  f.respond = [](const std::string& cmd, const std::string& arg, std::string&) {
    if (cmd == "SENDFILE" && arg == "BLANKS.TMP")
      win_post_message(comm_session.window, WM_NULL, 0, 0);
    return false;
  };
  ASSERT_NE(f.create_task(), 0);
  ASSERT_TRUE(f.run(10 * kMinute));
  EXPECT_GE(link_script_calls("SENDFILE").size(), 3u);
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 101}));
  EXPECT_EQ(comm_session.retry_count, 0);
}

}  // namespace
