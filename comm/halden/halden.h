// The Halden network: "/$NETCMD" commands with a sign-on, its exchange
// sequence and polls, as the comm session code's network table.
#pragma once

#include <string>

#include "comm/comm.h"

extern const CommNetwork halden_network;

// The steps of a halden exchange (CommSession::step), named by what kind 1
// does at each. Kind 2 (and any kind but 1) sends "log2.tmp" at
// HALDEN_SEND_DATA, receives at HALDEN_SEND_END and passes HALDEN_WAIT_END
// and HALDEN_LAST_RECEIVE. A poll moves the step on by one when its transfer has
// finished (back by one on a send "ERROR").
enum : int16_t {
  HALDEN_SEND_SIGNON = STEP_LINE_UP,  // "sendfile" "log.tmp"
  HALDEN_WAIT_SIGNON = 1,             // the send poll
  HALDEN_FIRST_RECEIVE = 2,           // the terminator, then the receive poll
  HALDEN_SEND_DATA = 3,               // "sendfile" "mail_out.new" "noeof"
  HALDEN_WAIT_DATA = 4,               // the send poll
  HALDEN_SEND_END = 5,                // "sendfile" "log2.tmp"
  HALDEN_WAIT_END = 6,      // the send poll; reaching HALDEN_LAST_RECEIVE means the mail went out
  HALDEN_LAST_RECEIVE = 7,  // the terminator, then the receive poll
  HALDEN_STEPS_DONE = 8,    // this or any step not named ends the exchange
};

// The sign-on file's name when the host names no directory for it: it lives
// in the node directory.
constexpr const char* HALDEN_SIGNON_FILE = "halden.sgn";

// The DOS path of the operator's sign-on file: the directory the host gives
// for the selectors 1, -1, taskId, 0, 2, 0, else the node directory, with
// HALDEN_SIGNON_FILE. Reads task_context and node_config.
std::string halden_signon_path();

// The sign-on, read from the operator's file. The password is kept only
// until "log.tmp" has been written.
struct HaldenSignon {
  char id[9];        // 8 letters and digits
  char password[8];  // 3 letters, "*", 3 letters
};

// Reads and checks the sign-on file at the DOS path `path` into *out. The
// file is opened in its directory without following a link
// (dos_open_inside) and checked on the handle that is read: it must be a
// regular file (no link) owned by the user the task runs as, with no
// access for group or others, and hold exactly the lines "id = ..." and
// "password = ..." (blank lines and lines beginning with "#" or ";" aside).
// Returns an empty text on success, else what is wrong (never the
// password); *out is then zeroed.
std::string halden_read_signon_file(const char* path, HaldenSignon* out);

// The network table's read_secrets: the sign-on file, or message 565 with
// the reason and false.
bool halden_read_secrets();

// "log.tmp" (the profile, the sign-on and the mailbox line; readable by its
// owner only) and "log2.tmp" (the blank line that ends a transmission). The
// password is wiped from memory afterwards.
bool halden_write_command_files();

// Removes "log.tmp" (it carries the sign-on) when the session ends.
void halden_session_ended();

// One step of the exchange, and halden's polls.
void halden_run_step();
void halden_poll_dial();
void halden_poll_send();
void halden_poll_receive();
