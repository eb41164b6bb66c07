// Programs started as children and the peer channels to them: posted and
// sent messages across processes, named calls, a peer that dies, and the
// previous-instance check with its shared class registry.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/win/desktop.h"
#include "platform/win/win.h"
#include "win_test_env.h"
#include "win_test_msgs.h"

namespace {

constexpr int kWaitMs = 10000;  // bound on every wait for a child
constexpr uint16_t kGuard = 99;

Hwnd g_child_window = 0;
int g_hello_wparam = -1;
LParam g_hello_lparam = 0;
int g_pong = -1;
int g_checked_prev = -1, g_checked_made = -1;
bool g_timed_out = false;

LResult parent_proc(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  switch (msg) {
    case MSG_HELLO:
      g_child_window = wparam;
      g_hello_wparam = wparam;
      g_hello_lparam = lparam;
      return 0;
    case MSG_PONG:
      g_pong = wparam;
      return 0;
    case MSG_ASK_PARENT:
      return wparam * 10;
    case MSG_CHECKED:
      g_checked_prev = wparam;
      g_checked_made = lparam;
      return 0;
    case WM_TIMER:
      if (wparam == kGuard) g_timed_out = true;
      return 0;
    default:
      return win_def_window_proc(hwnd, msg, wparam, lparam);
  }
}

int parent_twice(Channel*, const char*, const ChanArgs& args, ChanReply* reply, void*) {
  reply->value = args.ints.empty() ? 0 : args.ints[0] * 2;
  return 1;
}

int g_closed = 0;
void on_close(Channel*, void*) {
  g_closed++;
}

class WinChan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win_test_private_runtime());
    win_reset();
    clock_set_real(1.0);
    WinClass c;
    c.proc = parent_proc;
    c.class_name = "Parent";
    ASSERT_EQ(win_register_class(&c), 1);
    parent_ = win_create_window("Parent", "p", 0, 0, 0, 0, 0, 0, win_instance(), nullptr);
    ASSERT_NE(parent_, 0);
    g_child_window = 0;
    g_hello_wparam = g_pong = g_checked_prev = g_checked_made = -1;
    g_timed_out = false;
  }
  void TearDown() override { clock_set_virtual(); }

  // Runs the loop until `done` holds; fails after kWaitMs.
  bool wait_for(const std::function<bool()>& done) {
    g_timed_out = false;
    win_set_timer(parent_, kGuard, kWaitMs, nullptr);
    WinMsg m;
    while (!done() && !g_timed_out && win_get_message(&m, 0, 0, 0) > 0) {
      win_dispatch_message(&m);
    }
    win_kill_timer(parent_, kGuard);
    return done();
  }
  std::string parent_text() { return std::to_string(parent_); }

  Hwnd parent_ = 0;
};

TEST_F(WinChan, PostSendAndCallBetweenTwoProcesses) {
  std::string args = "peer " + parent_text() + " \r";
  Hinstance inst = win_load_module("WIN_TEST_CHILD.EXE", args.c_str(), SW_HIDE);
  ASSERT_GE(inst, 32);
  ASSERT_TRUE(wait_for([] { return g_child_window != 0; }));
  Hwnd child = g_child_window;
  EXPECT_NE(child, parent_);
  EXPECT_GE(child, inst);  // from the block handed to the child
  EXPECT_TRUE(win_is_window(child));
  EXPECT_TRUE(win_program_running(inst));

  EXPECT_EQ(win_post_message(child, MSG_PING, 5, 0), 1);
  ASSERT_TRUE(wait_for([] { return g_pong >= 0; }));
  EXPECT_EQ(g_pong, 6);

  EXPECT_EQ(win_send_message(child, MSG_DOUBLE, 21, 0), 42);
  // The child sends to this process while this process waits for it.
  EXPECT_EQ(win_send_message(child, MSG_NESTED, 4, 0), 41);

  Channel* ch = win_program_channel(inst);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(chan_instance(ch), inst);
  ChanReply reply;
  ASSERT_EQ(chan_call(ch, "add", {{1, 2, 3}, {"a", "b"}}, &reply), 1);
  EXPECT_EQ(reply.value, 6);
  EXPECT_EQ(reply.ints, std::vector<int32_t>{2});
  ASSERT_EQ(reply.texts.size(), 2u);
  EXPECT_EQ(reply.texts[0], "ab");
  EXPECT_EQ(reply.texts[1], args);  // the argument text, whole
  EXPECT_EQ(chan_call(ch, "refuse", {}, &reply), 0);
  EXPECT_EQ(chan_call(ch, "no_such_call", {}, &reply), 0);
  // A call that calls back into this process before it replies.
  chan_register("parent_twice", parent_twice, nullptr);
  ASSERT_EQ(chan_call(ch, "back", {{5}, {}}, &reply), 1);
  EXPECT_EQ(reply.value, 11);
  chan_register("parent_twice", nullptr, nullptr);

  // Enabling works on the other process's window.
  EXPECT_FALSE(win_enable_window(child, false));
  EXPECT_FALSE(win_is_enabled(child));
  EXPECT_TRUE(win_enable_window(child, true));

  EXPECT_EQ(win_post_message(child, WM_CLOSE, 0, 0), 1);
  int status = -1;
  ASSERT_EQ(win_wait_program(inst, kWaitMs, &status), 1);
  EXPECT_EQ(status, 7);
  EXPECT_FALSE(chan_alive(ch));
  EXPECT_FALSE(win_is_window(child));
  EXPECT_EQ(win_post_message(child, MSG_PING, 0, 0), 0);
  EXPECT_EQ(win_send_message(child, MSG_DOUBLE, 1, 0), 0);
}

TEST_F(WinChan, APeerThatDiesInTheMiddleOfACallOrSendIsNoticed) {
  std::string args = "peer " + parent_text();
  Hinstance inst = win_load_module("win_test_child", args.c_str(), SW_HIDE);
  ASSERT_GE(inst, 32);
  ASSERT_TRUE(wait_for([] { return g_child_window != 0; }));
  Hwnd first = g_child_window;
  Channel* ch = win_program_channel(inst);
  g_closed = 0;
  chan_on_close(ch, on_close, nullptr);
  ChanReply reply;
  EXPECT_EQ(chan_call(ch, "die", {{1}, {"x"}}, &reply), 0);
  EXPECT_FALSE(chan_alive(ch));
  EXPECT_EQ(chan_call(ch, "add", {}, &reply), 0);
  EXPECT_EQ(win_post_message(first, MSG_PING, 0, 0), 0);
  int status = -1;
  ASSERT_EQ(win_wait_program(inst, kWaitMs, &status), 1);
  EXPECT_EQ(status, 6);
  EXPECT_EQ(g_closed, 1);

  // The same with a sent message, from a program started by command line.
  g_child_window = 0;
  std::string cmd = "C:\\TAV\\WIN_TEST_CHILD.EXE " + args;
  Hinstance second = win_exec(cmd.c_str(), SW_SHOWMINNOACTIVE);
  ASSERT_GE(second, 32);
  ASSERT_TRUE(wait_for([] { return g_child_window != 0; }));
  EXPECT_NE(g_child_window, first);
  EXPECT_EQ(win_send_message(g_child_window, MSG_DIE, 0, 0), 0);
  ASSERT_EQ(win_wait_program(second, kWaitMs, &status), 1);
  EXPECT_EQ(status, 5);
}

TEST_F(WinChan, MessagesPassThroughAnIntermediateProcess) {
  // This process starts a relay, the relay starts a peer; the peer talks to
  // this process's window through the relay.
  std::string args = "relay " + parent_text();
  Hinstance relay = win_load_module("win_test_child", args.c_str(), SW_HIDE);
  ASSERT_GE(relay, 32);
  ASSERT_TRUE(wait_for([] { return g_child_window != 0; }));
  Hwnd peer = g_child_window;
  EXPECT_GT(peer, relay);  // inside the relay's block, not its own first handle
  EXPECT_EQ(win_program_channel(peer), nullptr);  // not a child of this process
  EXPECT_EQ(win_send_message(peer, MSG_DOUBLE, 8, 0), 16);
  EXPECT_EQ(win_send_message(peer, MSG_NESTED, 2, 0), 21);
  EXPECT_EQ(win_post_message(peer, MSG_PING, 1, 0), 1);
  ASSERT_TRUE(wait_for([] { return g_pong >= 0; }));
  EXPECT_EQ(g_pong, 2);
  EXPECT_TRUE(win_is_window(peer));
  win_post_message(peer, WM_CLOSE, 0, 0);
  int status = -1;
  ASSERT_EQ(win_wait_program(relay, kWaitMs, &status), 1);
  EXPECT_EQ(status, 7);  // the peer's exit code, passed on by the relay
  EXPECT_FALSE(win_is_window(peer));
}

TEST_F(WinChan, UnknownProgramsFailToStart) {
  EXPECT_EQ(win_load_module("C:\\TAV\\NOSUCH.EXE", "", SW_HIDE), 2);
  EXPECT_EQ(win_exec("", SW_HIDE), 2);
  EXPECT_EQ(win_exec("..", SW_HIDE), 2);
  EXPECT_EQ(win_program_channel(5), nullptr);
  EXPECT_EQ(win_wait_program(5, 0, nullptr), -1);
}

TEST_F(WinChan, PreviousInstanceIsAnotherLiveProcessOfTheProgram) {
  std::string prog = "wintest" + std::to_string(getpid());
  std::string hold = "hold " + prog + " " + parent_text();
  std::string check = "check " + prog + " " + parent_text();
  Hinstance a = win_load_module("win_test_child", hold.c_str(), SW_HIDE);
  ASSERT_GE(a, 32);
  ASSERT_TRUE(wait_for([] { return g_hello_wparam >= 0; }));
  EXPECT_EQ(g_hello_wparam, 0);  // the first instance
  Hwnd held = static_cast<Hwnd>(g_hello_lparam);
  ASSERT_NE(held, 0);

  // A second instance sees the first and creates a window of the class the
  // first one registered, without registering it itself.
  Hinstance b = win_load_module("win_test_child", check.c_str(), SW_HIDE);
  ASSERT_TRUE(wait_for([] { return g_checked_prev >= 0; }));
  EXPECT_EQ(g_checked_prev, 1);
  EXPECT_EQ(g_checked_made, 1);
  int status = -1;
  ASSERT_EQ(win_wait_program(b, kWaitMs, &status), 1);
  EXPECT_EQ(status, 0);

  win_post_message(held, WM_CLOSE, 0, 0);
  ASSERT_EQ(win_wait_program(a, kWaitMs, &status), 1);

  // With the first gone there is no previous instance and no shared class.
  g_checked_prev = g_checked_made = -1;
  Hinstance c = win_load_module("win_test_child", check.c_str(), SW_HIDE);
  ASSERT_TRUE(wait_for([] { return g_checked_prev >= 0; }));
  EXPECT_EQ(g_checked_prev, 0);
  EXPECT_EQ(g_checked_made, 0);
  ASSERT_EQ(win_wait_program(c, kWaitMs, &status), 1);
}

TEST_F(WinChan, ASharedClassOutlivesTheInstanceThatRegisteredIt) {
  std::string prog = "wintest_chain" + std::to_string(getpid());
  std::string hold = "hold " + prog + " " + parent_text();
  std::string check = "check " + prog + " " + parent_text();
  Hinstance a = win_load_module("win_test_child", hold.c_str(), SW_HIDE);
  ASSERT_GE(a, 32);
  ASSERT_TRUE(wait_for([] { return g_hello_wparam >= 0; }));
  Hwnd first = static_cast<Hwnd>(g_hello_lparam);
  // The second instance uses the first one's class, then the first ends.
  g_hello_wparam = -1;
  Hinstance b = win_load_module("win_test_child", hold.c_str(), SW_HIDE);
  ASSERT_GE(b, 32);
  ASSERT_TRUE(wait_for([] { return g_hello_wparam >= 0; }));
  EXPECT_EQ(g_hello_wparam, 1);
  Hwnd second = static_cast<Hwnd>(g_hello_lparam);
  ASSERT_NE(second, 0);
  int status = -1;
  win_post_message(first, WM_CLOSE, 0, 0);
  ASSERT_EQ(win_wait_program(a, kWaitMs, &status), 1);

  // A third instance, started while the second still runs, has the class.
  Hinstance c = win_load_module("win_test_child", check.c_str(), SW_HIDE);
  ASSERT_TRUE(wait_for([] { return g_checked_prev >= 0; }));
  EXPECT_EQ(g_checked_prev, 1);
  EXPECT_EQ(g_checked_made, 1);
  ASSERT_EQ(win_wait_program(c, kWaitMs, &status), 1);
  win_post_message(second, WM_CLOSE, 0, 0);
  ASSERT_EQ(win_wait_program(b, kWaitMs, &status), 1);
}

TEST_F(WinChan, AClassAnEarlierInstanceRegisteredStaysWhenThatInstanceEnds) {
  // A later instance that registers the class too (refused: the earlier one
  // has it) still creates windows of it after the earlier one has ended.
  std::string prog = "wintest_late" + std::to_string(getpid());
  Hinstance a =
      win_load_module("win_test_child", ("hold " + prog + " " + parent_text()).c_str(), SW_HIDE);
  ASSERT_GE(a, 32);
  ASSERT_TRUE(wait_for([] { return g_hello_wparam >= 0; }));
  Hwnd first = static_cast<Hwnd>(g_hello_lparam);
  g_hello_wparam = -1;
  Hinstance b =
      win_load_module("win_test_child", ("late " + prog + " " + parent_text()).c_str(), SW_HIDE);
  ASSERT_GE(b, 32);
  ASSERT_TRUE(wait_for([] { return g_hello_wparam >= 0; }));
  EXPECT_EQ(g_hello_wparam, 1);
  Hwnd late = static_cast<Hwnd>(g_hello_lparam);
  int status = -1;
  win_post_message(first, WM_CLOSE, 0, 0);
  ASSERT_EQ(win_wait_program(a, kWaitMs, &status), 1);

  win_post_message(late, MSG_PING, 0, 0);
  ASSERT_TRUE(wait_for([] { return g_checked_prev >= 0; }));
  EXPECT_EQ(g_checked_made, 1);
  win_post_message(late, WM_CLOSE, 0, 0);
  ASSERT_EQ(win_wait_program(b, kWaitMs, &status), 1);
}

TEST_F(WinChan, LockFilesInADirectoryOthersCanWriteAreNotTrusted) {
  // Lock files name the code a later instance runs for a shared class.
  std::string own = getenv("TAV_RUNTIME_DIR");
  std::string open_dir = own + "/open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  setenv("TAV_RUNTIME_DIR", open_dir.c_str(), 1);
  std::string prog = "wintest_open" + std::to_string(getpid());
  std::string hold = "hold " + prog + " " + parent_text();
  std::string check = "check " + prog + " " + parent_text();
  Hinstance a = win_load_module("win_test_child", hold.c_str(), SW_HIDE);
  Hinstance b = 0;
  if (a >= 32 && wait_for([] { return g_hello_wparam >= 0; }))
    b = win_load_module("win_test_child", check.c_str(), SW_HIDE);
  setenv("TAV_RUNTIME_DIR", own.c_str(), 1);
  ASSERT_GE(b, 32);
  ASSERT_TRUE(wait_for([] { return g_checked_prev >= 0; }));
  EXPECT_EQ(g_checked_prev, 0);
  EXPECT_EQ(g_checked_made, 0);
  win_post_message(static_cast<Hwnd>(g_hello_lparam), WM_CLOSE, 0, 0);
  EXPECT_EQ(win_wait_program(a, kWaitMs, nullptr), 1);
  EXPECT_EQ(win_wait_program(b, kWaitMs, nullptr), 1);
}

}  // namespace
