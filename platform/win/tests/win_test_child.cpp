// A small program the window layer's tests start as a child process.
//
//   win_test_child peer <parent window>
//       creates a window, posts MSG_HELLO (wParam: its window) to the parent
//       window and serves posted, sent and named calls until WM_CLOSE.
//   win_test_child relay <window>
//       starts "win_test_child peer <window>" as its own child and serves its
//       loop, so that messages between the two pass through it; ends when
//       its child has ended.
//   win_test_child hold <program> <parent window>
//       runs as <program>, registers class "Shared", posts MSG_HELLO
//       (wParam: previous instance != 0) and waits for WM_CLOSE.
//   win_test_child check <program> <parent window>
//       runs as <program>, creates a window of class "Shared" without
//       registering it and posts MSG_CHECKED (wParam: previous instance != 0,
//       lParam: 1 when the window was created), then ends.
//   win_test_child late <program> <parent window>
//       runs as <program>, registers class "Shared" as every instance does
//       (refused while an earlier instance has it), posts MSG_HELLO (wParam:
//       previous instance != 0, lParam: a window of its own) and, when that
//       window is sent MSG_PING, creates a window of class "Shared" and posts
//       MSG_CHECKED (lParam: 1 when it was created); ends on WM_CLOSE.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win/win.h"
#include "win_test_msgs.h"

namespace {

Hwnd g_parent = 0;

LResult peer_proc(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  switch (msg) {
    case MSG_PING:  // posted: answer with a post
      win_post_message(g_parent, MSG_PONG, static_cast<WParam>(wparam + 1), lparam);
      return 0;
    case MSG_DOUBLE:  // sent: plain reply
      return static_cast<LResult>(wparam) * 2;
    case MSG_NESTED:  // sent: ask the parent first, while it waits for us
      return win_send_message(g_parent, MSG_ASK_PARENT, wparam, 0) + 1;
    case MSG_DIE:  // sent: end before replying
      _exit(5);
    case WM_CLOSE:
      win_destroy_window(hwnd);
      return 0;
    case WM_DESTROY:
      win_post_quit_message(7);
      return 0;
    default:
      return win_def_window_proc(hwnd, msg, wparam, lparam);
  }
}

int add_call(Channel*, const char*, const ChanArgs& args, ChanReply* reply, void*) {
  int32_t sum = 0;
  for (int32_t v : args.ints) sum += v;
  std::string all;
  for (const auto& t : args.texts) all += t;
  reply->value = sum;
  reply->ints = {static_cast<int32_t>(args.texts.size())};
  reply->texts = {all, win_command_line()};
  return 1;
}

int refuse_call(Channel*, const char*, const ChanArgs&, ChanReply*, void*) {
  return 0;
}

int die_call(Channel*, const char*, const ChanArgs&, ChanReply*, void*) {
  _exit(6);
}

// Calls back into the parent while the parent's call waits for its reply.
int back_call(Channel* from, const char*, const ChanArgs& args, ChanReply* reply, void*) {
  ChanReply inner;
  if (!chan_call(from, "parent_twice", args, &inner)) return 0;
  reply->value = inner.value + 1;
  return 1;
}

int loop() {
  WinMsg m;
  int r;
  while ((r = win_get_message(&m, 0, 0, 0)) > 0) {
    win_translate_message(&m);
    win_dispatch_message(&m);
  }
  return r == 0 ? static_cast<int>(m.wparam) : 1;
}

LResult shared_proc(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  if (msg == WM_CLOSE) {
    win_post_quit_message(0);
    return 0;
  }
  return win_def_window_proc(hwnd, msg, wparam, lparam);
}

// The "late" instance's own window: MSG_PING makes a window of the class
// that an earlier instance registered.
LResult late_proc(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  if (msg == MSG_PING) {
    Hwnd w = win_create_window("Shared", "late", 0, 0, 0, 0, 0, 0, win_instance(), nullptr);
    win_post_message(g_parent, MSG_CHECKED, 1, w != 0);
    return 0;
  }
  return shared_proc(hwnd, msg, wparam, lparam);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "peer") == 0) {
    win_init("win_test_peer", argc, argv);
    g_parent = static_cast<Hwnd>(atoi(argv[2]));
    WinClass c;
    c.proc = peer_proc;
    c.class_name = "Peer";
    if (!win_register_class(&c)) return 2;
    Hwnd w = win_create_window("Peer", "peer", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, 0, win_instance(), nullptr);
    if (!w) return 3;
    chan_register("add", add_call, nullptr);
    chan_register("refuse", refuse_call, nullptr);
    chan_register("die", die_call, nullptr);
    chan_register("back", back_call, nullptr);
    if (!win_post_message(g_parent, MSG_HELLO, w, 0)) return 4;
    return loop();
  }
  if (argc >= 3 && strcmp(argv[1], "relay") == 0) {
    win_init("win_test_relay", argc, argv);
    std::string args = std::string("peer ") + argv[2];
    Hinstance inst = win_load_module("win_test_child", args.c_str(), SW_HIDE);
    if (inst < 32) return 2;
    chan_on_close(
        win_program_channel(inst), [](Channel*, void*) { win_post_quit_message(0); }, nullptr);
    WinMsg m;
    while (win_get_message(&m, 0, 0, 0) > 0) win_dispatch_message(&m);
    int status = 0;
    win_wait_program(inst, 10000, &status);
    return status;
  }
  if (argc >= 4 && strcmp(argv[1], "hold") == 0) {
    win_init(argv[2], argc, argv);
    g_parent = static_cast<Hwnd>(atoi(argv[3]));
    WinClass c;
    c.proc = shared_proc;
    c.class_name = "Shared";
    Hinstance prev = win_previous_instance();
    if (!prev && !win_register_class(&c)) return 2;
    Hwnd w = win_create_window("Shared", "hold", 0, 0, 0, 0, 0, 0, win_instance(), nullptr);
    win_post_message(g_parent, MSG_HELLO, prev != 0, w);
    return loop();
  }
  if (argc >= 4 && strcmp(argv[1], "check") == 0) {
    win_init(argv[2], argc, argv);
    g_parent = static_cast<Hwnd>(atoi(argv[3]));
    Hinstance prev = win_previous_instance();
    Hwnd w = win_create_window("Shared", "check", 0, 0, 0, 0, 0, 0, win_instance(), nullptr);
    win_post_message(g_parent, MSG_CHECKED, prev != 0, w != 0);
    return 0;
  }
  if (argc >= 4 && strcmp(argv[1], "late") == 0) {
    win_init(argv[2], argc, argv);
    g_parent = static_cast<Hwnd>(atoi(argv[3]));
    WinClass shared;
    shared.proc = shared_proc;
    shared.class_name = "Shared";
    WinClass own;
    own.proc = late_proc;
    own.class_name = "Late";
    win_register_class(&shared);
    if (!win_register_class(&own)) return 2;
    Hwnd w = win_create_window("Late", "late", 0, 0, 0, 0, 0, 0, win_instance(), nullptr);
    win_post_message(g_parent, MSG_HELLO, win_previous_instance() != 0, w);
    return loop();
  }
  return 1;
}
