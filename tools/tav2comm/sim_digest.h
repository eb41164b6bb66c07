// What makes filing and delivery happen once: the digests of what a mailbox
// has filed, and the node's journal of a delivery under way.
//
// The filed index, "<mailbox>/filed.digests" beside "filed/" (in both
// stores): one text line per transmission filed,
//   "<sha256 hex> <bytes> <unix seconds filed> <NNNN.dat>\n"
// appended once the file is in filed/. A transmission whose bytes (same
// digest and length) the mailbox filed less than SIM_FILED_DIGEST_DAYS ago
// is answered as filed and not filed again. The index is a cache of filed/:
// before each look-up, every "NNNN.dat" numbered above the highest number
// the index knows is hashed and added (with its file's time), so that a
// kill between the rename into filed/ and the append, a torn last line or a
// lost index forgets nothing. Lines that cannot be read are passed over.
//
// The receive journal, "receive.journal" in the engine's own folder (the
// local mailboxes directory, on the node's disk), written and flushed before
// a delivery's bytes are appended to the receive file and removed once the
// waiting files have moved to delivered/:
//   "TAV2COMM RECEIVE 1\n" <state: "appending" or "appended"> "\n"
//   <receive file path> "\n" <size before> "\n" <size after> "\n"
//   <sha256 hex of the bytes appended> "\n" <mailbox> "\n"
//   then one waiting file name per line.
// It is written "appending" before the append and again "appended" once the
// append is on the disk. The next engine run reads it at its start: an
// "appended" journal, or an "appending" one whose receive file holds the
// whole append, means the node has that mail: its waiting files are only
// moved to delivered/ at the next delivery, never delivered again. A file
// cut short within the append is cut back to its old end, and the mail is
// delivered again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_store.h"

// How long a filed transmission's digest answers for its bytes.
constexpr int64_t SIM_FILED_DIGEST_DAYS = 30;

// SHA-256, streamed. Owned by the caller; end() gives the hex text once.
struct SimDigest {
  void* ctx = nullptr;
};
void sim_digest_begin(SimDigest* d);
void sim_digest_add(SimDigest* d, const char* data, size_t n);
std::string sim_digest_end(SimDigest* d);  // 64 lower-case hex digits; frees the state
std::string sim_digest_of(const std::string& data);

// What the filed index knows of one transmission.
struct SimFiledEntry {
  std::string digest;
  int64_t bytes = 0;
  int64_t filed_at = 0;  // unix seconds
  std::string name;      // "NNNN.dat"
};

// The filed index of `mailbox` brought up to date with its filed/ folder
// (see above): the entries in *out. Appends what it had to hash to the
// index. False with *error set when the store cannot be read.
bool sim_filed_index(SimStore* s, const std::string& mailbox, std::vector<SimFiledEntry>* out,
                     std::string* error);

// The entry of `entries` that answers for data of `digest` and `bytes` at
// time now (unix seconds), or null.
const SimFiledEntry* sim_filed_find(const std::vector<SimFiledEntry>& entries,
                                    const std::string& digest, int64_t bytes, int64_t now);

// Appends the line of `e` to the mailbox's index. False with *error set.
bool sim_filed_remember(SimStore* s, const std::string& mailbox, const SimFiledEntry& e,
                        std::string* error);

// The receive journal (see above).
struct SimReceiveJournal {
  bool appended = false;  // the state: the append is on the disk
  std::string file;       // the receive file's path on this machine
  int64_t before = 0, after = 0;
  std::string digest;   // of the bytes between before and after
  std::string mailbox;  // as the store names it
  std::vector<std::string> names;
};

// Writes the journal to `path` whole (a new file renamed into place) and
// flushes it: 0 or the errno of what failed.
int sim_journal_write(const std::string& path, const SimReceiveJournal& j);
// Reads it: false when there is none or it cannot be read whole.
bool sim_journal_read(const std::string& path, SimReceiveJournal* j);
// Whether the receive file holds the whole append the journal describes;
// when it holds part of it, *cut says so (the caller cuts it back).
bool sim_journal_appended(const SimReceiveJournal& j, bool* cut);
