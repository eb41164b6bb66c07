// Test fixture of the framework's services: a drive of its own with the root
// directory C:\TAV\ that the test host names, virtual time, scripted box
// answers, a message file laid out line by line, and the logs read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "framework/msgfile.h"
#include "framework/task.h"
#include "platform/dos/dos.h"
#include "platform/hostlib/test_host.h"
#include "platform/win/desktop.h"
#include "platform/win/tests/win_test_env.h"
#include "recfile_internal.h"

// One stored line of the message file.
struct StoredLine {
  int number;
  int line;
  std::string text;
  bool damaged = false;  // stored under another table: it cannot be read
};

// Writes path as a message file holding the lines (record numbers in order).
inline void write_message_file(const char* path, const std::vector<StoredLine>& lines) {
  MsgRecord rec;
  FieldDesc table[MSG_TABLE_SIZE];
  msg_table(&rec, table);
  std::vector<FxEntry> entries;
  int32_t recNo = 1;
  for (const StoredLine& l : lines) {
    char key[MSG_KEY_SIZE];
    msg_key(key, l.number, l.line);
    uint16_t sum = desc_checksum(table) + (l.damaged ? 1 : 0);
    Bytes packed = fx_pack(sum, 0,
                           {{0, fx_text(key)},
                            {1, fx_text(std::to_string(l.number))},
                            {2, fx_text(std::to_string(l.line))},
                            {3, fx_text(l.text)}});
    entries.push_back(fx_key(1, key, recNo));
    fx_add_record(entries, recNo, packed);
    recNo++;
  }
  FxFile f = fx_tree_sorted(entries, 4);
  f.nextRecNo = recNo;
  fx_write(path, fx_image(f));
}

struct ServiceTest : ::testing::Test {
  FxDir dir;  // drive C: of its own
  TestHost host;
  TestHostScope scope{host};

  static void SetUpTestSuite() {
    // Test processes run side by side: each keeps the window layer's lock
    // files in a directory of its own.
    win_test_private_runtime();
  }

  void SetUp() override {
    win_reset();
    win_desktop_log_clear();
    win_desktop_script_answers({});
    clock_set_virtual();  // the time text is "Feb 22 08:00"
    ASSERT_EQ(dos_mkdir("C:\\TAV"), 0);
    ASSERT_EQ(dos_mkdir("C:\\TAV\\SYSTEM"), 0);
    host.rootDir = "C:\\TAV\\";
    task_reset();
    task_context.programName = "corvo";
    snprintf(task_title, sizeof task_title, "Wait For Call");
  }
  void TearDown() override { win_reset(); }

  // A file's whole content, or "<none>" when it does not exist.
  static std::string file_text(const char* path) {
    if (!dos_exists(path)) return "<none>";
    Bytes b = fx_read(path);
    return std::string(b.begin(), b.end());
  }
  void messages(const std::vector<StoredLine>& lines) {
    write_message_file("C:\\TAV\\SYSTEM\\e.tav", lines);
  }
  // Boxes shown so far (beeps left out).
  static std::vector<WinDesktopEntry> boxes() {
    std::vector<WinDesktopEntry> v;
    for (const WinDesktopEntry& e : win_desktop_log())
      if (e.kind == WIN_LOG_BOX) v.push_back(e);
    return v;
  }
  static int beeps() {
    int n = 0;
    for (const WinDesktopEntry& e : win_desktop_log()) n += e.kind == WIN_LOG_BEEP;
    return n;
  }
};
