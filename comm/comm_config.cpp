// load_node_config: the node's settings from the system database and the
// host, checked before the engine is started.
#include <cstdio>
#include <cstring>
#include <string>

#include "comm/comm.h"
#include "comm/comm_db.h"
#include "framework/message.h"
#include "framework/task.h"
#include "framework/task_main.h"
#include "platform/dos/dos.h"
#include "platform/hostlib/hostlib.h"

namespace {

// The refusal of a task that cannot run at this node.
bool refuse() {
  // Leaves the database alone, so a caller that has already opened it must close it after this
  // returns.
  show_message(51, MSG_FATAL, 3, task_text, "Reconfigure or Reinstall this task at correct node!",
               0x1000);
  win_post_message(static_cast<Hwnd>(task_context.hostWindow), TM_ENDED,
                   static_cast<WParam>(task_context.taskId), win_make_lparam(1000, 10));
  // The result is fixed at false so that comm_load_node_config can end with "return refuse()".
  return false;
}

// Dial string, trace, idle limit, retries and dial attempts come as a group.
void take_group(const CommRecord& r) {
  NodeConfig& c = node_config;
  host_copy_text(c.dial_string, r.S43);
  c.trace_on = r.I19;
  c.receive_idle_limit = r.I20;
  c.max_retries = r.I21;
  c.max_dial_attempts = r.I22;
}

// For checks made once the database is open: reports the failure, closes the database and gives
// the false that the loader returns.
bool check_failed(int16_t number, const char* text1, const CommDb* db) {
  show_message(number, MSG_FATAL, 3, text1, nullptr, 0x1000);
  db->close();
  return false;
}

}  // namespace

// Adds a backslash only where node_dir lacks one: "C:\" gives "C:\name" and "C:\TAV" gives
// "C:\TAV\name". A result longer than size is cut, still terminated.
void comm_node_path(const char* name, char* out, int size) {
  const char* dir = node_config.node_dir;
  size_t n = strlen(dir);
  const char* sep = (n > 0 && dir[n - 1] == '\\') ? "" : "\\";
  snprintf(out, static_cast<size_t>(size), "%s%s%s", dir, sep, name);
}

// Judges by the last DOS error, so call it straight after the failed operation. False means the
// error was no refusal, and no message was shown.
bool comm_report_unwritable(const char* name) {
  if (!dos_refused(dos_last_errno())) return false;
  char path[HOST_PATH_SIZE + 16];
  comm_node_path(name, path, sizeof path);
  std::string why = dos_refusal_text(dos_last_errno());
  show_message(220, MSG_FATAL, 9, path, why.c_str(), 0x1000);
  return true;
}

DosFile* comm_open_node_file(const char* name, const char* mode, bool* refused) {
  // Without this, a refusal left from an earlier call could be reported for this file.
  dos_clear_errno();
  DosFile* f = dos_fopen(name, mode);
  bool r = !f && comm_report_unwritable(name);
  // A null file with *refused false failed for some other reason, which the caller must handle.
  // Callers that don't care pass null.
  if (refused) *refused = r;
  return f;
}

// Needs the dial string in place already, because a leading L is a switch and not part of the
// number: "L555" becomes "555" with the XMIT option set.
void comm_base_network_values(const CommRecord& network) {
  NodeConfig& c = node_config;
  c.adapter_select = network.I28 != 0;
  c.block4 = network.I23 != 0;
  if (c.dial_string[0] == 'L' || c.dial_string[0] == 'l') {
    // The old length, counted from the second character, takes in the terminating zero.
    memmove(c.dial_string, c.dial_string + 1, strlen(c.dial_string));
    host_copy_text(c.xmit_option, "XMIT=Y ");
  } else {
    c.xmit_option[0] = 0;
  }
  // An I24 of 90 leaves 30, and anything below 60 leaves 0 rather than wrapping round in the
  // unsigned field. comm_dial_status loads the result at the first ring, along with a 60000 ms
  // timer.
  c.answer_wait = network.I24 >= 60 ? static_cast<uint16_t>(network.I24 - 60) : 0;
}

void comm_base_line_values(const CommRecord&) {
  NodeConfig& c = node_config;
  // Values 1 and 2 are queried normally, 4 and 5 when adapter_select is set, so the network values
  // must be taken first.
  int16_t first = c.adapter_select ? 4 : 1;
  int32_t level = host_query_value(1, first, 0, 0);
  int32_t base = host_query_value(1, static_cast<int16_t>(first + 1), 0, 0);
  snprintf(c.int_level_text, sizeof c.int_level_text, "%ld", static_cast<long>(level));
  snprintf(c.base_addr_text, sizeof c.base_addr_text, "%ld", static_cast<long>(base));
}

void comm_user_network_values(const CommRecord& network) {
  NodeConfig& c = node_config;
  c.xmit_option[0] = 0;
  c.answer_wait = 0;
  host_copy_text(c.user_id, network.S42);
}

void comm_network_line_values(const CommRecord& network) {
  NodeConfig& c = node_config;
  c.adapter_select = false;
  comm_base_line_values(network);
  // S40 decides for both texts. If it is filled and S44 is empty, the base address ends up empty
  // and the loader stops with message 565.
  if (network.S40[0]) {
    host_copy_text(c.int_level_text, network.S40);
    host_copy_text(c.base_addr_text, network.S44);
  }
}

bool comm_load_node_config(Hwnd window) {
  NodeConfig& c = node_config;
  const CommNetwork& net = *comm_network;
  std::string cwd;
  // A path exactly as long as the buffer is refused too, as the terminator needs a byte.
  if (dos_get_cwd(cwd) != 0 || cwd.size() >= sizeof c.node_dir) {
    host_copy_text(c.node_dir, cwd.c_str());
    show_message(202, MSG_FATAL, 1, nullptr, c.node_dir, 0x1000);
    return false;
  }
  host_copy_text(c.node_dir, cwd.c_str());

  if (!task_attach(task_argc, task_argv, window, net.program_name, task_instance)) return refuse();
  show_message(100, MSG_STATUS, 0, net.report_name, "Bisync Mail Link", -1);

  CommRecord own;
  if (!host_get_node_key(task_context.taskId, own.S00)) return refuse();
  const CommDb* db = comm_db();
  // comm_db() is null in a build without the framework's database when no other table is set.
  if (!db || !db->open()) return refuse();
  // The record supplies the key and receives the result, so a read_key must finish with the key
  // before it overwrites S00.
  if (!db->read_key(own.S00, &own)) {
    refuse();
    db->close();
    return false;
  }
  c.task_kind = own.I26;
  // The group comes whole from one record. If the task's own record has a dial string, a zero idle
  // limit beside it is not filled from the network's record but fails below with 567.
  if (own.S43[0]) {
    take_group(own);
  } else {
    // Clears any earlier dial string, so that the test after the network read picks the network's
    // group.
    c.dial_string[0] = 0;
  }

  CommRecord network;
  if (!db->read_key(net.network_key, &network)) {
    refuse();
    db->close();
    return false;
  }
  host_copy_text(c.line_id, network.S03);
  if (!c.dial_string[0]) take_group(network);
  (net.take_network_values ? net.take_network_values : comm_base_network_values)(network);
  // Must follow the network step, which sets answer_wait.
  comm_session.answer_wait_left = c.answer_wait;
  host_copy_text(c.mailbox_id, network.S41);
  (net.take_line_values ? net.take_line_values : comm_base_line_values)(network);
  // Each part is bounded by its own buffer, so the joined text always fits.
  snprintf(c.engine_params, sizeof c.engine_params, "%.8s %.20s %.20s", c.line_id, c.int_level_text,
           c.base_addr_text);

  if (!c.int_level_text[0] || !c.base_addr_text[0]) {
    return check_failed(565, "Reconfigure this task", db);
  }
  // Also catches a dial string of just "L", which comm_base_network_values strips to nothing.
  if (!c.dial_string[0]) return check_failed(566, nullptr, db);
  if (c.receive_idle_limit == 0) return check_failed(567, nullptr, db);
  if (net.needs_mail_out && net.needs_mail_out(c.task_kind) && !dos_exists("mail_out.new")) {
    return check_failed(568, nullptr, db);
  }
  // No message is added here when the hook fails; only the database is closed.
  if (net.read_secrets && !net.read_secrets()) {
    db->close();
    return false;
  }
  db->close();
  return true;
}
