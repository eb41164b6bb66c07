// The network side of the simulator: how a transmission from the node is
// read (its opening mailbox command and its data), and which mailbox
// identifiers are usable. The mailboxes themselves are kept by the store
// (sim_store.h).
#pragma once

#include <string>
#include <vector>

#include "sim_network.h"

enum SimCommand {
  SIM_CMD_NONE,     // no mailbox command: plain data
  SIM_CMD_REQUEST,  // "$$REQUEST ID=..." or "$$REQ ID=...": deliver the mailbox
  SIM_CMD_ADD,      // "$$ADD ID=...": file the data, deliver nothing
  SIM_CMD_SIGNON,   // "/$NETCMD SIGNON id;password" and the mailbox line after it
  SIM_CMD_HEADER,   // "*HDR" mailbox "/" user: deliver the mailbox
  SIM_CMD_UNKNOWN,  // a command line, or an opening of another network, this network does not know
};

struct SimTransmission {
  SimCommand command = SIM_CMD_NONE;
  std::string mailbox;           // as named by the command; empty when none
  std::string signon_id;         // SIM_CMD_SIGNON only
  std::string signon_password;   // SIM_CMD_SIGNON only; compared, never traced or filed
  std::string verb;              // first word of the command line, for the trace
  std::string data;              // the files after the command, blank-only files left out
  bool closed_by_blank = false;  // its last file, not its first, holds only blanks and line ends
};

// Reads one transmission, given the contents of its files in the order sent,
// knowing the openings `openings` (SIM_OPEN_...); any other opening is read
// as an unknown command line.
SimTransmission sim_read_transmission(const std::vector<std::string>& files,
                                      unsigned openings = SIM_OPEN_ALL);

// A mailbox identifier usable as a directory name: 1 to 32 letters, digits,
// '-' or '_'.
bool sim_mailbox_id_ok(const std::string& id);
