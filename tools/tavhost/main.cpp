// tavhost: plays the product's host for the tasks on Linux.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/win/clock.h"
#include "platform/win/win.h"
#include "tools/tavhost/config.h"
#include "tools/tavhost/report.h"
#include "tools/tavhost/run.h"

namespace {

const char help_text[] =
    "usage: tavhost [--config FILE] [--answers LIST] run TASK...\n"
    "       tavhost [--config FILE] messages\n"
    "       tavhost --help\n"
    "\n"
    "tavhost plays the product's host: it starts tasks with the host's command\n"
    "line, answers their host library calls, shows and logs their reports and\n"
    "answers their message boxes.\n"
    "\n"
    "Commands:\n"
    "  run TASK...   Starts the tasks one after another, each in its node\n"
    "                directory, and follows each until it ends. TASK is a task\n"
    "                id or a task's name from the configuration. Every report is\n"
    "                printed and appended to the host's log; visible task windows\n"
    "                are printed as they change.\n"
    "  messages      Lists the host's message texts (built-in and configured).\n"
    "\n"
    "Options:\n"
    "  --config FILE   The configuration (default: $TAVHOST_CONFIG, else\n"
    "                  ./tavhost.ini).\n"
    "  --answers LIST  Answers for message boxes, used in order: ok, cancel,\n"
    "                  abort, retry, ignore, yes, no or 1 to 7, separated by\n"
    "                  commas (default: $TAV_ANSWERS). When the list is used up\n"
    "                  a box is asked on the terminal, or without one gets its\n"
    "                  default button.\n"
    "\n"
    "Boxes: inside a task list (task_list above 0) warnings and errors offer OK\n"
    "and Cancel and a fatal error offers OK; a fatal error there answered OK or\n"
    "Cancel, or shown to an unattended task, aborts the task list (answer 0x605):\n"
    "no further task is started.\n"
    "\n"
    "Ctrl-C (or SIGTERM) sends TM_STOP to the running task; a second one sends\n"
    "TM_LISTABORT and starts no further task; a third ends the task and leaves.\n"
    "\n"
    "Exit status: 0 when every task ended with TM_ENDED; 1 when a task could not\n"
    "be started, crashed, did not announce itself within start_timeout, did not\n"
    "end within stop_timeout of a stop request, ended without TM_ENDED or was\n"
    "not started because the list was aborted; 2 for a\n"
    "usage or configuration error; 130 after the third Ctrl-C.\n"
    "\n"
    "Configuration (INI; see sample.ini beside the sources):\n"
    "  [host]      product_name, product_second, key_prefix, root_dir (DOS path,\n"
    "              ending with a backslash), marker (word 1 of the command line),\n"
    "              log (DOS path of the host's log; default root_dir TAVHOST.LOG),\n"
    "              start_timeout (seconds, default 30), stop_timeout (seconds a\n"
    "              task has to end after TM_STOP; default 60)\n"
    "  [drives]    one line per drive: C = /srv/tav/c (default: $TAV_DRIVES)\n"
    "  [values]    host_query_value answers by index: 0 = 3\n"
    "  [paths]     host_query_path answers by the six selectors, * for any:\n"
    "              1,-1,*,0,1,0 = C:\\TAV\\IBM (first match wins)\n"
    "  [messages]  texts of the host's messages by number: 102 = ...\n"
    "  [task N]    one task with task id N: program (a program beside tavhost\n"
    "              or on PATH), name, node_key, node_dir (DOS path), unattended,\n"
    "              audit, task_list, pid, session, and for the update utility\n"
    "              kit_dir and partner_record\n"
    "\n"
    "Command line of a task: marker, position in the run, task_list,\n"
    "unattended, session, 0, pid, task id, host window, audit; the update\n"
    "utility (kit_dir set) gets 0, 0, partner_record and kit_dir after them.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string config_path;
  const char* answers = getenv("TAV_ANSWERS");
  std::string answers_text = answers ? answers : "";
  int i = 1;
  for (; i < argc; i++) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      fputs(help_text, stdout);
      return 0;
    }
    if (!strcmp(argv[i], "--config") && i + 1 < argc) {
      config_path = argv[++i];
    } else if (!strncmp(argv[i], "--config=", 9)) {
      config_path = argv[i] + 9;
    } else if (!strcmp(argv[i], "--answers") && i + 1 < argc) {
      answers_text = argv[++i];
    } else if (!strncmp(argv[i], "--answers=", 10)) {
      answers_text = argv[i] + 10;
    } else if (argv[i][0] == '-') {
      fprintf(stderr, "tavhost: unknown option %s (see tavhost --help)\n", argv[i]);
      return HOST_EXIT_USAGE;
    } else {
      break;
    }
  }
  if (i >= argc) {
    fputs("tavhost: no command given (see tavhost --help)\n", stderr);
    return HOST_EXIT_USAGE;
  }
  std::string command = argv[i++];
  if (command != "run" && command != "messages") {
    fprintf(stderr, "tavhost: unknown command %s (see tavhost --help)\n", command.c_str());
    return HOST_EXIT_USAGE;
  }
  if (config_path.empty()) {
    const char* env = getenv("TAVHOST_CONFIG");
    config_path = env && *env ? env : "tavhost.ini";
  }
  HostConfig config;
  std::string error;
  if (!host_config_load(config_path.c_str(), config, error)) {
    fprintf(stderr, "tavhost: %s\n", error.c_str());
    return HOST_EXIT_USAGE;
  }
  if (command == "messages") {
    std::vector<int> numbers;
    for (int k = 0; k < host_message_text_count; k++)
      numbers.push_back(host_message_texts[k].number);
    for (const auto& m : config.messages) numbers.push_back(m.first);
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    for (int n : numbers) printf("%3d  %s\n", n, host_message_text(config, n).c_str());
    return 0;
  }
  if (i >= argc) {
    fputs("tavhost: run needs at least one task (see tavhost --help)\n", stderr);
    return HOST_EXIT_USAGE;
  }
  std::vector<std::string> tasks(argv + i, argv + argc);

  HostRunOptions options;
  if (!answers_text.empty() &&
      !host_parse_answers(answers_text.c_str(), options.answers.queue, error)) {
    fprintf(stderr, "tavhost: --answers: %s\n", error.c_str());
    return HOST_EXIT_USAGE;
  }
  // Boxes of the tasks are answered here, not from a script of their own.
  unsetenv("TAV_ANSWERS");
  if (!config.drives.empty()) {
    setenv("TAV_DRIVES", config.drives.c_str(), 1);
    if (dos_set_drive_map(config.drives.c_str()) != 0) {
      fprintf(stderr, "tavhost: [drives]: not a usable drive map: %s\n", config.drives.c_str());
      return HOST_EXIT_USAGE;
    }
  } else if (dos_init() != 0) {
    fputs("tavhost: TAV_DRIVES is not a usable drive map\n", stderr);
    return HOST_EXIT_USAGE;
  }
  if (isatty(STDIN_FILENO)) options.answers.in = stdin;
  options.answers.out = stdout;
  win_init("tavhost", argc, argv);
  // The host waits in plain real time (its time limits are the user's),
  // whatever clock the tasks run on.
  if (clock_mode() != CLOCK_MODE_REAL || clock_scale() != 1.0) clock_set_real(1.0);
  return host_run(config, tasks, options);
}
