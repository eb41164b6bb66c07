// corvo's session in virtual time against the scripted engine: the exchange
// of each kind, retries, dial failures, the answer wait, the polls, and end
// requests.
#include <gtest/gtest.h>

#include <cstring>

#include "comm/corvo/tests/corvo_test_support.h"
#include "framework/task.h"

namespace {

constexpr int64_t kMinute = 60000;

const std::vector<std::string> kSetupAndDial = {
    "SETMODE BASEADDR 768", "SETMODE INTLEVEL 5", "SETMODE TRACE NO",   "ACTIVATE",
    "RECVFILE MAIL_IN.XXX", "SETMODE RECVSPAN Y", "SETMODE RECVIRS 15", "SETMODE ALTIRS 15",
    "DIAL 5551234"};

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
  ASSERT_TRUE(f.run_until(kMinute, [] { return comm_session.step == 3; }));
  EXPECT_EQ(f.count_between("SENDFILE", "LOG.TMP", 0, clock_now_ms()), 0);
  // Ticks 600 ms apart after the one that found the line: step 0 -> 1,
  // 1 -> 2, then the data send.
  int64_t data = f.time_of("SENDFILE", "MAIL_OUT.NEW");
  EXPECT_GE(data - online, 1800);
  EXPECT_LT(data - online, 1900);
}

TEST(CorvoRetry, FailedAttemptStopsTheEngineAnimatesAndDialsAgainAfter18Seconds) {
  CorvoFixture f;
  f.line_up_and_done();
  link_script_reply("status", "send", {"ABORT", "DONE"});
  Hwnd task = f.create_task();
  ASSERT_NE(task, 0);
  static Hwnd window;
  static std::vector<std::pair<int64_t, int>> frames;
  window = task;
  frames.clear();
  ASSERT_TRUE(f.run_until(2 * kMinute, [] {
    int frame = 0;
    if (win_is_visible(window)) {
      Hicon icon = win_get_class_icon(window);
      for (int id = 1; id <= 5; id++) {
        if (icon == win_load_icon(0, static_cast<uint16_t>(id))) frame = id;
      }
      if (!win_is_iconic(window)) frame = -1;
    }
    if (frames.empty() ? frame != 0 : frames.back().second != frame) {
      frames.push_back({clock_now_ms(), frame});
    }
    return link_script_calls("DIAL").size() == 2;
  }));
  std::vector<std::string> c = f.commands();
  std::vector<std::string> stop = {"HANGUP", "DEACTIVATE", "STOPCOMM"};
  ASSERT_GE(c.size(), 10u + 3u);
  EXPECT_EQ(std::vector<std::string>(c.begin() + 10, c.begin() + 13), stop);
  int64_t end = f.time_of("STOPCOMM", nullptr);
  ASSERT_EQ(frames.size(), 6u);
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].second, 5 - i);
    EXPECT_NEAR(frames[i].first - end, 3000 * i, 50);
  }
  EXPECT_NEAR(f.time_of("DIAL", nullptr, 1) - end, 18000, 100);
  EXPECT_EQ(f.starts.size(), 2u);
  EXPECT_EQ(comm_session.retry_count, 1);
  EXPECT_GT(comm_session.failure_seconds, -1);
  EXPECT_FALSE(comm_session.succeeded);
  // The second attempt goes through.
  ASSERT_TRUE(f.run(10 * kMinute));
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 101}));
  EXPECT_EQ(comm_session.status_bits, 0x11);
}

TEST(CorvoRetry, NoRetriesEndTheTaskWith571AtTheFirstFailure) {
  CorvoFixture f;
  f.line_up_and_done();
  f.own().I21 = 0;
  link_script_reply("status", "send", {"ABORT"});
  ASSERT_NE(f.create_task(), 0);
  ASSERT_TRUE(f.run(10 * kMinute));
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 571, 101}));
  EXPECT_EQ(f.host.messages[1].kind, 3);
  EXPECT_EQ(f.host.messages[1].location, 1);
  EXPECT_EQ(f.host.messages[1].style, 0x1000);
  EXPECT_EQ(f.starts.size(), 1u);
  EXPECT_EQ(link_script_calls("DIAL").size(), 1u);
  EXPECT_EQ(f.commands().back(), "STOPCOMM");
}

TEST(CorvoDial, TwoDialAttemptsMeanTwoRestartsThen573) {
  CorvoFixture f;
  f.own().I22 = 2;
  link_script_reply("status", "connect", {"BUSY"});
  ASSERT_NE(f.create_task(), 0);
  ASSERT_TRUE(f.run(10 * kMinute));
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 573, 101}));
  EXPECT_EQ(f.host.messages[1].kind, 3);
  EXPECT_EQ(f.host.messages[1].location, 1);
  EXPECT_EQ(f.host.messages[1].style, 0x1000);
  EXPECT_EQ(f.starts.size(), 3u);
  EXPECT_EQ(link_script_calls("DIAL").size(), 3u);
  EXPECT_EQ(comm_session.busy_count, 3);
  EXPECT_EQ(comm_session.dial_failures, 3);
  EXPECT_EQ(link_script_calls("STOPCOMM").size(), 3u);
}

TEST(CorvoDial, NoToneAndErrorAreLostAttempts) {
  for (const char* reply : {"NOTONE", "ERROR"}) {
    SCOPED_TRACE(reply);
    CorvoFixture f;
    f.own().I22 = 0;
    link_script_reply("status", "connect", {"OK", reply});
    ASSERT_NE(f.create_task(), 0);
    ASSERT_TRUE(f.run(10 * kMinute));
    EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 573, 101}));
    EXPECT_EQ(comm_session.dial_failures, 1);
    EXPECT_EQ(comm_session.no_tone_count, strcmp(reply, "NOTONE") == 0 ? 1 : 0);
    EXPECT_EQ(comm_session.busy_count, 0);
  }
}

TEST(CorvoDial, TheFirstRingGivesTheLine150SecondsWithAnAnswerWaitOf150) {
  CorvoFixture f;
  f.network_record().I24 = 150;
  f.own().I22 = 0;
  static int64_t first_ring;
  first_ring = -1;
  f.respond = [](const std::string& cmd, const std::string& arg, std::string& reply) {
    if (cmd != "STATUS" || arg != "CONNECT") return false;
    reply = clock_now_ms() < 30000 ? "DIALING" : "RINGING";
    if (reply == "RINGING" && first_ring < 0) first_ring = clock_now_ms();
    return true;
  };
  ASSERT_NE(f.create_task(), 0);
  ASSERT_TRUE(f.run_until(10 * kMinute, [] { return comm_session.dial_failures > 0; }));
  EXPECT_GE(clock_now_ms() - first_ring, 150000);
  EXPECT_LT(clock_now_ms() - first_ring, 150000 + 700);
  EXPECT_EQ(comm_session.busy_count, 0);
}

TEST(CorvoDial, WithoutARingTheLineHas60SecondsPlusTheAnswerWait) {
  CorvoFixture f;
  f.network_record().I24 = 100;  // 40 s of answer wait
  f.own().I22 = 0;
  link_script_reply("status", "connect", {"DIALING"});
  ASSERT_NE(f.create_task(), 0);
  int64_t dial = -1;
  ASSERT_TRUE(f.run_until(10 * kMinute, [] { return comm_session.dial_failures > 0; }));
  dial = f.time_of("DIAL", nullptr);
  EXPECT_GE(clock_now_ms() - dial, 100000);
  EXPECT_LT(clock_now_ms() - dial, 100000 + 700);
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

TEST(CorvoDial, BusyAfterTheAnswerWaitExpiredIsLostButNoBusySignal) {
  CorvoFixture f;
  f.network_record().I24 = 59;  // no answer wait beyond the first 60 s
  f.own().I22 = 0;
  f.respond = [](const std::string& cmd, const std::string& arg, std::string& reply) {
    if (cmd != "STATUS" || arg != "CONNECT") return false;
    reply = comm_session.answer_wait_expired ? "BUSY" : "DIALING";
    return true;
  };
  ASSERT_NE(f.create_task(), 0);
  ASSERT_TRUE(f.run(10 * kMinute));
  EXPECT_EQ(comm_session.dial_failures, 1);
  EXPECT_EQ(comm_session.busy_count, 0);
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 573, 101}));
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

// The polls on their own: the session's window is a plain one.
struct Polls : ::testing::Test {
  CorvoFixture f;
  void SetUp() override {
    comm_session.window = f.engine_window;
    comm_session.engine_running = true;
    link_script_reply("status", "connect", {"ONLINE"});
  }
};

TEST_F(Polls, ASendFinishesAtTheEleventhDoneAndActiveStartsTheCountAgain) {
  std::vector<std::string> replies(10, "DONE");
  replies.push_back("ACTIVE");
  for (int i = 0; i < 11; i++) replies.push_back("DONE");
  link_script_reply("status", "send", replies);
  comm_session.step = 1;
  poll_send();
  EXPECT_EQ(comm_session.step, 2);
  EXPECT_EQ(link_script_calls("STATUS").size(), 2u * 22u);
  EXPECT_EQ(comm_session.send_done_count, 0);
  EXPECT_EQ(comm_session.status_bits, 0x10);
}

TEST_F(Polls, SendErrorRepeatsTheStepAbortFailsALostLineEnds) {
  link_script_reply("status", "send", {"ERROR"});
  comm_session.step = 3;
  poll_send();
  EXPECT_EQ(comm_session.step, 2);
  EXPECT_FALSE(comm_session.failed);

  link_script_reply("status", "send", {"ABORT"});
  poll_send();
  EXPECT_TRUE(comm_session.failed);
  EXPECT_FALSE(comm_session.done);

  comm_session.failed = false;
  link_script_reply("status", "connect", {"NO CARRIER"});
  poll_send();
  EXPECT_TRUE(comm_session.failed);
  EXPECT_TRUE(comm_session.done);
}

TEST_F(Polls, ALostLineDuringReceiveFailsOnlyAnIncompleteAttempt) {
  link_script_reply("status", "connect", {"NO CARRIER"});
  poll_receive();
  EXPECT_TRUE(comm_session.failed);
  EXPECT_TRUE(comm_session.done);
  comm_session = CommSession();
  comm_session.window = f.engine_window;
  comm_session.engine_running = true;
  comm_session.status_bits = 0x11;
  poll_receive();
  EXPECT_FALSE(comm_session.failed);
  EXPECT_TRUE(comm_session.done);
}

struct IdleCase {
  const char* reply;
  int16_t limit;
};

TEST(CorvoReceive, QuietReceiveFailsTheAttemptAfterTheIdleLimitPlusOneTicks) {
  for (const IdleCase& c : {IdleCase{"DONE", 60}, IdleCase{"INACTIVE", 5}}) {
    SCOPED_TRACE(c.reply);
    CorvoFixture f;
    f.line_up_and_done();
    link_script_reply("status", "recieve", {"ACTIVE", c.reply});
    f.own().I26 = 2;
    f.own().I20 = c.limit;
    f.own().I21 = 0;
    ASSERT_NE(f.create_task(), 0);
    ASSERT_TRUE(f.run(10 * kMinute));
    EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 571, 101}));
    EXPECT_EQ(comm_session.receive_idle_ticks, c.limit + 1);
    // The failing tick is the (limit + 1)-th after the first quiet reply; the
    // step tick notices it once the running poll gives way to the next tick.
    int64_t quiet = f.time_of("STATUS", "RECIEVE", 1);
    int64_t stop = f.time_of("HANGUP", nullptr);
    EXPECT_GE(stop - quiet, 1000 * (c.limit + 1));
    EXPECT_LT(stop - quiet, 1000 * (c.limit + 2) + 100);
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

TEST(CorvoReceive, ActiveRestartsTheQuietCount) {
  CorvoFixture f;
  f.line_up_and_done();
  // Each quiet reply ends its poll, so one is asked per step tick (600 ms):
  // two quiet spells of 24 s, 48 s together, against an idle limit of 30 s.
  std::vector<std::string> replies = {"ACTIVE"};
  for (int spell = 0; spell < 2; spell++) {
    for (int i = 0; i < 40; i++) replies.push_back("INACTIVE");
    replies.push_back("ACTIVE");
  }
  replies.push_back("DONE");
  link_script_reply("status", "recieve", replies);
  f.own().I26 = 2;
  f.own().I20 = 30;
  f.own().I21 = 0;
  ASSERT_NE(f.create_task(), 0);
  ASSERT_TRUE(f.run_until(10 * kMinute, [] { return comm_session.step == 3; }));
  EXPECT_FALSE(comm_session.failed);
  EXPECT_GE(clock_now_ms() - f.time_of("STATUS", "RECIEVE"), 48000 + 20000);
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100}));
}

TEST(CorvoStop, AStopDuringSetUpIsCarriedOutRightAfterTheDial) {
  CorvoFixture f;
  f.line_up_and_done();
  f.respond = [](const std::string& cmd, const std::string&, std::string&) {
    if (cmd == "ACTIVATE") win_send_message(comm_session.window, TM_LISTABORT, 0, 0);
    return false;
  };
  ASSERT_NE(f.create_task(), 0);
  ASSERT_TRUE(f.run(kMinute));
  EXPECT_EQ(f.commands(), plus(kSetupAndDial, {"HANGUP", "DEACTIVATE", "STOPCOMM"}));
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 101}));
}

TEST(CorvoStop, AStopWhileTheEngineStopsForARestartEndsTheTask) {
  CorvoFixture f;
  f.line_up_and_done();
  link_script_reply("status", "send", {"ABORT"});
  f.engine_ends_on_stop = false;
  Hwnd task = f.create_task();
  ASSERT_TRUE(f.run_until(kMinute, [] { return comm_session.restart_pending; }));
  win_post_message(task, TM_STOP, 0, 0);
  win_post_message(task, WM_COMMAND, CMD_ENGINE_DONE, 0);
  ASSERT_TRUE(f.run(10 * kMinute));
  EXPECT_EQ(f.starts.size(), 1u);
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 101}));
}

TEST(CorvoStop, DestroyFromAnotherWindowClosesTheEngineAndReports572) {
  CorvoFixture f;
  f.line_up_and_done();
  Hwnd task = f.create_task();
  ASSERT_TRUE(f.run_until(kMinute, [] { return comm_session.step == 1; }));
  link_script_clear_log();
  win_post_message(task, WM_DESTROY, f.host_window, 0);
  ASSERT_TRUE(f.run(kMinute));
  EXPECT_EQ(f.commands(), (std::vector<std::string>{"HANGUP", "DEACTIVATE"}));
  EXPECT_FALSE(win_is_window(f.engine_window));
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100, 572, 101}));
  EXPECT_EQ(f.host.messages[1].kind, 3);
  EXPECT_EQ(f.host.messages[1].location, 1);
  EXPECT_EQ(f.host.messages[1].style, 0x1000);
  EXPECT_EQ(f.host.messages[2].kind, 0);
  EXPECT_EQ(f.host.messages[2].location, 0);
  EXPECT_EQ(f.host.messages[2].style, -1);
  EXPECT_TRUE(comm_session.engine_stopped);
}

TEST(CorvoStop, DestroyFromTheEngineWithARestartPendingGoesOn) {
  CorvoFixture f;
  f.line_up_and_done();
  link_script_reply("status", "send", {"ABORT", "DONE"});
  f.engine_ends_on_stop = false;
  Hwnd task = f.create_task();
  ASSERT_TRUE(f.run_until(kMinute, [] { return comm_session.restart_pending; }));
  win_post_message(task, WM_DESTROY, f.engine_window, 0);
  ASSERT_TRUE(f.run_until(2 * kMinute, [] { return link_script_calls("DIAL").size() == 2; }));
  EXPECT_EQ(f.starts.size(), 2u);
  EXPECT_EQ(f.message_numbers(), (std::vector<int>{100}));
}

}  // namespace
