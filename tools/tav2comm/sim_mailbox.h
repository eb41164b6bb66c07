// The network side of the simulator: how a transmission from the node is
// read (its opening mailbox command and its data), and the mailbox
// directory that keeps what the node sent and what waits for it.
//
// A mailbox is a directory under the mailboxes root, named by its identifier
// (found without regard to case):
//   <root>/<ID>/waiting/    files waiting for the node; delivered in name order
//   <root>/<ID>/delivered/  waiting files move here once delivered completely
//   <root>/<ID>/filed/      what the node sent, one file per transmission
//                           ("0001.dat", "0002.dat", ...)
// Data that names no usable mailbox is filed under <root>/.unaddressed/filed/.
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

// Whether a sign-on matches the credentials of the mailbox in mailbox_dir
// (its file "signon": one line "id;password", the id without regard to
// case). When it does not, *why says so without naming the password.
bool sim_signon_accepted(const std::string& mailbox_dir, const std::string& id,
                         const std::string& password, std::string* why);

// A mailbox identifier usable as a directory name: 1 to 32 letters, digits,
// '-' or '_'.
bool sim_mailbox_id_ok(const std::string& id);

// The directory of mailbox `id` under `root`: an existing one whose name
// matches without regard to case, else root/id. An unusable id gives
// root/.unaddressed.
std::string sim_mailbox_dir(const std::string& root, const std::string& id);

// Files `data` in the mailbox's "filed" folder under the next free number.
// Returns the file's path, or empty with `error` set.
std::string sim_file_data(const std::string& mailbox_dir, const std::string& data,
                          std::string* error);

// The files waiting in a mailbox, in name order, with their contents.
struct SimWaiting {
  std::vector<std::string> paths;
  std::string data;
};
bool sim_collect_waiting(const std::string& mailbox_dir, SimWaiting* out, std::string* error);

// Moves delivered files from "waiting" to "delivered" (an existing name there
// gets a ".N" suffix, nothing is overwritten).
bool sim_mark_delivered(const std::string& mailbox_dir, const std::vector<std::string>& paths,
                        std::string* error);
