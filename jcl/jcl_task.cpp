// The task around a JCL generator: class row, hidden window, window
// procedure, TM_RUN and the end sequence.
#include "jcl/jcl_task.h"

#include <cstdio>
#include <string>

#include "framework/message.h"
#include "framework/sysdb.h"
#include "framework/task.h"
#include "framework/task_main.h"
#include "platform/hostlib/hostlib.h"

namespace {

// Size of the class name buffer that string 100 is loaded into.
constexpr int CLASS_NAME_SIZE = 10;

char class_name[CLASS_NAME_SIZE];
WinStringRes strings[1];
WinResources resources;

// Leaves the job to the message loop, so messages already queued are handled first.
void post_run(Hwnd window) {
  win_post_message(window, TM_RUN, 0, 0);
}

// Runs the job before the call returns, ahead of the message loop; the loop then finds the quit
// message that destroying the window has posted.
void send_run(Hwnd window) {
  win_send_message(window, TM_RUN, 0, 0);
}

// Detaching comes last, since the report and the facts still use the task's context. A run that
// wrote its statement sends "statements=1".
void end_sequence() {
  close_system_db();
  show_message(101, MSG_STATUS, 1, nullptr, nullptr, -1);
  if (task_context.taskWindow) {
    std::string facts = "statements=" + std::to_string(jcl_statements) + "\n";
    host_task_facts(task_context.taskId, facts.c_str());
  }
  task_detach();
}

}  // namespace

// Stays 0 until a job sets it; end_sequence passes it to the host.
int jcl_statements = 0;

LResult jcl_window_proc(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam,
                        const char* programName, JclJob job) {
  switch (msg) {
    case WM_CREATE:
      task_context.taskWindow = hwnd;
      // The database is opened only after a successful attach. If either fails, destroying the
      // window posts the quit message that ends the loop.
      if (!task_attach(task_argc, task_argv, hwnd, programName, task_instance) ||
          !open_system_db(false))
        win_destroy_window(hwnd);
      return 0;
    case TM_STOP:
    case TM_LISTABORT:
      win_destroy_window(hwnd);
      return 0;
    case WM_DESTROY:
      win_post_quit_message(0);
      return 0;
    case TM_RUN:
      // The job's result is not used here; success reaches the host through jcl_statements.
      job();
      win_destroy_window(hwnd);
      return 0;
  }
  return win_def_window_proc(hwnd, msg, wparam, lparam);
}

int jcl_main(const JclProgram& program, WndProc proc, int argc, char** argv) {
  win_init(nullptr, argc, argv);
  strings[0] = {100, program.className};
  resources.strings = strings;
  resources.string_count = 1;
  win_set_resources(&resources);
  win_load_string(win_instance(), 100, class_name, sizeof class_name);
  snprintf(task_title, sizeof task_title, "%s", class_name);

  TaskProgram p;
  p.className = class_name;
  p.classStyle = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
  p.cursor = IDC_ARROW;
  p.background = LTGRAY_BRUSH;
  p.icon = 0;
  p.windowName = program.windowName;
  p.windowStyle = WS_OVERLAPPEDWINDOW;
  p.y = 0;
  p.height = 0;
  p.show = SW_HIDE;
  p.furtherInstances = false;
  // Needed for a failed WM_CREATE: the loop still takes the quit message and end_sequence still
  // runs.
  p.loopWithoutWindow = true;
  p.afterShow = program.sendRun ? send_run : post_run;
  p.endSequence = end_sequence;
  return task_main(p, proc, argc, argv);
}
