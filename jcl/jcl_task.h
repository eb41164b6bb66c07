// The task around a JCL generator: its hidden window, the window procedure
// both generators share and the program entry with its end sequence.
//
// A generator registers its class (string 100, which is also task_title),
// creates a hidden window, and hands it TM_RUN: posted (the job runs from
// the message loop) or sent (the job runs before the loop starts). WM_CREATE
// attaches the task and opens the system database for the whole run; TM_RUN
// does the job and destroys the window. After the loop the database is
// closed, message 101 is reported without a box and TM_ENDED is posted, also
// after a failed start.
#pragma once

#include <cstdint>

#include "platform/win/win.h"

struct JclProgram {
  const char* className;    // string resource 100
  const char* windowName;   // the hidden window's name
  const char* programName;  // the program's name for task_attach and reports
  bool sendRun;             // TM_RUN sent (true) or posted (false)
};

// The job of TM_RUN; its result is not used.
using JclJob = int16_t (*)();

// The statements the job wrote whole (it sets it); told to the host
// (host_task_facts "statements") at the end, with 0 when the job did not run.
extern int jcl_statements;

// The window procedure of a generator whose TM_RUN does job.
LResult jcl_window_proc(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam,
                        const char* programName, JclJob job);

// Runs the generator: returns the WM_QUIT code, or 0 when it does not start
// (its class cannot be registered, or another instance is running).
int jcl_main(const JclProgram& program, WndProc proc, int argc, char** argv);
