// The Corvo network: mailbox command lines beginning with "$$", the
// exchange sequence by task kind, and the network's values.
#include <cstdio>

#include "comm/corvo/corvo.h"
#include "platform/dos/dos.h"

namespace {

// The same kinds as `sends` in corvo_run_step, the ones that send MAIL_OUT.NEW; a change to one
// must be made in the other.
bool needs_mail_out(int16_t kind) {
  return kind == 1 || kind == 3;
}

const char* altirs(int16_t kind) {
  return (kind == 6 || kind == 8) ? "1E" : "15";
}

void data_setup() {
  comm_send_command("setmode", "sendwrap", "Y");
  comm_send_command("setmode", "sendlen", "80");
  comm_send_command("setmode", "stermval", "15");
  comm_send_command("setmode", "addsterm", "Y");
}

}  // namespace

// task_start calls this before it starts the engine; on false it destroys the window and starts
// none.
bool corvo_write_command_files() {
  const NodeConfig& c = node_config;
  // A file that cannot be created is left out; a link in its place ends the
  // task (comm_open_node_file has reported it), since the engine would send
  // what the link points at.
  bool refused = false;
  if (DosFile* f = comm_open_node_file("log.tmp", "w", &refused)) {
    if (c.task_kind == 1 || c.task_kind == 2) {
      dos_fprintf(
          f, c.block4 ? "$$REQUEST ID=%s BLOCK=4 CMP=Y \n" : "$$REQUEST ID=%s BLOCK=6 CMP=Y \n",
          c.mailbox_id);
    } else if (c.task_kind == 3) {
      dos_fprintf(f, "$$ADD ID=%s BATCHID='STD FMT DATA' %s\n", c.mailbox_id, c.xmit_option);
      // comm_attempt_complete then asks only for outgoing_sent, so status_bits need not reach
      // 0x11.
      comm_session.send_only = true;
    } else {
      dos_fputs("$$REQ ID=GLOBAL BLOCK=4\n", f);
    }
    dos_fclose(f);
  }
  if (refused) return false;
  if (DosFile* f = comm_open_node_file("blanks.tmp", "w", &refused)) {
    dos_fputs("                                          \n", f);
    dos_fputs("                                          \n", f);
    dos_fclose(f);
  }
  return !refused;
}

// Runs once per step tick, so a step set here is acted on at the next tick. Kind 3 goes from
// CORVO_SEND_REQUEST to CORVO_WAIT_REQUEST and CORVO_SEND_DATA without a command, and its first
// "sendfile" comes on the third tick.
void corvo_run_step() {
  CommSession& s = comm_session;
  const int16_t kind = node_config.task_kind;
  const bool sends = kind == 1 || kind == 3;
  switch (s.step) {
    case CORVO_SEND_REQUEST:
      if (kind == 1) {
        comm_send_command("sendfile", "log.tmp", "NOEOF");
      } else if (kind != 3) {
        comm_send_command("sendfile", "log.tmp");
      }
      s.step = CORVO_WAIT_REQUEST;
      break;
    case CORVO_WAIT_REQUEST:
      // Kind 3 has sent no request, so there is no transfer for the send poll to see finished.
      if (kind == 3) {
        s.step = CORVO_SEND_DATA;
      } else {
        comm_poll_send();
      }
      break;
    case CORVO_SEND_DATA:
      if (sends) {
        data_setup();
        comm_send_command("sendfile", "MAIL_OUT.NEW", "NOEOF");
        // Set before the receive poll below, so the next tick polls the send and does not issue
        // "sendfile" again.
        s.step = CORVO_WAIT_DATA;
      }
      comm_poll_receive();
      break;
    case CORVO_WAIT_DATA:
    case CORVO_WAIT_END:
      if (sends) {
        // A send "ERROR" moves the step back by one: from CORVO_WAIT_END to CORVO_SEND_END, where
        // blanks.tmp is sent again, or from CORVO_WAIT_DATA to CORVO_SEND_DATA, which repeats the
        // set-up and the mail.
        comm_poll_send();
        // The blank lines after the data have gone: the transmission is sent.
        if (s.step == CORVO_RECEIVE) comm_mark_outgoing_sent();
      } else {
        comm_poll_receive();
      }
      break;
    case CORVO_SEND_END:
      if (sends) {
        comm_send_command("sendfile", "blanks.tmp");
        s.step = CORVO_WAIT_END;
      } else {
        comm_poll_receive();
      }
      break;
    case CORVO_RECEIVE:
      if (kind == 1) {
        comm_poll_receive();
      } else {
        // The next tick falls to the default case, which sets done.
        s.step = CORVO_STEPS_DONE;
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

// The null poll, line_setup, close_attempt and end_session slots fall back to the shared
// comm_base_ functions. With empty_mailbox null, a line that stays quiet up to the idle limit
// before the receive side has settled fails the attempt and leads to a retry.
const CommNetwork corvo_network = {
    .program_name = "corvo",
    .report_name = "CORVO",
    .network_key = "CORVO00100",
    .begin_by_message = true,
    .engine_by_command_line = false,
    .commands_need_engine = true,
    .take_network_values = nullptr,
    .take_line_values = nullptr,
    .needs_mail_out = needs_mail_out,
    .read_secrets = nullptr,
    .write_command_files = corvo_write_command_files,
    .line_setup = nullptr,
    .altirs = altirs,
    .first_answer_wait_ms = 60000,
    .run_step = corvo_run_step,
    .poll_dial = nullptr,
    .poll_send = nullptr,
    .poll_receive = nullptr,
    .close_attempt = nullptr,
    .end_session = nullptr,
    .kind_row = nullptr,
    .received_missing = nullptr,
    .session_ended = nullptr,
    .empty_mailbox = nullptr,
};
