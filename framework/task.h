// The task shell: the task's start parameters from the host's command line,
// the notices to the host, and the private window messages between tasks
// and host.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/win.h"

// Private window messages. The comm engine's own messages live with its
// interface, in platform/linklib/linklib.h.
enum : uint16_t {
  TM_STARTED = 0x600,    // task to host: wParam taskId, lParam low word taskWindow
  TM_ENDED = 0x601,      // task to host: wParam taskId
  TM_STOP = 0x602,       // host to task (or a comm task to itself): stop
  TM_LISTABORT = 0x605,  // host to task: stop, the task list is aborted
  TM_BEGIN = 0x5051,     // a comm task to itself: run the line set-up
  TM_RUN = 1000,
  TM_STEP = 0x6969,
};

// The start parameters, filled once by task_attach.
struct TaskContext {
  int16_t hostParam2 = 0;      // word 2, passed back to the host only
  int16_t taskListNumber = 0;  // word 3: above 0 inside a task list
  int16_t unattended = 0;      // word 4
  std::string sessionText;     // word 5, as given
  int16_t hostParam6 = 0;      // word 6, passed back to the host only
  int16_t pidNumber = 0;       // word 7: process-id file number
  int16_t taskId = 0;          // word 8
  int16_t hostWindow = 0;      // word 9
  int16_t auditOn = 0;         // word 10
  const char* programName = "";
  Hwnd taskWindow = 0;
  Hinstance instance = 0;
};

extern TaskContext task_context;

// Caption of the task's message boxes and its name in reports.
extern char task_title[50];
// Last record-engine status or retry answer ("Secondary" in reports).
extern int16_t last_status;
// Set by the task ("Code" in reports).
extern int16_t location_code;
// The framework's shared text buffer: after a refused start it holds the
// diagnostic line of message 102.
extern char task_text[256];

// Checks the host's command line (argument count and vector, word 0 the
// program; words as platform/hostlib/host_words.h lays them out) and keeps it
// as task_context; posts TM_STARTED to the host window.
// Returns 1 when the task may run; 0 after reporting message 102 when the
// marker is wrong, there are fewer than 11 words or taskWindow is 0.
int16_t task_attach(int argc, char** argv, Hwnd taskWindow, const char* programName,
                    Hinstance instance);

// Posts TM_ENDED to the host window.
void task_detach();

// Puts the task state above back as it is when a program starts:
// task_context empty, task_title and task_text empty, last_status and
// location_code 0. For a process that runs one task after another (the
// tests' fixtures); a program never needs it.
void task_reset();
