// The Pelly network: an "*HDR" header record asks for the mailbox, outgoing
// data is closed by a blank record, and the network's values.
#include <string>

#include "comm/pelly/pelly.h"
#include "platform/dos/dos.h"

namespace {

bool needs_mail_out(int16_t kind) {
  return kind == 1 || kind == 3;
}

// Kinds 1 and 2 report as the other networks do; any other kind gets the
// rows' last one, which measures "mail_in.xxx" and hands nothing over, since
// such a task sends neither a header nor data.
const CommKindRow* kind_row(int16_t kind) {
  return comm_kind_row(kind == 1 || kind == 2 ? kind : 0);
}

// A missing "mail_in.xxx" is an empty mailbox: the session keeps its result.
void received_missing() {}

// Whether this attempt's own send has gone out: kind 1's data and its blank
// record, kind 2's header. Other kinds send nothing.
bool own_send_finished() {
  const int16_t step = comm_session.step;
  if (step == STEP_DIALING) return false;
  if (node_config.task_kind == 1) return step >= PELLY_RECEIVE;
  if (node_config.task_kind == 2) return step >= PELLY_SEND_END;
  return false;
}

// Nothing received ("mail_in.xxx" missing or empty), no delivery under way,
// and the attempt's own send gone out: the network had nothing for the node.
bool empty_mailbox() {
  bool nothing_received = !dos_exists("mail_in.xxx") || dos_file_size("mail_in.xxx") == 0;
  return nothing_received && (comm_session.status_bits & 0x0F) != 0x03 && own_send_finished();
}

}  // namespace

bool pelly_write_command_files() {
  const NodeConfig& c = node_config;
  // A "mail_in.xxx" left by an earlier run holds mail that has left the
  // network: it stays, the engine appends this session's mail to it, and a
  // successful session hands it over whole, as the other networks' tasks do.
  // As corvo: a file that cannot be created is left out, a link in its
  // place ends the task.
  bool refused = false;
  if (c.task_kind == 2) {
    if (DosFile* f = comm_open_node_file("log.tmp", "w", &refused)) {
      // "*HDR", mailbox "/" user and 70 blanks, cut after the 80th character.
      std::string record = std::string("*HDR") + c.mailbox_id + "/" + c.user_id;
      record.append(70, ' ');
      if (record.size() > 80) record.resize(80);
      dos_fwrite(record.data(), 1, record.size(), f);
      dos_fclose(f);
    }
  } else if (c.task_kind == 1) {
    if (DosFile* f = comm_open_node_file("blanks.tmp", "w", &refused)) {
      dos_fputs("                                        ", f);
      dos_fputs("                                        \n", f);
      dos_fclose(f);
    }
  }
  return !refused;
}

void pelly_line_setup() {
  CommSession& s = comm_session;
  const NodeConfig& c = node_config;
  comm_send_command("status", "connect");
  comm_send_command("setmode", "baseaddr", c.base_addr_text);
  comm_send_command("setmode", "intlevel", c.int_level_text);
  comm_send_command("setmode", "compress", "no");
  comm_send_command("setmode", "trace", c.trace_on ? "yes" : "no");
  comm_send_command("activate");
  comm_send_command("recvfile", "MAIL_IN.XXX");
  comm_send_command("dial", c.dial_string);
  comm_send_command("setmode", "recvspan", "Y");
  comm_send_command("setmode", "recvirs", "15");
  comm_send_command("setmode", "altirs", "15");
  s.first_ring_pending = true;
  comm_set_timer(COMM_WAIT_TIMER, pelly_network.first_answer_wait_ms);
  s.step = STEP_DIALING;
  s.done = false;
  comm_set_timer(COMM_STEP_TIMER, 6000);
}

void pelly_run_step() {
  CommSession& s = comm_session;
  const int16_t kind = node_config.task_kind;
  switch (s.step) {
    case PELLY_LINE_UP:
      s.step = PELLY_SEND;
      break;
    case PELLY_SEND:
      comm_send_command("setmode", "stermval", "15");
      comm_send_command("setmode", "addsterm", "Y");
      if (kind == 1) {
        comm_send_command("setmode", "sendwrap", "Y");
        comm_send_command("setmode", "sendlen", "80");
        comm_send_command("sendfile", "mail_out.new", "NOEOF");
      } else if (kind == 2) {
        comm_send_command("sendfile", "log.tmp");
      }
      s.step = PELLY_WAIT_SEND;
      break;
    case PELLY_WAIT_SEND:
      if (kind == 1 || kind == 2) {
        comm_poll_send();
      } else {
        // Nothing was sent, so there is no send to follow: a poll of it
        // would wait for ever.
        s.step = PELLY_SEND_END;
      }
      break;
    case PELLY_SEND_END:
      if (kind == 1) {
        // While the step stays here (the send poll gave way), the next tick
        // sends the blank record again.
        comm_send_command("sendfile", "blanks.tmp");
        comm_poll_send();
        // The blank record after the data has gone: the transmission is sent.
        if (s.step == PELLY_RECEIVE) comm_mark_outgoing_sent();
        comm_poll_receive();
      } else if (kind == 2) {
        s.step = PELLY_RECEIVE;
        comm_poll_receive();
      } else {
        comm_poll_receive();
      }
      break;
    case PELLY_RECEIVE:
      comm_poll_receive();
      break;
    case STEP_DIALING:
      comm_poll_dial();
      break;
    default:
      s.done = true;
      break;
  }
}

namespace {

// A lost line ends the exchange without judging the attempt.
bool receive_line_down() {
  CommSession& s = comm_session;
  if (s.done) return true;
  s.done = true;
  return false;
}

bool receive_line_up(bool& answered) {
  return comm_receive_status(answered, false);
}

}  // namespace

void pelly_poll_receive() {
  comm_poll_line(receive_line_down, receive_line_up);
}

void pelly_close_attempt() {
  CommSession& s = comm_session;
  bool nothing_received = !dos_exists("mail_in.xxx") || dos_file_size("mail_in.xxx") == 0;
  if (s.attempt_start == 0) {
    if (nothing_received) s.failed = false;
    return;
  }
  // A failed attempt (a send or a delivery aborted, a send's line lost) is
  // never complete: an abort is no empty mailbox, and the mail it cut off
  // still waits.
  bool complete = !s.failed && (empty_mailbox() || comm_attempt_complete());
  comm_finish_attempt(complete);
}

const CommNetwork pelly_network = {
    .program_name = "pelly",
    .report_name = "Pelly",
    .network_key = "Pelly00100",
    .begin_by_message = false,
    .engine_by_command_line = true,
    .commands_need_engine = false,
    .take_network_values = comm_user_network_values,
    .take_line_values = comm_network_line_values,
    .needs_mail_out = needs_mail_out,
    .read_secrets = nullptr,
    .write_command_files = pelly_write_command_files,
    .line_setup = pelly_line_setup,
    .altirs = nullptr,
    .first_answer_wait_ms = 45000,
    .run_step = pelly_run_step,
    .poll_dial = nullptr,
    .poll_send = nullptr,
    .poll_receive = pelly_poll_receive,
    .close_attempt = pelly_close_attempt,
    .end_session = comm_stop_session,
    .kind_row = kind_row,
    .received_missing = received_missing,
    .session_ended = nullptr,
    .empty_mailbox = empty_mailbox,
};
