// Test support for the comm tasks (comm_test_support.h).
#include "comm/tests/comm_test_support.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/archive.h"
#include "framework/task.h"
#include "framework/task_main.h"
#include "platform/dos/dos.h"
#include "platform/linklib/linklib.h"
#include "platform/win/tests/win_test_env.h"

FakeDb* fake_db = nullptr;
CommFixture* comm_fixture = nullptr;

namespace {

int16_t db_open() {
  if (fake_db->open_fails) return 0;
  fake_db->opens++;
  return 1;
}
// Position of db_step_next in file_records. db_close and a new fixture set it back to 0, but
// db_open does not, so a second pass starts from the first record only after a close.
size_t step_pos = 0;
int16_t db_read_key(const char* key, CommRecord* out) {
  // find, unlike operator[], adds no blank record for an unknown key; on a miss out is left
  // untouched.
  auto it = fake_db->records.find(key);
  if (it == fake_db->records.end()) return 0;
  *out = it->second;
  return 1;
}
int16_t db_step_next(CommRecord* out) {
  if (step_pos >= fake_db->file_records.size()) return 0;
  *out = fake_db->file_records[step_pos++];
  return 1;
}
int16_t db_close() {
  fake_db->closes++;
  step_pos = 0;
  return 1;
}
int16_t db_archive(const char* path, int16_t generations) {
  // Noted before the move, so a request that then fails is still listed in archives.
  fake_db->archives.push_back({path, generations});
  return move_to_archive(path, generations);
}

LResult plain_proc(Hwnd h, uint16_t m, WParam w, LParam l) {
  return win_def_window_proc(h, m, w, l);
}

Hinstance fake_start(const char* text) {
  CommFixture& f = *comm_fixture;
  if (f.start_result >= 32 && f.engine_announces) {
    // The engine names the task window first (after "tav2comm" in a command line).
    const char* p = text;
    // An exec line carries the program name before the window number, while load_module arguments
    // begin with the number. Without the skip atoi would stop at the "t" and give window 0.
    if (strncmp(p, "tav2comm ", 9) == 0) p += 9;
    // Posted rather than sent, so the task sees the announcement only when it next takes messages,
    // after the start call has returned its result.
    win_post_message(static_cast<Hwnd>(atoi(p)), TM_ENGINE_UP, f.engine_window, 0);
  }
  return f.start_result;
}
Hinstance fake_load_module(const char* name, const char* args, uint16_t show) {
  comm_fixture->starts.push_back({name, args, show});
  return fake_start(args);
}
Hinstance fake_exec(const char* line, uint16_t show) {
  comm_fixture->starts.push_back({"", line, show});
  return fake_start(line);
}
const CommEngineStarter fake_starter = {fake_load_module, fake_exec};

// The test's own respond goes first, and when it answers STOPCOMM no CMD_ENGINE_DONE is posted.
// Otherwise the post is only a side effect: returning false leaves the call unanswered here.
bool engine_responder(void*, const char* const argv[1 + LINK_ARG_COUNT], std::string& reply) {
  if (comm_fixture->respond && comm_fixture->respond(argv[0], argv[1], reply)) return true;
  if (strcmp(argv[0], "STOPCOMM") == 0 && comm_fixture->engine_ends_on_stop) {
    win_post_message(comm_session.window, WM_COMMAND, CMD_ENGINE_DONE, 0);
  }
  return false;
}

}  // namespace

const CommDb fake_db_table = {db_open, db_read_key, db_step_next, db_close, db_archive};

// host is declared before scope_, so it is built before the scope that uses it and destroyed after
// it. old_network_ saves comm_network before the body replaces it.
CommFixture::CommFixture(const CommNetwork* network)
    : scope_(host), network_(network), old_network_(comm_network) {
  if (!win_test_private_runtime()) abort();
  comm_fixture = this;
  fake_db = &db;
  step_pos = 0;
  win_reset();
  clock_set_virtual();
  link_script_install();
  link_script_set_responder(engine_responder, nullptr);
  comm_set_engine_starter(&fake_starter);
  comm_set_db(&fake_db_table);
  comm_network = network;
  comm_reset();
  task_reset();

  // A writable array, because mkdtemp puts the name it chose over the X characters.
  char t[] = "/tmp/comm-test-XXXXXX";
  if (!mkdtemp(t)) abort();
  root = t;
  std::filesystem::create_directory(root + "/NODE");
  // With C: mapped to root, the task's C:\NODE is the same directory that write_file and read_file
  // reach by its Linux path.
  dos_set_drive_map(("C=" + root).c_str());
  dos_set_cwd("C:\\NODE");

  WinClass cls;
  cls.proc = plain_proc;
  cls.class_name = "CommTestPeer";
  win_register_class(&cls);
  WinClass task;
  task.proc = ECOMWNDPROC;
  task.class_name = "Wait For Call";
  win_register_class(&task);
  host_window = win_create_window("CommTestPeer", "host", 0, 0, 0, 10, 10, 0, 0, nullptr);
  engine_window = win_create_window("CommTestPeer", "engine", 0, 0, 0, 10, 10, 0, 0, nullptr);

  own_key = network->network_key;
  // Replaces the third character from the end: a key ending in "00100" ends in "00200" afterwards.
  // A key shorter than three characters would make replace throw.
  own_key.replace(own_key.size() - 3, 1, "2");
  host.nodeKey = own_key;
  host.values[1] = 5;
  host.values[2] = 768;
  words = {network->program_name,       "TV", "0", "0", "0", "night", "0", "0", "7",
           std::to_string(host_window), "0"};
  // argv points into the strings of words, so it is filled only once the list is complete;
  // changing words later could leave these pointers dangling. The closing null is not counted in
  // task_argc.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  task_argc = static_cast<int>(words.size());
  task_argv = argv.data();

  CommRecord& o = own();
  snprintf(o.S00, sizeof o.S00, "%s", own_key.c_str());
  snprintf(o.S43, sizeof o.S43, "5551234");
  o.I19 = 0;
  o.I20 = 60;
  o.I21 = 2;
  o.I22 = 2;
  o.I26 = 1;
  // Adding this record leaves the reference o valid, since a std::map does not move its elements
  // on insertion.
  CommRecord& n = network_record();
  snprintf(n.S00, sizeof n.S00, "%s", network->network_key);
  snprintf(n.S03, sizeof n.S03, "LINE1");
  snprintf(n.S41, sizeof n.S41, "ABC");
  snprintf(n.S43, sizeof n.S43, "5559999");
  n.I20 = 30;
  n.I21 = 1;
  n.I22 = 1;
  n.I24 = 60;
  write_file("mail_out.new", "UNB+OUTGOING'\r\n");
}

CommFixture::~CommFixture() {
  win_reset();
  link_script_set_responder(nullptr, nullptr);
  link_set_backend(nullptr);
  comm_set_engine_starter(nullptr);
  comm_set_db(nullptr);
  comm_network = old_network_;
  comm_fixture = nullptr;
  fake_db = nullptr;
  dos_set_drive_map(nullptr);
  std::filesystem::remove_all(root);
}

CommRecord& CommFixture::network_record() {
  return db.records[network_->network_key];
}

void CommFixture::write_file(const char* name, const std::string& data) {
  std::ofstream(root + "/NODE/" + name, std::ios::binary) << data;
}

// A missing file gives "", the same as an empty one; file_exists tells them apart.
std::string CommFixture::read_file(const char* name) {
  std::ifstream in(root + "/NODE/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool CommFixture::file_exists(const char* name) {
  return std::filesystem::exists(root + "/NODE/" + name);
}

Hwnd CommFixture::create_task() {
  return win_create_window("Wait For Call", " Wait For Call ", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, nullptr);
}

bool CommFixture::run(int64_t limit_ms) {
  // Without a condition run_until returns false in every case, so the answer is taken from ended.
  run_until(limit_ms, nullptr);
  return ended;
}

// limit_ms is a point on the clock, not a duration. The condition is tested before each message,
// so nothing is dispatched if it already holds, and once more after the loop for what the last
// message changed. Once ended is set, later calls dispatch nothing.
bool CommFixture::run_until(int64_t limit_ms, bool (*until)()) {
  WinMsg m;
  while (!ended && clock_now_ms() < limit_ms) {
    if (until && until()) return true;
    int r = win_get_message(&m, 0, 0, 0);
    if (r <= 0) {
      ended = true;
      break;
    }
    win_dispatch_message(&m);
  }
  return until && until();
}

std::vector<std::string> CommFixture::commands() const {
  std::vector<std::string> out;
  for (const LinkCall& c : link_script_log()) {
    if (c.command == "STATUS") continue;
    std::string s = c.command;
    for (const std::string& a : c.args) {
      // Leaving out empty arguments loses their position: "A", "", "B" and "A", "B", "" both read
      // " A B".
      if (!a.empty()) s += " " + a;
    }
    out.push_back(s);
  }
  return out;
}

int64_t CommFixture::time_of(const char* command, const char* arg, size_t n) {
  size_t seen = 0;
  for (const LinkCall& c : link_script_log()) {
    if (c.command != command || (arg && c.args[0] != arg)) continue;
    // seen is compared before it is raised: with matching calls at 100, 250 and 400 ms, n = 1
    // returns 250.
    if (seen++ == n) return c.time_ms;
  }
  return -1;
}

int CommFixture::count_between(const char* command, const char* arg, int64_t from, int64_t to) {
  int n = 0;
  for (const LinkCall& c : link_script_log()) {
    // Both limits are exclusive: from 1000 to 2000, calls at exactly 1000 or 2000 are not counted.
    // Unlike in time_of, arg must not be null.
    if (c.command == command && c.args[0] == arg && c.time_ms > from && c.time_ms < to) n++;
  }
  return n;
}

void CommFixture::line_up_and_done() {
  link_script_reply("status", "connect", {"OK", "ONLINE"});
  link_script_reply("status", "send", {"DONE"});
  link_script_reply("status", "recieve", {"DONE"});
}

void CommFixture::prepare_report() {
  snprintf(comm_session.start_text, sizeof comm_session.start_text, "%s",
           "Mon Feb 22 08:00:00 1993");
  snprintf(node_config.node_dir, sizeof node_config.node_dir, "C:\\NODE");
  host.values[0] = 2;
}

std::string comm_report_entry(const char* task_line, long ok, long bad, int retries, long sent,
                              const char* sent_label, long received, const char* received_label) {
  char buf[1024];
  // A very long task_line is cut to fit buf, which would shorten the end of the entry.
  snprintf(buf, sizeof buf,
           "%s     Started: Mon Feb 22 08:00:00 1993\r\n\r\n"
           "Succesfull session time: %ld seconds\r\n"
           "Unsuccesfull session time: %ld seconds\r\n"
           "Number of retries: %d\r\n"
           "Number of bytes sent: %ld %s\r\n"
           "Number of bytes received: %ld %s\r\n"
           "Number of busy signals: 0\r\n"
           "Number of no tones: 0\r\n\r\n\r\n",
           task_line, ok, bad, retries, sent, sent_label, received, received_label);
  return buf;
}
