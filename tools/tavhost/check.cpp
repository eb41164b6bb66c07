// `tavhost check`: looks at what a night needs without starting a task.
#include "tools/tavhost/check.h"

#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "platform/dos/dos.h"
#include "platform/win/win.h"
#include "recfile/recfile.h"
#include "tools/tav2comm/sim_sftp_settings.h"
#include "tools/tav2comm/sim_store.h"

namespace {

// The state one run of host_check hands from check to check. The configuration and the problem
// list are borrowed from the caller and must outlive it; the open database is its own and is
// shared by the tasks checked.
struct Checker {
  const HostConfig* config;
  std::string name;  // the configuration's file name
  std::vector<HostCheckProblem>* problems;
  RecFile db{};
  // dbTried is set at the first attempt and dbOpen only after success, so a failed open is
  // remembered and neither repeated nor reported again for the next task.
  bool dbTried = false, dbOpen = false;
  std::string dbPath;  // DOS path of the system database
  // Work area given to rec_open_mode. As a member beside db it stays in place for as long as the
  // database is open.
  uint8_t work[4096];
};

void say(Checker& c, const std::string& where, const std::string& what) {
  c.problems->push_back({where, what});
}

// FILE:LINE of a setting, or FILE when it was not given (a default).
std::string at(const Checker& c, int line) {
  return line > 0 ? c.name + ":" + std::to_string(line) : c.name;
}

int line_of(const std::map<std::string, int>& lines, const std::string& key) {
  auto it = lines.find(key);
  return it == lines.end() ? 0 : it->second;
}

std::string user_name(uid_t uid) {
  // A uid without an account entry is shown as its number, so the chown advice can still be typed
  // in.
  struct passwd* pw = getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

// What is wrong with a file the night reads as a secret or a trust anchor,
// by the programs' own secret-file rule (dos_secret_fault), with what to do
// about it. Empty when all is well.
std::string file_problem(const std::string& linux_path, DosSecretKind kind) {
  struct stat st;
  // lstat looks at the name itself. With stat a symbolic link would pass as the file it points to,
  // and the test for links below would never hold.
  if (lstat(linux_path.c_str(), &st) != 0)
    return errno == ENOENT ? "does not exist"
                           : std::string("cannot be examined: ") + strerror(errno);
  if (S_ISLNK(st.st_mode)) return "is a symbolic link: put the file itself in its place";
  DosFileInfo info;
  info.regular = S_ISREG(st.st_mode);
  // The mask keeps the set-id and sticky bits along with the nine permission bits, and drops the
  // file type, which went into info.regular.
  info.permissions = unsigned(st.st_mode & 07777);
  info.owner = uint32_t(st.st_uid);
  info.links = uint64_t(st.st_nlink);
  switch (dos_secret_fault(info, kind)) {
    case DOS_SECRET_OK:
      return "";
    case DOS_SECRET_NOT_REGULAR:
      return "is not a regular file";
    case DOS_SECRET_LINKED:
      return "has another name (a hard link): copy it to a file of its own";
    case DOS_SECRET_OWNER:
      return "belongs to " + user_name(st.st_uid) + ", not to " + user_name(geteuid()) +
             " who runs the night: chown " + user_name(geteuid()) + " " + linux_path;
    // Leaves the switch for the text below, which needs a buffer: mode 0640 gives "has mode 0640:
    // chmod 0600 " followed by the path. The advice is 0600 for both kinds of file.
    case DOS_SECRET_MODE:
      break;
  }
  char text[96];
  snprintf(text, sizeof text, "has mode %04o: chmod %04o ", unsigned(st.st_mode & 07777), 0600u);
  return text + linux_path;
}

void check_drives(Checker& c) {
  const char* env = getenv("TAV_DRIVES");
  // The configuration's own map wins over the environment, and an empty TAV_DRIVES counts as
  // unset, which leaves C: on the root directory.
  std::string map = !c.config->drives.empty() ? c.config->drives : env && *env ? env : "C=/";
  for (const HostDrive& drive : host_drive_entries(map)) {
    const std::string &letter = drive.letter, &dir = drive.dir;
    std::string where = "TAV_DRIVES";
    if (!c.config->drives.empty()) {
      // The lines are looked up by capital letter, so a drive written c: is still traced to its
      // line.
      auto line = c.config->driveLines.find(static_cast<char>(toupper(letter[0])));
      where = at(c, line == c.config->driveLines.end() ? 0 : line->second);
    }
    // stat and not lstat: a drive may be mapped onto a symbolic link as long as it leads to a
    // directory.
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
      say(c, where,
          "drive " + letter + ": " + dir + " " + strerror(errno) + ": make the directory or map " +
              letter + ": elsewhere");
    else if (!S_ISDIR(st.st_mode))
      say(c, where,
          "drive " + letter + ": " + dir + " is not a directory: map " + letter +
              ": onto a directory");
  }
}

void check_log(Checker& c) {
  std::string where = at(c, c.config->logLine);
  const std::string& log = c.config->log;
  std::string linux_path;
  if (dos_resolve(log.c_str(), linux_path, true) != 0) {
    say(c, where,
        "the log " + log + " cannot be written: " +
            (dos_last_error() == DOS_EINVDRIVE ? "its drive is not mapped: add it to [drives]"
                                               : "its directory does not exist: make it"));
    return;
  }
  struct stat st;
  // A log that is already there is judged by itself, and a symbolic link counts as not regular.
  // When it is not there yet, the check goes on to whether its directory lets it be made.
  if (lstat(linux_path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode))
      say(c, where, "the log " + log + " (" + linux_path + ") is not a regular file: remove it");
    else if (access(linux_path.c_str(), W_OK) != 0)
      say(c, where,
          "the log " + log + " (" + linux_path + ") cannot be written: " + strerror(errno) +
              ": chown " + user_name(geteuid()) + " " + linux_path);
    return;
  }
  // Keeps the closing slash: /var/log/night.log gives /var/log/, and a log directly under the root
  // gives / and not an empty name.
  std::string dir = linux_path.substr(0, linux_path.rfind('/') + 1);
  if (access(dir.c_str(), W_OK) != 0)
    say(c, where,
        "the log " + log + " cannot be made in " + dir + ": " + strerror(errno) + ": chown " +
            user_name(geteuid()) + " " + dir);
}

// Opens the system database shared, once; false (said once) when it cannot be.
bool open_db(Checker& c) {
  if (c.dbTried) return c.dbOpen;
  c.dbTried = true;
  // Joined without a separator, so rootDir has to end in a backslash.
  c.dbPath = c.config->rootDir + "SYSTEM\\S.TAV";
  std::string where = at(c, line_of(c.config->keyLines, "root_dir"));
  if (!dos_exists(c.dbPath.c_str()) || dos_is_dir(c.dbPath.c_str())) {
    say(c, where,
        "the system database " + c.dbPath +
            " does not exist: load it (tavdb load FILE NODES.jsonl) or correct root_dir");
    return false;
  }
  int16_t code = rec_open_mode(&c.db, c.dbPath.c_str(), c.work, sizeof c.work, 'S');
  if (code != REC_OK) {
    say(c, where,
        "the system database " + c.dbPath + " cannot be opened (code " + std::to_string(code) +
            "): tavdb stat and tavdb verify " + c.dbPath + " say why");
    return false;
  }
  c.dbOpen = true;
  return true;
}

// Needs open_db to have returned true. The key is matched whole on index 1, and one longer than
// the buffer is cut to fit.
bool has_record(Checker& c, const std::string& key) {
  char text[REC_KEYTEXT_SIZE] = {};
  snprintf(text, sizeof text, "%s", key.c_str());
  return rec_find(&c.db, 1, text, 'S', REC_FIND_EQ) == REC_OK;
}

// The network record a comm task reads beside its node's (the networks'
// own keys, as each task names its network).
const char* network_record(const std::string& program) {
  if (program == "corvo") return "CORVO00100";
  if (program == "halden") return "Halden00100";
  if (program == "pelly") return "Pelly00100";
  return nullptr;
}

// Derived from network_record, so a program added there counts as a comm task here without a
// second list to keep in step.
bool is_comm(const std::string& program) {
  return network_record(program) != nullptr;
}

// Reports what it finds and carries on, so one run shows a task's problems together; the early
// returns stand only in the network part, where later steps need the earlier ones. dialled is
// shared by the tasks of a run.
void check_task(Checker& c, const HostTask& t, const HostCheckOptions& o,
                std::set<std::string>* dialled) {
  std::string head = at(c, t.line), section = "[task " + std::to_string(t.id) + "] ";
  if (win_own_program_path(t.program.c_str()).empty())
    say(c, at(c, line_of(t.keyLines, "program")),
        section + "program: " + t.program +
            " is not in the task programs' folder (beside tavhost, or PREFIX/libexec/tav2 "
            "installed): install the package again");
  for (const std::string& missing : host_missing_settings(*c.config, t))
    say(c, head, section + missing);
  std::string node_linux;
  if (!t.nodeDir.empty()) {
    std::string where = at(c, line_of(t.keyLines, "node_dir"));
    // The order matters: node_linux is filled by dos_resolve, and access may look at it only once
    // that has succeeded. Making files in a directory takes search permission as well as write
    // permission, hence both bits.
    if (dos_resolve(t.nodeDir.c_str(), node_linux) != 0 || !dos_is_dir(t.nodeDir.c_str()))
      say(c, where,
          section + "node_dir: " + t.nodeDir +
              " does not exist: make it, owned by the user the night runs as");
    else if (access(node_linux.c_str(), W_OK | X_OK) != 0)
      say(c, where,
          section + "node_dir: " + t.nodeDir + " (" + node_linux + ") cannot be written by " +
              user_name(geteuid()) + ": chown " + user_name(geteuid()) + " " + node_linux);
  }
  // open_db comes last in the condition, so a configuration in which no task needs a node record
  // neither opens the database nor complains that it is missing.
  if (!t.nodeKey.empty() && (is_comm(t.program) || t.program == "tarnwick") && open_db(c)) {
    if (!has_record(c, t.nodeKey))
      say(c, at(c, line_of(t.keyLines, "node_key")),
          section + "node_key: there is no record " + t.nodeKey + " in " + c.dbPath +
              ": add the node's record (tavdb put) or correct the key");
    // Null for tarnwick, which has a node record to check but no network record.
    const char* net = network_record(t.program);
    if (net && !has_record(c, net))
      say(c, head,
          section + "the network's record " + net + " is not in " + c.dbPath +
              ": add it (tavdb put; the sample-nodes.jsonl shipped with the package has one)");
  }
  if (t.program == "halden") {
    const int16_t selector[6] = {1, -1, t.id, 0, 2, 0};
    std::string dir = host_config_path(*c.config, selector);
    // A path from the configuration goes first; without one the sign-on file is looked for in
    // node_dir, and with neither the check is skipped.
    if (dir.empty()) dir = t.nodeDir;
    if (!dir.empty()) {
      std::string path = dir + (dir.back() == '\\' ? "" : "\\") + "halden.sgn", linux_path;
      std::string problem = dos_resolve(path.c_str(), linux_path) != 0
                                ? "does not exist"
                                : file_problem(linux_path, DOS_SECRET_PRIVATE);
      if (!problem.empty())
        say(c, head,
            section + "the sign-on file " + path +
                (linux_path.empty() ? "" : " (" + linux_path + ")") + " " + problem);
    }
  }
  if (t.network.empty()) return;
  auto net = c.config->networks.find(t.network);
  if (net == c.config->networks.end()) return;  // refused when the file was read
  std::string net_section = "[network " + t.network + "] ";
  for (const auto& kv : net->second.settings) {
    // The private key is held to the private rule and known_hosts to the trusted one; other
    // settings name no file to examine and are passed over.
    bool key = !strcasecmp(kv.first.c_str(), "key_file");
    if (!key && strcasecmp(kv.first.c_str(), "known_hosts") != 0) continue;
    // Setting names match in any case, but their lines are looked up in lower case: Key_File is
    // found as key_file.
    std::string lowered = kv.first;
    for (char& ch : lowered) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    std::string where = at(c, line_of(net->second.keyLines, lowered));
    std::string linux_path;
    if (dos_resolve(kv.second.c_str(), linux_path) != 0) {
      say(c, where, net_section + kv.first + ": " + kv.second + " does not exist");
      continue;
    }
    std::string problem = file_problem(linux_path, key ? DOS_SECRET_PRIVATE : DOS_SECRET_TRUSTED);
    if (!problem.empty())
      say(c, where, net_section + kv.first + ": " + kv.second + " (" + linux_path + ") " + problem);
  }
  // Without --network nothing is dialled. insert tells whether the name is new, so a network
  // shared by several tasks is dialled once, even when that attempt fails.
  if (!o.network || !dialled->insert(t.network).second) return;
  std::string text, error;
  if (!host_network_settings(*c.config, t, &text, &error)) {
    say(c, at(c, line_of(t.keyLines, "network")), section + error);
    return;
  }
  if (text.empty()) return;  // mailboxes kept locally: no server to dial
  SimStore store;
  store.ops = &sim_store_sftp;
  std::string why = sim_sftp_parse_lines(text, &store.sftp);
  // Has to be read after the parse, which fills the settings, and before the next line clears it;
  // the wish is needed again to judge a failed connection.
  bool accept_new = store.sftp.accept_new_host_key;
  store.sftp.accept_new_host_key = false;  // a check adds no key
  std::string where = at(c, 0) + " [network " + t.network + "]";
  if (!why.empty()) {
    say(c, where, why);
    return;
  }
  SimStoreDial dial = store.ops->connect(&store, &why);
  // Runs whatever connect returned, before the result is looked at, so none of the returns below
  // leaves a connection behind.
  store.ops->disconnect(&store);
  if (dial == SIM_STORE_UP) return;
  // With new keys accepted, an unknown key is a failure only because the check switched acceptance
  // off, so it is not reported. A key that differs from the pinned one still is.
  if (accept_new && why.find(") is not in ") != std::string::npos) return;  // added at first use
  std::string todo =
      dial == SIM_STORE_NO_ANSWER ? ": see that the server runs and that server and port are right"
      : why.find("host key") != std::string::npos
          ? ": if the server's key was changed on purpose, put its new key in known_hosts "
            "(ssh-keyscan), else do not connect"
          : "";
  say(c, where, why + todo);
}

}  // namespace

// Appends to problems without clearing it; a list that was empty and stays empty means all is
// well.
void host_check(const HostConfig& config, const std::string& config_name,
                const HostCheckOptions& options, std::vector<HostCheckProblem>* problems) {
  // config and problems have no initial value, so they are set before the first check runs.
  Checker c;
  c.config = &config;
  c.name = config_name;
  c.problems = problems;
  check_drives(c);
  check_log(c);
  std::vector<const HostTask*> tasks;
  if (options.tasks.empty()) {
    for (const HostTask& t : config.tasks) tasks.push_back(&t);
    if (tasks.empty()) say(c, config_name, "no [task N] section: a night has nothing to run");
  }
  // A name that is not found is reported and the remaining ones are still checked.
  for (const std::string& word : options.tasks) {
    const HostTask* t = host_config_find_task(config, word);
    if (t)
      tasks.push_back(t);
    else
      say(c, config_name, "no task " + word + " in the configuration");
  }
  std::set<std::string> dialled;
  for (const HostTask* t : tasks) check_task(c, *t, options, &dialled);
  if (c.dbOpen) rec_close(&c.db);
}

// Returns 0 when nothing was found, and 2 both for problems and for an unknown option, which ends
// the run before any check.
int host_check_main(const HostConfig& config, const std::string& config_name,
                    const std::vector<std::string>& words) {
  HostCheckOptions options;
  for (const std::string& w : words) {
    if (w == "--network") {
      options.network = true;
    } else if (!w.empty() && w[0] == '-') {
      fprintf(stderr,
              "tavhost: check: unknown option %s\nUsage: tavhost --config FILE check "
              "[--network] [TASK...]\n",
              w.c_str());
      return 2;
    } else {
      options.tasks.push_back(w);
    }
  }
  std::vector<HostCheckProblem> problems;
  host_check(config, config_name, options, &problems);
  for (const HostCheckProblem& p : problems)
    fprintf(stderr, "tavhost: check: %s: %s\n", p.where.c_str(), p.what.c_str());
  if (problems.empty()) {
    printf("tavhost: check: %s: all is well for %s%s\n", config_name.c_str(),
           options.tasks.empty() ? "every task" : "the tasks named",
           options.network ? ", the servers answered with their pinned keys" : "");
    return 0;
  }
  printf("tavhost: check: %zu problem%s found\n", problems.size(), problems.size() == 1 ? "" : "s");
  return 2;
}
