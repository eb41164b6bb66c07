// The Pelly network: its header record, its exchange sequence and its rules
// for the receive poll, the attempt and the report, as the comm session
// code's network table.
#pragma once

#include "comm/comm.h"

extern const CommNetwork pelly_network;

// The steps of a pelly exchange (CommSession::step). Kind 1 sends its data
// and then the blank record, kind 2 its header; other kinds send nothing and
// only receive. A poll moves the step on by one when its transfer has
// finished (back by one on a send "ERROR").
enum : int16_t {
  PELLY_LINE_UP = STEP_LINE_UP,  // nothing yet
  PELLY_SEND = 1,                // the send set-up, "sendfile" "mail_out.new" or "log.tmp"
  PELLY_WAIT_SEND = 2,           // the send poll
  PELLY_SEND_END = 3,            // kind 1: "sendfile" "blanks.tmp", the send poll, the receive poll
  PELLY_RECEIVE = 4,             // the receive poll; kinds 1 and 2 have sent all they send
  PELLY_STEPS_DONE = 5,          // this or any step not named ends the exchange
};

// At task start: kind 2 writes the header record into "log.tmp", kind 1 the blank record that ends
// its data into "blanks.tmp". A file that cannot be made is left out; a
// link in its place ends the task (false, reported). A "mail_in.xxx" left
// from an earlier run is kept: it is mail received.
bool pelly_write_command_files();

// The set-up commands and the dial, in the Pelly network's order.
void pelly_line_setup();

// One step of the exchange.
void pelly_run_step();

// The receive poll: a lost line ends the exchange without judging the attempt.
void pelly_poll_receive();

// Closes the open attempt. An attempt that did not fail and received
// nothing (no or an empty "mail_in.xxx") met an empty mailbox: it counts as
// complete once its own send went out, whatever the progress bits say. A
// failed attempt is never complete.
void pelly_close_attempt();
