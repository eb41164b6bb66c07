// Line set-up, dialling and the status polls of a transfer.
//
// The polls ask the engine again and again and return as soon as any message
// waits in the task's queue, so that timer ticks and end requests are served
// between them. Without an engine to answer, one look at the last reply per
// tick is all a poll does, so that it never spins.
#include "comm/comm.h"
#include "framework/message.h"
#include "framework/task.h"

namespace {

void start_receive_timer() {
  CommSession& s = comm_session;
  // The polls call this again and again. Without the early return each call would reset the idle
  // count and the timer, and the idle limit would never be reached.
  if (s.receive_timer_running) return;
  s.receive_idle_ticks = 0;
  s.receive_timer_running = true;
  comm_set_timer(COMM_WAIT_TIMER, 1000);
}

}  // namespace

bool comm_poll_over(bool answered) {
  WinMsg m;
  // PM_NOREMOVE only looks: the message stays in the queue for the task's message loop.
  return !answered || win_peek_message(&m, 0, 0, 0, PM_NOREMOVE) > 0;
}

void comm_dial_lost() {
  CommSession& s = comm_session;
  comm_kill_timer(COMM_WAIT_TIMER);
  s.answer_wait_expired = false;
  // A cause no dial mends (the server's key, the key file) ends the task now.
  if (comm_take_cause() || s.dial_failures > node_config.max_dial_attempts) {
    show_message(573, MSG_FATAL, 1, nullptr, nullptr, 0x1000);
    s.done = true;
    return;
  }
  comm_stop_engine();
  s.restart_pending = true;
  s.receive_timer_running = false;
  comm_set_timer(COMM_WAIT_TIMER, 3000);
}

void comm_base_line_setup() {
  CommSession& s = comm_session;
  const NodeConfig& c = node_config;
  s.setup_complete = false;
  comm_send_command("status", "connect");
  comm_send_command("setmode", "baseaddr", c.base_addr_text);
  comm_send_command("setmode", "intlevel", c.int_level_text);
  comm_send_command("setmode", "trace", c.trace_on ? "yes" : "no");
  comm_send_command("activate");
  comm_send_command("recvfile", "MAIL_IN.XXX");
  comm_send_command("setmode", "recvspan", "Y");
  comm_send_command("setmode", "recvirs", "15");
  const char* altirs = comm_network->altirs ? comm_network->altirs(c.task_kind) : "15";
  comm_send_command("setmode", "altirs", altirs);
  comm_send_command("dial", c.dial_string);
  s.first_ring_pending = true;
  comm_set_timer(COMM_WAIT_TIMER, comm_network->first_answer_wait_ms);
  s.step = STEP_DIALING;
  s.done = false;
  comm_set_timer(COMM_STEP_TIMER, 6000);
  s.setup_complete = true;
  if (s.close_requested) win_post_message(s.window, TM_STOP, 0, 0);
}

bool comm_dial_status(bool& answered) {
  CommSession& s = comm_session;
  answered = comm_send_command("status", "connect") && answered;
  if (comm_reply_is("ONLINE")) {
    comm_kill_timer(COMM_WAIT_TIMER);
    s.attempt_start = static_cast<int32_t>(clock_time());
    s.step = STEP_LINE_UP;
    s.status_bits = 0;
    s.outgoing_sent = false;
    return true;
  }
  if (comm_reply_is("RINGING") && s.first_ring_pending) {
    s.first_ring_pending = false;
    s.answer_wait_left = node_config.answer_wait;
    comm_kill_timer(COMM_WAIT_TIMER);
    comm_set_timer(COMM_WAIT_TIMER, 60000);
    return true;
  }
  if (comm_reply_is("ERROR") || s.answer_wait_expired) {
    s.dial_failures++;
    comm_dial_lost();
    return true;
  }
  if (comm_reply_is("BUSY")) {
    s.busy_count++;
    s.dial_failures++;
    comm_dial_lost();
    return true;
  }
  if (comm_reply_is("NOTONE")) {
    s.no_tone_count++;
    s.dial_failures++;
    comm_dial_lost();
    return true;
  }
  return comm_reply_is("INVALID");
}

void comm_base_poll_dial() {
  for (;;) {
    bool answered = true;
    if (comm_dial_status(answered) || comm_poll_over(answered)) return;
  }
}

bool comm_send_status(bool& answered) {
  CommSession& s = comm_session;
  answered = comm_send_command("status", "send") && answered;
  if (comm_reply_is("ACTIVE")) {
    comm_mark_send(false);
    s.send_done_count = 0;
  } else if (comm_reply_is("ABORT")) {
    s.failed = true;
    return true;
  } else if (comm_reply_is("DONE") || comm_reply_is("EOF")) {
    comm_mark_send(true);
    // The count is compared before it is raised, so DONE or EOF must be seen 11 times, with no
    // ACTIVE between, before the step moves on.
    if (s.send_done_count++ >= 10) {
      s.send_done_count = 0;
      s.step++;
      return true;
    }
  } else if (comm_reply_is("ERROR")) {
    // An error goes back one step instead of failing the attempt, so the retry count is not
    // touched.
    s.step--;
    return true;
  }
  return false;
}

namespace {

// A lost line during a send fails the attempt and ends the exchange; the
// second lost line in the same poll returns.
bool send_line_down() {
  CommSession& s = comm_session;
  if (s.done) return true;
  s.failed = true;
  s.done = true;
  return false;
}

// A lost line during a receive ends the exchange; it fails only an attempt
// that is not complete.
bool receive_line_down() {
  CommSession& s = comm_session;
  if (s.done) return true;
  if (!comm_attempt_complete()) s.failed = true;
  s.done = true;
  return false;
}

bool receive_line_up(bool& answered) {
  return comm_receive_status(answered, false);
}

}  // namespace

void comm_poll_line(bool (*line_down)(), bool (*line_up)(bool& answered)) {
  for (;;) {
    bool answered = comm_send_command("status", "connect");
    bool over = comm_reply_is("ONLINE") ? line_up(answered) : line_down();
    if (over || comm_poll_over(answered)) return;
  }
}

void comm_base_poll_send() {
  comm_poll_line(send_line_down, comm_send_status);
}

bool comm_receive_status(bool& answered, bool restart_counts) {
  CommSession& s = comm_session;
  // "recieve" (sic) is the engine's own word: keep it.
  answered = comm_send_command("status", "recieve") && answered;
  if (comm_reply_is("ACTIVE")) {
    comm_mark_receive(false);
    s.receive_done_ticks = 0;
    // New data stops the seconds count, so receive_idle_ticks measures one unbroken silence and
    // not the sum of several.
    if (s.receive_timer_running) {
      s.receive_idle_ticks = 0;
      s.receive_timer_running = false;
      comm_kill_timer(COMM_WAIT_TIMER);
    }
  } else if (comm_reply_is("ABORT")) {
    s.failed = true;
    return true;
  } else if (comm_reply_is("INACTIVE") || comm_reply_is("INVALID")) {
    // Nothing arrives at the moment: the timer starts and the poll ends, so that wait_tick can
    // count the silence against receive_idle_limit.
    start_receive_timer();
    return true;
  } else if (comm_reply_is("DONE") || comm_reply_is("EOF")) {
    comm_mark_receive(true);
    // With restart_counts the settling wait starts at 0 whenever the timer is not running yet, so
    // ticks left from an earlier wait do not shorten it.
    if (restart_counts && !s.receive_timer_running) s.receive_done_ticks = 0;
    start_receive_timer();
    // wait_tick adds one per second, so the end of data must hold for about 20 seconds; ACTIVE
    // sets the count back to 0.
    if (s.receive_done_ticks >= 20) {
      s.receive_done_ticks = 0;
      s.step++;
      return true;
    }
  }
  return false;
}

void comm_base_poll_receive() {
  comm_poll_line(receive_line_down, receive_line_up);
}
