// The session state machine of a comm task: ECOMWNDPROC with its start, its
// two timers, retries by restarting the engine, end requests and the end.
//
// The states of a session and what marks each in comm_session:
//
//   Starting    WM_CREATE: the configuration, the command files, the engine
//               start. The set-up follows at TM_BEGIN, or at once inside
//               WM_CREATE where the network says so.
//   Setting up  inside line_setup; setup_complete is false (networks with
//               their own line_setup may not keep it).
//   Dialling    step == STEP_DIALING, no attempt open (attempt_start == 0).
//               Timer 1 runs the dial poll, timer 2 the answer wait:
//               first_ring_pending, answer_wait_left and answer_wait_expired
//               belong to this state.
//   Exchanging  step from STEP_LINE_UP on, an attempt open (attempt_start
//               != 0). Timer 1 ticks every 600 ms and runs the network's
//               step; timer 2 is the receive side's one-second tick while
//               receive_timer_running.
//   Restarting  restart_pending. First the engine is being stopped
//               (engine_stopped, engine_running until its end), then timer 2
//               runs the icon animation (icon_frame != 0) and one more
//               period, then the engine starts again and line_setup dials.
//   Ending      an end request carried out: both timers killed, the engine
//               being stopped (engine_stopped), waiting for its end.
//   Ended       WM_DESTROY: the message loop ends; the report follows it.
//
//   WM_CREATE ─> Starting ─> Setting up ─dial─> Dialling ─"ONLINE"─> Exchanging
//                   │            ^                 │ lost dial,      │ failed,
//                   │            │                 │ dials left      │ retries left
//                   │            │                 v                 │
//                   │            └── engine end ── Restarting <──────┘
//                   │                + 18 s
//                   │ refused
//                   v
//                 Ended <── engine end ── Ending <── end request, done, 571, 573
//
// Any state goes to Ending on an end request (TM_STOP, TM_LISTABORT), on
// done at a step tick, and when the retries (571) or the dials (573) run
// out; Ending goes to Ended at the engine's end (at once without an engine).
// The engine's end is its CMD_ENGINE_DONE, or, once the stop commands went
// out, the end of its process (CMD_ENGINE_GONE): an engine killed after it
// answered "stopcomm" never sends the first.
// Where the network defers it, an end request during Setting up waits for
// its end (close_requested, then line_setup posts TM_STOP).
//
// Flags that may be set together, and what they mean then:
// - done and failed: a lost line during a send; the step tick sees failed
//   first and retries (clearing done) or gives up.
// - engine_stopped and engine_running: the stop commands went out and the
//   engine has not ended yet. engine_stopped is cleared at every start.
// - restart_pending and engine_running: the engine is being stopped for the
//   restart; without engine_running the animation or the last wait runs. A
//   restart clears receive_timer_running; an end request clears
//   restart_pending.
// - close_requested is set only while setup_complete is false, and stays.
// - attempt_start != 0 only while Exchanging (closed by close_attempt, which
//   also clears failed); succeeded tells how the last closed attempt ended.
// - status_bits and outgoing_sent describe the current attempt only: they
//   are cleared when the line comes up. outgoing_taken, set with
//   outgoing_sent, stays for the whole task.
// - report_written is set only once the loop has ended.
#include <csignal>
#include <cstdio>
#include <string>

#include "comm/comm.h"
#include "framework/message.h"
#include "framework/task.h"
#include "framework/task_main.h"
#include "platform/linklib/linklib.h"
#include "platform/win/chan.h"

// Shared by the window procedure, the timers, the polls and the report. Since it is one object for
// the whole process, only one session can run at a time.
CommSession comm_session;
NodeConfig node_config;
const CommNetwork* comm_network = nullptr;

void comm_reset() {
  comm_session = CommSession();
  node_config = NodeConfig();
}

void comm_set_timer(uint16_t id, uint32_t ms) {
  // Setting an id that is already running replaces its period. With no callback, ticks arrive as
  // WM_TIMER with the id in wparam.
  win_set_timer(comm_session.window, id, ms, nullptr);
}
void comm_kill_timer(uint16_t id) {
  win_kill_timer(comm_session.window, id);
}

namespace {

// The host's channel has closed: the host is gone, and with it what must
// record the exchange. The task stops as on the host's stop request.
void host_gone(Channel*, void*) {
  if (comm_session.window) win_post_message(comm_session.window, TM_STOP, 0, 0);
}

// WM_CREATE: false when the window has been destroyed.
bool task_start(Hwnd hwnd) {
  CommSession& s = comm_session;
  s.window = hwnd;
  if (Channel* host = chan_parent()) chan_on_close(host, host_gone, nullptr);
  s.engine_running = false;
  s.reply[128] = 0;
  std::string now = clock_time_text();
  snprintf(s.start_text, sizeof s.start_text, "%s", now.c_str());
  s.attempt_start = 0;
  if (!comm_load_node_config(hwnd)) {
    win_destroy_window(hwnd);
    return false;
  }
  if (comm_network->write_command_files && !comm_network->write_command_files()) {
    win_destroy_window(hwnd);
    return false;
  }
  if (!comm_start_engine(hwnd, node_config.engine_params, node_config.int_level_text,
                         node_config.base_addr_text)) {
    win_destroy_window(hwnd);
    return false;
  }
  if (comm_network->begin_by_message) {
    win_post_message(hwnd, TM_BEGIN, 0, 0);
  } else {
    comm_line_setup();
  }
  return true;
}

void step_tick() {
  CommSession& s = comm_session;
  comm_kill_timer(COMM_STEP_TIMER);
  comm_run_step();
  if (s.failed) {
    s.retry_count++;
    // A cause no retry mends (a refused sign-on) ends the task now.
    if (comm_take_cause() || s.retry_count > node_config.max_retries) {
      show_message(571, MSG_FATAL, 1, nullptr, nullptr, 0x1000);
      win_send_message(s.window, TM_STOP, 0, 0);
      return;
    }
    s.done = false;
    comm_stop_engine();
    comm_close_attempt();
    s.restart_pending = true;
    s.receive_timer_running = false;
    comm_set_timer(COMM_WAIT_TIMER, 3000);
  } else if (s.done) {
    win_send_message(s.window, TM_STOP, 0, 0);
  } else if (!s.restart_pending) {
    comm_set_timer(COMM_STEP_TIMER, 600);
  }
}

// One timer serves several waits, and the order of the tests decides which one a tick belongs to:
// the restart animation, the rest of the answer wait, the quiet seconds of a receive, and last a
// pending restart or the end of the answer wait.
void wait_tick() {
  CommSession& s = comm_session;
  if (s.icon_frame != 0) {
    comm_show_next_frame();
  } else if (s.step == STEP_DIALING && s.answer_wait_left != 0) {
    // With 90 left, this tick sets another 60 seconds and leaves 30, the next sets 30 seconds and
    // leaves 0, and the one after that falls through to answer_wait_expired.
    if (s.answer_wait_left >= 60) {
      s.answer_wait_left -= 60;
      comm_set_timer(COMM_WAIT_TIMER, 60000);
    } else {
      comm_set_timer(COMM_WAIT_TIMER, s.answer_wait_left * 1000u);
      s.answer_wait_left = 0;
    }
  } else if (s.receive_timer_running) {
    s.receive_done_ticks++;
    // Once the receive side has reached its end of data, and no send is
    // running, the quiet seconds are the settling wait of the receive steps,
    // not a silent line: they fail nothing.
    bool settled = (s.status_bits & 0x0F) == 0x01 && (s.status_bits & 0xF0) != 0x30;
    // The count is raised after this test, so a limit of 30 is reached on the 31st tick of an
    // unbroken silence.
    if (s.receive_idle_ticks >= node_config.receive_idle_limit && !settled) {
      // A quiet network after the request of an empty mailbox has nothing
      // to send: the exchange is over, not failed.
      if (comm_network->empty_mailbox && comm_network->empty_mailbox()) {
        s.done = true;
      } else {
        s.failed = true;
      }
    }
    s.receive_idle_ticks++;
  } else {
    comm_kill_timer(COMM_WAIT_TIMER);
    if (s.restart_pending) {
      // Cleared before the engine starts, so that the end of the new engine is not taken for the
      // expected end of the old one.
      s.restart_pending = false;
      comm_start_engine(s.window, node_config.engine_params, node_config.int_level_text,
                        node_config.base_addr_text);
      comm_line_setup();
    } else {
      s.answer_wait_expired = true;
    }
  }
}

void engine_ended() {
  CommSession& s = comm_session;
  s.engine_running = false;
  if (s.restart_pending) {
    comm_set_timer(COMM_WAIT_TIMER, 3000);
    // Frame 5 shows at once, then one frame every 3 seconds down to 1, and 0 hides the window.
    // Only ticks after that can reach the restart in wait_tick.
    s.icon_frame = 6;
    comm_show_next_frame();
  } else {
    win_destroy_window(s.window);
  }
}

// from tells who is ending: 0 for this window's own destruction, engine_window for the engine, and
// another value for a foreign sender, which is reported with message 572.
void task_end(WParam from) {
  CommSession& s = comm_session;
  comm_kill_timer(COMM_STEP_TIMER);
  comm_kill_timer(COMM_WAIT_TIMER);
  if (from != 0 && from == s.engine_window) {
    s.engine_running = false;
    // The engine's end was expected here, so the task goes on to the restart and no quit message
    // is posted.
    if (s.restart_pending) {
      engine_ended();
      return;
    }
  }
  // Reached when the task ends before its engine: the line is released first, and the engine is
  // closed through its window.
  if (!s.engine_stopped && from != s.engine_window && s.engine_window != 0 && s.engine_running) {
    comm_send_command("hangup");
    comm_send_command("deactivate");
    win_send_message(s.engine_window, WM_CLOSE, 0, 0);
    s.engine_stopped = true;
  }
  if (from != 0 && from != s.engine_window) {
    show_message(572, MSG_FATAL, 1, nullptr, nullptr, 0x1000);
  }
  show_message(101, MSG_STATUS, 0, comm_network->report_name, "Bisync Mail Link", -1);
  win_post_quit_message(0);
}

}  // namespace

bool comm_attempt_complete() {
  const CommSession& s = comm_session;
  if (s.failed) return false;
  if (s.send_only) return s.outgoing_sent;
  // Bits 0x10 and 0x01 say that sending and receiving took place, 0x20 and 0x02 that they are
  // still running. 0x11 therefore means that both took place and both have finished.
  return s.status_bits == 0x11;
}

void comm_mark_send(bool finished) {
  // Started gives 0x30; finishing clears 0x20 and leaves 0x10. The receive half in the low four
  // bits is not touched.
  comm_session.status_bits |= 0x30;
  if (finished) comm_session.status_bits &= 0xDF;
}

void comm_mark_receive(bool finished) {
  // The same pattern in the low half: 0x03 while running and 0x01 when finished, so a finished
  // send and receive add up to 0x11.
  comm_session.status_bits |= 0x03;
  if (finished) comm_session.status_bits &= 0xFD;
}

void comm_mark_outgoing_sent() {
  comm_session.outgoing_sent = true;
  comm_session.outgoing_taken = true;
}

void comm_finish_attempt(bool complete) {
  CommSession& s = comm_session;
  // No attempt is open, so nothing is booked. This makes a repeated call harmless, as when the
  // report closes an attempt that a retry has already closed.
  if (s.attempt_start == 0) return;
  int32_t seconds = static_cast<int32_t>(clock_time()) - s.attempt_start;
  if (complete) {
    s.success_seconds = seconds;
    s.succeeded = true;
  } else {
    s.failure_seconds = seconds;
    s.succeeded = false;
  }
  s.attempt_start = 0;
  s.failed = false;
}

void comm_base_close_attempt() {
  comm_finish_attempt(comm_attempt_complete());
}

void comm_stop_session() {
  CommSession& s = comm_session;
  comm_kill_timer(COMM_STEP_TIMER);
  comm_kill_timer(COMM_WAIT_TIMER);
  // The request ends the task: an engine already being stopped for a restart
  // is not started again when it reports its end.
  s.restart_pending = false;
  // Without an engine the window can go at once. Otherwise it stays until the engine reports its
  // end, and engine_ended destroys it because no restart is pending.
  if (!s.engine_running) {
    win_destroy_window(s.window);
  } else {
    comm_stop_engine();
  }
}

void comm_base_end_session() {
  CommSession& s = comm_session;
  if (!s.setup_complete && !s.engine_stopped && s.engine_running) {
    s.close_requested = true;
    return;
  }
  comm_stop_session();
}

void comm_show_next_frame() {
  CommSession& s = comm_session;
  s.icon_frame--;
  if (s.icon_frame == 0) {
    win_show_window(s.window, SW_HIDE);
  } else {
    win_show_window(s.window, SW_SHOWMINNOACTIVE);
    // The frame number is also the icon's resource id, so task_icons needs an entry for each frame
    // from 1 to 5.
    win_set_class_icon(s.window, win_load_icon(task_instance, static_cast<uint16_t>(s.icon_frame)));
    win_invalidate(s.window, false);
  }
  win_update_window(s.window);
}

// The network's slot, or the shared behaviour.
void comm_close_attempt() {
  (comm_network->close_attempt ? comm_network->close_attempt : comm_base_close_attempt)();
}
void comm_end_session() {
  (comm_network->end_session ? comm_network->end_session : comm_base_end_session)();
}
void comm_line_setup() {
  (comm_network->line_setup ? comm_network->line_setup : comm_base_line_setup)();
}
void comm_poll_dial() {
  (comm_network->poll_dial ? comm_network->poll_dial : comm_base_poll_dial)();
}
void comm_poll_send() {
  (comm_network->poll_send ? comm_network->poll_send : comm_base_poll_send)();
}
void comm_poll_receive() {
  (comm_network->poll_receive ? comm_network->poll_receive : comm_base_poll_receive)();
}
void comm_run_step() {
  comm_network->run_step();
}

namespace {

void session_ended() {
  // Called from comm_end_sequence and again at the end of comm_main, so a network's function must
  // bear being called twice.
  if (comm_network && comm_network->session_ended) comm_network->session_ended();
}

const WinStringRes task_strings[] = {
    {100, "Wait For Call"},
    {300, " Wait For Call "},
};

// The restart animation's frames: a telephone whose line comes back.
const WinIconRes task_icons[] = {
    {1, "[##]\n(==)"}, {2, "[# ]\n(==)"}, {3, "[  ]\n(==)"}, {4, "[  ]\n(=.)"}, {5, "[  ]\n(..)"},
};

}  // namespace

// The counts 2 and 5 are written by hand and must follow the lengths of the two tables above.
const WinResources comm_task_resources = {task_strings, 2, task_icons, 5, nullptr, 0};

void comm_end_sequence() {
  comm_write_session_report();
  comm_tell_host();
  task_detach();
  session_ended();
}

LResult ECOMWNDPROC(Hwnd hwnd, uint16_t msg, WParam wparam, LParam lparam) {
  CommSession& s = comm_session;
  switch (msg) {
    case WM_CREATE:
      task_start(hwnd);
      return 0;
    case TM_BEGIN:
      comm_line_setup();
      return 0;
    case TM_ENGINE_UP:
      s.engine_window = wparam;
      win_post_message(wparam, WM_COMMAND, CMD_ENGINE_ACK, 0);
      return 0;
    case WM_TIMER:
      if (wparam == COMM_STEP_TIMER) step_tick();
      if (wparam == COMM_WAIT_TIMER) wait_tick();
      return 0;
    case TM_STOP:
    case TM_LISTABORT:
      comm_end_session();
      return 0;
    case WM_COMMAND:
      // The engine's word that it has ended and the task's own, when it
      // could reach no engine to stop, may both come: the first ends it.
      if (wparam == CMD_ENGINE_DONE && s.engine_running) engine_ended();
      // A killed engine says nothing: once the stop commands went out, the
      // end of its process is its end. An engine started since is alive.
      if (wparam == CMD_ENGINE_GONE && s.engine_running && s.engine_stopped && link_engine_gone())
        engine_ended();
      return 0;
    case WM_DESTROY:
      task_end(wparam);
      return 0;
    default:
      return win_def_window_proc(hwnd, msg, wparam, lparam);
  }
}

int comm_main(const CommNetwork* network, const WinResources* resources, int argc, char** argv) {
  static char class_name[24];
  static char window_name[24];
  win_init(nullptr, argc, argv);
  win_set_resources(resources);
  comm_network = network;
  win_load_string(0, 100, class_name, sizeof class_name);
  win_load_string(0, 300, window_name, sizeof window_name);
  snprintf(task_title, sizeof task_title, "%s", class_name);
  TaskProgram p;
  p.className = class_name;
  p.icon = 1;
  p.windowName = window_name;
  p.windowStyle = WS_OVERLAPPEDWINDOW;
  p.show = SW_HIDE;
  p.furtherInstances = true;
  p.endSequence = comm_end_sequence;
  // The engine never outlives its task: once the task is gone, whatever
  // ended it, the engine moves no more mail.
  win_set_program_death_signal(SIGKILL);
  int code = task_main(p, ECOMWNDPROC, argc, argv);
  // A task that ended during its start has had no end sequence.
  if (task_context.taskWindow) comm_tell_host();
  session_ended();
  // The host hears whether the exchange completed: an unfinished last
  // attempt is no success, whatever the network's rules made of it.
  if (code == 0 && comm_session.report_written && !comm_session.exchange_complete)
    return COMM_EXIT_INCOMPLETE;
  return code;
}
