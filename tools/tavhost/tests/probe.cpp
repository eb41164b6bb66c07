// tavhost_probe: a small task for tavhost's end-to-end tests. It starts like
// every task and does what its node key (from the host) names:
//   report  reports its command line, asks a box (OK/Cancel), reports the answer
//   box     asks a box of its own (Yes/No) and reports the answer
//   wait    waits for TM_STOP or TM_LISTABORT and reports which came
//   deaf    reports TM_STOP and TM_LISTABORT but goes on running
//   window  shows a visible window with a line of text, then ends
//   paints  shows a visible window painted 200 times as a progress window:
//           a title, nodes added and updated in turn, then the end
//   update  disables the host window, reports, enables it again and ends
//   refuse  posts the notice of an unusable node configuration, then ends
//           with the ordinary notice as well
//   crash   dies from a signal after announcing itself
//   silent  never announces itself; ends after 3 seconds of its clock
// Started with the session word "single" (word 5) it runs as a program of one
// instance at a time, as the update utility and the JCL generators do.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/message.h"
#include "framework/task.h"
#include "framework/task_main.h"
#include "platform/hostlib/host_words.h"
#include "platform/hostlib/hostlib.h"
#include "platform/win/win.h"

namespace {

std::string mode;
bool attached = false;

void report(const char* text1, const char* text2) {
  show_message(101, 0, 0, text1, text2, -1);
}

LResult probe_proc(Hwnd h, uint16_t m, WParam w, LParam l) {
  switch (m) {
    case WM_CREATE: {
      char key[HOST_NODE_KEY_SIZE];
      HostWords words;
      host_words_read(task_argc, task_argv, &words);
      int16_t id = words.taskId;
      mode = host_get_node_key(id, key) ? key : "";
      if (mode == "silent") {
        win_set_timer(h, 2, 3000, nullptr);
        return 0;
      }
      if (!task_attach(task_argc, task_argv, h, "probe", task_instance)) {
        win_destroy_window(h);
        return 0;
      }
      attached = true;
      win_post_message(h, TM_RUN, 0, 0);
      return 0;
    }
    case TM_RUN:
      if (mode == "report") {
        char cwd[4096];
        show_message(100, 0, 0, win_command_line(), getcwd(cwd, sizeof cwd) ? cwd : "", -1);
        int16_t a = show_message(220, 3, 1, "C:\\OUT\\X.NEW", "PROBE", 1);
        report("answer", std::to_string(a).c_str());
        win_destroy_window(h);
      } else if (mode == "box") {
        int a = win_message_box(h, "Go on?", "PROBE", MB_YESNO | MB_ICONQUESTION);
        report("box answer", std::to_string(a).c_str());
        win_destroy_window(h);
      } else if (mode == "window") {
        win_show_window(h, SW_SHOWNORMAL);
        Hdc dc = win_get_dc(h);
        win_text_out(dc, 8, 16, "Copying: FILE.TXT", -1);
        win_release_dc(h, dc);
        win_destroy_window(h);
      } else if (mode == "paints") {
        win_show_window(h, SW_SHOWNORMAL);
        for (int i = 0; i <= 200; i++) {
          std::string line = i == 200     ? "           F I N I S H E D ! !"
                             : i % 2 == 0 ? "Adding node: N" + std::to_string(i)
                                          : "Updating node: N" + std::to_string(i);
          line.resize(40, ' ');
          Hdc dc = win_get_dc(h);
          win_text_out(dc, 10, 34, "Updating PROBE Network Connect...", -1);
          win_text_out(dc, 10, 120, line.c_str(), -1);
          win_release_dc(h, dc);
        }
        win_destroy_window(h);
      } else if (mode == "update") {
        Hwnd host = static_cast<Hwnd>(task_context.hostWindow);
        win_enable_window(host, false);
        report(win_is_enabled(host) ? "host enabled" : "host disabled", "");
        win_enable_window(host, true);
        win_destroy_window(h);
      } else if (mode == "refuse") {
        win_post_message(static_cast<Hwnd>(task_context.hostWindow), TM_ENDED,
                         static_cast<WParam>(task_context.taskId), win_make_lparam(1000, 10));
        win_destroy_window(h);
      } else if (mode == "crash") {
        signal(SIGABRT, SIG_DFL);
        abort();
      } else if (mode != "wait" && mode != "deaf") {
        win_destroy_window(h);
      }
      return 0;
    case TM_STOP:
    case TM_LISTABORT:
      report(m == TM_STOP ? "TM_STOP" : "TM_LISTABORT", "");
      if (mode != "deaf") win_destroy_window(h);
      return 0;
    case WM_TIMER:
      win_destroy_window(h);
      return 0;
    case WM_DESTROY:
      win_post_quit_message(0);
      return 0;
  }
  return win_def_window_proc(h, m, w, l);
}

}  // namespace

int main(int argc, char** argv) {
  TaskProgram p;
  p.className = "Probe";
  p.windowName = " PROBE ";
  p.furtherInstances = !(argc > 5 && strcmp(argv[5], "single") == 0);
  p.endSequence = [] {
    if (attached) task_detach();
  };
  return task_main(p, probe_proc, argc, argv);
}
