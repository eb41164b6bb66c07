// tavhost: plays the product's host for the tasks on Linux.
#include <getopt.h>
#include <sys/stat.h>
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
#include "tools/tavhost/check.h"
#include "tools/tavhost/config.h"
#include "tools/tavhost/night_report.h"
#include "tools/tavhost/report.h"
#include "tools/tavhost/run.h"
#include "tools/tavhost/run_lock.h"

namespace {

// Printed by --help before a configuration is looked for, so it works on a machine that has none.
// The adjacent literals join into one string, and each line carries its own \n. The statuses,
// commands and defaults listed here are plain text that nothing checks against the code: a new
// command or HOST_EXIT_ value has to be added here by hand as well.
const char help_text[] =
    "Usage: tavhost [--config FILE] [--answers LIST] run TASK...\n"
    "  or:  tavhost [--config FILE] check [--network] [TASK...]\n"
    "  or:  tavhost [--config FILE] report [--nights N] [--html FILE]\n"
    "  or:  tavhost [--config FILE] messages\n"
    "  or:  tavhost --help | --help-config | --version\n"
    "\n"
    "tavhost plays the product's host: it starts tasks with the host's command\n"
    "line, answers their host library calls, shows and logs their reports and\n"
    "answers their message boxes.\n"
    "\n"
    "Commands:\n"
    "  run TASK...   Starts the tasks one after another, each in its node\n"
    "                directory, and follows each until it ends. TASK is a task\n"
    "                id or a task's name from the configuration. Every report is\n"
    "                printed and appended to the host's log, and so are the\n"
    "                host's own lines of the run's start (configuration and\n"
    "                tasks), each task's start and verdict, and the run's end\n"
    "                with its exit status. Errors and warnings go to standard\n"
    "                error, the rest to standard output. A visible task window\n"
    "                is one progress line, rewritten in place on a terminal;\n"
    "                otherwise a line for each new kind of progress line (a\n"
    "                phase of the update) and one for its last paint. Before\n"
    "                the first task starts, the configuration, every drive and\n"
    "                the log are checked (exit status 2). Before a task starts,\n"
    "                a warning names each setting the task is known to need that\n"
    "                the configuration lacks: a host value or path, its\n"
    "                node_key, the update's kit_dir.\n"
    "  check [--network] [TASK...]\n"
    "                    Starts no task: looks at what a night of the tasks\n"
    "                    (default: every task) needs: every drive, the log, each\n"
    "                    task's program in the task programs' folder, its node\n"
    "                    directory, the settings it needs, its node's record and\n"
    "                    its network's record in SYSTEM\\S.TAV, halden's sign-on\n"
    "                    file and the network's key_file and known_hosts (a regular\n"
    "                    file of the user who runs the night, no link; the sign-on\n"
    "                    and key readable by their owner only, known_hosts writable\n"
    "                    by its owner only). With --network it also dials each SFTP\n"
    "                    server of the tasks: it must answer, show the host key\n"
    "                    pinned in known_hosts and take the key (a new key is never\n"
    "                    added). Each problem is one line on standard error, with\n"
    "                    the configuration's FILE:LINE or the file's name and what\n"
    "                    to do. Exit status 0 when all is well, else 2.\n"
    "  report [--nights N] [--html FILE]\n"
    "                    Reads the night file beside the log (the log's name with\n"
    "                    .JSL) and its rotated forms (.JSL.1, ...; compressed ones\n"
    "                    are named, not read) and prints the last N nights (default\n"
    "                    7): per night its tasks, failures first (failed, killed,\n"
    "                    stopped, then partly installed), with node, bytes in and\n"
    "                    out, dials, retries, time and reason, and a total line; a\n"
    "                    night without its closing record (killed) is said to be\n"
    "                    so, and every line that could not be read is named with\n"
    "                    its file, line and why. With --html it also writes FILE:\n"
    "                    one static page with nothing from elsewhere (no script, no\n"
    "                    font), the nights as rows, failed and partly installed\n"
    "                    tasks coloured and marked, the files received and sent\n"
    "                    with their sizes and a bar per night of each node's bytes;\n"
    "                    open it in a browser or serve it as a file. Exit status 0,\n"
    "                    1 when no night file or the page could not be read or\n"
    "                    written, 2 for a usage error.\n"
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
    "  --version       Prints the version.\n"
    "\n"
    "Boxes: inside a task list (task_list above 0) warnings and errors offer OK\n"
    "and Cancel and a fatal error offers OK; a fatal error there answered OK or\n"
    "Cancel, or shown to an unattended task, aborts the task list (answer 0x605):\n"
    "no further task is started.\n"
    "\n"
    "Signals: SIGTERM (what systemctl stop sends) or SIGINT (Ctrl-C) sends TM_STOP\n"
    "to the running task, which stops as when its host stops it, and no further\n"
    "task is started; the run then ends with 128 + the signal's number. A second\n"
    "one sends TM_LISTABORT; a third ends the task and tavhost at once. The update\n"
    "utility does not stop when asked: it is ended after stop_timeout.\n"
    "\n"
    "Files and users: tavhost sets its umask to 027, so that what the run creates\n"
    "is its owner's and group's only. It writes no file through a link: a\n"
    "symbolic or second hard link in the place of a file it, a task or the\n"
    "engine writes is refused with a message naming the file. The configuration\n"
    "must be a regular file that group and others may not write, the log a\n"
    "regular file (exit status 2 otherwise). Run it as the product's user, not\n"
    "as root: a root run says so, since whoever may write below the product's\n"
    "directories could then have root write files of their choosing.\n"
    "\n"
    "Task programs: a task's program is one of corvo, halden, pelly, update,\n"
    "tarnwick and bresol, named alone (no folder, drive or ending); any other\n"
    "is refused when the configuration is read (exit status 2). It is started\n"
    "only from the programs' own folder: beside tavhost, or the task programs'\n"
    "folder of an installed tavhost (PREFIX/libexec/tav2 for\n"
    "PREFIX/bin/tavhost); never from $TAV_BIN_DIR or PATH.\n"
    "\n"
    "Files (as the Debian package installs them; PREFIX/... for another prefix):\n"
    "  /etc/tav2/tavhost.ini      the configuration the nightly service reads,\n"
    "                             the sample at first (see tavhost.ini(5))\n"
    "  /usr/libexec/tav2          the task programs\n"
    "  /usr/share/tav2            sample.ini, sample-nodes.jsonl (a system\n"
    "                             database that fits it, for tavdb load) and\n"
    "                             messages/e.jsonl (the message file's source)\n"
    "  /lib/systemd/system/tav2-nightly.service\n"
    "                             and .timer: the nightly run as the user tav,\n"
    "                             not enabled; failed by its exit status (an\n"
    "                             install of its own has them as examples in\n"
    "                             PREFIX/share/doc/tav2/examples)\n"
    "  /etc/logrotate.d/tav2      rotates the host's log at the sample's place\n"
    "\n"
    "Exit status:\n"
    "  0    every task ended with TM_ENDED and none reported a fatal error\n"
    "  1    a task could not be started, crashed, did not announce itself within\n"
    "       start_timeout, did not end within stop_timeout of a stop request,\n"
    "       ended without TM_ENDED or was not started because the list was\n"
    "       aborted\n"
    "  2    a usage or configuration error\n"
    "  3    every task ended, but a task reported a FATAL ERROR (a failed\n"
    "       exchange, a missing system database or record, ...), or a comm\n"
    "       task's exchange did not complete (its last attempt unfinished,\n"
    "       \"Unsuccesfull\" in its status.new)\n"
    "  4    every task ended, but an update task did not install its kit, or\n"
    "       installed it only in part (its report 366 says why and names the\n"
    "       kit's entries it passed over: links, pipes, devices, names that\n"
    "       cannot be installed as they are)\n"
    "  5    another run holds the product: \"a run holds the product (process\n"
    "       N, started T)\"; nothing was started (a run holds the kernel's lock\n"
    "       on ROOT_DIR/TAVHOST.RUN until it and every program it started have\n"
    "       ended)\n"
    "  6    every task ended, but the host's log could not be written (a full\n"
    "       disk): the lines it lost are on standard output\n"
    "  130  interrupted by SIGINT (Ctrl-C)\n"
    "  143  interrupted by SIGTERM (systemctl stop)\n"
    "\n"
    "The statuses above are those of run; check and report give their own\n"
    "(see Commands).\n";

const char config_help_text[] =
    "Usage: tavhost --config FILE run TASK...\n"
    "\n"
    "The configuration of tavhost is one INI file: the product settings that the\n"
    "host answers its tasks with, the drive map, the task table and the texts of\n"
    "the host's messages. Comments begin with ; or # at the start of a line, or\n"
    "with \" ;\" after a value. Section and key names are compared without regard\n"
    "to case. An unknown section or key, a section or a key of a section given\n"
    "twice, an indented line (there are no continuation lines), a line longer\n"
    "than 1024 characters and a key without a value are errors (exit status 2,\n"
    "with the file and the line). The file itself must be a regular file that\n"
    "group and others may not write. The sample sample.ini (installed in\n"
    "PREFIX/share/tav2) sets every key.\n"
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
    "                  every report of every task is appended to it as a block,\n"
    "                  and the host's lines of the run's start and end, each\n"
    "                  task's start and verdict, errors and warnings; a log that\n"
    "                  cannot be written, is no regular file or has a link in its\n"
    "                  place stops the run before its first task\n"
    "  start_timeout   seconds a task has to announce itself (default 30)\n"
    "  stop_timeout    seconds a task has to end after a stop request (default 60)\n"
    "\n"
    "[drives]:\n"
    "  LETTER = DIR    the DOS drive LETTER is the Linux directory DIR, one line\n"
    "                  per drive (C = /srv/tav/c). Without the section\n"
    "                  $TAV_DRIVES is used (C=/srv/tav/c;A=/srv/tav/kits); without\n"
    "                  either, C: is /. A drive whose directory does not exist\n"
    "                  stops the run before its first task.\n"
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
    "                  halden, pelly, update, tarnwick or bresol, by name alone\n"
    "                  (any other name, a path or an ending is refused);\n"
    "                  tavhost(1) says where it is looked for\n"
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
    "  network         a comm task only: NAME of a [network NAME] section: where\n"
    "                  its engine keeps the network's mailboxes\n"
    "\n"
    "[network NAME], the network's mailboxes: the node's own, and either a local\n"
    "directory or an SFTP server (mailbox X is the remote directory ROOT/X with\n"
    "waiting/, delivered/ and filed/):\n"
    "  mailbox         the node's mailbox at the network: data that names no\n"
    "                  mailbox (pelly's of kind 1) is filed in it and answered\n"
    "                  from it\n"
    "  mailboxes       without server: the directory of the mailboxes, a DOS path\n"
    "                  (default: network in the node directory)\n"
    "  server          host name or address (required with any key below)\n"
    "  port            default 22\n"
    "  user            the account on the server (required)\n"
    "  key_file        the user's private key without a passphrase, a DOS path\n"
    "                  (required); refused when it is a link or has a second\n"
    "                  name, is another user's, or group or others may read it\n"
    "  known_hosts     the known-hosts file the server's key must be in, a DOS\n"
    "                  path (required); an unknown or changed key refuses the dial;\n"
    "                  refused as the key file is, but others may read it; made\n"
    "                  0600 when accept_new_host_key has to make it\n"
    "  root            the remote directory of the mailboxes (default: the\n"
    "                  login directory)\n"
    "  connect_timeout  seconds for the connect and every wait on the server\n"
    "                  (default 30): a request the server leaves unanswered that\n"
    "                  long drops the line, and the mail stays where it was\n"
    "  max_waiting_names  names read from one listing of a folder on the\n"
    "                  server (default 10000): the files beyond stay waiting for\n"
    "                  the next session\n"
    "  max_mail_bytes  the largest waiting file delivered, in bytes or with K, M\n"
    "                  or G (default 2G); a larger one stays waiting and the\n"
    "                  engine's trace names it\n"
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

// TAV_VERSION has to be a macro that expands to a string literal, because it is joined to its
// neighbours by literal concatenation; a number or a variable there would not compile.
const char version_text[] = "tavhost (TAV II) " TAV_VERSION
                            "\n"
                            "Plays the product's host for the TAV II tasks on Linux.\n";

// Returns the exit status as well as printing, so that main can leave with a single return
// usage_error(...). A null what prints the hint alone, for the case where the reason is already on
// standard error. The text goes through %s, so a percent sign in a mistyped command is printed as
// it stands.
int usage_error(const char* what) {
  if (what) fprintf(stderr, "tavhost: %s\n", what);
  fputs("Try 'tavhost --help' for more information.\n", stderr);
  return HOST_EXIT_USAGE;
}

// The drive map of config (else TAV_DRIVES) for this process and the
// tasks; false, having said why, when it cannot be used.
bool use_drive_map(const HostConfig& config) {
  // A [drives] section wins over the caller's TAV_DRIVES, which is consulted only when the section
  // gave nothing. The two sources are never merged: with C in [drives] and A in the environment, A
  // is not mapped.
  if (!config.drives.empty()) {
    // The final 1 overwrites a value that is already there. The environment has to carry the
    // configured map because started programs inherit it, and because main reads TAV_DRIVES back
    // after this call to check the drives. Setting only the map of this process would leave both
    // with the caller's old value.
    setenv("TAV_DRIVES", config.drives.c_str(), 1);
    // Zero means the map was accepted. On a refusal the environment has already been changed,
    // which does no harm as long as callers leave the program on false, as main does in both
    // places.
    if (dos_set_drive_map(config.drives.c_str()) != 0) {
      // The leading "[drives]: " is more than wording: host_config_where gets this same text and
      // works out from it which setting the message is about, to put FILE:LINE in front. Keep the
      // two in step when rewording.
      std::string why = "[drives]: not a usable drive map: " + config.drives;
      fprintf(stderr, "tavhost: %s%s\n", host_config_where(config, why).c_str(), why.c_str());
      return false;
    }
  } else if (dos_init() != 0) {
    // No FILE:LINE is given here, since this branch is reached only when the configuration has no
    // drive map, so there is no line to point at.
    fputs("tavhost: TAV_DRIVES is not a usable drive map\n", stderr);
    return false;
  }
  // From here on the process has a drive map in force, which whatever resolves DOS paths later
  // relies on, such as the check of the log.
  return true;
}

}  // namespace

// Works in stages, each of which returns its own exit status on failure: options, command name,
// configuration, then the command. messages, report and check branch off early; what follows them
// belongs to run alone and goes from checks that start nothing, through the run lock, to host_run.
// A new step that touches the product's files for a run belongs after the lock.
int main(int argc, char** argv) {
  // What the host, its tasks and their engines create is the owner's and
  // the group's only (files 0640, directories 0750), whatever the caller's
  // umask.
  umask(027);
  // Empty means that no --config was given, and it is what later selects TAVHOST_CONFIG or the
  // default name. That is why an empty argument to --config is refused below: it would otherwise
  // pass for the option being absent.
  std::string config_path;
  // Read before the options so that --answers can replace it. The text is copied into a string
  // because the pointer from getenv need not stay valid once the environment is changed, which
  // happens further down. An explicit empty --answers therefore also cancels a list from the
  // environment.
  const char* answers = getenv("TAV_ANSWERS");
  std::string answers_text = answers ? answers : "";
  // Options without a short letter get values from 256 up, beyond the range of a character, so
  // they cannot collide with 'c', 'a', 'h' or the '?' that getopt_long returns for an error.
  enum { OPT_HELP_CONFIG = 256, OPT_VERSION };
  // The letters 'c' and 'a' are only case labels for the switch: the short option string holds h
  // alone, so -c and -a are refused as unknown. The all-zero row ends the table for getopt_long
  // and has to stay last.
  const option options[] = {
      {"config", required_argument, nullptr, 'c'},
      {"answers", required_argument, nullptr, 'a'},
      {"help", no_argument, nullptr, 'h'},
      {"help-config", no_argument, nullptr, OPT_HELP_CONFIG},
      {"version", no_argument, nullptr, OPT_VERSION},
      {nullptr, 0, nullptr, 0},
  };
  // "+": the options end at the command, as they do at "--".
  for (int opt; (opt = getopt_long(argc, argv, "+h", options, nullptr)) != -1;) {
    // Options take effect in the order given. When --config or --answers is repeated the last one
    // wins, and the help and version options return at once, so in "--help --bogus" the second
    // word is never looked at, while "--bogus --help" is a usage error.
    switch (opt) {
      case 'c':
        config_path = optarg;
        if (config_path.empty()) return usage_error("--config: an empty file name");
        break;
      case 'a':
        answers_text = optarg;
        break;
      case 'h':
        fputs(help_text, stdout);
        return 0;
      case OPT_HELP_CONFIG:
        fputs(config_help_text, stdout);
        return 0;
      case OPT_VERSION:
        fputs(version_text, stdout);
        return 0;
      default:  // getopt_long has said what is wrong
        // Null, because a second message would only repeat the reason; the hint and the usage
        // status are all that is left to give.
        return usage_error(nullptr);
    }
  }
  // optind is the first word that is not an option. For "tavhost --config a.ini run 5 6" it is 3:
  // command becomes "run", i moves on to 4 and the remaining words are "5" and "6". Since parsing
  // stops at the command, an option written after it, such as --answers after run, is handed on as
  // one of the command's words.
  int i = optind;
  if (i >= argc) return usage_error("no command given");
  std::string command = argv[i++];
  // Checked before the configuration is read, so that a mistyped command is reported as such and
  // not hidden behind a missing file. After this test everything that is not messages, report or
  // check is treated as run: a new command needs its name here and its own branch above the code
  // of run, or it would start tasks.
  if (command != "run" && command != "messages" && command != "report" && command != "check")
    return usage_error(("unknown command " + command).c_str());
  // The order is --config, then TAVHOST_CONFIG, then tavhost.ini in the current directory. A
  // TAVHOST_CONFIG that is set but empty counts as not set.
  if (config_path.empty()) {
    const char* env = getenv("TAVHOST_CONFIG");
    config_path = env && *env ? env : "tavhost.ini";
  }
  // Starts out with the defaults of HostConfig, and loading overwrites only what the file sets.
  // Every command gets this far, so even messages needs a configuration that can be read.
  HostConfig config;
  std::string error;
  if (!host_config_load(config_path.c_str(), config, error)) {
    // The message already names the file, the line and the key, so only the program's name is put
    // in front.
    fprintf(stderr, "tavhost: %s\n", error.c_str());
    return HOST_EXIT_USAGE;
  }
  // Handled ahead of the drive map and the lock because it needs neither: it lists texts even
  // where the configured drives do not exist.
  if (command == "messages") {
    std::vector<int> numbers;
    // Built-in and configured numbers go into one list, since a configured number may replace a
    // built-in text or may have none behind it.
    for (int k = 0; k < host_message_text_count; k++)
      numbers.push_back(host_message_texts[k].number);
    for (const auto& m : config.messages) numbers.push_back(m.first);
    std::sort(numbers.begin(), numbers.end());
    // std::unique removes only neighbouring duplicates, so the sort has to come first. If 102 is
    // built in and also configured, the list 102, 315, 102 sorts to 102, 102, 315 and shrinks to
    // 102, 315. The erase then drops the leftover tail that unique leaves at the end.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    // The text is looked up again by number, which gives the configured one preference, so a
    // replaced message appears once and with its new text.
    for (int n : numbers) printf("%3d  %s\n", n, host_message_text(config, n).c_str());
    return 0;
  }
  if (command == "report" || command == "check") {
    // Both commands look at files named by DOS paths, the log among them, so the map has to be in
    // force before either begins.
    if (!use_drive_map(config)) return HOST_EXIT_USAGE;
    // The words go on unparsed, each command reading its own options: "check --network 5" yields
    // "--network" and "5". With nothing after the command the range is empty and so is the vector,
    // which stands for the command's defaults, such as every task for check.
    std::vector<std::string> words(argv + i, argv + argc);
    if (command == "report") return host_report_main(config, words);
    return host_check_main(config, config_path, words);
  }
  // An empty list is refused here, unlike for check, where it means every task: a run has to name
  // what it starts. An unreadable configuration is reported ahead of this, since it was loaded
  // first.
  if (i >= argc) return usage_error("run needs at least one task");
  std::vector<std::string> tasks(argv + i, argv + argc);

  HostRunOptions run_options;
  // Set first to the name as given, which remains in use if realpath fails.
  run_options.configPath = config_path;
  // realpath with a null buffer allocates the result with malloc, hence the free after it has been
  // copied. The result is absolute with links resolved, so it still names the same file after a
  // change of the working directory, which the relative default tavhost.ini would not.
  if (char* full = realpath(config_path.c_str(), nullptr)) {
    run_options.configPath = full;
    free(full);
  }
  // Empty text is not parsed at all, so the queue stays as it was initialised. A list with a word
  // that cannot be understood ends the program here, before a task could wait on a box it was
  // meant to answer.
  if (!answers_text.empty() &&
      !host_parse_answers(answers_text.c_str(), run_options.answers.queue, error)) {
    fprintf(stderr, "tavhost: --answers: %s\n", error.c_str());
    return HOST_EXIT_USAGE;
  }
  // Boxes of the tasks are answered here, not from a script of their own.
  unsetenv("TAV_ANSWERS");
  // Has to come before the checks below: they resolve the log through this map and read the drives
  // from the TAV_DRIVES that it sets.
  if (!use_drive_map(config)) return HOST_EXIT_USAGE;
  // Read back after use_drive_map, so this is the [drives] map if there is one, else the caller's.
  // Neither being set gives the empty text, which host_check_run_files takes as C: being the root
  // directory.
  const char* drive_map = getenv("TAV_DRIVES");
  // This can leave a new, empty log behind, and it comes before the lock: a run that is then
  // turned away because another one holds the product may already have created the file.
  if (!host_check_run_files(drive_map ? drive_map : "", config.log, error)) {
    std::string where = host_config_where(config, error);
    // rfind with start position 0 can match only at the beginning, so this asks whether the
    // message starts with "drive". The environment is named as the source only if no line was
    // found, there is no [drives] section and the message is about a drive. A fault of the default
    // log fails the last test and gets no prefix. Rewording the drive messages of
    // host_check_run_files would lose the prefix without any error.
    if (where.empty() && config.drives.empty() && error.rfind("drive", 0) == 0)
      where = "TAV_DRIVES: ";
    fprintf(stderr, "tavhost: %s%s\n", where.c_str(), error.c_str());
    return HOST_EXIT_USAGE;
  }
  // One run at a time: a second one refuses before it starts anything.
  std::string holder;
  // holder has two uses: the description of the running process when the lock is held, and the
  // full error message when taking it failed. The lock comes after the checks and before win_init
  // and host_run, so a refused run has not reached either of them.
  switch (host_take_run_lock(config.rootDir, &holder)) {
    case HOST_LOCK_TAKEN:
      break;
    case HOST_LOCK_HELD:
      fprintf(stderr, "tavhost: a run holds the product (%s)\n", holder.c_str());
      // A status of its own, 5 in the help text, lets a timer or script tell a busy product from a
      // broken configuration, which gives 2.
      return HOST_EXIT_RUN_HELD;
    case HOST_LOCK_ERROR:
      fprintf(stderr, "tavhost: %s\n", holder.c_str());
      return HOST_EXIT_USAGE;
  }
  // Input is attached only when standard input is a terminal. Under a timer or with a pipe it
  // keeps its initial value, so text piped into the program is not taken for answers, and a box
  // beyond the --answers list gets its default button, as the help text says.
  if (isatty(STDIN_FILENO)) run_options.answers.in = stdin;
  run_options.answers.out = stdout;
  // Every refusal above returns before this call, so a usage error, a bad configuration or a held
  // lock never gets as far as setting up the window layer.
  win_init("tavhost", argc, argv);
  // The host waits in plain real time (its time limits are the user's),
  // whatever clock the tasks run on.
  if (clock_mode() != CLOCK_MODE_REAL || clock_scale() != 1.0) clock_set_real(1.0);
  // The result becomes the exit status of the process unchanged, so what host_run returns has to
  // agree with the list in the help text, which scripts and the nightly service judge a run by.
  return host_run(config, tasks, run_options);
}
