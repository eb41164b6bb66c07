// The line and network simulator as a state machine.
//
// One SimEngine stands for one run of the comm engine: the line adapter, the
// line and the network's mailbox service behind it. It is driven only by the
// commands of the comm task, each with the time of the session clock, and
// answers each with the reply word a line adapter gives. Time moves the line
// and the transfers on: a dial rings and is answered, a file goes out at the
// line's rate, the network answers a request by sending what waits in the
// mailbox, and the scenario's drops, aborts and errors strike where it says.
//
// Files the task names ("sendfile", "recvfile") are found through a resolver
// that the caller provides; the mailboxes are kept by a store (sim_store.h):
// the local directory, or an SFTP server when the scenario names one. With
// SFTP the dial connects to the server, proves it and signs on; a server
// that does not answer leaves the line ringing, one that cannot be trusted
// or refuses the sign-on fails the dial with ERROR. A real server is a real
// network: the line comes up as soon as the sign-on succeeded and data
// moves at the server's speed; the scenario's line times and rates apply to
// the simulated network only (its drop, abort and error points to both).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim_network.h"
#include "sim_scenario.h"
#include "sim_store.h"

// Maps a file name of the task (relative to its current directory) onto a
// path; with for_create the file need not exist yet.
using SimResolveFn = bool (*)(void* ctx, const std::string& name, bool for_create,
                              std::string* path);

enum SimLine {
  SIM_LINE_IDLE,     // no call
  SIM_LINE_DIALING,  // dialled, no answer yet
  SIM_LINE_RINGING,
  SIM_LINE_ONLINE,
  SIM_LINE_FAILED,   // the dial failed; `line_word` says how
  SIM_LINE_DROPPED,  // the line went down during the call
};

enum SimState {
  SIM_X_NONE,     // nothing yet
  SIM_X_WAITING,  // receive: the network is about to answer
  SIM_X_ACTIVE,
  SIM_X_DONE,  // send: a file that leaves the transmission open went out
  SIM_X_EOF,   // send: the transmission is complete; receive: delivery complete
  SIM_X_ABORT,
  SIM_X_ERROR,  // send only: the file must be sent again
};

struct SimTransfer {
  SimState state = SIM_X_NONE;
  int index = 0;  // its number among the attempt's transfers of this side, from 1
  int64_t start_ms = 0;
  std::string name;         // send: the file name as given
  bool eof = false;         // send: the file ends the transmission
  std::string data;         // send: the file's contents
  int64_t bytes = 0;        // the bytes the transfer moves (send: data's size; receive: the
                            // waiting files', read from the store only when the delivery ends)
  std::string mailbox;      // receive: the identifier of the mailbox asked for; empty: none
  std::string mailbox_dir;  // receive: that mailbox as the store names it, once begun
  SimWaiting waiting;       // receive: the waiting files being delivered
};

struct SimEngine {
  const SimScenario* sc = nullptr;
  const SimNetwork* net = nullptr;  // the scenario's network, or "any"
  SimStore store;                   // the mailboxes; connected while the line is up
  bool real_network = false;        // the store is a real server (SFTP): the line has no
                                    // simulated dial time, ring, turnaround or rates; data
                                    // moves as fast as the server takes it
  SimResolveFn resolve = nullptr;
  void* resolve_ctx = nullptr;
  int64_t now_ms = 0;

  bool activated = false;
  bool stopped = false;                      // "stopcomm" arrived: the engine ends
  std::map<std::string, std::string> modes;  // "setmode" values by parameter
  std::string recvfile;

  int dials = 0;  // dial attempts in this network session (kept in dial.count)
  SimAttempt attempt;
  SimLine line = SIM_LINE_IDLE;
  int64_t line_ms = 0;  // when the line entered its state
  std::string line_word;

  SimTransfer send;
  std::vector<std::string> transmission;  // files of the open transmission
  SimTransfer receive;
  std::string session_mailbox;  // named by the last mailbox command of this call

  // Why the last dial failed or the line went down, in plain words naming
  // what to look at (never a secret); empty: nothing failed since the last
  // "dial". cause_hopeless: no retry can mend it (the server's key, the key
  // file, the sign-on), unlike a line fault.
  std::string cause;
  bool cause_hopeless = false;

  // A delivery an earlier call (or run) put on the node's disk whose waiting
  // files have not all moved to delivered/ yet (the receive journal of
  // sim_digest.h, in `mailboxes`): they are moved, never delivered again.
  bool received_unsettled = false;

  // Trace lines not yet taken, and the collapsing of repeated status polls.
  // A trace line shows the time of day now_ms + clock_offset_ms (local time).
  int64_t clock_offset_ms = 0;
  std::string trace;
  std::string recent[2];
  int repeats = 0;
  int64_t repeat_ms = 0;
};

// Starts an engine run at `now_ms` on the scenario's network and store
// (SFTP when sc->sftp names a server, else the local directory
// sc->mailboxes); only `clock_offset_ms` is kept from before. The dial count is read from
// dial.count in the mailboxes directory, which is created when missing, and
// the receive journal left by an earlier run is settled: a receive file cut
// within its append is cut back (the mail is delivered again), a whole one
// leaves its waiting files to be moved at the next delivery.
void sim_start(SimEngine* e, const SimScenario* sc, SimResolveFn resolve, void* ctx,
               int64_t now_ms);

// Answers one command. argv[0] is the command, argv[1..7] its arguments;
// case does not matter.
void sim_command(SimEngine* e, const char* const argv[8], int64_t now_ms, std::string& reply);

// Lets time run to `now_ms`: every line and transfer event due by then happens.
void sim_advance(SimEngine* e, int64_t now_ms);

// Ends the run: the line hangs up (the store's connection with it) and the
// trace is completed. Call it before the engine is dropped or started again.
void sim_finish(SimEngine* e, int64_t now_ms);

// Adds a line of the engine's own to the trace.
void sim_note(SimEngine* e, int64_t now_ms, const std::string& text);

// The trace lines written since the last call (each ends with "\n").
std::string sim_take_trace(SimEngine* e);
