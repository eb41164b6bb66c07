// The record of a night: one summary line per task in the host's log, and
// the night file beside the log.
//
// The night file (the log's name with its extension replaced by ".JSL":
// C:\TAV\TAVHOST.LOG -> C:\TAV\TAVHOST.JSL) is UTF-8 text of one JSON object
// per line, appended only. Each line is written whole with one write and
// flushed to the disk (fdatasync) when the task it describes has ended, so
// that a night killed at any point keeps every line of the tasks that ended
// and at most loses the line being written (a reader skips a last line cut
// short). Two runs at once append whole lines of their own; their "run"
// values tell them apart. Every object has "schema" (NIGHT_SCHEMA), "type"
// ("task" or "run"), "run" (the run's start time in ISO 8601 with offset, a
// "/" and the host's process id) and "night" (the task words given to
// `tavhost run`). A task object says what one task did; the run object,
// written when the run ends (missing for a run that was killed), closes it.
// The members of each are those of night_task_json and night_run_json,
// described in tavhost.ini(5).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

inline constexpr int NIGHT_SCHEMA = 1;

// A file the task sent or received.
struct NightFile {
  std::string name;
  int64_t bytes = 0;
};

// What a task did, as the host gathers it: from its configuration, from
// what it saw (start, end, reports, exit) and from the task's own facts
// (host_task_facts).
struct NightTask {
  int index = 0;  // position in the run, from 1
  int id = 0;     // [task N]
  std::string program;
  std::string node;     // node key; empty: none
  std::string dir;      // node directory (DOS path); empty: none
  std::string network;  // network record key or [network NAME]; empty: none
  std::string mailbox;
  time_t start = 0, end = 0;
  double seconds = 0;   // the task's run, start to end
  std::string outcome;  // "ok", "quiet", "failed", "partial", "stopped", "killed"
  int exit = -1;        // the task's exit status; -1: none known
  int message = 0;      // number of its first FATAL ERROR (else ERROR) report; 0: none
  std::string reason;   // plain words of the cause when not ok
  std::vector<NightFile> sent, received;
  bool comm = false;  // the task gave comm facts (dials, ...)
  int dials = 0, retries = 0;
  int64_t session_seconds = -1;  // the comm task's last attempt; -1: none
  bool update = false;           // the task gave update facts
  std::string kit;
  int nodes_added = 0, nodes_changed = 0, nodes_deleted = 0;
  int files_installed = 0, files_passed_over = 0;
  std::vector<std::string> passed_over;
  int statements = -1;  // JCL statements written; -1: not a JCL task
  std::string cause;    // the task's own cause (fact "cause")
};

// Takes the facts of host_task_facts ("name=value" lines) into t; names it
// does not know are skipped.
void night_take_facts(const std::string& facts, NightTask* t);

// The time as ISO 8601 with the local offset: "2027-01-05T03:00:00+01:00".
std::string night_iso_time(time_t when);

// The night file's DOS path for the log's DOS path.
std::string night_file_path(const std::string& log);

// The summary line of a task for the log (without "tavhost: " or a time):
// "summary of task 1 (corvo): outcome ok; node CORVO00200 at C:\TAV\CORVO;
// network CORVO00100, mailbox ABC; sent 1 file, 120 bytes; ...".
std::string night_summary_line(const NightTask& t);

// The night file's lines (without a line end) for a task and for the run's
// end. run is the run's id, night the task words.
std::string night_task_json(const NightTask& t, const std::string& run, const std::string& night);
// signal: 0 when none stopped the run.
std::string night_run_json(const std::string& run, const std::string& night, time_t start,
                           time_t end, double seconds, int exit, int signal, int tasks);

// Appends line and a line end to the file at dos_path in one write, then
// flushes it to the disk. The file is opened as every file below a drive
// (dos.h: never through a link, a regular file with one link) and made when
// missing (0640 under the host's umask). False with *error naming the file
// and the reason.
bool night_append(const std::string& dos_path, const std::string& line, std::string* error);
