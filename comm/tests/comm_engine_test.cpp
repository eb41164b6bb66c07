// The engine start, the commands and the handshake, for both ways of
// starting the engine.
#include <gtest/gtest.h>

#include "comm/tests/comm_test_support.h"
#include "framework/task.h"
#include "platform/linklib/linklib.h"

namespace {

bool no_files() {
  return true;
}
void no_step() {}
bool never(int16_t) {
  return false;
}
const char* alt15(int16_t) {
  return "15";
}

// A network started by command line that sends commands without an engine.
const CommNetwork line_network = {
    .program_name = "test",
    .report_name = "TEST",
    .network_key = "Test00100",
    .begin_by_message = false,
    .engine_by_command_line = true,
    .commands_need_engine = false,
    .take_network_values = comm_user_network_values,
    .take_line_values = comm_network_line_values,
    .needs_mail_out = never,
    .read_secrets = nullptr,
    .write_command_files = no_files,
    .line_setup = nullptr,
    .altirs = alt15,
    .first_answer_wait_ms = 45000,
    .run_step = no_step,
    .poll_dial = nullptr,
    .poll_send = nullptr,
    .poll_receive = nullptr,
    .close_attempt = nullptr,
    .end_session = nullptr,
    .kind_row = nullptr,
    .received_missing = nullptr,
    .session_ended = nullptr,
    .empty_mailbox = nullptr,
};
// Copies line_network during static initialisation, so it has to stay below it in this file.
const CommNetwork program_network = [] {
  CommNetwork n = line_network;
  n.engine_by_command_line = false;
  n.commands_need_engine = true;
  return n;
}();

TEST(EngineStart, ProgramWithArgumentTextOrCommandLine) {
  {
    CommFixture f(&program_network);
    EXPECT_TRUE(comm_start_engine(300, "LINE1 5 768", "5", "768"));
    ASSERT_EQ(f.starts.size(), 1u);
    EXPECT_EQ(f.starts[0].name, "tav2comm.exe");
    // The host values 5 and 768 appear twice: once inside the line parameters and once from the
    // last two arguments.
    EXPECT_EQ(f.starts[0].text, "300 LINE1 5 768 5 768 call\r");
    EXPECT_EQ(f.starts[0].show, SW_SHOWMINNOACTIVE);
    EXPECT_TRUE(comm_session.engine_running);
    EXPECT_FALSE(comm_session.engine_stopped);
    EXPECT_TRUE(f.message_numbers().empty());
  }
  {
    CommFixture f(&line_network);
    EXPECT_TRUE(comm_start_engine(300, "LINE1 5 768", "5", "768"));
    ASSERT_EQ(f.starts.size(), 1u);
    // Started by command line, the name is empty and the program leads the text instead, without
    // the closing word "call".
    EXPECT_EQ(f.starts[0].name, "");
    EXPECT_EQ(f.starts[0].text, "tav2comm 300 LINE1 5 768 5 768 \r");
    EXPECT_EQ(f.starts[0].show, SW_SHOWMINIMIZED);
  }
}

TEST(EngineStart, AStartBelow32IsReportedAsMissingMemory) {
  CommFixture f(&program_network);
  // Set beforehand to show that even a failed start clears the flag.
  comm_session.engine_stopped = true;
  // 31 is the highest start result that still counts as a failure.
  f.start_result = 31;
  EXPECT_FALSE(comm_start_engine(300, "LINE1 5 768", "5", "768"));
  EXPECT_FALSE(comm_session.engine_running);
  EXPECT_FALSE(comm_session.engine_stopped);
  ASSERT_EQ(f.host.messages.size(), 1u);
  const TestHostMessage& m = f.host.messages[0];
  EXPECT_EQ(m.number, 570);
  EXPECT_EQ(m.kind, 3);
  EXPECT_EQ(m.location, 3);
  EXPECT_EQ(m.text1, "More memory is required!");
  EXPECT_EQ(m.style, 0x1000);
}

TEST(EngineStart, ArgumentTextIsCutAt127Characters) {
  CommFixture f(&program_network);
  std::string params(150, 'P');
  comm_start_engine(300, params.c_str(), "5", "768");
  // The number and its space take 4 of the 127 characters, which leaves 123 of the 150 P's; the
  // host values and the closing word are cut off altogether.
  EXPECT_EQ(f.starts.at(0).text, "300 " + params.substr(0, 123));
}

TEST(Commands, UpperCaseMissingArgumentsEmptyReplyTerminated) {
  CommFixture f(&line_network);
  // The reply is longer than the session keeps: of 200 characters 127 remain, and they are
  // compared in upper case.
  link_script_reply("status", "recieve", {std::string(200, 'r').c_str()});
  comm_send_command("sendfile", "log.tmp", "noeof");
  comm_send_command("status", "recieve");
  ASSERT_EQ(link_script_log().size(), 2u);
  const LinkCall& c = link_script_log()[0];
  EXPECT_EQ(c.command, "SENDFILE");
  EXPECT_EQ(c.args[0], "LOG.TMP");
  EXPECT_EQ(c.args[1], "NOEOF");
  for (int i = 2; i < LINK_ARG_COUNT; i++) EXPECT_EQ(c.args[i], "");
  EXPECT_EQ(link_script_log()[1].args[0], "RECIEVE");
  EXPECT_EQ(strlen(comm_session.reply), 127u);
  EXPECT_EQ(comm_session.reply[128], 0);
  EXPECT_TRUE(comm_reply_is(std::string(127, 'R').c_str()));
}

TEST(Commands, NotSentWithoutARunningEngineWhenTheNetworkSaysSo) {
  {
    CommFixture f(&program_network);
    // A refused command returns false and never reaches the link, so the log stays empty.
    EXPECT_FALSE(comm_send_command("activate"));
    EXPECT_TRUE(link_script_log().empty());
    comm_session.engine_running = true;
    EXPECT_TRUE(comm_send_command("activate"));
    EXPECT_EQ(link_script_log().size(), 1u);
  }
  {
    CommFixture f(&line_network);
    EXPECT_TRUE(comm_send_command("activate"));
    EXPECT_EQ(link_script_log().size(), 1u);
  }
}

TEST(Commands, StopCommandsGoOncePerEngine) {
  CommFixture f(&program_network);
  comm_session.engine_running = true;
  comm_stop_engine();
  // The first call has set engine_stopped, so this one sends nothing.
  comm_stop_engine();
  EXPECT_EQ(f.commands(), (std::vector<std::string>{"HANGUP", "DEACTIVATE", "STOPCOMM"}));
  EXPECT_TRUE(comm_session.engine_stopped);
  // A new start clears engine_stopped, which lets the stop commands go out again. The log is
  // emptied so that the count of 3 covers the new engine alone.
  comm_start_engine(300, "L 1 2", "1", "2");
  link_script_clear_log();
  comm_stop_engine();
  EXPECT_EQ(f.commands().size(), 3u);
}

TEST(Handshake, EngineUpIsAcknowledgedAndItsEndNoticed) {
  CommFixture f(&program_network);
  Hwnd task = win_create_window("CommTestPeer", "task", 0, 0, 0, 10, 10, 0, 0, nullptr);
  comm_session.window = task;
  // The engine passes its own window as the first parameter. The session keeps it and posts the
  // acknowledgement there, where the peek below finds it.
  ECOMWNDPROC(task, TM_ENGINE_UP, f.engine_window, 0);
  EXPECT_EQ(comm_session.engine_window, f.engine_window);
  WinMsg m;
  ASSERT_EQ(win_peek_message(&m, 0, 0, 0, PM_REMOVE), 1);
  EXPECT_EQ(m.hwnd, f.engine_window);
  EXPECT_EQ(m.message, WM_COMMAND);
  EXPECT_EQ(m.wparam, CMD_ENGINE_ACK);
  EXPECT_EQ(m.lparam, 0);

  comm_session.engine_running = true;
  ECOMWNDPROC(task, WM_COMMAND, 251, 0);  // other commands change nothing
  EXPECT_TRUE(comm_session.engine_running);
  ECOMWNDPROC(task, WM_COMMAND, CMD_ENGINE_DONE, 0);
  EXPECT_FALSE(comm_session.engine_running);
  EXPECT_FALSE(win_is_window(task));  // no restart pending: the task ends
}

}  // namespace
