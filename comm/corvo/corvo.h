// The Corvo network: its mailbox dialogue and exchange sequence, as the
// comm session code's network table.
#pragma once

#include "comm/comm.h"

extern const CommNetwork corvo_network;

// The steps of a corvo exchange (CommSession::step), named by what kind 1
// does at each. Kind 3 passes CORVO_SEND_REQUEST, CORVO_WAIT_REQUEST and
// CORVO_RECEIVE without commands. The receive kinds send the request, then
// run four receive steps from CORVO_SEND_DATA to CORVO_WAIT_END and pass
// CORVO_RECEIVE. A poll moves the step on by one when its transfer has
// finished (back by one on a send "ERROR").
enum : int16_t {
  CORVO_SEND_REQUEST = STEP_LINE_UP,  // "sendfile" "log.tmp" (kind 1: "NOEOF")
  CORVO_WAIT_REQUEST = 1,             // the send poll
  CORVO_SEND_DATA = 2,   // data set-up, "sendfile" "MAIL_OUT.NEW", then the receive poll
  CORVO_WAIT_DATA = 3,   // the send poll
  CORVO_SEND_END = 4,    // "sendfile" "blanks.tmp"
  CORVO_WAIT_END = 5,    // the send poll; reaching CORVO_RECEIVE means the mail went out
  CORVO_RECEIVE = 6,     // kind 1: the receive poll
  CORVO_STEPS_DONE = 7,  // this or any step not named ends the exchange
};

// "log.tmp" with the mailbox command line, "blanks.tmp" with the two blank
// lines that end a transmission.
bool corvo_write_command_files();

// One step of the exchange.
void corvo_run_step();
