// Test fixture of the JCL generators: a drive of its own holding the
// product's root directory C:\TAV\ with a system database made from a list
// of nodes, a host window that collects the task's notices, and a generator
// run as the program itself with the host's command line, in process with
// the test host or through the host program.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "framework/tests/temp_drive.h"
#include "platform/hostlib/test_host.h"
#include "platform/win/win.h"

// A node to store: its key, level and the fields the generators read.
struct JclNode {
  std::string S00;
  int16_t I11 = 0;
  std::string S40, S41, S42;  // tarnwick: account, user id, class
  std::string S46, S55, S56;  // bresol: nickname, account, user id
};

// A notice the host window received; for TM_STARTED also whether the task
// window still existed when the host got it, its name and whether it was
// visible.
struct JclNotice {
  uint16_t message;
  WParam wparam;
  LParam lparam;
  bool alive = false;
  std::string windowName;
  bool visible = false;
};

struct JclTest : ::testing::Test {
  TestHost host;
  TestHostScope scope{host};
  TempDrive drive;
  std::string root;  // drive.root: the Linux directory of drive C:
  Hwnd hostWindow = 0;
  int16_t taskId = 5;
  std::string marker = "TV";  // word 1 of the command line

  void SetUp() override;
  void TearDown() override;

  // The host window, in a window layer reset as for a new program.
  void make_host_window();
  // Creates C:\TAV\SYSTEM\S.TAV (anew) holding the nodes.
  void make_db(const std::vector<JclNode>& nodes);
  // Makes a DOS directory with its parents.
  void make_dir(const std::string& dosPath);
  // A file's content, or "<none>" when it does not exist.
  std::string file(const std::string& dosPath);
  void write_file(const std::string& dosPath, const std::string& content);

  // Runs a program entry in dosDir (made if need be) with the host's command
  // line; returns its result. The notices reach `notices`.
  int run(int (*entry)(int, char**), const char* program, const std::string& dosDir);
  std::vector<JclNotice> notices;
  // A stop request (TM_STOP, TM_LISTABORT) the host sends the task as soon
  // as it announces itself; 0 none.
  uint16_t stopOnStart = 0;

  // Runs the host program with `config` (the drive section is added) and
  // the arguments; its output in *out. Returns its exit status.
  int run_tavhost(const std::string& config, const std::vector<std::string>& args,
                  std::string* out);
};
