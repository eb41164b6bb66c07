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
// their exchange sequence, some rules of the polls, of the start and of the
// report). Each network's program supplies one CommNetwork table with those
// values and functions and calls comm_main; everything else is shared and
// lives here. An empty slot of the table means the shared (corvo's)
// behaviour.
//
// State: comm_session and node_config are the one task's state; they are
// changed only on the task's thread, by the functions below. node_config is
// filled once by comm_load_node_config and read afterwards; comm_session
// changes throughout the exchange.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dos/dos.h"
#include "platform/win/win.h"

struct CommRecord;

// ---- Session state -----------------------------------------------------------

constexpr int16_t STEP_DIALING = 30000;  // `step` from the dial until the line is up
constexpr int16_t STEP_LINE_UP = 0;      // `step` once the line is up: the exchange's first

// Timers of the task window.
enum : uint16_t { COMM_STEP_TIMER = 1, COMM_WAIT_TIMER = 2 };

// The per-task state. All zero or false at task start, except
// first_ring_pending (true); comm_reset() makes it so.
struct CommSession {
  Hwnd engine_window = 0;            // announced by TM_ENGINE_UP; 0 until then
  bool engine_running = false;       // engine started and its end not yet reported
  bool engine_stopped = false;       // the stop commands went to the current engine
  int16_t step = 0;                  // position in the exchange; STEP_DIALING until the line is up
  bool done = false;                 // exchange over: the task ends at the next step tick
  bool failed = false;               // attempt failed: retry or give up at the next step tick
  bool restart_pending = false;      // the engine is being stopped to be started again
  bool setup_complete = false;       // the line set-up has finished
  bool close_requested = false;      // an end request came during the set-up
  bool answer_wait_expired = false;  // the wait for the line ran out
  bool first_ring_pending = true;    // no "RINGING" since the last dial
  bool receive_timer_running = false;  // the wait timer ticks each second for the receive side
  bool send_only = false;  // an attempt is complete once its transmission was sent (corvo kind 3)
  // Progress of the current attempt: high nibble send, low nibble receive;
  // 3 running, 1 finished. Cleared when the line comes up, so that what an
  // earlier attempt did never makes a later one complete.
  uint8_t status_bits = 0;
  // The outgoing file and the end of its transmission were sent in the
  // current attempt (comm_mark_outgoing_sent; cleared when the line comes
  // up): what makes a send-only attempt complete.
  bool outgoing_sent = false;
  // The same in any attempt of the task (never cleared): the network has
  // taken the outgoing mail, so it is counted as sent and archived, whatever
  // the receive side or a later attempt found.
  bool outgoing_taken = false;
  int16_t send_done_count = 0;     // "DONE"/"EOF" send replies since the last "ACTIVE"
  int16_t receive_done_ticks = 0;  // wait ticks since the last receive "ACTIVE"
  int16_t receive_idle_ticks = 0;  // quiet wait ticks of the receive side
  int16_t retry_count = 0;         // failed attempts over the whole task
  int16_t dial_failures = 0;       // lost dial attempts over the whole task
  int16_t busy_count = 0;
  int16_t no_tone_count = 0;
  uint16_t answer_wait_left = 0;  // seconds of answer wait after the current timer period
  int32_t attempt_start = 0;      // time of day in seconds the line came up; 0: no attempt open
  int32_t success_seconds = 0;    // length of the last complete attempt
  int32_t failure_seconds = 0;    // length of the last incomplete attempt
  bool succeeded = false;         // the last closed attempt was complete
  bool report_written = false;
  int16_t icon_frame = 0;    // countdown of the restart animation
  char start_text[25] = {};  // task start, "Www Mmm DD hh:mm:ss YYYY"
  char reply[128 + 1] = {};  // last engine reply; the byte after the 128 stays 0
  Hwnd window = 0;           // the task window
  // What the host is told at the end (comm_tell_host).
  int16_t dials = 0;            // "dial" commands sent
  std::string cause;            // the engine's cause of the last failure (comm_take_cause)
  bool cause_hopeless = false;  // ... which no retry mends
  int32_t sent_bytes = 0, received_bytes = 0;  // as the report counted them
  bool host_told = false;
  // The exchange completed: the last attempt, as the report closed it, was
  // complete, and the outgoing mail of the kind (if any) was taken.
  bool exchange_complete = false;
};

// The node's settings, filled once by comm_load_node_config.
struct NodeConfig {
  char node_dir[66] = {};  // current directory at start; every file is relative to it
  int16_t task_kind = 0;   // own record I26
  char dial_string[21] = {};
  int16_t trace_on = 0;
  int16_t receive_idle_limit = 0;  // quiet seconds of the receive side before a failure
  int16_t max_retries = 0;
  int16_t max_dial_attempts = 0;
  char line_id[9] = {};  // network record S03, first word of engine_params
  bool block4 = false;
  uint16_t answer_wait = 0;     // seconds beyond the first minute the line may take
  bool adapter_select = false;  // the host's values 4 and 5 in place of 1 and 2
  char mailbox_id[11] = {};
  char user_id[11] = {};     // networks that sign on with a user (network record S42)
  char xmit_option[8] = {};  // "XMIT=Y " after a dial string with a leading L, else empty
  char int_level_text[21] = {};
  char base_addr_text[21] = {};
  char engine_params[64] = {};  // line_id, int_level_text, base_addr_text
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
  const char* sent_file;       // measured for the sent count, once sent
  const char* final_name;      // "mail_in.xxx" becomes this after success
  const char* archived_file;   // outgoing file archived after success, once sent
};

// The row of task_kind among the rows the networks share (kinds 1 to 7, the
// last row for any other kind). Never null; the rows live for the program.
const CommKindRow* comm_kind_row(int16_t task_kind);

// ---- The network table ------------------------------------------------------------

// What sets one network apart. The table lives for the whole program. Every
// function slot but run_step may be null: its comment says "Null:" and what
// happens then (mostly the shared behaviour, which is corvo's), and every
// caller checks it. run_step is never null.
struct CommNetwork {
  const char* program_name;  // for task_attach: "corvo"
  const char* report_name;   // text 1 of messages 100 and 101: "CORVO"
  const char* network_key;   // the network's own record: "CORVO00100"

  // Start and stop.
  bool begin_by_message;        // post TM_BEGIN after the start (else line set-up in WM_CREATE)
  bool engine_by_command_line;  // start "tav2comm %d ..." as a command line (else the program
                                // "tav2comm.exe" with "%d ... call\r", minimized, not activated)
  bool commands_need_engine;    // send no command while engine_running is false

  // Configuration. Runs inside comm_load_node_config after the own and the
  // network record are read and the dial group is chosen, before the host is
  // asked for the line values: takes what the network record adds to
  // node_config (and may change dial_string). Null: comm_base_network_values.
  void (*take_network_values)(const CommRecord& network);
  // Fills int_level_text and base_addr_text, after take_network_values.
  // Null: comm_base_line_values.
  void (*take_line_values)(const CommRecord& network);
  // Whether the kind refuses to start (568) without "mail_out.new". Null: no
  // kind needs it.
  bool (*needs_mail_out)(int16_t task_kind);
  // Reads what the network keeps outside the system database (a sign-on),
  // after the other checks of comm_load_node_config have passed; false when
  // the task must end before the engine starts (it has reported why). Null:
  // nothing to read.
  bool (*read_secrets)();

  // The dialogue and the exchange.
  // At task start, after the configuration: false when a file could not be
  // written (comm_open_node_file has reported it), and the task ends before
  // the engine starts. Null: no files.
  bool (*write_command_files)();
  void (*line_setup)();  // Null: comm_base_line_setup
  // The "setmode" "altirs" value of comm_base_line_setup. Null: "15".
  const char* (*altirs)(int16_t task_kind);
  uint32_t first_answer_wait_ms;  // timer 2 after the dial (comm_base_line_setup)
  void (*run_step)();             // one step tick's work. Never null
  void (*poll_dial)();            // Null: comm_base_poll_dial
  void (*poll_send)();            // Null: comm_base_poll_send
  void (*poll_receive)();         // Null: comm_base_poll_receive

  // Attempts, end requests and the report.
  void (*close_attempt)();  // Null: comm_base_close_attempt
  void (*end_session)();    // TM_STOP, TM_LISTABORT. Null: comm_base_end_session
  const CommKindRow* (*kind_row)(int16_t task_kind);  // Null: comm_kind_row
  // The report found no "mail_in.xxx" for a kind that measures it; may change
  // succeeded and the session times. Null: comm_base_received_missing.
  void (*received_missing)();
  // Runs when the task ends, after its report, whatever the outcome (also
  // when it ends during its start); may run more than once. Null: nothing.
  void (*session_ended)();
  // Whether the current attempt met an empty mailbox: the network's own
  // reading of an attempt that received nothing. Such an attempt counts as
  // complete (the network's close_attempt asks it), and a receive side that
  // stays quiet up to the idle limit ends its exchange instead of failing it,
  // so that the box, the report and the files agree. Null: never.
  bool (*empty_mailbox)();
};

// The network of the running program; set before the task window is created
// (comm_main, or a test fixture).
extern const CommNetwork* comm_network;

// The exit status of a comm task whose exchange did not complete (its last
// attempt unfinished when the report was written); 0 when it did.
enum : int { COMM_EXIT_INCOMPLETE = 1 };

// The program entry of a comm task: sets comm_network and the resources
// (strings 100 class name and 300 window name, icons 1 to 5 of the restart
// animation), registers the task window and runs the message loop; after it
// the report is written and the end posted to the host, and the network's
// session_ended runs. Returns the loop's exit code, COMM_EXIT_INCOMPLETE
// when it is 0 but the exchange did not complete, or 0 when the task does
// not start. Both tables must outlive the call.
int comm_main(const CommNetwork* network, const WinResources* resources, int argc, char** argv);

// The comm tasks' resources: strings 100 "Wait For Call" and 300
// " Wait For Call ", icons 1 to 5 (the restart animation's frames).
extern const WinResources comm_task_resources;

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

// The task to itself: the process of its current engine has ended (its
// channel closed). Being stopped, the engine has ended as if it had said so
// (CMD_ENGINE_DONE); else its next command fails and the attempt with it.
constexpr uint16_t CMD_ENGINE_GONE = 253;

// Starts the engine for the task window the network's way. A failure is
// reported (570). engine_running becomes the result, engine_stopped false.
// Once started, the end of the engine's process posts CMD_ENGINE_GONE to
// the window.
bool comm_start_engine(Hwnd window, const char* engine_params, const char* int_level_text,
                       const char* base_addr_text);

// One engine command with up to seven arguments (null: empty). Every text is
// sent in upper case; the reply lands in comm_session.reply. Nothing is sent
// while the engine is not running when the network asks so. True when the
// engine answered (false: nothing sent, or no engine reached; the reply then
// is left as it was, or empty). The engine's own word for the receive side is
// "recieve" (sic): callers pass it so spelt.
bool comm_send_command(const char* command, const char* a1 = nullptr, const char* a2 = nullptr,
                       const char* a3 = nullptr, const char* a4 = nullptr, const char* a5 = nullptr,
                       const char* a6 = nullptr, const char* a7 = nullptr);

// Asks the engine why the current attempt failed (link_engine_cause) and
// keeps a cause it gives in comm_session.cause. Returns whether no retry can
// mend it: then the task gives up at once (571 or 573) rather than dial again.
bool comm_take_cause();

// Tells the host what the task did (host_task_facts), once: the network and
// mailbox, the mail sent and received as the report counted it, the dials,
// retries and the last attempt's length, and the engine's cause.
void comm_tell_host();

// True when the last reply is `word`, compared without regard to case.
bool comm_reply_is(const char* word);

// "hangup", "deactivate", "stopcomm" once per engine (nothing when the
// engine is not running or was stopped already); sets engine_stopped.
void comm_stop_engine();

// ---- Configuration and files ------------------------------------------------------

// Reads the node's settings into node_config and checks them; false when the
// task must end (reported; the caller destroys its window).
bool comm_load_node_config(Hwnd window);

// The shared configuration slots. comm_base_network_values: adapter
// selection (I28), block4 (I23), a leading L of the dial string taken off
// into xmit_option, answer_wait from I24. comm_base_line_values: the host's
// values 1 and 2 (4 and 5 with adapter_select) in decimal.
void comm_base_network_values(const CommRecord& network);
void comm_base_line_values(const CommRecord& network);
// The values of networks that sign on with a user: user_id from S42, no
// answer wait, the dial string as configured; and the host's values 1 and 2,
// replaced by the network record's S40 and S44 when S40 is not empty.
void comm_user_network_values(const CommRecord& network);
void comm_network_line_values(const CommRecord& network);

// Moves a file of the node directory into its archive (generations from the
// host, or from the file's record in the system database) and tells the host.
void comm_archive_file(const char* name);

// The files at the end of the session. After a successful last attempt the
// received file gets its final name and the older one is archived. The
// outgoing file is archived once the network took it (outgoing_taken), in a
// successful session or not; else it stays for the next run.
void comm_hand_over_files();

// Appends the session's entry to "status.new" once (the attempt still open is
// closed first), then hands the files over. Outgoing mail the network took
// is counted as sent whatever the session's result; received mail only in a
// successful session. The report's own words "Succesfull" and
// "Unsuccesfull" (sic) are kept as the host's readers expect them.
void comm_write_session_report();

// The shared rule when the received file is missing: the session counts as
// unsuccessful and a successful time moves to the unsuccessful line, unless
// the last attempt sent its outgoing transmission (outgoing_sent): then the
// mailbox was empty, which fails nothing, and the result stays.
void comm_base_received_missing();

// node_dir + "\" + name into out (size bytes, always terminated).
void comm_node_path(const char* name, char* out, int size);

// Opens the file `name` of the node directory (the current directory) as
// dos_fopen does with `mode` (no link in its place written through). When
// it cannot be opened returns nullptr, reported by comm_report_unwritable;
// *refused (when given) tells whether it was a refusal. The caller closes
// the stream.
DosFile* comm_open_node_file(const char* name, const char* mode, bool* refused = nullptr);
// After the DOS layer's latest call could not open the node file `name`
// for writing: when it refused a link, pipe or device in the file's place
// (dos_refused), reports 220 (kind 3, location 9, text 1 the file's path,
// text 2 what stood there) and returns true; any other failure is left
// without a report (false), as a file that cannot be created is.
bool comm_report_unwritable(const char* name);

// ---- The exchange ---------------------------------------------------------------------

// Whether the current attempt is complete: never once it has failed;
// send_only: its transmission was sent (outgoing_sent); else both sides
// finished (status_bits 0x11).
bool comm_attempt_complete();

// Closes the open attempt (none: nothing changes, not even failed) as
// complete or not: its length becomes success_seconds or failure_seconds,
// succeeded says which; attempt_start := 0, failed := false.
void comm_finish_attempt(bool complete);

// The network's slots, or the shared behaviour when the slot is empty.
void comm_close_attempt();
void comm_end_session();
void comm_line_setup();
void comm_run_step();
void comm_poll_dial();
void comm_poll_send();
void comm_poll_receive();

// The shared behaviour of those slots.
//
// comm_base_close_attempt: comm_finish_attempt(comm_attempt_complete()).
// comm_base_end_session: an end request during the set-up waits for its end
// (close_requested); otherwise comm_stop_session.
// comm_base_line_setup: the set-up commands, "dial", timer 2 to the first
// answer wait, timer 1 to 6 s; setup_complete; a deferred end request is
// posted.
// comm_base_poll_dial: asks "status connect" until the line is up, a ring or
// a failure is seen, or a message waits.
// comm_base_poll_send / comm_base_poll_receive: follow a transfer ("status
// connect", then "status send" or "status recieve") until it has finished
// (step + 1), failed, the line dropped, or a message waits.
void comm_base_close_attempt();
void comm_base_end_session();
void comm_base_line_setup();
void comm_base_poll_dial();
void comm_base_poll_send();
void comm_base_poll_receive();

// Carries out an end request at once: kills both timers, drops a pending
// restart, destroys the window when no engine runs, else stops the engine
// (the window then waits for the engine's end).
void comm_stop_session();

// The one loop of the transfer polls: asks "status connect" again and
// again. A reply other than "ONLINE" goes to line_down, "ONLINE" to line_up
// with the round's `answered` (true when the engine answered; line_up lowers
// it when a further question found no engine). Either returns true when the
// poll returns now; after a round that goes on, the poll returns when
// comm_poll_over says so. Neither may be null; both work on comm_session.
void comm_poll_line(bool (*line_down)(), bool (*line_up)(bool& answered));

// Pieces of the polls for networks whose polls differ. Each asks the engine
// once; `answered` becomes false when the engine did not answer.
//
// comm_dial_status: "status connect" and the dial table (line up, first
// ring, error, busy, no tone, invalid); true when the poll returns now, false
// for any other reply.
bool comm_dial_status(bool& answered);
// A lost dial attempt: 573 and done when the dial attempts are exhausted,
// else the engine is stopped for a restart.
void comm_dial_lost();
// comm_send_status: "status send" and its reply; true when the poll returns.
bool comm_send_status(bool& answered);
// comm_receive_status: "status recieve" (sic) and its reply; true when the
// poll returns. With restart_counts, a receive end that starts the quiet
// count also sets receive_done_ticks to 0.
bool comm_receive_status(bool& answered, bool restart_counts);
// True when a poll loop must give way: the engine did not answer, or a
// message waits in the task's queue (looked at, not removed).
bool comm_poll_over(bool answered);

// The restart animation's next frame (icon_frame counts down; at 0 the
// window hides).
void comm_show_next_frame();

// The session window's timers (COMM_STEP_TIMER, COMM_WAIT_TIMER).
void comm_set_timer(uint16_t id, uint32_t ms);
void comm_kill_timer(uint16_t id);

// Progress bits: a side running (nibble 3) or finished (nibble 1).
void comm_mark_send(bool finished);
void comm_mark_receive(bool finished);
// The send that ends the outgoing transmission has finished: sets
// outgoing_sent and outgoing_taken.
void comm_mark_outgoing_sent();

// The exported window procedure of the comm tasks.
LResult ECOMWNDPROC(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam);

// The task shell's end sequence: the report, the end notice, then the
// network's session_ended.
void comm_end_sequence();

// Back to the state of a task start (tests; a program starts that way).
void comm_reset();
