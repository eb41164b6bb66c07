// Tests of the tav2comm program, driven over a real peer channel by a small
// task: the handshake, an exchange through the mailbox directory, failing
// attempts across engine runs, the end after "stopcomm", and the trace.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "linklib.h"
#include "platform/win/clock.h"
#include "platform/win/win.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// What the task window has seen of its engine.
struct TaskSeen {
  // Window handle the engine sends as wparam of TM_ENGINE_UP; 0 until then.
  Hwnd engine = 0;
  int engine_up = 0;
  int engine_done = 0;
};
// Global because the plain window procedure has no fixture to reach. It is reset before an engine
// starts, or an old announcement would satisfy the next wait.
TaskSeen seen;

// Runs when serve_until dispatches a message, so the counts move while a test is serving messages.
LResult task_proc(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  if (msg == TM_ENGINE_UP) {
    seen.engine = wparam;
    seen.engine_up++;
    // Posted rather than sent, so the task does not wait inside its own window procedure for the
    // engine to handle it.
    win_post_message(wparam, WM_COMMAND, CMD_ENGINE_ACK, 0);
    return 0;
  }
  if (msg == WM_COMMAND && wparam == CMD_ENGINE_DONE) {
    seen.engine_done++;
    return 0;
  }
  return win_def_window_proc(hwnd, msg, wparam, lparam);
}

// The test process plays the task: it owns the window the engine reports to and drives the engine
// with text commands. A test writes a scenario, starts the engine, sets up the line, then
// alternates clock_advance with STATUS queries.
class Tav2comm : public ::testing::Test {
 protected:
  fs::path root, node, net, old_cwd;
  Hwnd task = 0;
  Hinstance engine = 0;

  // Directory, environment and clock are set before any engine starts, because the engine gets its
  // settings through them.
  void SetUp() override {
    make_test_dirs("tav2comm_", &root, &node, &net);
    old_cwd = fs::current_path();
    fs::current_path(node);  // the engine works in its task's node directory
    setenv("TAV_CLOCK", "virtual", 1);
    unsetenv("TAV_TIME_SCALE");
    setenv("TAV2COMM_NETWORK", net.c_str(), 1);
    unsetenv("TAV2COMM_TRACE");
    win_init("tav2comm_test", 0, nullptr);
    clock_set_virtual();
    // The class registration outlasts a single test while the fixture is rebuilt for each one,
    // hence the static flag. It turns true on success, so a failed registration is tried again.
    static bool registered = false;
    if (!registered) {
      WinClass cls;
      cls.proc = task_proc;
      cls.instance = win_instance();
      cls.class_name = "TESTTASK";
      registered = win_register_class(&cls) == 1;
    }
    task = win_create_window("TESTTASK", "task", WS_OVERLAPPED, 0, 0, 100, 100, 0, win_instance(),
                             nullptr);
    ASSERT_NE(0, task);
    link_set_backend(nullptr);
  }
  void TearDown() override {
    // Ends an engine that a test left running, for example after a failed assertion.
    if (engine && win_program_running(engine)) {
      cmd("STOPCOMM");
      win_wait_program(engine, 5000, nullptr);
    }
    win_destroy_window(task);
    link_attach_engine(0);
    fs::current_path(old_cwd);
    // After a failure the directories stay, with the scenario and any trace in them.
    if (!HasFailure()) fs::remove_all(root);
  }

  // Call this before starting the engine, which learns the file's path from the environment.
  void scenario(const std::string& text) {
    put(root / "scenario.ini", text);
    setenv("TAV2COMM_SCENARIO", (root / "scenario.ini").c_str(), 1);
  }

  // Serves this process's messages until `done` holds or nothing can arrive.
  template <typename F>
  bool serve_until(F done) {
    WinMsg m;
    // The condition is tested before each fetch, so one that already holds does not block waiting
    // for a message.
    while (!done()) {
      if (win_get_message(&m, 0, 0, 0) <= 0) return false;
      win_dispatch_message(&m);
    }
    return true;
  }

  // Starts the engine the way corvo does and waits for its announcement.
  void start_engine() {
    seen = TaskSeen();
    // The task's window handle goes first, in decimal; the engine needs it to announce itself.
    std::string args = std::to_string(task) + " P1 3 2E0 call\r";
    engine = win_load_module("tav2comm.exe", args.c_str(), SW_SHOWMINNOACTIVE);
    // As in Windows, a value below 32 is an error code and not an instance.
    ASSERT_GE(engine, 32);
    link_attach_engine(engine);
    ASSERT_TRUE(serve_until([] { return seen.engine_up > 0; }));
    EXPECT_NE(0, seen.engine);
  }

  std::string cmd(const char* c, const char* a1 = "", const char* a2 = "") {
    // The extra byte starts at zero and must stay zero, which shows that a reply did not run past
    // LINK_REPLY_SIZE.
    char reply[LINK_REPLY_SIZE + 1] = {};
    EXPECT_EQ(0, COMMINTERFACE(reply, c, a1, a2, "", "", "", "", ""));
    EXPECT_EQ('\0', reply[LINK_REPLY_SIZE]);
    return reply;
  }

  // Checks the whole orderly end: the three commands, the done message, exit status 0, and then -1
  // for a command sent to the ended engine.
  void stop_engine() {
    EXPECT_EQ("OK", cmd("HANGUP"));
    EXPECT_EQ("OK", cmd("DEACTIVATE"));
    EXPECT_EQ("OK", cmd("STOPCOMM"));
    ASSERT_TRUE(serve_until([] { return seen.engine_done > 0; }));
    int status = -1;
    EXPECT_EQ(1, win_wait_program(engine, 5000, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(-1, COMMINTERFACE(nullptr, "STATUS", "CONNECT", "", "", "", "", "", ""));
  }

  // RECVFILE comes before DIAL so that the file for incoming mail is already named when the line
  // comes up.
  void line_setup(const char* number = "5551234") {
    cmd("STATUS", "CONNECT");
    cmd("SETMODE", "BASEADDR", "2E0");
    cmd("SETMODE", "INTLEVEL", "3");
    cmd("SETMODE", "TRACE", "NO");
    cmd("ACTIVATE");
    cmd("RECVFILE", "MAIL_IN.XXX");
    EXPECT_EQ("OK", cmd("DIAL", number));
  }
};

// Dialing takes 2 seconds and ringing 4, so the line is up 6 virtual seconds after DIAL. Three
// files go out, then the turnaround second passes and the waiting mail comes in.
TEST_F(Tav2comm, ExchangesMailThroughTheMailboxesAndEndsAfterStopcomm) {
  scenario(
      "[line]\ndial_time = 2\nturnaround = 1\nsend_rate = 100\nreceive_rate = 100\n"
      "[dial]\nanswer_after = 4\n");
  put(node / "log.tmp", "$$REQUEST ID=ABC BLOCK=6 CMP=Y \r\n");
  put(node / "mail_out.new", "ISA*00*outgoing~\r\n");
  put(node / "blanks.tmp", std::string(42, ' ') + "\r\n" + std::string(42, ' ') + "\r\n");
  put(net / "ABC" / "waiting" / "0001.edi", "ISA*00*incoming~\r\n");

  start_engine();
  line_setup();
  EXPECT_EQ("DIALING", cmd("STATUS", "CONNECT"));
  clock_advance(2000);
  EXPECT_EQ("RINGING", cmd("STATUS", "CONNECT"));
  clock_advance(4000);
  EXPECT_EQ("ONLINE", cmd("STATUS", "CONNECT"));

  // With NOEOF a finished file reports DONE and the sending side keeps its turn. The last file is
  // sent without it, ends in EOF and lets receiving begin.
  EXPECT_EQ("OK", cmd("SENDFILE", "LOG.TMP", "NOEOF"));
  EXPECT_EQ("ACTIVE", cmd("STATUS", "SEND"));
  clock_advance(1000);
  EXPECT_EQ("DONE", cmd("STATUS", "SEND"));
  EXPECT_EQ("OK", cmd("SENDFILE", "MAIL_OUT.NEW", "NOEOF"));
  clock_advance(1000);
  EXPECT_EQ("DONE", cmd("STATUS", "SEND"));
  EXPECT_EQ("INACTIVE", cmd("STATUS", "RECIEVE"));
  EXPECT_EQ("OK", cmd("SENDFILE", "BLANKS.TMP"));
  clock_advance(1000);
  EXPECT_EQ("EOF", cmd("STATUS", "SEND"));
  clock_advance(1000);
  EXPECT_EQ("ACTIVE", cmd("STATUS", "RECIEVE"));
  clock_advance(1000);
  EXPECT_EQ("EOF", cmd("STATUS", "RECIEVE"));

  // The mailbox ABC comes from the ID in the $$REQUEST line; the filed mail holds neither that
  // line nor the blanks.
  EXPECT_EQ("ISA*00*outgoing~\r\n", slurp(net / "ABC" / "filed" / "0001.dat"));
  EXPECT_EQ("ISA*00*incoming~\r\n", slurp(node / "MAIL_IN.XXX"));
  EXPECT_TRUE(fs::exists(net / "ABC" / "delivered" / "0001.edi"));

  stop_engine();
  // Read after the engine has ended, so its closing line is there.
  std::string trace = slurp(net / "trace.log");
  for (const char* line :
       {"start: task window", "the task acknowledged the engine", " DIAL \"5551234\" -> \"OK\"",
        " * answered; line up", " SENDFILE \"MAIL_OUT.NEW\" \"NOEOF\" -> \"OK\"",
        " STATUS \"RECIEVE\" -> \"EOF\"", " STOPCOMM -> \"OK\"", "engine ended"}) {
    EXPECT_NE(std::string::npos, trace.find(line)) << line << "\n" << trace;
  }
}

// Every attempt runs in a new engine, yet the attempt number must go on from 1 to 4. It is kept in
// dial.count in the network directory.
TEST_F(Tav2comm, FailingAttemptsFollowTheScenarioAcrossEngineRuns) {
  scenario(
      "[line]\ndial_time = 2\nsend_rate = 100\n"
      "[dial]\nanswer_after = 1\n"
      "[dial 1]\nresult = busy\n"
      "[dial 2]\nresult = notone\n"
      "[dial 3]\ndrop = online 10\n"
      "[dial 4]\nabort = send 1 5\n");
  put(node / "log.tmp", "$$REQUEST ID=ABC BLOCK=6 CMP=Y \r\n");

  for (const char* word : {"BUSY", "NOTONE"}) {
    start_engine();
    line_setup();
    clock_advance(2000);
    EXPECT_EQ(word, cmd("STATUS", "CONNECT"));
    stop_engine();
  }

  start_engine();
  line_setup();
  // 2 seconds of dialing plus 1 until the answer; the drop follows 10 seconds after that.
  clock_advance(3000);
  EXPECT_EQ("ONLINE", cmd("STATUS", "CONNECT"));
  clock_advance(10000);
  EXPECT_NE("ONLINE", cmd("STATUS", "CONNECT"));
  stop_engine();

  start_engine();
  line_setup();
  clock_advance(3000);
  EXPECT_EQ("ONLINE", cmd("STATUS", "CONNECT"));
  cmd("SENDFILE", "LOG.TMP");
  clock_advance(1000);
  // The transfer breaks off after 5 of the 33 bytes, so nothing is filed.
  EXPECT_EQ("ABORT", cmd("STATUS", "SEND"));
  EXPECT_FALSE(fs::exists(net / "ABC" / "filed"));
  stop_engine();
  EXPECT_EQ("4\n", slurp(net / "dial.count"));
}

// The engine is started directly because start_engine would wait for an announcement that must not
// come here. The done message still arrives, and the exit status is not 0.
TEST_F(Tav2comm, BadScenarioEndsTheEngineAtOnce) {
  scenario("[line]\nsend_rate = fast\n");
  seen = TaskSeen();
  std::string args = "tav2comm " + std::to_string(task) + " P1 3 2E0 \r";
  engine = win_exec(args.c_str(), SW_SHOWMINIMIZED);
  ASSERT_GE(engine, 32);
  ASSERT_TRUE(serve_until([] { return seen.engine_done > 0; }));
  EXPECT_EQ(0, seen.engine_up);
  int status = 0;
  EXPECT_EQ(1, win_wait_program(engine, 5000, &status));
  EXPECT_NE(0, status);
}

TEST_F(Tav2comm, EndsOnWmClose) {
  scenario("");
  start_engine();
  win_post_message(seen.engine, WM_CLOSE, 0, 0);
  EXPECT_EQ(1, win_wait_program(engine, 5000, nullptr));
  EXPECT_EQ(0, seen.engine_done);
}

TEST_F(Tav2comm, EndsWhenItsTaskHasGone) {
  scenario("");
  // Empties the output buffers before the fork, so that the child does not inherit pending text.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The task: starts its engine, waits for the announcement and ends.
    seen = TaskSeen();
    std::string args = "tav2comm " + std::to_string(task) + " P1 3 2E0 \r";
    Hinstance e = win_exec(args.c_str(), SW_SHOWMINIMIZED);
    bool up = e >= 32 && serve_until([] { return seen.engine_up > 0; });
    // _exit ends the child without running the test framework's remaining code or the fixture's
    // cleanup.
    _exit(up ? 0 : 3);
  }
  int status = -1;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));
  // The engine is no child of this process: follow its trace (for at most ten seconds).
  std::string trace;
  // The closing line is the signal to stop polling; the reason for the end is checked afterwards.
  for (int i = 0; i < 1000 && trace.find("* engine ended") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    trace = slurp(net / "trace.log");
  }
  EXPECT_NE(std::string::npos, trace.find("the task has ended; the engine ends")) << trace;
  EXPECT_NE(std::string::npos, trace.find("* engine ended")) << trace;
}

}  // namespace
