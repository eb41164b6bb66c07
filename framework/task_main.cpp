// task_main: the shared program entry of every task.
#include "framework/task_main.h"

#include <cstdio>
#include <cstring>

#include "platform/hostlib/channel.h"
#include "platform/hostlib/hostlib.h"

// Takes a task from process start to its exit code. It keeps the arguments, attaches the window
// layer and the host channel, registers the class, creates and shows the window, then dispatches
// messages until the loop ends. The optional callbacks of the TaskProgram run between these steps,
// in the order the struct lists them.
int task_argc = 0;
char** task_argv = nullptr;
Hinstance task_instance = 0;

int task_main(const TaskProgram& p, WndProc proc, int argc, char** argv) {
  task_argc = argc;
  task_argv = argv;
  win_init(nullptr, argc, argv);
  host_channel_attach();
  if (!host_present()) {
    // Run by hand: without its host a task can neither start (message 102)
    // nor show a report, so it says so in words and fails.
    const char* slash = argc > 0 && argv[0] ? strrchr(argv[0], '/') : nullptr;
    const char* name = slash ? slash + 1 : argc > 0 && argv[0] ? argv[0] : "task";
    fprintf(stderr,
            "%s: a task program of TAV II: its host starts it (tavhost run TASK, see "
            "tavhost(1)); it does not run on its own\n",
            name);
    return TASK_EXIT_NO_HOST;
  }
  Hinstance instance = win_instance();
  if (!win_previous_instance()) {
    WinClass cls;
    cls.style = p.classStyle;
    cls.proc = proc;
    cls.instance = instance;
    cls.icon = p.icon ? win_load_icon(instance, p.icon) : 0;
    cls.cursor = win_load_cursor(0, p.cursor);
    cls.background = p.background;
    cls.class_name = p.className;
    if (!win_register_class(&cls)) return 0;
  } else if (!p.furtherInstances) {
    win_message_beep(20);
    return 0;
  }
  task_instance = instance;
  if (p.beforeCreate) p.beforeCreate();
  Hwnd window = win_create_window(p.className, p.windowName, p.windowStyle, p.x, p.y, p.width,
                                  p.height, 0, instance, nullptr);
  if (window) {
    if (p.afterCreate) p.afterCreate(window);
    win_show_window(window, p.show);
    win_update_window(window);
    if (p.afterShow) p.afterShow(window);
  } else if (!p.loopWithoutWindow) {
    return 0;
  }
  WinMsg msg;
  int code = 0;
  for (;;) {
    int r = win_get_message(&msg, 0, 0, 0);
    if (r == 0) code = msg.wparam;
    if (r <= 0) break;  // -1: nothing can arrive any more, the loop cannot go on
    win_translate_message(&msg);
    win_dispatch_message(&msg);
  }
  if (p.endSequence) p.endSequence();
  return code;
}
