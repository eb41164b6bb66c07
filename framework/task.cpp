// task_attach and task_detach: the host's command line and the notices that
// open and close a task's life at its host.
#include "framework/task.h"

#include <strings.h>

#include <cstdio>

#include "framework/message.h"
#include "platform/hostlib/host_words.h"
#include "platform/hostlib/hostlib.h"

// Keeps the state that links a task to its host from start to end. task_attach checks the command
// line, copies the parsed words into task_context and only then announces the task. task_detach
// reads the host window and task id back from that same state, so it depends on an earlier
// successful attach.
TaskContext task_context;
char task_title[50];
int16_t last_status = 0;
int16_t location_code = 0;
char task_text[256];

void task_reset() {
  task_context = TaskContext();
  task_title[0] = 0;
  last_status = 0;
  location_code = 0;
  task_text[0] = 0;
}

int16_t task_attach(int argc, char** argv, Hwnd taskWindow, const char* programName,
                    Hinstance instance) {
  TaskContext& c = task_context;
  c.taskWindow = taskWindow;
  // The count and null tests come first, so strcasecmp is not handed a missing word; the marker
  // matches in either case.
  if (argc < HOST_WORDS_TASK || !argv || !argv[HOST_WORD_MARKER] ||
      strcasecmp(argv[HOST_WORD_MARKER], HOST_MARKER) != 0 || taskWindow == 0) {
    snprintf(task_text, sizeof task_text, "N=%d Hwnd=%d glob=%d", argc, taskWindow, c.taskWindow);
    show_message(102, 3, 1, task_text, nullptr, 0);
    return 0;
  }
  HostWords w;
  host_words_read(argc, argv, &w);
  c.hostParam2 = w.param2;
  c.taskListNumber = w.taskList;
  c.unattended = w.unattended;
  c.sessionText = w.session;
  c.hostParam6 = w.param6;
  c.pidNumber = w.pid;
  c.taskId = w.taskId;
  c.hostWindow = w.hostWindow;
  c.auditOn = w.audit;
  // Only the pointer is kept, so the caller's string must outlive its use here; null becomes an
  // empty string.
  c.programName = programName ? programName : "";
  c.instance = instance;
  win_post_message(static_cast<Hwnd>(c.hostWindow), TM_STARTED, static_cast<WParam>(c.taskId),
                   win_make_lparam(taskWindow, 0));
  return 1;
}

void task_detach() {
  win_post_message(static_cast<Hwnd>(task_context.hostWindow), TM_ENDED,
                   static_cast<WParam>(task_context.taskId), 0);
}
