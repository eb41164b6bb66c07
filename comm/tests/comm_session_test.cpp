// The session tests every network runs (comm_session_cases.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "comm/tests/comm_session_cases.h"
#include "framework/task.h"
#include "platform/linklib/linklib.h"

namespace {

// Runs the comm task through whole sessions and checks the outcome for each network's
// CommNetworkCase. A test sets the node's limits and the engine's replies, by script or through
// the respond hook, then creates the task and runs virtual time to its end or to a condition.
// After that it compares the commands, the numbered messages and comm_session. The hooks and
// conditions capture nothing, so what they share with a test lives in statics, which the test sets
// again on every run because several cases can run in one process. A smaller group calls the send
// and receive polls directly, without a task.
constexpr int64_t kMinute = 60000;

// The order in which a running engine is stopped; the tests look for these three as one block in
// the command list.
const std::vector<std::string> kStop = {"HANGUP", "DEACTIVATE", "STOPCOMM"};

TEST_P(CommSessionTest, FailedAttemptStopsTheEngineAnimatesAndDialsAgainAfter18Seconds) {
  f().line_up_and_done();
  // Only the first status query aborts. The last scripted reply repeats, so DONE serves every
  // later send poll, the second attempt's included.
  link_script_reply("status", "send", {"ABORT", "DONE"});
  Hwnd task = f().create_task();
  ASSERT_NE(task, 0);
  static Hwnd window;
  static std::vector<std::pair<int64_t, int>> frames;
  window = task;
  frames.clear();
  // The condition doubles as a sampler: it is evaluated while time runs and notes each change of
  // the task's icon.
  ASSERT_TRUE(f().run_until(2 * kMinute, [] {
    int frame = 0;
    if (win_is_visible(window)) {
      Hicon icon = win_get_class_icon(window);
      for (int id = 1; id <= 5; id++) {
        if (icon == win_load_icon(0, static_cast<uint16_t>(id))) frame = id;
      }
      // A visible window that is not an icon is recorded as -1, which would break the expected
      // sequence.
      if (!win_is_iconic(window)) frame = -1;
    }
    // Nothing is recorded until the icon first shows; after that every change counts, including
    // the return to 0 when the window is hidden.
    if (frames.empty() ? frame != 0 : frames.back().second != frame) {
      frames.push_back({clock_now_ms(), frame});
    }
    return link_script_calls("DIAL").size() == 2;
  }));
  // The engine is stopped right after the failing send.
  std::vector<std::string> c = f().commands();
  auto stop = std::find(c.begin(), c.end(), "HANGUP");
  ASSERT_LE(stop + 3, c.end());
  EXPECT_EQ(std::vector<std::string>(stop, stop + 3), kStop);
  // commands() leaves the STATUS polls out, so the entry just before HANGUP is the send that was
  // aborted.
  EXPECT_EQ(std::string(stop[-1]).rfind("SENDFILE ", 0), 0u) << stop[-1];
  int64_t end = f().time_of("STOPCOMM", nullptr);
  ASSERT_EQ(frames.size(), 6u);
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    // The frames run 5, 4, 3, 2, 1 and then 0 for hidden, 3 s apart: icon 5 appears with the stop
    // and the window hides after 15 s, 3 s before the new dial.
    EXPECT_EQ(frames[i].second, 5 - i);
    EXPECT_NEAR(frames[i].first - end, 3000 * i, 50);
  }
  // Index 1 is the second DIAL; time_of counts from 0.
  EXPECT_NEAR(f().time_of("DIAL", nullptr, 1) - end, 18000, 100);
  EXPECT_EQ(f().starts.size(), 2u);
  EXPECT_EQ(comm_session.retry_count, 1);
  EXPECT_FALSE(comm_session.succeeded);
  // The second attempt goes through.
  ASSERT_TRUE(f().run(10 * kMinute));
  EXPECT_EQ(f().message_numbers(), (std::vector<int>{100, 101}));
  EXPECT_EQ(comm_session.status_bits, 0x11);
}

TEST_P(CommSessionTest, NoRetriesEndTheTaskWith571AtTheFirstFailure) {
  f().line_up_and_done();
  // I21 is the number of retries, so with 0 the first failed attempt is also the last.
  f().own().I21 = 0;
  link_script_reply("status", "send", {"ABORT"});
  ASSERT_NE(f().create_task(), 0);
  ASSERT_TRUE(f().run(10 * kMinute));
  EXPECT_EQ(f().message_numbers(), (std::vector<int>{100, 571, 101}));
  EXPECT_EQ(f().host.messages[1].kind, 3);
  EXPECT_EQ(f().host.messages[1].location, 1);
  EXPECT_EQ(f().host.messages[1].style, 0x1000);
  EXPECT_EQ(f().starts.size(), 1u);
  EXPECT_EQ(link_script_calls("DIAL").size(), 1u);
  EXPECT_EQ(f().commands().back(), "STOPCOMM");
}

TEST_P(CommSessionTest, TwoDialAttemptsMeanTwoRestartsThen573) {
  // I22 is the number of dial failures that still lead to a restart. Failures 1 and 2 start the
  // engine again and the third reports 573, which makes three starts, three dials and three stops.
  f().own().I22 = 2;
  link_script_reply("status", "connect", {"BUSY"});
  ASSERT_NE(f().create_task(), 0);
  ASSERT_TRUE(f().run(10 * kMinute));
  EXPECT_EQ(f().message_numbers(), (std::vector<int>{100, 573, 101}));
  EXPECT_EQ(f().host.messages[1].kind, 3);
  EXPECT_EQ(f().host.messages[1].location, 1);
  EXPECT_EQ(f().host.messages[1].style, 0x1000);
  EXPECT_EQ(f().starts.size(), 3u);
  EXPECT_EQ(link_script_calls("DIAL").size(), 3u);
  EXPECT_EQ(comm_session.busy_count, 3);
  EXPECT_EQ(comm_session.dial_failures, 3);
  EXPECT_EQ(link_script_calls("STOPCOMM").size(), 3u);
}

// A cause the engine says no retry mends ends the task at its first loss,
// a lost dial with 573 and a failed attempt with 571; a line fault with a
// cause is retried as ever. Either way the host hears the cause.
TEST_P(CommSessionTest, AHopelessCauseEndsTheTaskAtItsFirstLoss) {
  struct Case {
    const char* name;
    bool line_up;  // the line comes up and the send aborts; else the dial fails
    bool hopeless;
    int message;
    size_t dials;
  };
  const Case cases[] = {
      {"dial refused, hopeless", false, true, 573, 1},
      {"attempt failed, hopeless", true, true, 571, 1},
      {"dial refused, a line fault", false, false, 573, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fixture.reset();
    SetUp();
    f().own().I21 = 2;
    f().own().I22 = 2;
    if (k.line_up) {
      f().line_up_and_done();
      link_script_reply("status", "send", {"ABORT"});
    } else {
      link_script_reply("status", "connect", {"ERROR"});
    }
    link_script_cause("the key file C:\\KEYS\\id is readable by group", k.hopeless);
    ASSERT_NE(f().create_task(), 0);
    ASSERT_TRUE(f().run(20 * kMinute));
    EXPECT_EQ(f().message_numbers(), (std::vector<int>{100, k.message, 101}));
    EXPECT_EQ(link_script_calls("DIAL").size(), k.dials);
    // The task shell's end sequence: the report, then the host is told.
    comm_write_session_report();
    comm_tell_host();
    EXPECT_EQ(f().host.fact("cause"), "the key file C:\\KEYS\\id is readable by group");
    EXPECT_EQ(f().host.fact("dials"), std::to_string(k.dials));
  }
}

TEST_P(CommSessionTest, NoToneAndErrorAreLostAttempts) {
  for (const char* reply : {"NOTONE", "ERROR"}) {
    SCOPED_TRACE(reply);
    // A fresh task for each reply.
    fixture.reset();
    // The old fixture is destroyed before this call. SetUp alone would build the new one first and
    // only then destroy the old one, while both use the same session globals.
    SetUp();
    f().own().I22 = 0;
    // OK does not settle the dial, so the poll goes on to the reply under test.
    link_script_reply("status", "connect", {"OK", reply});
    ASSERT_NE(f().create_task(), 0);
    ASSERT_TRUE(f().run(10 * kMinute));
    EXPECT_EQ(f().message_numbers(), (std::vector<int>{100, 573, 101}));
    EXPECT_EQ(comm_session.dial_failures, 1);
    // Both replies count as a dial failure, but only NOTONE counts as a missing tone.
    EXPECT_EQ(comm_session.no_tone_count, strcmp(reply, "NOTONE") == 0 ? 1 : 0);
    EXPECT_EQ(comm_session.busy_count, 0);
  }
}

TEST_P(CommSessionTest, TheFirstRingRestartsTheAnswerWait) {
  f().network_record().I24 = 150;  // 90 s of answer wait where the network record counts
  f().own().I22 = 0;
  static int64_t first_ring;
  first_ring = -1;
  f().respond = [](const std::string& cmd, const std::string& arg, std::string& reply) {
    if (cmd != "STATUS" || arg != "CONNECT") return false;
    reply = clock_now_ms() < 30000 ? "DIALING" : "RINGING";
    // Keeps the time of the first RINGING only, since later rings must not extend the wait.
    if (reply == "RINGING" && first_ring < 0) first_ring = clock_now_ms();
    return true;
  };
  ASSERT_NE(f().create_task(), 0);
  ASSERT_TRUE(f().run_until(10 * kMinute, [] { return comm_session.dial_failures > 0; }));
  // The ring starts a full wait of 60 s, plus I24 less 60 where the record counts: 150 gives 60 +
  // 90 = 150 s. Time spent before the ring is not deducted.
  int64_t wait = GetParam().answer_wait_from_network ? 150000 : 60000;
  EXPECT_GE(clock_now_ms() - first_ring, wait);
  // The upper bound leaves less than 700 ms for the task to notice that the wait is over.
  EXPECT_LT(clock_now_ms() - first_ring, wait + 700);
  EXPECT_EQ(comm_session.busy_count, 0);
}

TEST_P(CommSessionTest, WithoutARingTheLineHasTheFirstWaitPlusTheAnswerWait) {
  f().network_record().I24 = 100;  // 40 s of answer wait where the network record counts
  f().own().I22 = 0;
  link_script_reply("status", "connect", {"DIALING"});
  ASSERT_NE(f().create_task(), 0);
  ASSERT_TRUE(f().run_until(10 * kMinute, [] { return comm_session.dial_failures > 0; }));
  // Here the answer wait is added to the network's own first period. With a first period of 45 s
  // and no use of the record, the dial is given up after 45 s; with the record it would be 45 + 40
  // = 85 s.
  int64_t wait =
      GetParam().network->first_answer_wait_ms + (GetParam().answer_wait_from_network ? 40000 : 0);
  int64_t dial = f().time_of("DIAL", nullptr);
  EXPECT_GE(clock_now_ms() - dial, wait);
  EXPECT_LT(clock_now_ms() - dial, wait + 700);
}

TEST_P(CommSessionTest, BusyAfterTheAnswerWaitExpiredIsLostButNoBusySignal) {
  // One second below the 60 that the first period already covers, so nothing is added.
  f().network_record().I24 = 59;  // no answer wait beyond the first period
  f().own().I22 = 0;
  f().respond = [](const std::string& cmd, const std::string& arg, std::string& reply) {
    if (cmd != "STATUS" || arg != "CONNECT") return false;
    // Follows the session's own flag, so BUSY can only arrive once the wait has run out. The
    // attempt is then counted as a dial failure and not as a busy line.
    reply = comm_session.answer_wait_expired ? "BUSY" : "DIALING";
    return true;
  };
  ASSERT_NE(f().create_task(), 0);
  ASSERT_TRUE(f().run(10 * kMinute));
  EXPECT_EQ(comm_session.dial_failures, 1);
  EXPECT_EQ(comm_session.busy_count, 0);
  EXPECT_EQ(f().message_numbers(), (std::vector<int>{100, 573, 101}));
}

// The polls on their own: the session's window is a plain one, the line up.
void polls_alone(CommFixture& f) {
  comm_session.window = f.engine_window;
  // Networks whose commands need an engine would refuse the STATUS queries without this.
  comm_session.engine_running = true;
  link_script_reply("status", "connect", {"ONLINE"});
}

TEST_P(CommSessionTest, PollASendFinishesAtTheEleventhDoneAndActiveStartsTheCountAgain) {
  polls_alone(f());
  // Ten DONEs are one short of the end. ACTIVE then resets the count and eleven more are needed,
  // so the poll asks 10 + 1 + 11 = 22 times; without the reset it would finish at the twelfth
  // reply.
  std::vector<std::string> replies(10, "DONE");
  replies.push_back("ACTIVE");
  for (int i = 0; i < 11; i++) replies.push_back("DONE");
  link_script_reply("status", "send", replies);
  comm_session.step = 1;
  // A single call works through all the replies, because no waiting message makes the poll give
  // way.
  comm_poll_send();
  EXPECT_EQ(comm_session.step, 2);
  EXPECT_EQ(f().count_between("STATUS", "SEND", -1, clock_now_ms() + 1), 22);
  // The count is cleared on completion, so the next send starts from 0.
  EXPECT_EQ(comm_session.send_done_count, 0);
  // A finished send sets 0x10, one of the two bits in the 0x11 of a complete attempt.
  EXPECT_EQ(comm_session.status_bits, 0x10);
}

TEST_P(CommSessionTest, PollSendErrorRepeatsTheStepAbortFailsALostLineFailsAndEnds) {
  polls_alone(f());
  link_script_reply("status", "send", {"ERROR"});
  comm_session.step = 3;
  comm_poll_send();
  // ERROR takes the step back by one, from 3 to 2, so that the send is made again without failing
  // the attempt.
  EXPECT_EQ(comm_session.step, 2);
  EXPECT_FALSE(comm_session.failed);

  link_script_reply("status", "send", {"ABORT"});
  comm_poll_send();
  EXPECT_TRUE(comm_session.failed);
  EXPECT_FALSE(comm_session.done);

  // Cleared by hand so that the next check shows the lost line itself setting it; done is still
  // false from the abort.
  comm_session.failed = false;
  link_script_reply("status", "connect", {"NO CARRIER"});
  comm_poll_send();
  EXPECT_TRUE(comm_session.failed);
  EXPECT_TRUE(comm_session.done);
}

TEST_P(CommSessionTest, PollALostLineDuringReceiveNeverFailsACompleteAttempt) {
  polls_alone(f());
  link_script_reply("status", "connect", {"NO CARRIER"});
  comm_poll_receive();
  EXPECT_EQ(comm_session.failed, GetParam().lost_line_fails_receive);
  EXPECT_EQ(comm_session.done, GetParam().lost_line_ends_receive);
  // Wipes the outcome of the first half. The window and the running flag go with it and have to be
  // set again before the next poll.
  comm_session = CommSession();
  comm_session.window = f().engine_window;
  comm_session.engine_running = true;
  // With both bits set the attempt is complete, and a lost line then ends the exchange without
  // failing it on every network.
  comm_session.status_bits = 0x11;
  comm_poll_receive();
  EXPECT_FALSE(comm_session.failed);
  EXPECT_TRUE(comm_session.done);
}

TEST_P(CommSessionTest, AQuietReceiveFailsTheAttemptAfterTheIdleLimitPlusOneTicks) {
  f().line_up_and_done();
  // The ACTIVE matters: a receive side that was silent from the start would mean an empty mailbox
  // on some networks and end in success.
  link_script_reply("status", "recieve", {"ACTIVE", "INACTIVE"});
  f().own().I26 = 2;
  f().own().I20 = 5;
  // Without retries the failed attempt ends the task, so its message and its stop time can be
  // checked directly.
  f().own().I21 = 0;
  ASSERT_NE(f().create_task(), 0);
  ASSERT_TRUE(f().run(10 * kMinute));
  EXPECT_EQ(f().message_numbers(), (std::vector<int>{100, 571, 101}));
  // The limit I20 is 5 and the count has to pass it, so the attempt fails at 6.
  EXPECT_EQ(comm_session.receive_idle_ticks, 6);
  // The failing tick is the sixth after the first quiet reply; the step tick
  // notices it once the running poll gives way to the next tick.
  int64_t quiet = f().time_of("STATUS", "RECIEVE", 1);
  int64_t stop = f().time_of("HANGUP", nullptr);
  EXPECT_GE(stop - quiet, 6000);
  EXPECT_LT(stop - quiet, 7100);
}

TEST_P(CommSessionTest, ActiveRestartsTheQuietCount) {
  f().line_up_and_done();
  // Each quiet reply ends its poll, so one is asked per step tick (600 ms):
  // two quiet spells of 24 s, 48 s together, against an idle limit of 30 s.
  static std::vector<std::string> replies;
  // The script becomes ACTIVE, 40 INACTIVE, ACTIVE, 40 INACTIVE, ACTIVE, DONE. One spell stays
  // under the limit of 30 s, while both together would pass it if ACTIVE did not restart the
  // count.
  replies = {"ACTIVE"};
  for (int spell = 0; spell < 2; spell++) {
    for (int i = 0; i < 40; i++) replies.push_back("INACTIVE");
    replies.push_back("ACTIVE");
  }
  replies.push_back("DONE");
  static size_t next_reply;
  static int16_t receive_step;
  static int64_t first_receive;
  next_reply = 0;
  receive_step = GetParam().kind2_receive_step;
  first_receive = -1;
  // The replies go to the receive step's polls; a send poll that looks at
  // the receive side finds it quiet.
  f().respond = [](const std::string& cmd, const std::string& arg, std::string& reply) {
    if (cmd != "STATUS" || arg != "RECIEVE") return false;
    // Queries from other steps get a fixed answer and do not use up the script, which would
    // shorten the quiet spells.
    if (comm_session.step != receive_step) {
      reply = "INACTIVE";
      return true;
    }
    if (first_receive < 0) first_receive = clock_now_ms();
    // The index stops at the last entry, so DONE repeats for as long as the step keeps asking.
    reply = replies[std::min(next_reply++, replies.size() - 1)];
    return true;
  };
  f().own().I26 = 2;
  f().own().I20 = 30;
  f().own().I21 = 0;
  ASSERT_NE(f().create_task(), 0);
  // Reaching the next step means the receive was accepted. The session is still going then, so
  // only message 100 has appeared.
  ASSERT_TRUE(f().run_until(10 * kMinute, [] { return comm_session.step == receive_step + 1; }));
  EXPECT_FALSE(comm_session.failed);
  // The two spells account for 48 s; at least 20 s more pass before the step moves on.
  EXPECT_GE(clock_now_ms() - first_receive, 48000 + 20000);
  EXPECT_EQ(f().message_numbers(), (std::vector<int>{100}));
}

// The mail the scripted engine "receives": written when the receive side
// first answers, as the engine writes it while it receives.
bool receive_into_mail_in(const std::string& cmd, const std::string& arg, std::string&) {
  // The existence check makes this write once for each incoming file, however often the status is
  // asked.
  if (cmd == "STATUS" && arg == "RECIEVE" && !comm_fixture->file_exists("MAIL_IN.XXX")) {
    comm_fixture->write_file("MAIL_IN.XXX", "UNB+INCOMING'\r\n");
  }
  // Not handled here, so the scripted reply still applies.
  return false;
}

TEST_P(CommSessionTest, AReceiveThatReachedItsEndIsNotFailedByTheQuietCount) {
  // An idle limit far below the quiet ticks the receive steps wait for.
  f().line_up_and_done();
  // The receive side works for two polls and then reports its end, after which DONE repeats and
  // the quiet ticks add up.
  link_script_reply("status", "recieve", {"ACTIVE", "ACTIVE", "DONE"});
  f().respond = receive_into_mail_in;
  f().own().I26 = 2;
  f().own().I20 = 10;
  f().own().I21 = 0;
  ASSERT_NE(f().create_task(), 0);
  ASSERT_TRUE(f().run(10 * kMinute));
  // The test calls the end sequence itself before it looks at the result, the report and the mail
  // files.
  comm_end_sequence();
  EXPECT_EQ(f().message_numbers(), (std::vector<int>{100, 101}));
  EXPECT_EQ(link_script_calls("DIAL").size(), 1u);
  EXPECT_TRUE(comm_session.succeeded);
  // The count did pass the limit of 10; it no longer fails an attempt whose receive has reached
  // its end.
  EXPECT_GT(comm_session.receive_idle_ticks, 10);
  std::string report = f().read_file("status.new");
  EXPECT_NE(report.find("\r\nUnsuccesfull session time: 0 seconds\r\nNumber of retries: 0\r\n"),
            std::string::npos)
      << report;
  // The 15 bytes are the 13 characters of the incoming line plus its CR and LF. The mail then sits
  // in mail_in.new and the temporary file is gone.
  EXPECT_NE(report.find("\r\nNumber of bytes received: 15 (Mail_in.NEW)\r\n"), std::string::npos)
      << report;
  EXPECT_EQ(f().read_file("mail_in.new"), "UNB+INCOMING'\r\n");
  EXPECT_FALSE(f().file_exists("MAIL_IN.XXX"));
}

TEST_P(CommSessionTest, AnEarlierAttemptsEndOfDataDoesNotQuietTheCountOfALaterOne) {
  f().line_up_and_done();
  static int first_polls;
  first_polls = 0;
  f().respond = [](const std::string& cmd, const std::string& arg, std::string& reply) {
    if (cmd != "STATUS" || arg != "RECIEVE") return false;
    // The first attempt's receive reaches its end, then aborts; the second
    // attempt's stays silent.
    if (link_script_calls("DIAL").size() == 1) {
      // The first three queries see the end of the data and the fourth aborts, so the attempt
      // fails after its end was noted.
      reply = first_polls++ < 3 ? "DONE" : "ABORT";
    } else {
      reply = "INACTIVE";
    }
    return true;
  };
  f().own().I26 = 2;
  f().own().I20 = 5;
  // One retry gives exactly the second attempt that the test needs.
  f().own().I21 = 1;
  ASSERT_NE(f().create_task(), 0);
  ASSERT_TRUE(f().run(10 * kMinute));
  // The second attempt's quiet count runs to the limit: it fails the
  // attempt, or ends the exchange where silence after the request is an
  // empty mailbox.
  std::vector<int> messages = {100, 571, 101};
  if (GetParam().silence_is_empty_mailbox) messages = {100, 101};
  EXPECT_EQ(f().message_numbers(), messages);
  EXPECT_EQ(link_script_calls("DIAL").size(), 2u);
  // The count stops at limit plus one, 5 + 1. If the end seen in the first attempt still held, it
  // would run on past the limit.
  EXPECT_EQ(comm_session.receive_idle_ticks, 6);
}

// The line of the report that begins with `label`, without its line end.
std::string report_line(const std::string& report, const std::string& label) {
  size_t at = report.find("\r\n" + label);
  if (at == std::string::npos) return "";
  at += 2;
  return report.substr(at, report.find("\r\n", at) - at);
}

TEST_P(CommSessionTest, OutgoingMailIsArchivedAndCountedOnceTheNetworkTookIt) {
  struct Case {
    const char* name;
    int16_t retries;
    bool mail_waits;  // the receive side delivers mail into "MAIL_IN.XXX"
    // Replies for (dial, command, argument) calls; false: the script's.
    bool (*reply)(size_t dial, const std::string& cmd, const std::string& arg, std::string& r);
    bool taken;      // the network took the whole transmission in some attempt
    bool succeeded;  // the session ends successful
  };
  static const char* end_file;
  end_file = GetParam().end_of_data_file;
  const Case cases[] = {
      {"the end of the transmission aborts", 0, true,
       [](size_t, const std::string& cmd, const std::string& arg, std::string& r) {
         std::vector<LinkCall> sends = link_script_calls("SENDFILE");
         if (cmd != "STATUS" || arg != "SEND" || sends.empty()) return false;
         if (sends.back().args[0] != end_file) return false;
         r = "ABORT";
         return true;
       },
       false, false},
      {"a later attempt fails after an earlier one sent everything", 1, true,
       [](size_t dial, const std::string& cmd, const std::string& arg, std::string& r) {
         if (cmd != "STATUS") return false;
         if (dial == 1 && arg == "RECIEVE" && comm_session.outgoing_sent) {
           r = "ABORT";  // the first attempt fails after its transmission went out
           return true;
         }
         if (dial == 2 && arg == "SEND") {
           r = "ABORT";
           return true;
         }
         return false;
       },
       true, false},
      {"every delivery aborts after the transmission went out", 0, true,
       [](size_t, const std::string& cmd, const std::string& arg, std::string& r) {
         if (cmd != "STATUS" || arg != "RECIEVE" || !comm_session.outgoing_sent) return false;
         r = "ABORT";
         return true;
       },
       true, false},
      {"the mailbox is empty", 2, false,
       [](size_t, const std::string&, const std::string&, std::string&) { return false; }, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.reset();
    SetUp();
    f().line_up_and_done();
    f().own().I21 = c.retries;
    f().host.values[0] = 2;  // two archive generations
    static const Case* current;
    current = &c;
    f().respond = [](const std::string& cmd, const std::string& arg, std::string& reply) {
      if (current->mail_waits) receive_into_mail_in(cmd, arg, reply);
      return current->reply(link_script_calls("DIAL").size(), cmd, arg, reply);
    };
    ASSERT_NE(f().create_task(), 0);
    ASSERT_TRUE(f().run(10 * kMinute));
    comm_end_sequence();
    // 225: the archive of the outgoing file, after the task's end.
    std::vector<int> messages = {100, 571, 101};
    if (c.succeeded) messages = {100, 101};
    if (c.taken) messages.push_back(225);
    EXPECT_EQ(f().message_numbers(), messages);
    EXPECT_EQ(link_script_calls("DIAL").size(), c.succeeded ? 1u : c.retries + 1u);
    EXPECT_EQ(comm_session.succeeded, c.succeeded);
    std::string report = f().read_file("status.new");
    if (!c.succeeded) {
      EXPECT_EQ(report_line(report, "Succesfull"), "Succesfull session time: 0 seconds");
    } else {
      EXPECT_EQ(report_line(report, "Unsuccesfull"), "Unsuccesfull session time: 0 seconds");
    }
    EXPECT_EQ(report_line(report, "Number of bytes sent"),
              c.taken ? "Number of bytes sent: 15 (Mail_out.NEW)"
                      : "Number of bytes sent: 0 (Mail_out.NEW)");
    EXPECT_EQ(report_line(report, "Number of bytes received"),
              "Number of bytes received: 0 (Mail_in.NEW)");
    // Taken mail is archived, so the next run does not send it again; mail
    // not taken stays for the next run.
    EXPECT_EQ(f().file_exists("mail_out.new"), !c.taken);
    EXPECT_EQ(f().db.archives.size(), c.taken ? 1u : 0u);
    if (c.taken && !f().db.archives.empty()) {
      EXPECT_EQ(f().db.archives[0].path, "C:\\NODE\\mail_out.new");
    }
    EXPECT_FALSE(f().file_exists("mail_in.new"));
  }
}

TEST_P(CommSessionTest, AFailedAttemptNeverCountsAsASuccessInTheReport) {
  struct Case {
    const char* name;
    int16_t kind;
    const char* arg;  // the status question that answers "ABORT" once the line is up
  };
  const Case cases[] = {
      {"kind 2, every delivery aborts", 2, "RECIEVE"},
      {"kind 1, every delivery aborts", 1, "RECIEVE"},
      {"kind 2, every send aborts", 2, "SEND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.reset();
    SetUp();
    f().line_up_and_done();
    f().own().I26 = c.kind;
    f().own().I21 = 1;
    static const char* aborting;
    aborting = c.arg;
    f().respond = [](const std::string& cmd, const std::string& arg, std::string& reply) {
      if (cmd != "STATUS" || arg != aborting || comm_session.step == STEP_DIALING) return false;
      reply = "ABORT";
      return true;
    };
    f().host.values[0] = 2;  // two archive generations
    ASSERT_NE(f().create_task(), 0);
    ASSERT_TRUE(f().run(10 * kMinute));
    comm_end_sequence();
    // Where the outgoing mail went out before the deliveries aborted, it is
    // archived (225) after the end.
    std::vector<int> messages = f().message_numbers();
    messages.erase(std::remove(messages.begin(), messages.end(), 225), messages.end());
    EXPECT_EQ(messages, (std::vector<int>{100, 571, 101}));
    EXPECT_EQ(link_script_calls("DIAL").size(), 2u);
    EXPECT_FALSE(comm_session.succeeded);
    EXPECT_EQ(comm_session.success_seconds, 0);
    EXPECT_GT(comm_session.failure_seconds, 0);
    std::string report = f().read_file("status.new");
    EXPECT_EQ(report_line(report, "Succesfull"), "Succesfull session time: 0 seconds");
    EXPECT_EQ(
        report_line(report, "Unsuccesfull"),
        "Unsuccesfull session time: " + std::to_string(comm_session.failure_seconds) + " seconds");
    EXPECT_EQ(report_line(report, "Number of retries"), "Number of retries: 2");
    EXPECT_EQ(
        report_line(report, "Number of bytes received").rfind("Number of bytes received: 0 ", 0),
        0u);
    EXPECT_FALSE(f().file_exists("mail_in.new"));
  }
}

TEST_P(CommSessionTest, MailThatIsNeverSentIsNeitherArchivedNorCounted) {
  f().line_up_and_done();
  f().respond = receive_into_mail_in;
  f().write_file("mail_out.eml", "OUTGOING E-MAIL\r\n");
  // This kind sends no mail, so the waiting e-mail file must come through the session untouched.
  f().own().I26 = 5;
  ASSERT_NE(f().create_task(), 0);
  ASSERT_TRUE(f().run(10 * kMinute));
  comm_end_sequence();
  EXPECT_EQ(f().message_numbers(), (std::vector<int>{100, 101}));
  for (const LinkCall& c : link_script_calls("SENDFILE")) EXPECT_NE(c.args[0], "MAIL_OUT.EML");
  EXPECT_EQ(f().read_file("mail_out.eml"), "OUTGOING E-MAIL\r\n");
  for (const FakeDb::Archive& a : f().db.archives)
    EXPECT_EQ(a.path.find("mail_out"), std::string::npos);
  std::string report = f().read_file("status.new");
  // The match stops after the zero because the file name that may follow it differs between
  // networks.
  EXPECT_NE(report.find("\r\nNumber of bytes sent: 0 "), std::string::npos) << report;
}

TEST_P(CommSessionTest, AStopDuringSetUp) {
  f().line_up_and_done();
  f().respond = [](const std::string& cmd, const std::string&, std::string&) {
    // Sent, not posted: the window procedure handles the abort before the ACTIVATE call returns,
    // which places it in the middle of the set-up.
    if (cmd == "ACTIVATE") win_send_message(comm_session.window, TM_LISTABORT, 0, 0);
    return false;
  };
  ASSERT_NE(f().create_task(), 0);
  ASSERT_TRUE(f().run(kMinute));
  std::vector<std::string> c = f().commands();
  if (GetParam().defers_stop_in_setup) {
    // Carried out right after the dial.
    std::vector<std::string> expected = GetParam().setup_and_dial;
    expected.insert(expected.end(), kStop.begin(), kStop.end());
    EXPECT_EQ(c, expected);
  } else {
    // Carried out at once, inside the "activate" call: the engine gets the
    // stop before the dial (the log lists the calls made inside a call
    // before that call).
    auto stop = std::find(c.begin(), c.end(), "HANGUP");
    ASSERT_LE(stop + 3, c.end());
    EXPECT_EQ(std::vector<std::string>(stop, stop + 3), kStop);
    EXPECT_EQ(stop[3], "ACTIVATE");
    // Also holds when no DIAL was sent at all, because find then returns the end of the list.
    EXPECT_LT(stop, std::find(c.begin(), c.end(), "DIAL " + std::string(node_config.dial_string)));
  }
  EXPECT_EQ(f().message_numbers(), (std::vector<int>{100, 101}));
  EXPECT_EQ(f().starts.size(), 1u);
}

TEST_P(CommSessionTest, AStopWhileTheEngineStopsForARestartEndsTheTask) {
  f().line_up_and_done();
  link_script_reply("status", "send", {"ABORT"});
  // The fixture's engine does not report its end, which holds the task in the restart wait until
  // the test posts that message.
  f().engine_ends_on_stop = false;
  Hwnd task = f().create_task();
  ASSERT_TRUE(f().run_until(kMinute, [] { return comm_session.restart_pending; }));
  // Posted ahead of the engine's end, so the stop is handled while the restart is pending. The end
  // that follows then closes the task and starts no second engine.
  win_post_message(task, TM_STOP, 0, 0);
  win_post_message(task, WM_COMMAND, CMD_ENGINE_DONE, 0);
  ASSERT_TRUE(f().run(10 * kMinute));
  EXPECT_EQ(f().starts.size(), 1u);
  EXPECT_EQ(f().message_numbers(), (std::vector<int>{100, 101}));
}

TEST_P(CommSessionTest, DestroyFromAnotherWindowClosesTheEngineAndReports572) {
  f().line_up_and_done();
  Hwnd task = f().create_task();
  ASSERT_TRUE(f().run_until(kMinute, [] { return comm_session.step == 1; }));
  // From here the log shows only what the destroy message causes.
  link_script_clear_log();
  // The first parameter names the sending window; any window but the engine's is taken as an order
  // to shut down.
  win_post_message(task, WM_DESTROY, f().host_window, 0);
  ASSERT_TRUE(f().run(kMinute));
  // STOPCOMM is absent: the engine's window is closed directly after the first two commands, and
  // engine_stopped is set all the same.
  EXPECT_EQ(f().commands(), (std::vector<std::string>{"HANGUP", "DEACTIVATE"}));
  EXPECT_FALSE(win_is_window(f().engine_window));
  EXPECT_EQ(f().message_numbers(), (std::vector<int>{100, 572, 101}));
  EXPECT_EQ(f().host.messages[1].kind, 3);
  EXPECT_EQ(f().host.messages[1].location, 1);
  EXPECT_EQ(f().host.messages[1].style, 0x1000);
  EXPECT_EQ(f().host.messages[2].kind, 0);
  EXPECT_EQ(f().host.messages[2].location, 0);
  EXPECT_EQ(f().host.messages[2].style, -1);
  EXPECT_TRUE(comm_session.engine_stopped);
}

TEST_P(CommSessionTest, DestroyFromTheEngineWithARestartPendingGoesOn) {
  f().line_up_and_done();
  link_script_reply("status", "send", {"ABORT", "DONE"});
  f().engine_ends_on_stop = false;
  Hwnd task = f().create_task();
  ASSERT_TRUE(f().run_until(kMinute, [] { return comm_session.restart_pending; }));
  // The same message from the engine's window counts as the engine's end, so the pending restart
  // goes ahead and 572 is not reported.
  win_post_message(task, WM_DESTROY, f().engine_window, 0);
  ASSERT_TRUE(f().run_until(2 * kMinute, [] { return link_script_calls("DIAL").size() == 2; }));
  EXPECT_EQ(f().starts.size(), 2u);
  EXPECT_EQ(f().message_numbers(), (std::vector<int>{100}));
}

// The engine is a real process that ends as soon as it has answered the
// first "STOPCOMM" (the scripted engine answers for it): as an engine killed
// after its stop and before it could say it has ended.
void engine_dies_after_its_stop(CommFixture& f) {
  std::string fifo = f.root + "/stop";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Hinstance engine = win_exec(("sh -c \"read x < '" + fifo + "'\"").c_str(), SW_HIDE);
  ASSERT_GE(engine, 32);
  f.start_result = engine;
  f.engine_ends_on_stop = false;
  f.respond = [fifo, released = false](const std::string& command, const std::string&,
                                       std::string&) mutable {
    if (command == "STOPCOMM" && !released) {
      released = true;
      close(open(fifo.c_str(), O_WRONLY));  // waits for the reader, then ends it
    }
    return false;
  };
}

TEST_P(CommSessionTest, AnEngineKilledAfterItsStopHasEndedAndTheTaskEnds) {
  f().line_up_and_done();
  engine_dies_after_its_stop(f());
  ASSERT_NE(f().create_task(), 0);
  ASSERT_TRUE(f().run(10 * kMinute));
  EXPECT_EQ(f().commands().back(), "STOPCOMM");
  EXPECT_FALSE(comm_session.engine_running);
  EXPECT_EQ(f().message_numbers(), (std::vector<int>{100, 101}));
}

// The restart's start gets the same, dead process: the second attempt runs
// on the scripted engine, and the stop at its end sees the process gone.
TEST_P(CommSessionTest, AnEngineKilledAfterItsStopForARestartRestarts) {
  f().line_up_and_done();
  link_script_reply("status", "send", {"ABORT", "DONE"});
  engine_dies_after_its_stop(f());
  ASSERT_NE(f().create_task(), 0);
  ASSERT_TRUE(f().run(10 * kMinute));
  EXPECT_EQ(f().starts.size(), 2u);
  EXPECT_EQ(link_script_calls("STOPCOMM").size(), 2u);
  EXPECT_FALSE(comm_session.engine_running);
  EXPECT_EQ(f().message_numbers(), (std::vector<int>{100, 101}));
}

}  // namespace
