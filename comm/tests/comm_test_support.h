// Test support for the comm tasks: a node directory of its own, the scripted
// engine, an engine start that answers like `tav2comm` does, records in
// place of the system database, the test host and a message loop in virtual
// time.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "comm/comm.h"
#include "comm/comm_db.h"
#include "platform/hostlib/test_host.h"
#include "platform/linklib/link_script.h"

// Node records by key, file records in key order, and every archive asked
// for (carried out by the framework's archive).
struct FakeDb {
  std::map<std::string, CommRecord> records;
  std::vector<CommRecord> file_records;  // what stepping from the first gives
  bool open_fails = false;
  struct Archive {
    std::string path;
    int16_t generations;
  };
  std::vector<Archive> archives;
  int opens = 0, closes = 0;  // successful opens, closes
};
extern FakeDb* fake_db;
extern const CommDb fake_db_table;

// One start of the engine program.
struct EngineStart {
  std::string name;  // program name (load_module) or empty (exec)
  std::string text;  // argument text or command line
  uint16_t show = 0;
};

struct CommFixture {
  TestHost host;
  FakeDb db;
  std::string root;  // the Linux directory behind drive C:
  Hwnd host_window = 0;
  Hwnd engine_window = 0;
  std::vector<EngineStart> starts;
  Hinstance start_result = 40;      // below 32: the start fails
  bool engine_announces = true;     // a started engine posts TM_ENGINE_UP
  bool engine_ends_on_stop = true;  // "stopcomm" posts CMD_ENGINE_DONE
  // Sees every engine call first (command and arguments in upper case); may
  // answer it (set the reply, return true).
  std::function<bool(const std::string& command, const std::string& arg, std::string& reply)>
      respond;
  std::vector<std::string> words;
  std::vector<char*> argv;

  // Sets everything up for `network`: node directory C:\NODE, a host
  // command line naming the network's program, the own record (the
  // network's key with "00200" in place of its "00100", kind 1) and the
  // network record, both with valid settings, and "mail_out.new".
  explicit CommFixture(const CommNetwork* network);
  ~CommFixture();

  std::string own_key;  // the own record's key, which the host gives as the node key
  CommRecord& own() { return db.records[own_key]; }
  CommRecord& network_record();

  // Writes a file of the node directory (binary).
  void write_file(const char* name, const std::string& data);
  std::string read_file(const char* name);
  bool file_exists(const char* name);

  // Creates the task window (WM_CREATE runs the start); 0 when it refused.
  Hwnd create_task();
  // Runs the message loop until WM_QUIT or the clock reaches `limit_ms`;
  // true when the loop ended.
  bool run(int64_t limit_ms);
  // The same, also stopping as soon as `until` holds; true when it holds.
  bool run_until(int64_t limit_ms, bool (*until)());
  bool ended = false;  // the loop got WM_QUIT

  // The commands the engine got, as "COMMAND ARG1 ARG2" (empty arguments
  // left off), without "STATUS" polls.
  std::vector<std::string> commands() const;
  std::vector<int> message_numbers() const { return host.message_numbers(); }

  // The clock at the n-th call (0 first) of `command` with first argument
  // `arg` (nullptr: any); -1 when there was none.
  static int64_t time_of(const char* command, const char* arg, size_t n = 0);
  // Calls of `command` / `arg` between the clock times from and to.
  static int count_between(const char* command, const char* arg, int64_t from, int64_t to);
  // An exchange where the line comes up at once and both sides report DONE.
  static void line_up_and_done();
  // For a report written from a session state set by hand: the start text
  // "Mon Feb 22 08:00:00 1993", node_dir C:\NODE, two archive generations
  // from the host.
  void prepare_report();

 private:
  TestHostScope scope_;
  const CommNetwork* network_;
  const CommNetwork* old_network_;
};

// The entry the report appends for a session started at the time
// prepare_report sets, with no busy signals and no tones (CR LF line ends).
std::string comm_report_entry(const char* task_line, long ok, long bad, int retries, long sent,
                              const char* sent_label, long received, const char* received_label);

// The fixture in use (the engine stand-ins reach it).
extern CommFixture* comm_fixture;
