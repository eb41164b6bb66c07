// `tavhost check`: what a night needs, looked at without running a task.
#pragma once

#include <string>
#include <vector>

#include "tools/tavhost/config.h"

// One thing the night would trip on: where (FILE:LINE, or a file's name)
// and what is wrong and what to do, as one line.
struct HostCheckProblem {
  std::string where;
  std::string what;
};

struct HostCheckOptions {
  bool network = false;            // also dial each SFTP server of the tasks checked
  std::vector<std::string> tasks;  // task ids or names; empty: every task
};

// Checks, for the tasks of options (config read from config_name, its
// drive map in use): every drive, the log, and per task its program (in
// the task programs' own folder), the host settings it needs, its node
// directory, its node's record and its network's record in the system
// database, the sign-on file (halden), the key and known-hosts files of its
// network (a regular file of this user, the key and sign-on readable by
// their owner only, the known hosts writable by the owner only) and with
// options.network that the server answers with the pinned host key and
// takes the key. Opens the system database shared and reads it; writes
// nothing (a server's new key is never added). Appends each problem to
// *problems; an unknown task is a problem too.
void host_check(const HostConfig& config, const std::string& config_name,
                const HostCheckOptions& options, std::vector<HostCheckProblem>* problems);

// `tavhost --config FILE check [--network] [TASK...]` with the words after
// "check": prints each problem ("tavhost: check: WHERE: WHAT") on standard
// error and a last line on standard output. Returns 0 when there is none,
// 2 otherwise (and for a usage error).
int host_check_main(const HostConfig& config, const std::string& config_name,
                    const std::vector<std::string>& words);
