// tavhost's configuration: the product settings the host answers tasks with,
// the task table and the texts of the host's messages, read from one INI file
// (see sample.ini for every key).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One row of the task table.
struct HostTask {
  int16_t id = 0;             // [task N]: the task's identifier, word 8 of its command line
  std::string name;           // optional second name for `tavhost run`
  std::string program;        // one of host_task_programs, in lower case
  std::string nodeKey;        // host_get_node_key; empty: the task has no node
  std::string nodeDir;        // DOS path of the directory the task runs in
  int16_t unattended = 0;     // word 4
  int16_t audit = 0;          // word 10
  int16_t taskList = 0;       // word 3: above 0 runs the task as part of a task list
  int16_t pid = 0;            // word 7: process-id file number
  std::string session;        // word 5; default "tavhost"
  std::string kitDir;         // update: the kit directory, last word
  int32_t partnerRecord = 0;  // update: word 13
  bool isUpdate = false;      // kit_dir given: the update's command line
  std::string network;        // a comm task: the [network NAME] its engine reaches; empty: none
  int line = 0;               // the line of its [task N] header
  std::map<std::string, int> keyLines;  // the line of each key given, by key in lower case
};

// A [network NAME] section: where a comm task's engine keeps the network's
// mailboxes: `mailbox` (the node's own) and `mailboxes` (a local directory,
// a DOS path), and the SFTP mailbox service (keys as sim_sftp_settings.h
// reads them; key_file and known_hosts are DOS paths), complete whenever
// one of its keys is given. Each setting was checked when it was read.
struct HostNetwork {
  std::vector<std::pair<std::string, std::string>> settings;  // key, value, as in the file
  std::map<std::string, int> keyLines;  // the line of each key given, by key in lower case
};

// One host_query_path answer: six selectors, each a number or any ("*").
struct HostPathRule {
  int16_t selector[6] = {};
  bool any[6] = {};
  std::string path;
};

struct HostConfig {
  std::string productName = "TAV II";
  std::string productSecond = "";
  std::string keyPrefix = "TAV";
  std::string rootDir = "C:\\TAV\\";  // always ends with a backslash
  std::string drives;     // [drives] as a drive map "C=/srv/tav/c;D=/data"; empty: TAV_DRIVES
  std::string marker;     // word 1; default the host marker
  std::string log;        // DOS path of the host's log; default root + TAVHOST.LOG
  int startTimeout = 30;  // seconds a task has to announce itself
  int stopTimeout = 60;   // seconds a task has to end after a stop request
  std::map<int, int32_t> values;        // host_query_value by index
  std::vector<HostPathRule> paths;      // host_query_path, first match wins
  std::map<int, std::string> messages;  // texts of the host's messages by number
  std::vector<HostTask> tasks;
  std::map<std::string, HostNetwork> networks;  // by NAME in lower case
  // Where the settings were read, for messages that name FILE:LINE.
  std::string file;                     // the configuration's name as read
  std::map<char, int> driveLines;       // line of each drive letter (upper case) in [drives]
  int logLine = 0;                      // line of `log`; 0: the default log
  std::map<std::string, int> keyLines;  // line of each [host] key, by name in lower case
};

// The settings of the task's network as the comm engine takes them
// (TAV2COMM_SFTP: "key = value" lines, key_file and known_hosts as Linux
// paths through the drive map); empty when the task names no network. False
// with *error set when a path cannot be mapped.
bool host_network_settings(const HostConfig& config, const HostTask& task, std::string* text,
                           std::string* error);

// Where the task's network keeps its mail, as the comm engine takes it: the
// node's mailbox (TAV2COMM_MAILBOX: data that names no mailbox is filed in it
// and answered from it) and the directory of a local store as a Linux path
// (TAV2COMM_NETWORK); each empty when the [network NAME] section does not
// say. False with *error set when the directory cannot be mapped.
bool host_network_mailboxes(const HostConfig& config, const HostTask& task, std::string* mailbox,
                            std::string* mailboxes, std::string* error);

// Reads the file at linux_path into config (settings not in the file keep
// their defaults). On failure returns false with a message naming the file,
// line and key.
bool host_config_load(const char* linux_path, HostConfig& config, std::string& error);
// The same from text (name is used in messages).
bool host_config_parse(const char* text, const char* name, HostConfig& config, std::string& error);

// One entry of a drive map: the drive's letter as written and its Linux
// directory.
struct HostDrive {
  std::string letter;
  std::string dir;
};
// The entries of drive_map ("C=/srv/tav/c;A=/srv/tav/kits"), in order;
// entries without '=' are passed over (dos_set_drive_map refuses them).
// Reads nothing else.
std::vector<HostDrive> host_drive_entries(const std::string& drive_map);

// Before a run: every drive of drive_map ("C=/srv/tav/c;A=/srv/tav/kits";
// empty: C: is "/") is an existing directory, and the host's log (a DOS
// path, resolved through the drive map in use) can be appended to; it is
// created empty when missing. Returns false with a message naming the drive
// or the log and the system's reason.
bool host_check_run_files(const std::string& drive_map, const std::string& log, std::string& error);

// The task programs a [task N] may name: "corvo", "halden", "pelly",
// "update", "tarnwick", "bresol". tavhost starts them only from the
// programs' own folder (win_load_own_program).
extern const char* const host_task_programs[];
extern const int host_task_program_count;

// Empty when value (a program = setting) is one of host_task_programs by
// name alone, in any letter case; else why it is refused (a folder, drive or
// ending given, or another program). Reads TAVHOST_TEST_PROBE (the build's
// test task).
std::string host_task_program_check(const std::string& value);

// "FILE:LINE: " of the setting a message of host_check_run_files (or the
// host's "[drives]: ..." refusal) is about: the drive's line in [drives], or
// the line of `log`; empty when the configuration does not set it (the
// drive map came from TAV_DRIVES, the log is the default).
std::string host_config_where(const HostConfig& config, const std::string& error);

const HostTask* host_config_find_task(const HostConfig& config, const std::string& word);

// The host's text for a message number: the configuration's, else the
// built-in one, else "Message N".
std::string host_message_text(const HostConfig& config, int number);

// The built-in texts, number order.
struct HostMessageText {
  int number;
  const char* text;
};
extern const HostMessageText host_message_texts[];
extern const int host_message_text_count;

// The path answer for six selectors; empty when no rule matches.
std::string host_config_path(const HostConfig& config, const int16_t selector[6]);

// The settings that the task's program is known to need and that config
// does not give it (host values and paths, the task's node_key, the update's
// kit_dir), one readable line each ("value 0 (...) is not set in [values];
// ..."); empty when all are set or the program is not one of the six
// tasks. The program is named as in [task N] (any letter case, a path or
// ".exe" allowed).
std::vector<std::string> host_missing_settings(const HostConfig& config, const HostTask& task);
