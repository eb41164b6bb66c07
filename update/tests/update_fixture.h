// Test fixture of the update utility: a drive of its own with the product's
// root C:\TAV\ (its SYSTEM and tasks directories), a kit directory C:\KIT\,
// a system database made from records, a host window that collects the
// task's notices, and update run as the program itself with the host's
// command line against the test host. The phases can also be driven
// directly: start_phase puts update_run into a phase with the kit's
// identity set, over a plain window standing for the main window.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/system_record.h"
#include "framework/tests/temp_drive.h"
#include "platform/hostlib/test_host.h"
#include "platform/win/desktop.h"
#include "platform/win/win.h"
#include "update/update.h"

// A notice the host window received.
struct UpdateNotice {
  uint16_t message;
  WParam wparam;
  LParam lparam;
};

// A record with its key and sequence number, the rest zero; fill sets more.
SystemRecord make_node(const std::string& key, const std::string& sequence = "",
                       const std::function<void(SystemRecord&)>& fill = nullptr);

// The message boxes of the desktop's log, in order (win_desktop_log_clear
// empties it).
std::vector<WinDesktopEntry> desktop_boxes();

struct UpdateTest : ::testing::Test {
  TestHost host;
  TestHostScope scope{host};
  TempDrive drive;
  std::string root;  // drive.root: the Linux directory of drive C:
  Hwnd hostWindow = 0;
  int16_t taskId = 9;
  int32_t partnerRecord = 0;       // word 13
  std::string kitDir = "C:\\KIT";  // the last word
  std::vector<UpdateNotice> notices;

  void SetUp() override;
  void TearDown() override;

  // The host window, in a window layer reset as for a new program.
  void make_host_window();
  // A record file of the system layout at the DOS path (anew) holding the
  // records, added in order (record numbers from 1); without a path,
  // C:\TAV\SYSTEM\S.TAV.
  static void make_db(const char* dosPath, const std::vector<SystemRecord>& records);
  static void make_db(const std::vector<SystemRecord>& records);
  // The control record "TAVSystem00100" with the counter and data directory.
  static SystemRecord control_record(int32_t counter, const std::string& dataDir);
  // The record of S.TAV with the key; false when there is none.
  bool find_node(const std::string& key, SystemRecord* out);
  // All keys of S.TAV in key order.
  std::vector<std::string> keys();

  void make_dir(const std::string& dosPath);
  void write_file(const std::string& dosPath, const std::string& content);
  // Content of a file, or "<none>".
  std::string file(const std::string& dosPath);
  bool exists(const std::string& dosPath);
  // A file's last-write time (Linux seconds), set and read.
  void set_time(const std::string& dosPath, time_t t);
  time_t file_time(const std::string& dosPath);
  std::string linux_path(const std::string& dosPath);
  // A fixture file of platform/lzexpand (made by mscompress).
  static std::string lz_fixture(const std::string& name);

  // Runs update_main with the host's command line; returns its result.
  int run();

  // Puts update_run into phase with kitKind, the kit directory C:\KIT\, the
  // paths below host.rootDir and the data directory, over a plain visible
  // window as the main window (update_window), wide enough for whole
  // progress lines.
  void start_phase(UpdateKitKind kind, int16_t phase, const std::string& dataDir = "C:\\DATA");

  // The second progress line (row of y 120) and third line of the main window.
  std::string second_line();
  std::string third_line();
};
