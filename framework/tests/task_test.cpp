// The task shell and the message service against the test host: the host's
// command line, the notices to the host window, the reports and the shared
// program entry.
#include "framework/task.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/message.h"
#include "framework/task_main.h"
#include "platform/hostlib/test_host.h"
#include "platform/win/desktop.h"
#include "platform/win/tests/win_test_env.h"

namespace {

// Test processes run side by side: each keeps its instance lock files in a
// directory of its own, so that none counts as another's previous instance.
const bool runtime_dir_made = win_test_private_runtime();

// Leaves every message to the default handling; the test windows exist only as valid handles with
// a queue behind them.
LResult plain_proc(Hwnd h, uint16_t m, WParam w, LParam l) {
  return win_def_window_proc(h, m, w, l);
}

// Gives each test two real windows in one process: hostWindow stands for the receiver of the
// notices, taskWindow for the task's own window. Both belong to the test, so whatever the task
// posts can be read back with queued().
struct Shell : ::testing::Test {
  TestHost host;
  TestHostScope scope{host};
  Hwnd hostWindow = 0;
  Hwnd taskWindow = 0;
  std::vector<std::string> words;
  std::vector<char*> argv;

  void SetUp() override {
    win_reset();
    task_reset();
    WinClass cls;
    cls.proc = plain_proc;
    cls.class_name = "ShellTest";
    ASSERT_EQ(win_register_class(&cls), 1);
    hostWindow = win_create_window("ShellTest", "host", 0, 0, 0, 10, 10, 0, 0, nullptr);
    taskWindow = win_create_window("ShellTest", "task", 0, 0, 0, 10, 10, 0, 0, nullptr);
    ASSERT_NE(hostWindow, 0);
    ASSERT_NE(taskWindow, 0);
  }
  void TearDown() override { win_reset(); }

  // The host's command line: marker, then words 2 to 10.
  void line(std::vector<std::string> w) {
    // The strings must be in their final place before argv is filled, because argv points into
    // their characters. The pointers hold until the next call of line().
    words = std::move(w);
    argv.clear();
    for (std::string& s : words) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  // A complete command line of eleven words, program name included. Position decides the meaning:
  // word 2 ("12") becomes hostParam2, word 5 ("night") the session text, word 9 the host window
  // and word 10 the audit switch.
  void host_line(const char* marker) {
    line({"corvo", marker, "12", "3", "0", "night", "-6", "7", "42", std::to_string(hostWindow),
          "1"});
  }
  int16_t attach(Hwnd window) {
    // The argument count is taken from words, so the closing null pointer in argv is not counted.
    return task_attach(static_cast<int>(words.size()), argv.data(), window, "corvo", 77);
  }
  // Takes the waiting messages off the queue for whichever window they are meant, so a second call
  // sees only what was posted since the first.
  std::vector<WinMsg> queued() {
    std::vector<WinMsg> v;
    WinMsg m;
    while (win_peek_message(&m, 0, 0, 0, PM_REMOVE) > 0) v.push_back(m);
    return v;
  }
};

TEST_F(Shell, TheMarkerIsAcceptedInAnyCaseAndTheContextKept) {
  for (const char* marker : {"TV", "tv", "tV"}) {
    SCOPED_TRACE(marker);
    host_line(marker);
    ASSERT_EQ(attach(taskWindow), 1);
    const TaskContext& c = task_context;
    EXPECT_EQ(c.hostParam2, 12);
    EXPECT_EQ(c.taskListNumber, 3);
    EXPECT_EQ(c.unattended, 0);
    EXPECT_EQ(c.sessionText, "night");
    EXPECT_EQ(c.hostParam6, -6);
    EXPECT_EQ(c.pidNumber, 7);
    EXPECT_EQ(c.taskId, 42);
    EXPECT_EQ(c.hostWindow, static_cast<int16_t>(hostWindow));
    EXPECT_EQ(c.auditOn, 1);
    EXPECT_STREQ(c.programName, "corvo");
    EXPECT_EQ(c.taskWindow, taskWindow);
    EXPECT_EQ(c.instance, 77);
    // Reading the queue also empties it, which is why exactly one notice is expected again for the
    // next marker.
    std::vector<WinMsg> q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].hwnd, hostWindow);
    EXPECT_EQ(q[0].message, TM_STARTED);
    EXPECT_EQ(q[0].wparam, 42);
    // The low word carries the task's window and the high word is 0; together with the task id in
    // wparam this tells the host which window belongs to which task.
    EXPECT_EQ(q[0].lparam, win_make_lparam(taskWindow, 0));
  }
  EXPECT_TRUE(host.messages.empty());
}

// Four refusals, one cause at a time: ten words instead of eleven, a wrong marker, no window, and
// the program name alone. The text of the report shows the word count and the window twice.
TEST_F(Shell, ARefusedCommandLineReports102AndPostsNothing) {
  struct Case {
    std::vector<std::string> words;
    bool window;
    std::string text;
  };
  std::vector<Case> cases = {
      {{"corvo", "TV", "1", "0", "0", "s", "0", "0", "1", "2"}, true, "N=10 Hwnd=%d glob=%d"},
      {{"corvo", "XV", "1", "0", "0", "s", "0", "0", "1", "2", "0"}, true, "N=11 Hwnd=%d glob=%d"},
      {{"corvo", "TV", "1", "0", "0", "s", "0", "0", "1", "2", "0"}, false, "N=11 Hwnd=0 glob=0"},
      {{"corvo"}, true, "N=1 Hwnd=%d glob=%d"},
  };
  for (Case& c : cases) {
    line(c.words);
    host.clear_record();
    Hwnd w = c.window ? taskWindow : 0;
    char expect[64];
    // The case without a window has no %d in its text; snprintf then ignores the two surplus
    // arguments.
    snprintf(expect, sizeof expect, c.text.c_str(), w, w);
    SCOPED_TRACE(expect);
    EXPECT_EQ(attach(w), 0);
    ASSERT_EQ(host.messages.size(), 1u);
    const TestHostMessage& m = host.messages[0];
    EXPECT_EQ(m.number, 102);
    EXPECT_EQ(m.kind, 3);
    EXPECT_EQ(m.location, 1);
    EXPECT_EQ(m.text1, expect);
    EXPECT_EQ(m.text2, "");
    EXPECT_EQ(m.style, 0);
    EXPECT_STREQ(task_text, expect);
    EXPECT_TRUE(queued().empty());
  }
}

// Words that should be numbers but are not do not refuse the start: "abc" and "x1" both count as
// 0. Only the number of words, the marker and the window decided the refusals above.
TEST_F(Shell, NonNumericTaskIdAndHostWindowGiveZeroAndTheTaskRuns) {
  line({"corvo", "TV", "0", "0", "0", "s", "0", "0", "abc", "x1", "0"});
  ASSERT_EQ(attach(taskWindow), 1);
  EXPECT_EQ(task_context.taskId, 0);
  EXPECT_EQ(task_context.hostWindow, 0);
  task_detach();
  // Window 0 is the task's own queue: both notices land there, with taskId 0.
  std::vector<WinMsg> q = queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].message, TM_STARTED);
  EXPECT_EQ(q[0].wparam, 0);
  EXPECT_EQ(q[1].message, TM_ENDED);
  EXPECT_EQ(q[1].wparam, 0);
  EXPECT_EQ(q[1].lparam, 0);
}

// ---- show_message ----------------------------------------------------------

std::vector<int> local_numbers;
// Replaces the local message service and notes which numbers reach it. Its answer 6 differs from
// both host answers used below, so the result also shows which way a report went.
int16_t local_recorder(int16_t number, int16_t, int16_t, const char*, const char*, int16_t) {
  local_numbers.push_back(number);
  return 6;
}

// Checks the border between the two message services: 599 still goes to the host, 600 is the first
// that stays local. Null texts reach the host as empty strings.
TEST_F(Shell, ReportsBelow600GoToTheHostWithTheContext) {
  host_line("TV");
  ASSERT_EQ(attach(taskWindow), 1);
  snprintf(task_title, sizeof task_title, "Wait For Call");
  last_status = -3;
  location_code = 511;
  // Used up in order: 4 answers report 599 and 0x605 answers report 18. Report 600 takes none.
  host.answers = {4, 0x605};
  local_numbers.clear();
  local_message_service = local_recorder;
  EXPECT_EQ(show_message(599, 2, 3, "S.TAV", nullptr, 5), 4);
  EXPECT_EQ(show_message(18, 3, 1, nullptr, nullptr, 0x1000), 0x605);  // answer unchanged
  EXPECT_EQ(show_message(600, 1, 2, "a", "b", 0), 6);
  // Put back before the first ASSERT, since a failing ASSERT leaves the function and the recorder
  // would stay in place for later tests.
  local_message_service = show_local_message;
  ASSERT_EQ(host.messages.size(), 2u);
  EXPECT_EQ(local_numbers, std::vector<int>{600});
  const TestHostMessage& m = host.messages[0];
  EXPECT_EQ(m.number, 599);
  EXPECT_EQ(m.kind, 2);
  EXPECT_EQ(m.location, 3);
  EXPECT_EQ(m.text1, "S.TAV");
  EXPECT_EQ(m.text2, "");
  EXPECT_EQ(m.style, 5);
  EXPECT_EQ(m.title, "Wait For Call");
  EXPECT_EQ(m.lastStatus, -3);
  EXPECT_EQ(m.locationCode, 511);
  EXPECT_EQ(m.context.hostParam2, 12);
  EXPECT_EQ(m.context.taskListNumber, 3);
  EXPECT_EQ(m.context.hostParam6, -6);
  EXPECT_EQ(m.context.pidNumber, 7);
  EXPECT_EQ(m.context.taskId, 42);
  EXPECT_EQ(m.context.hostWindow, static_cast<int16_t>(hostWindow));
  EXPECT_EQ(m.context.auditOn, 1);
  EXPECT_EQ(m.programName, "corvo");
  EXPECT_EQ(m.sessionText, "night");
  EXPECT_EQ(host.messages[1].text1, "");
  EXPECT_EQ(host.messages[1].text2, "");
}

// With a root directory that does not exist the local service cannot open its text file. It then
// shows one fixed error on the desktop and answers 0, and the host is not asked instead.
TEST_F(Shell, WithoutTheMessageFileNumbersFrom600FailWithZero) {
  host.rootDir = "C:\\NO-SUCH-TAV\\";
  win_desktop_log_clear();
  EXPECT_EQ(show_message(650, 2, 1, "x", nullptr, 0), 0);
  ASSERT_EQ(win_desktop_log().size(), 1u);
  EXPECT_EQ(win_desktop_log()[0].text, "System Error - Cannot open e.tav");
  EXPECT_TRUE(host.messages.empty());
}

// ---- task_main -------------------------------------------------------------------

int ends = 0;
// Records the order of the callbacks and window messages. It is global, like ends, because the
// window procedures are plain functions without access to the fixture; SetUp clears both.
std::vector<std::string> steps;

// A task that runs once. TM_RUN is posted during WM_CREATE but handled only in the message loop,
// so it comes after the afterCreate and afterShow callbacks. Destroying the window posts quit code
// 9, which task_main returns.
LResult quitting_proc(Hwnd h, uint16_t m, WParam w, LParam l) {
  if (m == WM_CREATE) {
    steps.push_back("create");
    win_post_message(h, TM_RUN, 0, 0);
    return 0;
  }
  if (m == TM_RUN) {
    steps.push_back(win_is_visible(h) ? "run visible" : "run hidden");
    win_destroy_window(h);
    return 0;
  }
  if (m == WM_DESTROY) {
    win_post_quit_message(9);
    return 0;
  }
  return win_def_window_proc(h, m, w, l);
}

// Destroys its window while it is still being created, so the creation yields no window, yet quit
// code 5 is already waiting for a loop that may follow.
LResult refusing_proc(Hwnd h, uint16_t m, WParam w, LParam l) {
  if (m == WM_CREATE) {
    win_destroy_window(h);  // a failed start
    return 0;
  }
  if (m == WM_DESTROY) {
    win_post_quit_message(5);
    return 0;
  }
  return win_def_window_proc(h, m, w, l);
}

// Prepares a TaskProgram whose callbacks only record that they ran. Tests change single fields of
// p before handing it to task_main.
struct Entry : ::testing::Test {
  TestHost host;
  TestHostScope scope{host};
  char arg0[8] = "task";
  char* argv[2] = {arg0, nullptr};
  TaskProgram p;
  void SetUp() override {
    win_reset();
    ends = 0;
    steps.clear();
    p.className = "EntryTest";
    p.windowName = " ENTRY ";
    p.endSequence = [] { ends++; };
    p.afterCreate = [](Hwnd) { steps.push_back("after create"); };
    p.afterShow = [](Hwnd) { steps.push_back("after show"); };
    p.beforeCreate = [] { steps.push_back("before create"); };
  }
  void TearDown() override { win_reset(); }
};

TEST_F(Entry, RunsTheLoopAndTheEndSequenceAndReturnsTheQuitCode) {
  p.show = SW_SHOWNORMAL;
  EXPECT_EQ(task_main(p, quitting_proc, 1, argv), 9);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(steps, (std::vector<std::string>{"before create", "create", "after create",
                                             "after show", "run visible"}));
  // The arguments are kept in globals because a window procedure has no other way to them when it
  // attaches during WM_CREATE.
  EXPECT_EQ(task_argc, 1);
  EXPECT_EQ(task_argv, argv);
}

// By default a failed creation returns 0 and skips the end sequence. With loopWithoutWindow the
// loop still runs, picks up quit code 5, and the end sequence follows.
TEST_F(Entry, NoWindowEndsAtOnceOrGoesThroughTheLoopAsAsked) {
  EXPECT_EQ(task_main(p, refusing_proc, 1, argv), 0);
  EXPECT_EQ(ends, 0);
  win_reset();
  p.loopWithoutWindow = true;
  EXPECT_EQ(task_main(p, refusing_proc, 1, argv), 5);
  EXPECT_EQ(ends, 1);
  // One entry for each run, as steps is not cleared in between; afterCreate and afterShow are not
  // called without a window.
  EXPECT_EQ(steps, (std::vector<std::string>{"before create", "before create"}));
}

// An empty class name makes the registration fail. That happens ahead of beforeCreate, so no step
// is recorded and no end sequence runs.
TEST_F(Entry, AClassThatCannotBeRegisteredEndsTheTask) {
  p.className = "";
  EXPECT_EQ(task_main(p, quitting_proc, 1, argv), 0);
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(ends, 0);
}

}  // namespace
