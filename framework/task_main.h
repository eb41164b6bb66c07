// The program entry every task shares: class registration, the one-instance
// rule, the main window, the message loop and the end sequence. Each task's
// main() fills a TaskProgram with its class-table row and its own additions
// and calls task_main.
#pragma once

#include <cstdint>

#include "platform/win/win.h"

struct TaskProgram {
  // The class-table row.
  const char* className = nullptr;
  uint16_t classStyle = 0;
  uint16_t cursor = IDC_ARROW;
  uint16_t background = WHITE_BRUSH;
  uint16_t icon = 0;  // icon resource of the class; 0: none
  const char* windowName = "";
  uint32_t windowStyle = WS_OVERLAPPEDWINDOW;
  int16_t x = CW_USEDEFAULT, y = CW_USEDEFAULT, width = CW_USEDEFAULT, height = CW_USEDEFAULT;
  uint16_t show = SW_HIDE;
  // A second start of the program runs as a further instance (true) or beeps
  // (value 20) and returns 0 (false).
  bool furtherInstances = false;
  // When creation yields no window: go on into the loop and the end sequence
  // (true) or return 0 at once (false).
  bool loopWithoutWindow = false;
  // The task's own additions, each optional.
  void (*beforeCreate)() = nullptr;            // after registration, before the window
  void (*afterCreate)(Hwnd window) = nullptr;  // the window exists (not called without one)
  void (*afterShow)(Hwnd window) = nullptr;    // shown and updated, before the loop
  void (*endSequence)() = nullptr;             // after the loop
};

// The run time's argument count and vector, kept by task_main for the
// task_attach call in WM_CREATE.
extern int task_argc;
extern char** task_argv;
// The instance handle, kept for resource loads.
extern Hinstance task_instance;

// The exit status of a task program run without a host (by hand).
enum : int { TASK_EXIT_NO_HOST = 2 };

// Runs the task: returns the wParam of the WM_QUIT that ended the loop, or 0
// when the task does not start (class not registered, a second instance of a
// one-instance task, no window). Without a host (host_present) it says so on
// standard error and returns TASK_EXIT_NO_HOST before anything else.
int task_main(const TaskProgram& program, WndProc proc, int argc, char** argv);
