// The update utility's test fixture.
#include "update/tests/update_fixture.h"

#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/sysdb.h"
#include "framework/table_file.h"
#include "framework/task.h"
#include "platform/dos/dos.h"
#include "platform/hostlib/host_words.h"
#include "platform/win/desktop.h"
#include "platform/win/tests/win_test_env.h"

namespace {

// Runs once during static initialisation, ahead of any test body. SetUp asserts the result, so a
// failure here shows up as a failed test.
const bool runtime_dir_made = win_test_private_runtime();

// The fixture whose notices host_proc fills. SetUp sets it and TearDown clears it, so a message
// handled between tests cannot reach a destroyed object.
UpdateTest* current = nullptr;

// Records the task's start and end messages in arrival order and answers 0. With no current
// fixture even these go to the default procedure.
LResult host_proc(Hwnd h, uint16_t m, WParam w, LParam l) {
  if ((m == TM_STARTED || m == TM_ENDED) && current) {
    current->notices.push_back({m, w, l});
    return 0;
  }
  return win_def_window_proc(h, m, w, l);
}

const char DB_PATH[] = "C:\\TAV\\SYSTEM\\S.TAV";

}  // namespace

// The entries are copied in log order, so the result stays usable after the log is cleared.
std::vector<WinDesktopEntry> desktop_boxes() {
  std::vector<WinDesktopEntry> out;
  for (const WinDesktopEntry& e : win_desktop_log())
    if (e.kind == WIN_LOG_BOX) out.push_back(e);
  return out;
}

// Fields not set here are zero. fill runs last, so it may also replace the key and sequence.
SystemRecord make_node(const std::string& key, const std::string& sequence,
                       const std::function<void(SystemRecord&)>& fill) {
  SystemRecord r{};
  host_copy_text(r.S00, key.c_str());
  host_copy_text(r.S02, sequence.c_str());
  if (fill) fill(r);
  return r;
}

// The temporary drive comes first because root is taken from it. current is set before the host
// window exists, so no notice can arrive without a fixture to hold it.
void UpdateTest::SetUp() {
  ASSERT_TRUE(runtime_dir_made);
  ASSERT_TRUE(temp_drive_make(&drive, "update-drive", {"TAV/SYSTEM", "TAV/tasks", "KIT"}));
  root = drive.root;
  host.rootDir = "C:\\TAV\\";
  host.productName = "TAV II";
  task_reset();
  notices.clear();
  current = this;
  reset_update_run();
  make_host_window();
}

// The system database is closed while its drive still exists; a non-null system_fields marks it as
// open. The drive is removed last.
void UpdateTest::TearDown() {
  reset_update_run();
  if (system_fields != nullptr) close_system_db();
  win_set_canvas_hook(nullptr);
  current = nullptr;
  update_window = 0;
  win_reset();
  if (!temp_drive_remove(&drive)) ADD_FAILURE() << "cannot go back to " << drive.startDir;
}

void UpdateTest::make_host_window() {
  win_reset();
  WinClass cls;
  cls.proc = host_proc;
  cls.class_name = "UpdHost";
  ASSERT_EQ(win_register_class(&cls), 1);
  hostWindow = win_create_window("UpdHost", "host", 0, 0, 0, 10, 10, 0, 0, nullptr);
  ASSERT_NE(hostWindow, 0);
  task_context.hostWindow = static_cast<int16_t>(hostWindow);
}

void UpdateTest::make_db(const std::vector<SystemRecord>& records) {
  make_db(DB_PATH, records);
}

// Builds a new table at dosPath holding just these records, added in the given order. A record
// that cannot be added stops the build, and its key is shown.
void UpdateTest::make_db(const char* dosPath, const std::vector<SystemRecord>& records) {
  // The table is created over this one buffer, and rec_add stores what it holds. Each record must
  // therefore be copied into rec before it is added.
  static SystemRecord rec;
  dos_delete(dosPath);
  TableFile db;
  ASSERT_EQ(table_file_create(&db, system_table, &rec, dosPath), 0) << dosPath;
  for (const SystemRecord& r : records) {
    rec = r;
    ASSERT_EQ(rec_add(&db.f, db.fields.data()), 0) << r.S00;
  }
  ASSERT_EQ(table_file_close(&db), 0);
}

SystemRecord UpdateTest::control_record(int32_t counter, const std::string& dataDir) {
  return make_node("TAVSystem00100", "1", [&](SystemRecord& r) {
    r.L29 = counter;
    host_copy_text(r.S46, dataDir.c_str());
  });
}

// False covers a database that cannot be opened, a missing key and a failed read alike; *out is
// then left unchanged.
bool UpdateTest::find_node(const std::string& key, SystemRecord* out) {
  static SystemRecord rec;
  TableFile db;
  if (table_file_open(&db, system_table, &rec, DB_PATH) != 0) return false;
  if (rec_find(&db.f, 1, key.c_str(), 'S', REC_FIND_EQ) != 0) return false;
  if (rec_read(&db.f, db.fields.data()) != 0) return false;
  *out = rec;
  return true;
}

// Walks index 1 from its first entry until a move returns non-zero. An empty result can mean an
// empty table or one that did not open.
std::vector<std::string> UpdateTest::keys() {
  static SystemRecord rec;
  std::vector<std::string> out;
  TableFile db;
  if (table_file_open(&db, system_table, &rec, DB_PATH) != 0) return out;
  for (int16_t m = rec_move(&db.f, 1, REC_MOVE_FIRST); m == 0;
       m = rec_move(&db.f, 1, REC_MOVE_NEXT))
    out.push_back(db.f.key);
  return out;
}

std::string UpdateTest::linux_path(const std::string& dosPath) {
  std::string full;
  EXPECT_EQ(dos_full_path(dosPath.c_str(), full), 0) << dosPath;
  EXPECT_EQ(full.rfind("C:\\", 0), 0u) << full;
  std::string rel = full.substr(3);
  for (char& c : rel)
    if (c == '\\') c = '/';
  return root + "/" + rel;
}

void UpdateTest::make_dir(const std::string& dosPath) {
  std::filesystem::create_directories(linux_path(dosPath));
}

// Parent directories are made as needed and an existing file is replaced. Binary mode keeps \r\n
// as given.
void UpdateTest::write_file(const std::string& dosPath, const std::string& content) {
  std::string p = linux_path(dosPath);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string UpdateTest::file(const std::string& dosPath) {
  std::string unix_path;
  if (dos_resolve(dosPath.c_str(), unix_path) != 0) return "<none>";
  std::ifstream f(unix_path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool UpdateTest::exists(const std::string& dosPath) {
  return dos_exists(dosPath.c_str());
}

void UpdateTest::set_time(const std::string& dosPath, time_t t) {
  ASSERT_EQ(dos_set_mtime(dosPath.c_str(), t), 0) << dosPath;
}

time_t UpdateTest::file_time(const std::string& dosPath) {
  time_t t = 0;
  EXPECT_EQ(dos_get_mtime(dosPath.c_str(), &t), 0) << dosPath;
  return t;
}

std::string UpdateTest::lz_fixture(const std::string& name) {
  std::ifstream f(std::string(LZ_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the whole program in this process, with the command line a host would pass. The fresh host
// window discards windows left from an earlier run.
int UpdateTest::run() {
  make_host_window();
  HostWords w;
  w.marker = "TV";
  w.session = "s";
  w.taskId = taskId;
  w.hostWindow = static_cast<int16_t>(hostWindow);
  w.update = true;
  w.partnerRecord = partnerRecord;
  w.kitDir = kitDir;
  std::vector<std::string> words = host_words_make(w);
  words.insert(words.begin(), "update");
  std::vector<char*> argv;
  // These pointers refer to the strings' own storage, so words must not change until update_main
  // returns. The closing null is not counted in argc.
  for (std::string& s : words) argv.push_back(s.data());
  argv.push_back(nullptr);
  int result = update_main(static_cast<int>(words.size()), argv.data());
  // Notices posted after the loop are still queued.
  WinMsg m;
  while (win_peek_message(&m, 0, 0, 0, PM_REMOVE) > 0) win_dispatch_message(&m);
  return result;
}

// Puts the run at the start of one phase without the phases before it. State is reset first, so a
// test must set networkName or partnerName after this call.
void UpdateTest::start_phase(UpdateKitKind kind, int16_t phase, const std::string& dataDir) {
  reset_update_run();
  UpdateRun& r = update_run;
  r.kitKind = kind;
  r.phase = r.displayState = phase;
  r.installDir = "C:\\KIT\\";
  set_root_paths(host.rootDir);
  host_copy_text(r.dataDir, dataDir.c_str());
  WinClass cls;
  cls.proc = win_def_window_proc;
  cls.class_name = "UpdMain";
  win_register_class(&cls);
  // Wider than the real window, so that whole lines can be read back.
  update_window = win_create_window("UpdMain", "main", WS_VISIBLE, 0, 0, 1000, 194, 0, 0, nullptr);
  ASSERT_NE(update_window, 0);
  win_update_window(update_window);  // its first paint, which clears it, is done
}

// Unpainted cells read back as spaces, so expected text must allow for the padding.
std::string UpdateTest::second_line() {
  return win_canvas_read(update_window, 10, 120, 80);
}

std::string UpdateTest::third_line() {
  return win_canvas_read(update_window, 54, 140, 40);
}
