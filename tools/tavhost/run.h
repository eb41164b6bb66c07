// A tavhost session: the host window, the host library served over the
// channels, and the tasks run one after another.
#pragma once

#include <string>
#include <vector>

#include "tools/tavhost/config.h"
#include "tools/tavhost/report.h"

// The command-line words 1 to 10 the host gives a task (and for the update
// utility words 11 to 13 and the kit directory last). position is the task's
// place in the run, from 1 (word 2); hostWindow the host window (word 9).
std::vector<std::string> host_task_words(const HostConfig& config, const HostTask& task,
                                         int position, uint16_t hostWindow);

// The words as one argument text, a word with blanks in double quotes.
std::string host_join_words(const std::vector<std::string>& words);

struct HostRunOptions {
  HostAnswerSource answers;
  std::string configPath;  // named in the log's line of the run's start
};

// The update utility's report of a kit that was not installed, or only in
// part: the run's outcome, not a passing error.
enum : int16_t { HOST_MESSAGE_KIT_NOT_INSTALLED = 366 };

// Exit status of tavhost.
enum : int {
  HOST_EXIT_OK = 0,
  HOST_EXIT_TASK_FAILED = 1,
  HOST_EXIT_USAGE = 2,
  HOST_EXIT_FATAL_REPORTED = 3,
  HOST_EXIT_KIT_NOT_INSTALLED = 4,
  HOST_EXIT_RUN_HELD = 5,    // another run holds the product (run_lock.h)
  HOST_EXIT_LOG_FAILED = 6,  // the host's log could not be written during the run
};

// The exit status of a run interrupted by the signal sig (SIGTERM, SIGINT):
// 128 + sig, as a shell reports a program the signal ended.
int host_interrupted_status(int sig);

// Runs the tasks named by words (task ids or names) one after another,
// warning before each of the host settings it is known to need and lacks
// (host_missing_settings). The run's start and end, each task's start and
// verdict, errors and warnings are also appended to the host's log; errors
// and warnings go to standard error, the rest to standard output. A first
// SIGINT or SIGTERM sends TM_STOP to the running task and starts no further
// one, a second sends TM_LISTABORT, a third ends the task and tavhost.
// Returns host_interrupted_status of the first such signal, else
// HOST_EXIT_TASK_FAILED when a task did not run to its TM_ENDED (not started,
// crashed, timed out, list aborted), else HOST_EXIT_KIT_NOT_INSTALLED when
// an update task reported that its kit was not installed or only in part
// (HOST_MESSAGE_KIT_NOT_INSTALLED), else HOST_EXIT_FATAL_REPORTED when a
// task reported a FATAL ERROR or ended with TM_ENDED and a non-zero exit
// status (a comm task whose exchange did not complete), else
// HOST_EXIT_LOG_FAILED when a block could not be appended to the log (a
// full disk: the tasks still run, the lost lines are on standard output),
// else HOST_EXIT_OK; HOST_EXIT_USAGE for an unknown task or no host window.
// Run as root, it says so first (standard error and the log).
int host_run(const HostConfig& config, const std::vector<std::string>& words,
             HostRunOptions& options);
