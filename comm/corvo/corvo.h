// The Corvo network: its mailbox dialogue and exchange sequence, as the
// comm session code's network table.
#pragma once

#include "comm/comm.h"

extern const CommNetwork corvo_network;

// "log.tmp" with the mailbox command line, "blanks.tmp" with the two blank
// lines that end a transmission.
void corvo_write_command_files();

// One step of the exchange.
void corvo_run_step();
