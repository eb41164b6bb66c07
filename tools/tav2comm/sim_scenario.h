// The scenario of the line and network simulator: what each dial attempt
// does, how fast data moves, where the mailboxes are, and where a line drops
// or a transfer is cut. The file format is described in README.md beside
// this header.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sim_sftp_settings.h"

enum SimDialResult {
  SIM_ANSWER,    // rings, then the far end answers
  SIM_NOANSWER,  // rings and never answers
  SIM_BUSY,
  SIM_NOTONE,
  SIM_ERROR,
  SIM_INVALID,
};

// A point in an attempt: the `index`-th send or receive transfer of the
// attempt (from 1) once `bytes` of it have gone through, or for SIM_AT_ONLINE
// `ms` after the line came up.
enum SimSide { SIM_AT_NONE, SIM_AT_SEND, SIM_AT_RECEIVE, SIM_AT_ONLINE };
struct SimPoint {
  SimSide side = SIM_AT_NONE;
  int index = 0;
  int64_t bytes = 0;
  int64_t ms = 0;
};

struct SimAttempt {
  SimDialResult result = SIM_ANSWER;
  int64_t answer_after_ms = 3000;  // ringing time before the answer
  SimPoint drop;                   // the line drops
  SimPoint abort;                  // the transfer there reports ABORT
  SimPoint error;                  // the send there reports ERROR (send side only)
};

struct SimScenario {
  int64_t dial_ms = 2000;              // from "dial" until the line rings or reports a failure
  int64_t turnaround_ms = 1000;        // from the end of a transmission to the network's answer
  int64_t send_rate = 960;             // bytes per second, node to network (0: at once)
  int64_t receive_rate = 960;          // bytes per second, network to node (0: at once)
  int status_delay_ms = 5;             // how long a "status" reply takes
  std::string network;                 // "corvo", "halden", "pelly" or "any"; empty: by the line
  std::string mailboxes = "network";   // directory of the network's mailboxes
  std::string mailbox;                 // the node's mailbox when a transmission names none
  std::string trace;                   // trace file; empty: "trace.log" in `mailboxes`
  bool deliver_after_data = true;      // a transmission without a mailbox command is answered too
  SimSftpSettings sftp;                // [sftp]: with a server, the mailboxes are on it
  SimAttempt dial;                     // every attempt without a section of its own
  std::map<int, SimAttempt> attempts;  // by attempt number, from 1
};

// Parses scenario text. Relative `mailboxes` and `trace` paths are taken from
// `base_dir`. Returns true, or false with a message naming the line.
bool sim_parse_scenario(const std::string& text, const std::string& base_dir, SimScenario* out,
                        std::string* error);

// Reads and parses a scenario file; relative paths are taken from its directory.
bool sim_load_scenario(const std::string& path, SimScenario* out, std::string* error);

// The attempt plan of dial number `n` (from 1).
const SimAttempt& sim_attempt(const SimScenario& sc, int n);
