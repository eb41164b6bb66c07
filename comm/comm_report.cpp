// The end of a session: the entry in "status.new", the received file put in
// place and the handled files archived.
#include <strings.h>

#include <cstdio>
#include <string>

#include "comm/comm.h"
#include "comm/comm_db.h"
#include "framework/task.h"
#include "platform/dos/dos.h"
#include "platform/hostlib/hostlib.h"

namespace {

const CommKindRow kind_rows[] = {
    {"Task:   Send and Receive EDI Data", "(Mail_in.NEW)", "(Mail_out.NEW)", true, "mail_out.new",
     "mail_in.new", "mail_out.new"},
    {"Task:   Receive EDI Data", "(Mail_in.NEW)", "", true, nullptr, "mail_in.new", nullptr},
    {"Task:   Send EDI Data", "", "(Mail_out.NEW)", false, "mail_out.new", nullptr, "mail_out.new"},
    {"Task:   Receive E-Mail", "(Mail_in.EML)", "", true, nullptr, "mail_in.eml", nullptr},
    {"Task:   Send E-Mail", "", "(Mail_out.EML)", false, "mail_out.eml", nullptr, "mail_out.eml"},
    {"Task:   Get Mailbox Directory", "(Mail_in.DIR)", "", true, nullptr, "mail_in.dir", nullptr},
    {"Task:   Receive Specific Batch", "(Mail_in.GBL)", "", true, nullptr, "mail_in.gbl", nullptr},
    {"Task:   Global Directory (test mode)", "(Mail_in.XXX)", "", true, nullptr, nullptr, nullptr},
};

const CommKindRow* row_of_task() {
  const CommNetwork& net = *comm_network;
  return net.kind_row ? net.kind_row(node_config.task_kind) : comm_kind_row(node_config.task_kind);
}

}  // namespace

const CommKindRow* comm_kind_row(int16_t task_kind) {
  if (task_kind >= 1 && task_kind <= 7) return &kind_rows[task_kind - 1];
  return &kind_rows[7];
}

void comm_archive_file(const char* name) {
  char path[HOST_PATH_SIZE + 16];
  comm_node_path(name, path, sizeof path);
  char key[HOST_NODE_KEY_SIZE];
  if (!host_get_node_key(task_context.taskId, key)) return;
  const CommDb* db = comm_db();
  if (!db || !db->open()) return;
  int16_t generations = static_cast<int16_t>(host_query_value(1, 0, 0, 0));
  CommRecord r;
  while (db->step_next(&r)) {
    if (strcasecmp(r.S18, name) == 0) {
      if (r.I22 != 0) generations = r.I23;
      break;
    }
  }
  db->close();
  if (db->move_to_archive(path, generations)) host_file_notice(path, 1);
}

void comm_hand_over_files() {
  const CommSession& s = comm_session;
  const CommKindRow* row = row_of_task();
  if (s.succeeded && row->final_name) {
    // The older file goes to the archive only when a new one takes its place
    // (an empty mailbox leaves it where it is).
    if (dos_exists("mail_in.xxx") && dos_exists(row->final_name)) {
      comm_archive_file(row->final_name);
    }
    // The host hears of the new file only when it is there under its name.
    if (dos_rename("mail_in.xxx", row->final_name) == 0) {
      char path[HOST_PATH_SIZE + 16];
      comm_node_path(row->final_name, path, sizeof path);
      host_file_notice(path, 0);
    }
  }
  // Outgoing mail the network took is archived, so that the next run does
  // not send it again; mail that did not go out stays for the next run.
  if (row->archived_file && s.outgoing_taken) comm_archive_file(row->archived_file);
}

void comm_base_received_missing() {
  CommSession& s = comm_session;
  // The last attempt's transmission went out and nothing came back: an
  // empty mailbox, not a failed session.
  if (s.outgoing_sent) return;
  if (s.succeeded) s.failure_seconds = s.success_seconds;
  s.success_seconds = 0;
  s.succeeded = false;
}

void comm_write_session_report() {
  CommSession& s = comm_session;
  if (s.report_written) return;
  comm_close_attempt();
  // Complete only when the last attempt was, and the outgoing mail there
  // was to send went out: a network's rule that a lost line merely ends the
  // exchange may leave a complete-looking attempt that never sent it.
  const CommKindRow* sending = row_of_task();
  s.exchange_complete = s.succeeded && (!sending->archived_file || s.outgoing_taken ||
                                        !dos_exists(sending->archived_file));
  long sent = 0, received = 0;
  DosFile* f = comm_open_node_file("status.new", "a");
  if (f) {
    const CommKindRow* row = row_of_task();
    if (row->measures_received) {
      if (dos_exists("mail_in.xxx")) {
        received = dos_file_size("mail_in.xxx");
      } else {
        (comm_network->received_missing ? comm_network->received_missing
                                        : comm_base_received_missing)();
      }
    }
    // Outgoing mail counts once the network took it, whatever became of the
    // session; received mail only in a successful one.
    if (row->sent_file && s.outgoing_taken && dos_exists(row->sent_file)) {
      sent = dos_file_size(row->sent_file);
    }
    if (!s.succeeded) received = 0;
    s.sent_bytes = static_cast<int32_t>(sent);
    s.received_bytes = static_cast<int32_t>(received);
    dos_fprintf(f, "%s", row->task_line);
    dos_fprintf(f, "     Started: %s\n\n", s.start_text);
    // "Succesfull" and "Unsuccesfull" are the report's own spelling: keep them.
    dos_fprintf(f, "Succesfull session time: %ld seconds\n", static_cast<long>(s.success_seconds));
    dos_fprintf(f, "Unsuccesfull session time: %ld seconds\n",
                static_cast<long>(s.failure_seconds));
    dos_fprintf(f, "Number of retries: %d\n", s.dial_failures + s.retry_count);
    dos_fprintf(f, "Number of bytes sent: %ld %s\n", sent, row->sent_label);
    dos_fprintf(f, "Number of bytes received: %ld %s\n", received, row->received_label);
    dos_fprintf(f, "Number of busy signals: %d\n", s.busy_count);
    dos_fprintf(f, "Number of no tones: %d\n\n\n", s.no_tone_count);
    dos_fclose(f);
  }
  s.report_written = true;
  comm_hand_over_files();
}

void comm_tell_host() {
  CommSession& s = comm_session;
  if (s.host_told) return;
  s.host_told = true;
  const CommKindRow* row = row_of_task();
  std::string facts;
  auto add = [&facts](const char* name, const std::string& value) {
    std::string v;
    for (char c : value) v += c == '\n' || c == '\r' ? ' ' : c;
    facts += std::string(name) + "=" + v + "\n";
  };
  if (comm_network && comm_network->network_key) add("network", comm_network->network_key);
  if (node_config.mailbox_id[0]) add("mailbox", node_config.mailbox_id);
  if (s.sent_bytes > 0 && row->sent_file)
    add("sent", std::string(row->sent_file) + " " + std::to_string(s.sent_bytes));
  if (s.received_bytes > 0)
    add("received", std::string(row->final_name ? row->final_name : "mail_in.xxx") + " " +
                        std::to_string(s.received_bytes));
  add("dials", std::to_string(s.dials));
  add("retries", std::to_string(s.dial_failures + s.retry_count));
  add("seconds", std::to_string(s.succeeded ? s.success_seconds : s.failure_seconds));
  if (!s.cause.empty()) add("cause", s.cause);
  host_task_facts(task_context.taskId, facts.c_str());
}
