// The mailbox store behind the simulated line: where the network keeps what
// the node sent and what waits for it. One table of operations, two
// backends chosen when the engine starts: the local directory
// (sim_store_local, the default) and an SFTP server (sim_store_sftp).
//
// Both keep a mailbox as a directory named by its identifier (found without
// regard to case) under the store's root:
//   <root>/<ID>/waiting/     mail for the node, delivered in name order
//   <root>/<ID>/delivered/   waiting files move here once the node has them
//   <root>/<ID>/filed/       what the node sent, one file per transmission
//                            ("0001.dat", "0002.dat", ...), never overwritten
//   <root>/<ID>/NNNN.dat.part  a transmission being written; renamed into
//                            filed/ only once all of it is there
//   <root>/<ID>/signon       the Halden network's credentials of the mailbox:
//                            one line "id;password" (the id without regard to case)
// Data that names no usable mailbox is filed under <root>/.unaddressed/.
//
// Every mail reaches the node at least once: a waiting file leaves waiting/
// only after the caller has its bytes safely on disk and says so
// (mark_delivered); a kill before that leaves it waiting, to be delivered
// once more.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_sftp_settings.h"

// What a dial found at the store's end.
enum SimStoreDial {
  SIM_STORE_UP,         // connected, the server proven and the engine signed on
  SIM_STORE_NO_ANSWER,  // nobody answered: refused, unreachable or timed out
  SIM_STORE_ERROR,      // an answer that cannot be trusted or used: host key, sign-on
};

// The waiting files of a mailbox that one delivery hands over, in name
// order, as collect_waiting listed them.
struct SimWaiting {
  std::vector<std::string> names;  // as fetch_waiting and mark_delivered take them back
  std::vector<int64_t> sizes;      // each file's size when listed
  int64_t bytes = 0;               // the sum of sizes
  std::vector<std::string> left;   // for the trace: why files stay waiting (over a cap)
};

// A file of a mailbox folder, as listed.
struct SimBoxFile {
  std::string name;
  int64_t mtime = 0;  // unix seconds
};

// Takes the next piece of a file being read.
using SimChunkFn = void (*)(void* ctx, const char* data, size_t n);

struct SimSftpConn;  // a live SFTP session (sim_store_sftp.cpp)

// The state of one store: which backend, and what it works on. Owned by the
// engine run; close() ends what it holds.
struct SimStore {
  const struct SimStoreOps* ops = nullptr;
  std::string root;             // local: the mailboxes directory
  SimSftpSettings sftp;         // sftp: the service
  SimSftpConn* conn = nullptr;  // sftp: the session while the line is up
  int64_t transfer_ms = -1;     // sftp: real milliseconds the last file_data or
                                // fetch_waiting took (for the trace); -1: not measured
};

struct SimStoreOps {
  const char* name;  // "local", "sftp"

  // The dial: reaches the store and proves both ends. Reads the settings;
  // sets up what the later slots use. On anything but SIM_STORE_UP *why says
  // what happened (never a secret) and nothing is left open or sent. May be
  // retried at once.
  SimStoreDial (*connect)(SimStore* s, std::string* why);

  // The line goes down: ends what connect set up. Never fails; nothing a
  // slot began stays half done in the mailboxes, except an unfinished
  // "NNNN.dat.part" (never seen as filed).
  void (*disconnect)(SimStore* s);

  // Whether the store can still be reached over what connect set up: a
  // local store always can; an SFTP session whose connection was lost cannot
  // (the line then drops). Reads the session only; changes nothing.
  bool (*connected)(const SimStore* s);

  // The mailbox of identifier `id` (sim_mailbox_id_ok): an existing
  // directory whose name matches without regard to case, else <root>/<id>.
  // Changes nothing. Returns the mailbox as the other slots take it; empty
  // when the store cannot be read (the line is down).
  std::string (*mailbox)(SimStore* s, const std::string& id);

  // Whether the sign-on `id`;`password` matches the mailbox's "signon" file.
  // Reads that file only; *why says why not (never the password). Retrying
  // gives the same answer.
  bool (*signon_accepted)(SimStore* s, const std::string& mailbox, const std::string& id,
                          const std::string& password, std::string* why);

  // Files `data` in the mailbox's "filed" folder (made when missing) under
  // the next free number, writing it as "NNNN.dat.part" first and renaming
  // it only when all of it is written and flushed. Returns how the filed
  // file is named for the trace, or empty with *error set: then nothing is
  // in filed/ (a ".part" may remain) and the caller must not take the data
  // as sent. Retrying files it under a new number.
  std::string (*file_data)(SimStore* s, const std::string& mailbox, const std::string& data,
                           std::string* error);

  // Lists the mailbox's waiting files (regular files whose names do not
  // begin with '.') in name order into *out, with their sizes. A store that
  // caps what a peer sends (sftp: max_waiting_names, max_mail_bytes) stops
  // reading the listing at its cap and leaves a file over the byte cap out;
  // out->left says which and why. Changes nothing; a failure leaves *out
  // empty with *error set. May be retried.
  bool (*collect_waiting)(SimStore* s, const std::string& mailbox, SimWaiting* out,
                          std::string* error);

  // Writes the contents of the waiting files `w` (from collect_waiting) one
  // after the other to the open descriptor fd, at its position; nothing is
  // held whole in memory. A file whose size is no longer the listed one
  // fails the fetch (it is being changed). Returns 0; -1 when a file cannot
  // be read from the store; or the errno of a failed write to fd. On a
  // failure *error says what and fd holds a part. fd stays the caller's;
  // nothing in the mailbox changes.
  int (*fetch_waiting)(SimStore* s, const std::string& mailbox, const SimWaiting& w, int fd,
                       std::string* error);

  // Moves the named waiting files (from collect_waiting) into "delivered"
  // (made when missing); a name already there gets a ".N" suffix, nothing is
  // overwritten. Call only once the node has their bytes on disk. A failure
  // stops at the first file that could not be moved: it and the files after
  // it stay waiting (they are delivered again next time), *error says which.
  bool (*mark_delivered)(SimStore* s, const std::string& mailbox,
                         const std::vector<std::string>& names, std::string* error);

  // The mailbox's own files beside its mail (sim_digest.h keeps its filed
  // index with them). list_files: the regular files of the mailbox folder
  // `folder` ("filed") with their times, in no order; a missing folder is
  // empty. read_file: the mailbox file `rel` ("filed.digests",
  // "filed/0001.dat") handed to fn in pieces; a missing one returns false
  // with *missing set. append_file: `text` appended to the mailbox file
  // `rel` (made when missing) and flushed where the store can; a failure may
  // leave a part of it. Each returns false with *error set when the store
  // fails; none changes anything else.
  bool (*list_files)(SimStore* s, const std::string& mailbox, const char* folder,
                     std::vector<SimBoxFile>* out, std::string* error);
  bool (*read_file)(SimStore* s, const std::string& mailbox, const std::string& rel, SimChunkFn fn,
                    void* ctx, bool* missing, std::string* error);
  bool (*append_file)(SimStore* s, const std::string& mailbox, const std::string& rel,
                      const std::string& text, std::string* error);
};

extern const SimStoreOps sim_store_local;
extern const SimStoreOps sim_store_sftp;

// Whether the credentials text of a mailbox (its "signon" file: one line
// "id;password", the id without regard to case) accepts `id`;`password`.
// When not, *why says so without naming the password. Both stores use it.
bool sim_signon_matches(const std::string& text, const std::string& id, const std::string& password,
                        std::string* why);

// The number a new transmission is filed under: one above the highest of the
// names given ("NNNN.dat" in filed/, "NNNN.dat.part" beside it).
int sim_next_filed_number(const std::vector<std::string>& names);

// "NNNN.dat" for number n.
std::string sim_filed_name(int n);

// Writes all `n` bytes at `data` to the open descriptor fd (short writes
// and EINTR retried), without flushing: 0, or the errno of what failed (EIO
// for a write that wrote nothing).
int sim_write_all(int fd, const char* data, size_t n);

// Writes all of `data` to the open descriptor fd (short writes and EINTR
// retried) and flushes it to the disk: 0, or the errno of what failed (EIO
// for a write that wrote nothing). fd stays the caller's, at the end of
// what was written.
int sim_write_flushed(int fd, const std::string& data);
