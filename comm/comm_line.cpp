// Line set-up, dialling and the status polls of a transfer.
//
// The polls ask the engine again and again and return as soon as any message
// waits in the task's queue, so that timer ticks and end requests are served
// between them.
#include "comm/comm.h"
#include "framework/message.h"
#include "framework/task.h"

namespace {

// A poll goes on while the engine answers and no message waits. Without an
// engine to answer, one look at the last reply per tick is all a poll does,
// so that it never spins.
bool poll_over(bool answered) {
  WinMsg m;
  return !answered || win_peek_message(&m, 0, 0, 0, PM_NOREMOVE) > 0;
}

// A dial attempt that did not bring the line up.
void attempt_lost() {
  CommSession& s = comm_session;
  comm_kill_timer(COMM_WAIT_TIMER);
  s.answer_wait_expired = false;
  if (s.dial_failures > node_config.max_dial_attempts) {
    show_message(573, MSG_FATAL, 1, nullptr, nullptr, 0x1000);
    s.done = true;
    return;
  }
  stop_engine();
  s.restart_pending = true;
  s.receive_timer_running = false;
  comm_set_timer(COMM_WAIT_TIMER, 3000);
}

void start_receive_timer() {
  CommSession& s = comm_session;
  if (s.receive_timer_running) return;
  s.receive_idle_ticks = 0;
  s.receive_timer_running = true;
  comm_set_timer(COMM_WAIT_TIMER, 1000);
}

}  // namespace

void comm_line_setup() {
  CommSession& s = comm_session;
  const NodeConfig& c = node_config;
  s.setup_complete = false;
  send_command("status", "connect");
  send_command("setmode", "baseaddr", c.base_addr_text);
  send_command("setmode", "intlevel", c.int_level_text);
  send_command("setmode", "trace", c.trace_on ? "yes" : "no");
  send_command("activate");
  send_command("recvfile", "MAIL_IN.XXX");
  send_command("setmode", "recvspan", "Y");
  send_command("setmode", "recvirs", "15");
  send_command("setmode", "altirs", comm_network->altirs(c.task_kind));
  send_command("dial", c.dial_string);
  s.first_ring_pending = true;
  comm_set_timer(COMM_WAIT_TIMER, comm_network->first_answer_wait_ms);
  s.step = STEP_DIALING;
  s.done = false;
  comm_set_timer(COMM_STEP_TIMER, 6000);
  s.setup_complete = true;
  if (s.close_requested) win_post_message(s.window, TM_STOP, 0, 0);
}

void poll_dial() {
  CommSession& s = comm_session;
  for (;;) {
    bool answered = send_command("status", "connect");
    if (reply_is("ONLINE")) {
      comm_kill_timer(COMM_WAIT_TIMER);
      s.attempt_start = static_cast<int32_t>(clock_time());
      s.step = 0;
      return;
    }
    if (reply_is("RINGING") && s.first_ring_pending) {
      s.first_ring_pending = false;
      s.answer_wait_left = node_config.answer_wait;
      comm_kill_timer(COMM_WAIT_TIMER);
      comm_set_timer(COMM_WAIT_TIMER, 60000);
      return;
    }
    if (reply_is("ERROR") || s.answer_wait_expired) {
      s.dial_failures++;
      attempt_lost();
      return;
    }
    if (reply_is("BUSY")) {
      s.busy_count++;
      s.dial_failures++;
      attempt_lost();
      return;
    }
    if (reply_is("NOTONE")) {
      s.no_tone_count++;
      s.dial_failures++;
      attempt_lost();
      return;
    }
    if (reply_is("INVALID")) return;
    if (poll_over(answered)) return;
  }
}

void poll_send() {
  CommSession& s = comm_session;
  for (;;) {
    bool answered = send_command("status", "connect");
    if (!reply_is("ONLINE")) {
      if (s.done) return;
      s.failed = true;
      s.done = true;
    } else {
      answered = send_command("status", "send") && answered;
      if (reply_is("ACTIVE")) {
        comm_mark_send(false);
        s.send_done_count = 0;
      } else if (reply_is("ABORT")) {
        s.failed = true;
        return;
      } else if (reply_is("DONE") || reply_is("EOF")) {
        comm_mark_send(true);
        if (s.send_done_count++ >= 10) {
          s.send_done_count = 0;
          s.step++;
          return;
        }
      } else if (reply_is("ERROR")) {
        s.step--;
        return;
      }
    }
    if (poll_over(answered)) return;
  }
}

void poll_receive() {
  CommSession& s = comm_session;
  for (;;) {
    bool answered = send_command("status", "connect");
    if (!reply_is("ONLINE")) {
      if (s.done) return;
      if (!comm_attempt_complete()) s.failed = true;
      s.done = true;
    } else {
      answered = send_command("status", "recieve") && answered;
      if (reply_is("ACTIVE")) {
        comm_mark_receive(false);
        s.receive_done_ticks = 0;
        if (s.receive_timer_running) {
          s.receive_idle_ticks = 0;
          s.receive_timer_running = false;
          comm_kill_timer(COMM_WAIT_TIMER);
        }
      } else if (reply_is("ABORT")) {
        s.failed = true;
        return;
      } else if (reply_is("INACTIVE") || reply_is("INVALID")) {
        start_receive_timer();
        return;
      } else if (reply_is("DONE") || reply_is("EOF")) {
        comm_mark_receive(true);
        start_receive_timer();
        if (s.receive_done_ticks >= 20) {
          s.receive_done_ticks = 0;
          s.step++;
          return;
        }
      }
    }
    if (poll_over(answered)) return;
  }
}
