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
    "Usage: tavhost [--config FILE] [--answers LIST] run TASK...\n"
    "  or:  tavhost [--config FILE] messages\n"
    "  or:  tavhost --help | --help-config\n"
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
    "                are printed as they change. Before a task starts, a warning\n"
    "                names each setting the task is known to need that the\n"
    "                configuration lacks: a host value or path, its node_key,\n"
    "                the update's kit_dir.\n"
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
    "  --help-config   Describes every section and key of the configuration.\n"
    "\n"
    "Boxes: inside a task list (task_list above 0) warnings and errors offer OK\n"
    "and Cancel and a fatal error offers OK; a fatal error there answered OK or\n"
    "Cancel, or shown to an unattended task, aborts the task list (answer 0x605):\n"
    "no further task is started.\n"
    "\n"
    "Ctrl-C (or SIGTERM) sends TM_STOP to the running task; a second one sends\n"
    "TM_LISTABORT and starts no further task; a third ends the task and leaves.\n"
    "\n"
    "Task programs: a task's program is looked for beside tavhost, then in the\n"
    "task programs' folder of an installed tavhost (PREFIX/libexec/tav2 for\n"
    "PREFIX/bin/tavhost), in $TAV_BIN_DIR and on PATH.\n"
    "\n"
    "Files (installed with the prefix /usr):\n"
    "  /etc/tav2/tavhost.ini      a usual place for the configuration, copied\n"
    "                             from the sample (see tavhost.ini(5))\n"
    "  /usr/libexec/tav2          the task programs\n"
    "  /usr/share/tav2            sample.ini, sample-nodes.jsonl (a system\n"
    "                             database that fits it, for tavdb load) and\n"
    "                             messages/e.jsonl (the message file's source)\n"
    "  /usr/share/doc/tav2/examples\n"
    "                             tav2-nightly.service and .timer: a nightly\n"
    "                             run from systemd, failed by the status below\n"
    "\n"
    "Exit status:\n"
    "  0    every task ended with TM_ENDED and none reported a fatal error\n"
    "  1    a task could not be started, crashed, did not announce itself within\n"
    "       start_timeout, did not end within stop_timeout of a stop request,\n"
    "       ended without TM_ENDED or was not started because the list was\n"
    "       aborted\n"
    "  2    a usage or configuration error\n"
    "  3    every task ended, but a task reported a FATAL ERROR (a failed\n"
    "       exchange, a missing system database or record, ...)\n"
    "  4    every task ended, but an update task did not install its kit, or\n"
    "       installed it only in part (its report 366 says why)\n"
    "  130  after the third Ctrl-C\n";

const char config_help_text[] =
    "Usage: tavhost --config FILE run TASK...\n"
    "\n"
    "The configuration of tavhost is one INI file: the product settings that the\n"
    "host answers its tasks with, the drive map, the task table and the texts of\n"
    "the host's messages. Comments begin with ; or # at the start of a line, or\n"
    "with \" ;\" after a value. Section and key names are compared without regard\n"
    "to case; an unknown section or key is an error (exit status 2). The sample\n"
    "sample.ini (installed in PREFIX/share/tav2) sets every key.\n"
    "\n"
    "[host]:\n"
    "  product_name    the product's name, at most 49 characters (default\n"
    "                  TAV II); the update utility shows it\n"
    "  product_second  the product's second text, at most 7 characters\n"
    "  key_prefix      put in front of System00100 to form the key of the system\n"
    "                  control record; at most 7 characters (default TAV)\n"
    "  root_dir        the product's root directory, a DOS path (default C:\\TAV\\);\n"
    "                  it holds SYSTEM\\S.TAV and the message file SYSTEM\\e.tav\n"
    "  marker          word 1 of every command line (default TV); the tasks\n"
    "                  refuse any other (message 102)\n"
    "  log             the host's log, a DOS path (default root_dir TAVHOST.LOG):\n"
    "                  every report of every task is appended to it as a block\n"
    "  start_timeout   seconds a task has to announce itself (default 30)\n"
    "  stop_timeout    seconds a task has to end after a stop request (default 60)\n"
    "\n"
    "[drives]:\n"
    "  LETTER = DIR    the DOS drive LETTER is the Linux directory DIR, one line\n"
    "                  per drive (C = /srv/tav/c). Without the section\n"
    "                  $TAV_DRIVES is used (C=/srv/tav/c;A=/srv/tav/kits); without\n"
    "                  either, C: is /.\n"
    "\n"
    "[values]:\n"
    "  INDEX = NUMBER  the answers to host_query_value. The comm tasks corvo,\n"
    "                  halden and pelly ask for 0, the default number of archive\n"
    "                  generations (without it they report 315, archive nothing\n"
    "                  and leave the received mail in mail_in.xxx), and for 1 and\n"
    "                  2, the line adapter's interrupt level and base address\n"
    "                  (corvo asks for 4 and 5 instead when its network record\n"
    "                  selects the second adapter). An index not set answers 0.\n"
    "\n"
    "[paths]:\n"
    "  SELECTORS = DIR  the answers to host_query_path by its six selectors,\n"
    "                   SELECTORS six numbers or * (any) separated by commas;\n"
    "                   the first matching line wins. bresol asks\n"
    "                   1,-1,TASK_ID,0,1,0 for the directory of its bresol.tmp;\n"
    "                   halden asks 1,-1,TASK_ID,0,2,0 for the directory of its\n"
    "                   sign-on file halden.sgn (without an answer it reads it\n"
    "                   from its node directory).\n"
    "\n"
    "[messages]:\n"
    "  NUMBER = TEXT   replaces the host's text of message NUMBER (0 to 599);\n"
    "                  tavhost messages lists them all.\n"
    "\n"
    "[task N], one per task, N its task id from 1 to 32767 (word 8):\n"
    "  program         the task's program, the one key a task needs: corvo,\n"
    "                  halden, pelly, update, tarnwick or bresol (tavhost(1) says\n"
    "                  where it is looked for)\n"
    "  name            a second name for tavhost run (one word)\n"
    "  node_key        the key of the task's node in the system database\n"
    "                  (host_get_node_key); without it the task has no node: the\n"
    "                  comm tasks refuse to run and tarnwick writes nothing\n"
    "  node_dir        the DOS directory the task runs in (default: the current\n"
    "                  directory)\n"
    "  unattended      yes: an unattended run (word 4): tavhost asks nothing,\n"
    "                  every report is answered OK without a box, and a fatal\n"
    "                  error in a task list aborts the list\n"
    "  audit           yes: word 10 of the command line, nothing more. Only the\n"
    "                  framework's own reports (messages from 600 up) would go\n"
    "                  to audit.log; the six tasks issue none: all their reports\n"
    "                  go to the host's log\n"
    "  task_list       above 0: the task runs as entry of task list N (word 3):\n"
    "                  warnings and errors offer Cancel, a fatal error aborts\n"
    "                  the list\n"
    "  pid             word 7 of the command line, nothing more: only the\n"
    "                  framework's own reports (messages from 600 up) would also\n"
    "                  go to PID\\P<pid>.pid; the six tasks issue none\n"
    "  session         one word, word 5 (default tavhost), passed back with every\n"
    "                  report; only the framework's own session marks would show it\n"
    "  kit_dir         the update utility only: the kit directory (last word);\n"
    "                  without it the update utility has no kit to install\n"
    "  partner_record  the update utility only: the partner's record number\n"
    "                  (word 13)\n"
    "  network         a comm task only: NAME of a [network NAME] section; its\n"
    "                  engine keeps the mailboxes on that SFTP server\n"
    "\n"
    "[network NAME], an SFTP mailbox service (mailbox X is the remote directory\n"
    "ROOT/X with waiting/, delivered/ and filed/):\n"
    "  server          host name or address (required)\n"
    "  port            default 22\n"
    "  user            the account on the server (required)\n"
    "  key_file        the user's private key without a passphrase, a DOS path\n"
    "                  (required); refused when group or others may read it\n"
    "  known_hosts     the known-hosts file the server's key must be in, a DOS\n"
    "                  path (required); an unknown or changed key refuses the dial\n"
    "  root            the remote directory of the mailboxes (default: the\n"
    "                  login directory)\n"
    "  connect_timeout  seconds for the connect and every wait on the server\n"
    "                  (default 30)\n"
    "  accept_new_host_key  yes: an unknown server key is added to known_hosts\n"
    "                  on first use (default no; a changed key is always refused)\n"
    "\n"
    "Command line of a task: marker, position in the run, task_list,\n"
    "unattended, session, 0, pid, task id, host window, audit; the update\n"
    "utility (kit_dir set) gets 0, 0, partner_record and kit_dir after them.\n"
    "\n"
    "Environment:\n"
    "  TAVHOST_CONFIG  the configuration when --config is not given\n"
    "  TAV_DRIVES      the drive map when there is no [drives] section\n"
    "  TAV_TIME_SCALE  the tasks' clock speed (10: ten times real time)\n";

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
    if (!strcmp(argv[i], "--help-config")) {
      fputs(config_help_text, stdout);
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
