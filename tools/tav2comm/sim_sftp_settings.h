// The settings of the SFTP mailbox service: where the server is, who the
// engine signs on as, the files that prove both sides, and the remote
// directory that holds the mailboxes. A scenario gives them in its [sftp]
// section; tavhost passes a task's [network NAME] section to the engine in
// the environment variable TAV2COMM_SFTP, one "key = value" line each.
#pragma once

#include <cstdint>
#include <string>

struct SimSftpSettings {
  std::string server;                  // host name or address; empty: no SFTP service
  int port = 22;                       // 1 to 65535
  std::string user;                    // the account on the server
  std::string key_file;                // the user's private key (no passphrase), Linux path
  std::string known_hosts;             // the known-hosts file the server's key is checked against
  std::string root;                    // remote directory of the mailboxes; empty: the login's
  int64_t connect_timeout_ms = 30000;  // for the connect and every later wait on the server
  bool accept_new_host_key = false;    // an unknown server key is added to known_hosts
                                       // (a changed one is refused all the same)
  // Caps on what the server sends: names read from one listing of a folder,
  // and the bytes of one waiting file. What lies beyond stays waiting.
  int64_t max_waiting_names = 10000;
  int64_t max_mail_bytes = int64_t(2) << 30;  // 2 GiB
};

// Sets the setting `key` (any letter case) from `value`. `base_dir`, when not
// empty, is the directory that relative key_file and known_hosts paths are
// taken from. Returns an empty string, or what is wrong with the value (the
// caller names the key).
std::string sim_sftp_setting(SimSftpSettings* s, const std::string& key, const std::string& value,
                             const std::string& base_dir);

// What a complete set lacks: an empty string when server, user, key_file and
// known_hosts are all given, else a sentence naming the first missing one.
std::string sim_sftp_settings_missing(const SimSftpSettings& s);

// Reads "key = value" lines (blank lines and lines beginning with ';' or '#'
// left out) into *s. Returns an empty string or what is wrong, with its line.
std::string sim_sftp_parse_lines(const std::string& text, SimSftpSettings* s);
