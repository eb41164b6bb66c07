// The comm tasks' shared session code.
//
// A comm task (corvo, halden, pelly) runs one mailbox exchange with its
// network over the bisync line: it reads its node's settings, starts the comm
// engine `tav2comm`, drives it with text commands from two window timers,
// retries failed attempts by restarting the engine, puts the received file in
// place and appends its session report. Everything happens on the task's one
// thread, in ECOMWNDPROC.
//
// The networks differ in a few places (their names, their mailbox dialogue,
// their exchange sequence, some rules of the polls and of the start). Each
// network's program supplies one CommNetwork table with those values and
// functions; everything else is shared and lives here.
#pragma once

#include <cstdint>

#include "platform/win/win.h"

// ---- Session state -----------------------------------------------------------

constexpr int16_t STEP_DIALING = 30000;  // `step` from the dial until the line is up

// Timers of the task window.
enum : uint16_t { COMM_STEP_TIMER = 1, COMM_WAIT_TIMER = 2 };

// The per-task state. All zero or false at task start, except
// first_ring_pending (true); comm_reset() makes it so.
struct CommSession {
  Hwnd engine_window = 0;  // announced by TM_ENGINE_UP
  bool engine_running = false;
  bool engine_stopped = false;  // the stop commands went to the current engine
  int16_t step = 0;
  bool done = false;
  bool failed = false;
  bool restart_pending = false;
  bool setup_complete = false;
  bool close_requested = false;
  bool answer_wait_expired = false;
  bool first_ring_pending = true;
  bool receive_timer_running = false;
  bool send_only = false;
  uint8_t status_bits = 0;  // high nibble send, low nibble receive: 3 running, 1 finished
  int16_t send_done_count = 0;
  int16_t receive_done_ticks = 0;
  int16_t receive_idle_ticks = 0;
  int16_t retry_count = 0;
  int16_t dial_failures = 0;
  int16_t busy_count = 0;
  int16_t no_tone_count = 0;
  uint16_t answer_wait_left = 0;
  int32_t attempt_start = 0;  // time of day in seconds; 0: no attempt open
  int32_t success_seconds = 0;
  int32_t failure_seconds = 0;
  bool succeeded = false;
  bool report_written = false;
  int16_t icon_frame = 0;
  char start_text[25] = {};
  char reply[128 + 1] = {};  // last engine reply; the byte after the 128 stays 0
  Hwnd window = 0;           // the task window
};

// The node's settings, filled once by load_node_config.
struct NodeConfig {
  char node_dir[66] = {};
  int16_t task_kind = 0;
  char dial_string[21] = {};
  int16_t trace_on = 0;
  int16_t receive_idle_limit = 0;
  int16_t max_retries = 0;
  int16_t max_dial_attempts = 0;
  char line_id[9] = {};
  bool block4 = false;
  uint16_t answer_wait = 0;
  bool adapter_select = false;
  char mailbox_id[11] = {};
  char user_id[11] = {};  // networks that sign on with a user (network record S42)
  char xmit_option[8] = {};
  char int_level_text[21] = {};
  char base_addr_text[21] = {};
  char engine_params[64] = {};
};

extern CommSession comm_session;
extern NodeConfig node_config;

// ---- Task kinds ---------------------------------------------------------------

// What a task kind reports and which files it hands over. Empty texts and
// null names mean none.
struct CommKindRow {
  const char* task_line;       // "Task:   Send and Receive EDI Data"
  const char* received_label;  // "(Mail_in.NEW)" or ""
  const char* sent_label;      // "(Mail_out.NEW)" or ""
  bool measures_received;      // the size of "mail_in.xxx" is the received count
  const char* sent_file;       // measured for the sent count
  const char* final_name;      // "mail_in.xxx" becomes this after success
  const char* archived_file;   // outgoing file archived after success
};

// The rows the networks share (kinds 1 to 7, any other kind).
const CommKindRow* comm_kind_row(int16_t task_kind);

// ---- The network table ------------------------------------------------------------

// What sets one network apart. The shared code asks the table wherever the
// networks differ; a network whose polls, attempt closing or report rules
// differ gets an entry for that part here, with the shared one as default.
struct CommNetwork {
  const char* program_name;  // for task_attach: "corvo"
  const char* report_name;   // text 1 of messages 100 and 101: "CORVO"
  const char* network_key;   // the network's own record: "CORVO00100"

  // Start and stop.
  bool begin_by_message;        // post TM_BEGIN after the start (else line_setup in WM_CREATE)
  bool engine_by_command_line;  // start "tav2comm %d ..." as a command line (else the program
                                // "tav2comm.exe" with "%d ... call\r", minimized, not activated)
  bool commands_need_engine;    // send no command while engine_running is false
  bool defer_stop_in_setup;     // an end request during line_setup waits for its end

  // Configuration.
  bool network_line_values;  // the network record's S40/S44 may replace the host's values,
                             // S42 is the user, no "L" dial prefix, no answer wait
  bool (*needs_mail_out)(int16_t task_kind);  // refuse (568) without "mail_out.new"

  // The dialogue and the exchange.
  void (*write_command_files)();
  void (*line_setup)();                      // nullptr: comm_line_setup
  const char* (*altirs)(int16_t task_kind);  // "setmode" "altirs" value of comm_line_setup
  uint32_t first_answer_wait_ms;
  void (*run_step)();
  const CommKindRow* (*kind_row)(int16_t task_kind);  // nullptr: comm_kind_row
};

// The network of the running program; set before the task window is created.
extern const CommNetwork* comm_network;

// ---- Engine start -------------------------------------------------------------------

// How the engine program is started: the window layer's program start in a
// real run, a stand-in in tests. Both return the instance handle, below 32 on
// failure.
struct CommEngineStarter {
  Hinstance (*load_module)(const char* name, const char* args, uint16_t show);
  Hinstance (*exec)(const char* command_line, uint16_t show);
};
extern const CommEngineStarter comm_program_starter;             // win_load_module, win_exec
void comm_set_engine_starter(const CommEngineStarter* starter);  // nullptr: the real one

// Starts the engine for the task window. A failure is reported (570).
// engine_running becomes the result, engine_stopped false.
bool start_engine(Hwnd window, const char* engine_params, const char* int_level_text,
                  const char* base_addr_text);

// One engine command with up to seven arguments (null: empty). Every text is
// sent in upper case; the reply lands in comm_session.reply. Nothing is sent
// while the engine is not running when the network asks so. True when the
// engine answered (false: nothing sent, or no engine reached; the reply then
// is left as it was, or empty).
bool send_command(const char* command, const char* a1 = nullptr, const char* a2 = nullptr,
                  const char* a3 = nullptr, const char* a4 = nullptr, const char* a5 = nullptr,
                  const char* a6 = nullptr, const char* a7 = nullptr);

// True when the last reply is `word`, compared without regard to case.
bool reply_is(const char* word);

// "hangup", "deactivate", "stopcomm" once per engine.
void stop_engine();

// ---- Configuration and files ------------------------------------------------------

// Reads the node's settings and checks them; false when the task must end
// (reported; the caller destroys its window).
bool load_node_config(Hwnd window);

// Moves a file of the node directory into its archive (generations from the
// host, or from the file's record in the system database) and tells the host.
void archive_file(const char* name);

// After a successful last attempt: the received file gets its final name, the
// older one and the outgoing file are archived.
void hand_over_files();

// Appends the session's entry to "status.new" once, then hands over.
void write_session_report();

// node_dir + "\" + name into out.
void comm_node_path(const char* name, char* out, int size);

// ---- The exchange ---------------------------------------------------------------------

bool comm_attempt_complete();
void close_attempt();
void end_session();
void show_next_frame();
void comm_line_setup();  // the set-up of corvo and halden
void line_setup();       // the network's set-up
void poll_dial();
void poll_send();
void poll_receive();
void run_step();

// The session window's timers (COMM_STEP_TIMER, COMM_WAIT_TIMER).
void comm_set_timer(uint16_t id, uint32_t ms);
void comm_kill_timer(uint16_t id);

// Progress bits.
void comm_mark_send(bool finished);
void comm_mark_receive(bool finished);

// The exported window procedure of the comm tasks.
LResult ECOMWNDPROC(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam);

// The task shell's end sequence: the report, then the end notice.
void comm_end_sequence();

// Back to the state of a task start (tests; a program starts that way).
void comm_reset();
