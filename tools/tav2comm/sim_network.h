// The simulated networks and what sets each apart.
//
// Each network reads its own mailbox commands at the opening of a
// transmission; an opening of another network's is an unknown command to it.
// The Corvo network reads "$$" command lines, the Halden network "/$NETCMD"
// lines, the Pelly network an "*HDR" header record, and wants outgoing data
// closed by a blank record. The network "any" reads every opening; it is the
// one in use when neither the scenario nor the task's line names another.
#pragma once

#include <string>

// Openings of a transmission, as bits of SimNetwork::openings.
enum : unsigned {
  SIM_OPEN_DOLLAR = 1,  // "$$REQUEST", "$$REQ", "$$ADD" (and unknown "$$" lines)
  SIM_OPEN_NETCMD = 2,  // "/$NETCMD" lines, the sign-on and the mailbox line after it
  SIM_OPEN_HEADER = 4,  // an "*HDR" header record of up to 80 characters
  SIM_OPEN_ALL = 7,
};

struct SimNetwork {
  const char* name;      // as a scenario names it: "corvo", "halden", "pelly", "any"
  unsigned openings;     // the openings it reads (SIM_OPEN_...)
  bool blank_ends_data;  // data counts only when a blank record follows it: data without
                         // one is neither filed nor answered, and a transmission that
                         // carries no command and no data (a blank record alone) gets no
                         // answer
  bool checks_signon;    // a sign-on must match its mailbox's credentials (the file
                         // "signon" of the mailbox: one line "id;password"); a wrong one,
                         // or one for a mailbox without credentials, is refused and the
                         // network drops the line
};

// The network of that name (without regard to case); nullptr when there is none.
const SimNetwork* sim_network_named(const std::string& name);

// The network a task's line belongs to: the line id, the first word of the
// engine parameters (the network record's line), beginning with "CORVO",
// "HALDEN" or "PELLY" (without regard to case); otherwise "any". Never null.
const SimNetwork* sim_network_of_line(const std::string& engine_params);
