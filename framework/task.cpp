// task_attach and task_detach: the host's command line and the notices that
// open and close a task's life at its host.
#include "framework/task.h"

#include <strings.h>

#include <cstdio>

#include "framework/message.h"
#include "platform/hostlib/hostlib.h"

TaskContext task_context;
char task_title[50];
int16_t last_status = 0;
int16_t location_code = 0;
char task_text[256];

int16_t task_word_to_int16(const char* word) {
  if (!word) return 0;
  const char* p = word;
  while (*p == ' ' || *p == '\t') p++;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  uint16_t v = 0;
  for (; *p >= '0' && *p <= '9'; p++) v = static_cast<uint16_t>(v * 10u + (*p - '0'));
  if (negative) v = static_cast<uint16_t>(0u - v);
  return static_cast<int16_t>(v);
}

int16_t task_attach(int argc, char** argv, Hwnd taskWindow, const char* programName,
                    Hinstance instance) {
  TaskContext& c = task_context;
  c.taskWindow = taskWindow;
  if (argc < 11 || !argv || !argv[1] || strcasecmp(argv[1], HOST_MARKER) != 0 || taskWindow == 0) {
    snprintf(task_text, sizeof task_text, "N=%d Hwnd=%d glob=%d", argc, taskWindow, c.taskWindow);
    show_message(102, 3, 1, task_text, nullptr, 0);
    return 0;
  }
  c.hostParam2 = task_word_to_int16(argv[2]);
  c.taskListNumber = task_word_to_int16(argv[3]);
  c.unattended = task_word_to_int16(argv[4]);
  c.sessionText = argv[5] ? argv[5] : "";
  c.hostParam6 = task_word_to_int16(argv[6]);
  c.pidNumber = task_word_to_int16(argv[7]);
  c.taskId = task_word_to_int16(argv[8]);
  c.hostWindow = task_word_to_int16(argv[9]);
  c.auditOn = task_word_to_int16(argv[10]);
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
