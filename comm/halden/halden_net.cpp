// The Halden network: its exchange sequence by task kind, its polls and the
// network's values.
#include "comm/halden/halden.h"

namespace {

bool needs_mail_out(int16_t kind) {
  return kind == 1;
}

const char* altirs(int16_t) {
  return "15";
}

// Kinds 1 and 2 as the shared rows; any other kind runs and reports as kind 2.
const CommKindRow* kind_row(int16_t kind) {
  return comm_kind_row(kind == 1 ? 1 : 2);
}

// The receive step: the send terminator again at every tick, then the poll.
void receive_step() {
  comm_send_command("setmode", "addsterm", "Y");
  comm_poll_receive();
}

}  // namespace

void halden_run_step() {
  CommSession& s = comm_session;
  const bool sends = node_config.task_kind == 1;
  switch (s.step) {
    case HALDEN_SEND_SIGNON:
      comm_send_command("sendfile", "log.tmp");
      s.step = HALDEN_WAIT_SIGNON;
      break;
    case HALDEN_WAIT_SIGNON:
    case HALDEN_WAIT_DATA:
      comm_poll_send();
      break;
    case HALDEN_FIRST_RECEIVE:
      receive_step();
      break;
    case HALDEN_SEND_DATA:
      if (sends) {
        comm_send_command("sendfile", "mail_out.new", "noeof");
      } else {
        comm_send_command("sendfile", "log2.tmp");
      }
      s.step = HALDEN_WAIT_DATA;
      break;
    case HALDEN_SEND_END:
      if (sends) {
        comm_send_command("sendfile", "log2.tmp");
        s.step = HALDEN_WAIT_END;
      } else {
        receive_step();
      }
      break;
    case HALDEN_WAIT_END:
      if (sends) {
        comm_poll_send();
        // The blank line after the data has gone: the transmission is sent.
        if (s.step == HALDEN_LAST_RECEIVE) comm_mark_outgoing_sent();
      } else {
        s.step = HALDEN_LAST_RECEIVE;
      }
      break;
    case HALDEN_LAST_RECEIVE:
      if (sends) {
        receive_step();
      } else {
        s.step = HALDEN_STEPS_DONE;
      }
      break;
    case STEP_DIALING:
      comm_poll_dial();
      break;
    default:
      s.done = true;
      break;
  }
}

void halden_poll_dial() {
  for (;;) {
    bool answered = true;
    if (comm_dial_status(answered)) return;
    // A reply the dial table does not know: an aborted receive side means
    // the network dropped the call.
    // "recieve" (sic) is the engine's own word: keep it.
    answered = comm_send_command("status", "recieve") && answered;
    if (comm_reply_is("ABORT")) {
      comm_session.dial_failures++;
      comm_dial_lost();
      return;
    }
    if (comm_poll_over(answered)) return;
  }
}

namespace {

// The send poll: one reply other than "ONLINE" ends the exchange; a second
// one in a row within the poll fails the attempt.
bool send_line_down() {
  CommSession& s = comm_session;
  if (s.done) {
    s.failed = true;
    return true;
  }
  s.done = true;
  return false;
}

// While the line is up, an aborted receive side fails the send too.
bool send_line_up(bool& answered) {
  CommSession& s = comm_session;
  s.done = false;
  // "recieve" (sic) is the engine's own word: keep it.
  answered = comm_send_command("status", "recieve") && answered;
  if (comm_reply_is("ABORT")) {
    s.failed = true;
    return true;
  }
  return comm_send_status(answered);
}

// The receive poll: a line that drops fails an incomplete attempt at once
// and ends a complete one.
bool receive_line_down() {
  CommSession& s = comm_session;
  if (s.done) return true;
  if (!comm_attempt_complete()) {
    s.failed = true;
    return true;
  }
  s.done = true;
  return false;
}

bool receive_line_up(bool& answered) {
  comm_session.done = false;
  return comm_receive_status(answered, true);
}

}  // namespace

void halden_poll_send() {
  comm_poll_line(send_line_down, send_line_up);
}

void halden_poll_receive() {
  comm_poll_line(receive_line_down, receive_line_up);
}

const CommNetwork halden_network = {
    .program_name = "halden",
    .report_name = "Halden",
    .network_key = "Halden00100",
    .begin_by_message = false,
    .engine_by_command_line = true,
    .commands_need_engine = false,
    .take_network_values = comm_user_network_values,
    .take_line_values = comm_network_line_values,
    .needs_mail_out = needs_mail_out,
    .read_secrets = halden_read_secrets,
    .write_command_files = halden_write_command_files,
    .line_setup = nullptr,
    .altirs = altirs,
    .first_answer_wait_ms = 45000,
    .run_step = halden_run_step,
    .poll_dial = halden_poll_dial,
    .poll_send = halden_poll_send,
    .poll_receive = halden_poll_receive,
    .close_attempt = nullptr,
    .end_session = nullptr,
    .kind_row = kind_row,
    .received_missing = nullptr,
    .session_ended = halden_session_ended,
    .empty_mailbox = nullptr,
};
