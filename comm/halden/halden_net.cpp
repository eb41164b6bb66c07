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
    case 0:
      comm_send_command("sendfile", "log.tmp");
      s.step = 1;
      break;
    case 1:
    case 4:
      comm_poll_send();
      break;
    case 2:
      receive_step();
      break;
    case 3:
      if (sends) {
        comm_send_command("sendfile", "mail_out.new", "noeof");
      } else {
        comm_send_command("sendfile", "log2.tmp");
      }
      s.step = 4;
      break;
    case 5:
      if (sends) {
        comm_send_command("sendfile", "log2.tmp");
        s.step = 6;
      } else {
        receive_step();
      }
      break;
    case 6:
      if (sends) {
        comm_poll_send();
        // The blank line after the data has gone: the transmission is sent.
        if (s.step == 7) s.outgoing_sent = true;
      } else {
        s.step = 7;
      }
      break;
    case 7:
      if (sends) {
        receive_step();
      } else {
        s.step = 8;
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

// One reply other than "ONLINE" ends the exchange; a second one in a row
// within the loop fails the attempt.
void halden_poll_send() {
  CommSession& s = comm_session;
  for (;;) {
    bool answered = comm_send_command("status", "connect");
    if (!comm_reply_is("ONLINE")) {
      if (s.done) {
        s.failed = true;
        return;
      }
      s.done = true;
    } else {
      s.done = false;
      // "recieve" (sic) is the engine's own word: keep it.
      answered = comm_send_command("status", "recieve") && answered;
      if (comm_reply_is("ABORT")) {
        s.failed = true;
        return;
      }
      if (comm_send_status(answered)) return;
    }
    if (comm_poll_over(answered)) return;
  }
}

// A line that drops fails an incomplete attempt at once and ends a complete
// one.
void halden_poll_receive() {
  CommSession& s = comm_session;
  for (;;) {
    bool answered = comm_send_command("status", "connect");
    if (!comm_reply_is("ONLINE")) {
      if (s.done) return;
      if (!comm_attempt_complete()) {
        s.failed = true;
        return;
      }
      s.done = true;
    } else {
      s.done = false;
      if (comm_receive_status(answered, true)) return;
    }
    if (comm_poll_over(answered)) return;
  }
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
