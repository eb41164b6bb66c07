// The JCL generators' test fixture.
#include "jcl/tests/jcl_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/sysdb.h"
#include "framework/task.h"
#include "platform/dos/dos.h"
#include "platform/hostlib/tests/run_program.h"
#include "platform/win/tests/win_test_env.h"

namespace {

// Test processes run side by side: each keeps its instance lock files in a
// directory of its own, so that none counts as another's previous instance.
const bool runtime_dir_made = win_test_private_runtime();

// The running test, through which the plain function host_proc reaches the fixture. Set in SetUp
// and cleared in TearDown; while it is null, notices go to the default procedure.
JclTest* current = nullptr;

LResult host_proc(Hwnd h, uint16_t m, WParam w, LParam l) {
  if ((m == TM_STARTED || m == TM_ENDED) && current) {
    JclNotice n{m, w, l, false, "", false};
    // For TM_STARTED the low word of lparam is the task's window. It is not looked at for
    // TM_ENDED, which comes when the window is gone.
    Hwnd task = win_loword(l);
    if (m == TM_STARTED) {
      n.alive = win_is_window(task);
      n.windowName = win_get_window_text(task);
      n.visible = win_is_visible(task);
    }
    // Stored before the stop is sent, because the send runs the task's window procedure inside
    // this call and may end the window whose state was just taken.
    current->notices.push_back(n);
    if (m == TM_STARTED && current->stopOnStart) win_send_message(task, current->stopOnStart, 0, 0);
    return 0;
  }
  return win_def_window_proc(h, m, w, l);
}

// Reads in binary, so CR LF stays visible to the tests. A file that cannot be opened gives an
// empty string, which is why file() checks for existence first.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

void JclTest::SetUp() {
  ASSERT_TRUE(runtime_dir_made);
  ASSERT_TRUE(temp_drive_make(&drive, "jcl-drive", {"TAV/SYSTEM"}));
  root = drive.root;
  host.rootDir = "C:\\TAV\\";
  task_reset();
  notices.clear();
  // Set before the host window exists, so that its procedure finds the test from the first notice
  // on.
  current = this;
  make_host_window();
}

void JclTest::make_host_window() {
  // Each run is a program of its own: it finds no class or window of a
  // previous run.
  win_reset();
  WinClass cls;
  cls.proc = host_proc;
  cls.class_name = "JclHost";
  ASSERT_EQ(win_register_class(&cls), 1);
  hostWindow = win_create_window("JclHost", "host", 0, 0, 0, 10, 10, 0, 0, nullptr);
  ASSERT_NE(hostWindow, 0);
}

void JclTest::TearDown() {
  // A run may leave the database open; it is closed before the drive that holds its file is
  // removed.
  if (system_fields != nullptr) close_system_db();
  current = nullptr;
  win_reset();
  if (!temp_drive_remove(&drive)) ADD_FAILURE() << "cannot go back to " << drive.startDir;
}

void JclTest::make_db(const std::vector<JclNode>& nodes) {
  static uint8_t work[SYSTEM_WORK_SIZE];
  static FieldDesc desc[SYSTEM_FIELDS];
  static SystemRecord rec;
  RecFile f;
  std::filesystem::remove(root + "/TAV/SYSTEM/S.TAV");
  ASSERT_EQ(rec_create(&f, "C:\\TAV\\SYSTEM\\S.TAV", work, sizeof work), 0);
  // Ties the field descriptions to rec once. rec_add gets the descriptions and not the record, so
  // the loop fills this same rec for each node.
  system_table_fill(desc, &rec);
  for (const JclNode& n : nodes) {
    // Clears what the node before left, including fields that JclNode does not carry.
    memset(&rec, 0, sizeof rec);
    host_copy_text(rec.S00, n.S00.c_str());
    rec.I11 = n.I11;
    host_copy_text(rec.S40, n.S40.c_str());
    host_copy_text(rec.S41, n.S41.c_str());
    host_copy_text(rec.S42, n.S42.c_str());
    host_copy_text(rec.S46, n.S46.c_str());
    host_copy_text(rec.S55, n.S55.c_str());
    host_copy_text(rec.S56, n.S56.c_str());
    ASSERT_EQ(rec_add(&f, desc), 0) << n.S00;
  }
  ASSERT_EQ(rec_close(&f), 0);
}

void JclTest::make_dir(const std::string& dosPath) {
  std::string unix_path;
  // Normalises without looking at the disk; dos_resolve would fail here, as it needs the parent
  // directories to exist.
  ASSERT_EQ(dos_full_path(dosPath.c_str(), unix_path), 0);
  ASSERT_EQ(unix_path.rfind("C:\\", 0), 0u) << unix_path;
  std::string rel = unix_path.substr(3);
  for (char& c : rel)
    if (c == '\\') c = '/';
  std::filesystem::create_directories(root + "/" + rel);
}

std::string JclTest::file(const std::string& dosPath) {
  std::string unix_path;
  // A failure to resolve, also for a missing directory, counts as a missing file and stays
  // distinct from an empty one.
  if (dos_resolve(dosPath.c_str(), unix_path) != 0) return "<none>";
  return slurp(unix_path);
}

void JclTest::write_file(const std::string& dosPath, const std::string& content) {
  std::string unix_path;
  // The file itself may be missing, but its directory must exist, so make_dir has to come first.
  ASSERT_EQ(dos_resolve(dosPath.c_str(), unix_path, true), 0) << dosPath;
  std::ofstream(unix_path, std::ios::binary) << content;
}

int JclTest::run(int (*entry)(int, char**), const char* program, const std::string& dosDir) {
  make_dir(dosDir);
  // Comes before the words are built, because they carry the new window's handle.
  make_host_window();
  EXPECT_EQ(dos_set_cwd(dosDir.c_str()), 0) << dosDir;
  std::vector<std::string> words = {program,
                                    marker,
                                    "0",
                                    "0",
                                    "0",
                                    "s",
                                    "0",
                                    "0",
                                    std::to_string(taskId),
                                    std::to_string(hostWindow),
                                    "0"};
  std::vector<char*> argv;
  // The pointers lead into the strings of words, which must not change or go away until entry
  // returns. The closing null is not counted: argc is 11, with the task id as word 8 and the
  // window as word 9.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int result = entry(static_cast<int>(words.size()), argv.data());
  // TM_ENDED is posted after the loop: still queued.
  WinMsg m;
  while (win_peek_message(&m, 0, 0, 0, PM_REMOVE) > 0) win_dispatch_message(&m);
  return result;
}

int JclTest::run_tavhost(const std::string& config, const std::vector<std::string>& args,
                         std::string* out) {
  std::string ini = root + "/tavhost.ini";
  // The drive section goes last, after a line end of its own, so config may stop in mid-line. The
  // temporary stream closes with this statement, so the file is complete before the program reads
  // it.
  std::ofstream(ini) << config << "\n[drives]\nC = " << root << "\n";
  // A runtime directory inside the test's own drive keeps this host apart from those of tests
  // running at the same time.
  std::filesystem::create_directories(root + "/rt");
  std::vector<std::string> words = {test_program_path("tavhost"), "--config", ini};
  words.insert(words.end(), args.begin(), args.end());
  return run_program(words, root + "/tavhost.out", out,
                     {"TAV_RUNTIME_DIR=" + root + "/rt", "TAV_ANSWERS"});
}
